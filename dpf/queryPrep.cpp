// The client bridge: the process-wide PRG context and the row of the current
// write.
#include "dpf.h"
#include "internal/cipher.h"

extern "C" {

EVP_CIPHER_CTX *ctx = nullptr;
uint128_t position = 0;

// After a failed creation `ctx` stays null; every later operation on it then
// reports "errors occured in encrypt" instead of touching a missing object.
void initializeCipher(void) { ctx = dpf::newPrgContext(); }

}  // extern "C"
