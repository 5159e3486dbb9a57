// Entry point of dpf_bench. Besides Google Benchmark's own flags it takes
// --evp, which keeps every kernel on OpenSSL's EVP interface, and --narrow,
// which keeps the AES-instruction kernels off their AVX-512 tier, so the
// back ends can be compared run against run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "internal/aesni.h"

int main(int argc, char **argv) {
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--evp") == 0)
      dpf::setAesniEnabled(false);
    else if (std::strcmp(argv[i], "--narrow") == 0)
      dpf::setVaesEnabled(false);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::AddCustomContext("dpf_backend", !dpf::aesniEnabled() ? "evp"
                                             : dpf::vaesEnabled() ? "aesni+avx512"
                                                                  : "aesni");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
