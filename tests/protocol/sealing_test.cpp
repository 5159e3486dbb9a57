// Sealing for a follower: the nonce and associated-data layout, checked
// against an independent AES-256-GCM decryption; what makes an open fail;
// and the RSA-OAEP wrapping of the shared secret.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "posting/common/client_error.h"
#include "posting/common/rsa_key.h"
#include "posting/common/sealing.h"
#include "test_support.h"

using namespace posting;

namespace {

using common::Bytes;
using common::SealedChannel;

// Bytes count up from first, modulo 256, so secretOf(1) is 1, 2, 3 and so on; different starting
// values give secrets that differ in every byte.
common::SharedSecret secretOf(uint8_t first) {
  common::SharedSecret secret;
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(first + i);
  return secret;
}

// 18 bytes, so not a whole number of 16-byte AES blocks, and with a zero byte inside.
const Bytes kMessage = {'k', 'e', 'y', ' ', 'B', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(Sealing, NonceAndAssociatedDataHaveTheirLayout) {
  // A nonce is 12 bytes: the direction, three zero bytes, then the message counter in 8 big-endian
  // bytes. The counter's bytes all differ, so a wrong byte order would show.
  const common::Nonce nonce = common::sealNonce(common::kClientToServer, 0x0102030405060708);
  EXPECT_EQ(testing_support::toHex(nonce.data(), nonce.size()), "010000000102030405060708");
  const common::AssociatedData ad =
      common::sealAssociatedData({0x1122334455667788, common::kSendProofs}, common::kClientToServer, 1);
  // 17 bytes: the round in 8, the sub-phase in 4, the direction in 1 and the follower in 4, with
  // the numbers big-endian. kSendProofs appears here as 3.
  EXPECT_EQ(testing_support::toHex(ad.data(), ad.size()), "1122334455667788" "00000003" "01" "00000001");
}

// Decrypts as a peer in another language would, from the documented layout.
bool independentOpen(const common::SharedSecret &key, uint64_t counter, uint64_t round, uint32_t subPhase,
                     const Bytes &sealed, Bytes &plain) {
  // Byte 0 is the direction, fixed to client to server, so this helper opens only messages sealed
  // that way; bytes 1 to 3 stay zero.
  uint8_t nonce[12] = {0x01};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  uint8_t ad[17] = {};
  for (int i = 0; i < 8; ++i) ad[i] = static_cast<uint8_t>(round >> (56 - 8 * i));
  // The sub-phase takes bytes 8 to 11 and its values here fit in the last one; likewise the
  // follower takes bytes 13 to 16 and is fixed to 1.
  ad[11] = static_cast<uint8_t>(subPhase);
  ad[12] = 0x01;
  ad[16] = 0x01;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  // The last 16 bytes are the tag, so sealed must hold at least that many.
  plain.assign(sealed.size() - 16, 0);
  int n = 0;
  Bytes tag(sealed.end() - 16, sealed.end());
  // OpenSSL needs this order: the associated data first, through a null output, then the
  // ciphertext, and the tag before the final call, which is the one that checks it. No nonce
  // length is set because GCM's default is 12 bytes.
  const bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(c, nullptr, &n, ad, sizeof ad) == 1 &&
                  EVP_DecryptUpdate(c, plain.data(), &n, sealed.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(c, plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

TEST(Sealing, MatchesAnIndependentDecryption) {
  SealedChannel sender(secretOf(1), common::kServerB, common::kClientToServer);
  // A channel counts its messages from 0, so this one is opened below with counter 0 and the
  // second with counter 1.
  const Bytes first = sender.seal({7, common::kSendKeys}, kMessage.data(), kMessage.size());
  const Bytes second = sender.seal({7, common::kSendProofs}, kMessage.data(), kMessage.size());
  ASSERT_EQ(first.size(), kMessage.size() + 16);
  EXPECT_NE(first, second);
  Bytes plain;
  EXPECT_TRUE(independentOpen(secretOf(1), 0, 7, common::kSendKeys, first, plain));
  EXPECT_EQ(plain, kMessage);
  EXPECT_TRUE(independentOpen(secretOf(1), 1, 7, common::kSendProofs, second, plain));
  EXPECT_EQ(plain, kMessage);
}

TEST(Sealing, OpensOnlyWhatWasSealedForThisPlace) {
  const common::SealPlace place{3, common::kSendKeys};
  SealedChannel reference(secretOf(1), common::kServerB, common::kClientToServer);
  const Bytes sealed = reference.seal(place, kMessage.data(), kMessage.size());
  const auto changed = [&](size_t at) {
    Bytes copy = sealed;
    copy[at] ^= 0x80;
    return copy;
  };
  // Each row after the first changes one thing from the message as sealed, so a row that opens by
  // mistake points to the input that is not bound. Follower 1 is the value of kServerB.
  const struct {
    const char *what;
    common::SharedSecret secret;
    uint32_t follower;
    uint8_t direction;
    int skipped;  // messages the receiver counted before this one
    common::SealPlace place;
    Bytes sealed;
    bool opens;
  } cases[] = {
      {"as sealed", secretOf(1), 1, common::kClientToServer, 0, place, sealed, true},
      {"another secret", secretOf(2), 1, common::kClientToServer, 0, place, sealed, false},
      {"another follower", secretOf(1), 2, common::kClientToServer, 0, place, sealed, false},
      {"the other direction", secretOf(1), 1, common::kServerToClient, 0, place, sealed, false},
      {"replayed as the next message", secretOf(1), 1, common::kClientToServer, 1, place, sealed, false},
      {"another round", secretOf(1), 1, common::kClientToServer, 0, {4, common::kSendKeys}, sealed, false},
      {"another sub-phase", secretOf(1), 1, common::kClientToServer, 0, {3, common::kSendProofs}, sealed, false},
      {"first ciphertext byte changed", secretOf(1), 1, common::kClientToServer, 0, place, changed(0), false},
      {"last tag byte changed", secretOf(1), 1, common::kClientToServer, 0, place, changed(sealed.size() - 1), false},
      {"cut short", secretOf(1), 1, common::kClientToServer, 0, place, Bytes(sealed.begin(), sealed.end() - 1),
       false},
      {"shorter than a tag", secretOf(1), 1, common::kClientToServer, 0, place, Bytes(15), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SealedChannel receiver(c.secret, c.follower, c.direction);
    Bytes ignored;
    // Each 16-byte dummy fails to open but still uses up a counter, so after one of them the
    // receiver expects counter 1 while the message was sealed under 0.
    for (int i = 0; i < c.skipped; ++i) receiver.open(c.place, Bytes(16).data(), 16, ignored);
    // Starts non-empty so that the comparison after a refusal shows that open cleared it.
    Bytes plain = {9};
    EXPECT_EQ(receiver.open(c.place, c.sealed.data(), c.sealed.size(), plain), c.opens);
    EXPECT_EQ(plain, c.opens ? kMessage : Bytes());
  }
}

TEST(Sealing, StaysInStepAfterAFailedOpen) {
  SealedChannel sender(secretOf(5), 1, common::kClientToServer), receiver(secretOf(5), 1, common::kClientToServer);
  Bytes tampered = sender.seal({0, common::kSendKeys}, kMessage.data(), kMessage.size());
  tampered[3] ^= 1;
  const Bytes next = sender.seal({0, common::kSendProofs}, kMessage.data(), kMessage.size());
  Bytes plain;
  // The failed open must still move the receiver's counter from 0 to 1, which next was sealed
  // under; otherwise one damaged message would make the later ones fail too.
  EXPECT_FALSE(receiver.open({0, common::kSendKeys}, tampered.data(), tampered.size(), plain));
  EXPECT_TRUE(receiver.open({0, common::kSendProofs}, next.data(), next.size(), plain));
  EXPECT_EQ(plain, kMessage);
}

TEST(SecretWrap, UnwrapsOnlyUnderTheFollowersKey) {
  const common::PkeyPtr follower = common::generateRsaKeyPair(), other = common::generateRsaKeyPair();
  const records::RsaPublicKey published = common::publicKeyOf(follower.get());
  const common::TopicDigest sent = common::topicListDigest({"news", "sport"});
  const Bytes wrapped = common::wrapSecret(published, secretOf(9), sent);
  // An RSA ciphertext is as long as the modulus, so 256 bytes means a 2048-bit key.
  EXPECT_EQ(wrapped.size(), 256u);
  EXPECT_NE(common::wrapSecret(published, secretOf(9), sent), wrapped) << "OAEP draws fresh randomness";

  common::SharedSecret secret{};
  common::TopicDigest topics{};
  EXPECT_TRUE(common::unwrapSecret(follower.get(), wrapped.data(), wrapped.size(), secret, topics));
  EXPECT_EQ(secret, secretOf(9));
  EXPECT_EQ(topics, sent);
  EXPECT_FALSE(common::unwrapSecret(other.get(), wrapped.data(), wrapped.size(), secret, topics));
  Bytes tampered = wrapped;
  // One changed ciphertext byte alters the whole decrypted block, so the OAEP padding check fails.
  tampered[100] ^= 1;
  EXPECT_FALSE(common::unwrapSecret(follower.get(), tampered.data(), tampered.size(), secret, topics));
  EXPECT_FALSE(common::unwrapSecret(follower.get(), wrapped.data(), 255, secret, topics));
}

TEST(SecretWrap, UsesOaepWithSha256) {
  const common::PkeyPtr follower = common::generateRsaKeyPair();
  const common::TopicDigest topics = common::topicListDigest({});
  const Bytes wrapped = common::wrapSecret(common::publicKeyOf(follower.get()), secretOf(3), topics);
  // Decrypts with OpenSSL directly, because a wrong digest used by both wrapSecret and
  // unwrapSecret would go unnoticed in a round trip. The digest is set explicitly since OpenSSL's
  // default for OAEP is SHA-1.
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(follower.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(c), 1);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256());
  uint8_t plain[256];
  size_t plainLen = sizeof plain;
  EXPECT_EQ(EVP_PKEY_decrypt(c, plain, &plainLen, wrapped.data(), wrapped.size()), 1);
  EVP_PKEY_CTX_free(c);
  const common::SharedSecret expected = secretOf(3);
  // The wrapped plaintext is the secret followed by the topic digest, with no lengths or
  // separators.
  Bytes sent(expected.begin(), expected.end());
  sent.insert(sent.end(), topics.begin(), topics.end());
  EXPECT_EQ(Bytes(plain, plain + plainLen), sent);
}

TEST(TopicDigest, TellsListsApartThatLookAlike) {
  const common::TopicDigest plain = common::topicListDigest({"news", "sport"});
  EXPECT_NE(common::topicListDigest({"news\u200b", "sport"}), plain);  // a zero-width space
  // Both lists join to newssport, so the digest must also depend on where each name ends.
  EXPECT_NE(common::topicListDigest({"new", "ssport"}), plain);
  EXPECT_NE(common::topicListDigest({"sport", "news"}), plain);
  EXPECT_EQ(common::topicListDigest({"news", "sport"}), plain);
}

TEST(SecretWrap, RefusesAKeyThatIsNoRsaKey) {
  // A default-made key is refused by an exception, so the caller gets no result that could be
  // mistaken for a wrapped secret.
  EXPECT_THROW(common::wrapSecret(records::RsaPublicKey{}, secretOf(1), {}), common::ClientError);
}

}  // namespace
