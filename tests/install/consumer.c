/* A server-side program built against the installed library. */
#include <dpf/dpf.h>

int main(void) {
  const uint128_t two64 = (uint128_t)1 << 64;
  return multModP(two64, two64) == 159 ? 0 : 1;
}
