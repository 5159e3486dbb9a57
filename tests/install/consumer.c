/* A server-side program built against the installed library: it makes a key
 * pair, evaluates both keys on and off the index, and checks the shares. */
#include <dpf/dpf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Builds a key pair for one 24-byte row and checks that the keys agree off the index and XOR to
   the row on it; `ok` gathers the results, so a failed check still reaches the frees and the
   printed line. */
int main(void) {
  const uint8_t data[24] = "a row from a C program";
  const uint128_t index = ((uint128_t)0x0123456789abcdefULL << 64) | 0xfedcba9876543210ULL;
  EVP_CIPHER_CTX *prg = dpfNewPrgContext();
  if (!prg) return 1;
  uint8_t *k0 = NULL, *k1 = NULL;
  genDPF(prg, DPF_MAX_LEVELS, index, (int)sizeof data, data, &k0, &k1);
  if (!k0 || !k1) return 1;
  const int keyBytes = DPF_KEY_BYTES(DPF_MAX_LEVELS, (int)sizeof data);
  int ok = checkDPFKey(k0, keyBytes, DPF_MAX_LEVELS, (int)sizeof data) &&
           checkDPFKey(k1, keyBytes, DPF_MAX_LEVELS, (int)sizeof data);
  uint8_t share0[DPF_DATA_SHARE_BYTES(sizeof data)], share1[DPF_DATA_SHARE_BYTES(sizeof data)];
  /* Flipping bit 3 gives another index, where both keys must return the same value and the same 24
     share bytes. */
  ok &= evalDPF(prg, k0, index ^ 8, (int)sizeof data, share0) == evalDPF(prg, k1, index ^ 8, (int)sizeof data, share1);
  ok &= memcmp(share0, share1, sizeof data) == 0;
  evalDPF(prg, k0, index, (int)sizeof data, share0);
  evalDPF(prg, k1, index, (int)sizeof data, share1);
  /* The literal has 22 characters, so the zero bytes after it are compared too. */
  for (size_t i = 0; i < sizeof data; i++) ok &= (uint8_t)(share0[i] ^ share1[i]) == data[i];
  free(k0);
  free(k1);
  dpfFreePrgContext(prg);
  printf("dpf %s: %s\n", dpf_version(), ok ? "keys made and evaluated" : "wrong shares");
  return ok ? 0 : 1;
}
