/* Shows what the DPF_PRG_KEY setting makes: the encryption of one block
 * (FIPS-197's C.1 plaintext) by dpfNewPrgContext, whether initializeCipher
 * set `ctx`, and the same block under FIPS-197's key given as bytes. */
#include <stdio.h>
#include <string.h>

#include "dpf/dpf.h"

static const uint8_t kPlaintext[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
static const uint8_t kFipsKey[DPF_PRG_KEY_BYTES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

/* dpfPRG's first output is AES(u0) ^ u0 with its bit 0 cleared; the
 * plaintext has bit 0 clear, so XOR-ing it back gives AES, bit 0 aside. */
static void showBlock(const char *label, EVP_CIPHER_CTX *prg) {
  if (!prg) {
    printf("%s: none\n", label);
    return;
  }
  uint128_t in, left, right;
  int bitLeft, bitRight;
  memcpy(&in, kPlaintext, 16);
  dpfPRG(prg, in, &left, &right, &bitLeft, &bitRight);
  const uint128_t aes = (left | (uint128_t)bitLeft) ^ in;
  uint8_t out[16];
  memcpy(out, &aes, 16);
  printf("%s: ", label);
  for (int i = 0; i < 16; i++) printf("%02x", out[i]);
  printf("\n");
  dpfFreePrgContext(prg);
}

int main(void) {
  showBlock("configured", dpfNewPrgContext());
  initializeCipher();
  printf("initializeCipher: %s\n", ctx ? "ctx set" : "ctx NULL");
  showBlock("given", dpfNewPrgContextWithKey(kFipsKey));
  return 0;
}
