// Runs the library's self-test and timings; the exit status is dpf_tests()'s
// result.
#include "dpf/dpf.h"

int main() { return dpf_tests(); }
