/*
 * Encrypts and authenticates messages with AES-256-GCM through OpenSSL's EVP calls. Sealing and
 * opening take the same path: the channel's counter gives a nonce, a fresh context is keyed with
 * it, the associated data goes in, then the text, and the tag is made or checked last. Nothing in
 * a message tells the opener which counter it used, so the two ends must handle messages in the
 * same order, one open per seal.
 */
#include "sealing.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "openssl_ptr.h"

namespace posting::common {

namespace {

// Returns null on any failure, which seal and open test before using the context. The cipher is
// chosen first, then the nonce length, and only then are key and nonce given, since the length
// governs how the nonce is read.
CipherCtxPtr gcmContext(bool encrypt, const SharedSecret &key, const Nonce &nonce) {
  CipherCtxPtr context(EVP_CIPHER_CTX_new());
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (!context || init(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      init(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return nullptr;
  return context;
}

bool addAssociatedData(EVP_CIPHER_CTX *context, bool encrypt, const AssociatedData &ad) {
  int ignored = 0;
  // A null output buffer marks the input as associated data, which must go in before any text.
  return (encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate)(context, nullptr, &ignored, ad.data(),
                                                           static_cast<int>(ad.size())) == 1;
}

}  // namespace

// Direction 1 and counter 258 give 01, 00 00 00, then 00 00 00 00 00 00 01 02.
Nonce sealNonce(uint8_t direction, uint64_t counter) {
  Nonce nonce{};
  nonce[0] = direction;
  storeBigEndian(nonce.data() + 4, counter, 8);
  return nonce;
}

// Fixed field widths keep two different places from giving the same bytes.
AssociatedData sealAssociatedData(SealPlace place, uint8_t direction, uint32_t follower) {
  AssociatedData ad{};
  storeBigEndian(ad.data(), place.round, kRoundBytes);
  storeBigEndian(ad.data() + kRoundBytes, place.subPhase, 4);
  ad[kRoundBytes + 4] = direction;
  storeBigEndian(ad.data() + kRoundBytes + 5, follower, 4);
  return ad;
}

SealedChannel::SealedChannel(const SharedSecret &secret, uint32_t follower, uint8_t direction)
    : secret_(secret), follower_(follower), direction_(direction) {}

SealedChannel::~SealedChannel() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Bytes SealedChannel::seal(SealPlace place, const uint8_t *plaintext, size_t n) {
  // The counter moves on before the cipher runs, so a failed seal does not leave its nonce to the
  // next message.
  const CipherCtxPtr context = gcmContext(true, secret_, sealNonce(direction_, counter_++));
  Bytes sealed(n + kSealOverheadBytes);
  int written = 0, finalWritten = 0;
  // GCM ciphertext is as long as its plaintext: for n = 100 the tag fills bytes 100 to 115.
  if (n > INT_MAX || !context ||
      !addAssociatedData(context.get(), true, sealAssociatedData(place, direction_, follower_)) ||
      EVP_EncryptUpdate(context.get(), sealed.data(), &written, plaintext, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(context.get(), sealed.data() + written, &finalWritten) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kSealOverheadBytes, sealed.data() + n) != 1)
    throw std::runtime_error("cannot seal: " + takeOpenSslErrors("AES-256-GCM failed"));
  return sealed;
}

bool SealedChannel::open(SealPlace place, const uint8_t *sealed, size_t n, Bytes &plaintext) {
  const CipherCtxPtr context = gcmContext(false, secret_, sealNonce(direction_, counter_++));
  plaintext.clear();
  // Testing the lower bound first keeps the subtraction from wrapping.
  if (n < kSealOverheadBytes || n - kSealOverheadBytes > INT_MAX) return false;
  const size_t textLen = n - kSealOverheadBytes;
  Bytes opened(textLen);
  uint8_t tag[kSealOverheadBytes];
  std::copy_n(sealed + textLen, kSealOverheadBytes, tag);
  int written = 0, finalWritten = 0;
  // The final call compares the tag, so the tag must be set before it, and the decrypted bytes
  // stay unverified until it returns 1.
  const bool ok = context &&
                  addAssociatedData(context.get(), false, sealAssociatedData(place, direction_, follower_)) &&
                  EVP_DecryptUpdate(context.get(), opened.data(), &written, sealed, static_cast<int>(textLen)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kSealOverheadBytes, tag) == 1 &&
                  EVP_DecryptFinal_ex(context.get(), opened.data() + written, &finalWritten) == 1;
  if (!ok) {
    // Errors left in OpenSSL's queue could otherwise be reported by a later, unrelated failure.
    ERR_clear_error();
    OPENSSL_cleanse(opened.data(), opened.size());
    return false;
  }
  plaintext = std::move(opened);
  return true;
}

}  // namespace posting::common
