/* Compiled as pedantic C11 against the shared library: the public header is
 * C, and its version is the library's. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dpf/dpf.h"

/* VERSION_OF needs this second macro because # takes its argument unexpanded:
   STRINGIFY(DPF_VERSION_MAJOR) alone would give the macro's name, while a parameter of VERSION_OF
   is replaced by its number first. */
#define STRINGIFY(x) #x
#define VERSION_OF(major, minor, patch) STRINGIFY(major) "." STRINGIFY(minor) "." STRINGIFY(patch)

static int check(int ok, const char *what) {
  if (!ok) printf("FAILED: %s\n", what);
  return ok;
}

int main(void) {
  int ok = 1;
  ok &= check(strcmp(DPF_VERSION_STRING, DPF_EXPECTED_VERSION) == 0, "DPF_VERSION_STRING is the project version");
  ok &= check(strcmp(VERSION_OF(DPF_VERSION_MAJOR, DPF_VERSION_MINOR, DPF_VERSION_PATCH), DPF_VERSION_STRING) == 0,
              "the version numbers form DPF_VERSION_STRING");
  ok &= check(strcmp(dpf_version(), DPF_VERSION_STRING) == 0, "dpf_version() is the header's version");

  /* All ones is 2^128 - 1, so taking 159 away gives 2^128 - 160, one below P = 2^128 - 159. That
     is -1 modulo P, so its square must reduce to 1. */
  uint128_t p_minus_1 = ~(uint128_t)0 - 159;
  ok &= check(multModP(p_minus_1, p_minus_1) == 1, "(P - 1)^2 = 1");
  EVP_CIPHER_CTX *prg = dpfNewPrgContext();
  if (!check(prg != NULL, "a PRG context")) return 1;
  uint8_t *k0 = NULL, *k1 = NULL;
  const uint8_t data[16] = "c header check!";
  genDPF(prg, DPF_MAX_LEVELS, 300, 16, data, &k0, &k1);
  if (!check(k0 && k1, "genDPF makes keys")) return 1;
  uint8_t share0[DPF_DATA_SHARE_BYTES(16)], share1[DPF_DATA_SHARE_BYTES(16)];
  /* The keys are made for index 300, so at 12 both must yield the same seed. */
  ok &= check(evalDPF(prg, k0, 12, 16, share0) == evalDPF(prg, k1, 12, 16, share1), "equal seeds off the index");
  ok &= check(checkDPFKey(k0, DPF_KEY_BYTES(DPF_MAX_LEVELS, 16), DPF_MAX_LEVELS, 16), "the key passes its check");
  free(k0);
  free(k1);
  dpfFreePrgContext(prg);
  puts(ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
