// The declassification point of constant_time.h, alone in its file so that
// no caller is compiled knowing that it returns its argument.
#include "internal/constant_time.h"

extern "C" uint64_t dpfDeclassify(uint64_t value) { return value; }
