/* Compiled as C11 against the shared library: the public header is C. */
#include <stdio.h>
#include <stdlib.h>

#include "dpf/dpf.h"

int main(void) {
  uint128_t p_minus_1 = ~(uint128_t)0 - 159;
  if (multModP(p_minus_1, p_minus_1) != 1) return 1;
  initializeCipher();
  uint8_t *k0 = NULL, *k1 = NULL;
  const uint8_t data[16] = "c header check!";
  genDPF(ctx, 128, 300, 16, data, &k0, &k1);
  if (!k0 || !k1) return 1;
  uint8_t share0[16], share1[16];
  if (evalDPF(ctx, k0, 12, 16, share0) != evalDPF(ctx, k1, 12, 16, share1)) return 1;
  int ok = checkDPFKey(k0, DPF_KEY_BYTES(128, 16), 128, 16);
  free(k0);
  free(k1);
  puts(ok ? "ok" : "bad key check");
  return ok ? 0 : 1;
}
