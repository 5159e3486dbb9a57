// The PRG key setting and the making of PRG contexts, under that key or
// under one the caller gives.
//
// The PRG key is public (DPF keys and PRF values are pseudo-random under a
// fixed, known AES key) but must be the same 16 bytes for every party. It is
// read once from DPF_PRG_KEY, 32 hex digits; unset, it is the system's default
// key, the ASCII digits "7070818192920303". Any other setting makes no key,
// and so no context.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/cipher.h"

namespace dpf {
namespace {

constexpr char kDefaultPrgKey[] = "7070818192920303";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PrgKey {
  unsigned char bytes[16];
  bool valid = true;
  PrgKey() {
    std::memcpy(bytes, kDefaultPrgKey, 16);
    const char *setting = std::getenv("DPF_PRG_KEY");
    // A wrong key would make every key and audit fail against the other
    // parties, and a typo must not fall back to the well-known default.
    if (setting && !parsePrgKeySetting(setting, bytes)) valid = false;
  }
};

EVP_CIPHER_CTX *newContextUnder(const unsigned char key[16]) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  if (!c) {
    std::puts("errors occured in creating context");
    return nullptr;
  }
  if (EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) {
    std::puts("errors occured in init");
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  EVP_CIPHER_CTX_set_padding(c, 0);
  return c;
}

}  // namespace

bool parsePrgKeySetting(const char *text, unsigned char key[16]) {
  if (std::strlen(text) != 32) return false;
  for (int i = 0; i < 16; i++) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = (unsigned char)(hi << 4 | lo);
  }
  return true;
}

const unsigned char *prgKey() {
  static const PrgKey key;
  return key.valid ? key.bytes : nullptr;
}

EVP_CIPHER_CTX *newPrgContext() {
  const unsigned char *key = prgKey();
  if (!key) {
    std::puts("invalid DPF_PRG_KEY setting (want 32 hex digits); no PRG context made");
    return nullptr;
  }
  return newContextUnder(key);
}

}  // namespace dpf

extern "C" {

EVP_CIPHER_CTX *dpfNewPrgContext(void) { return dpf::newPrgContext(); }

EVP_CIPHER_CTX *dpfNewPrgContextWithKey(const uint8_t key[16]) {
  return dpf::newContextUnder(key);
}

void dpfFreePrgContext(EVP_CIPHER_CTX *c) { EVP_CIPHER_CTX_free(c); }

}  // extern "C"
