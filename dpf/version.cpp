// The library's version, which the header's version macros must match.
#include "dpf.h"

namespace {

constexpr bool sameText(const char *a, const char *b) {
  return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}
static_assert(sameText(DPF_VERSION_STRING, DPF_PROJECT_VERSION),
              "dpf.h's DPF_VERSION_* macros must match the project version in CMakeLists.txt");

}  // namespace

extern "C" const char *dpf_version(void) { return DPF_VERSION_STRING; }
