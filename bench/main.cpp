// Entry point of dpf_bench. Besides Google Benchmark's own flags it takes
// --evp, which keeps every kernel on OpenSSL's EVP interface, and --narrow,
// which keeps the AES-instruction kernels off their AVX-512 tier, so the
// back ends can be compared run against run. --help lists both, then
// Google Benchmark's flags.
#include <benchmark/benchmark.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/aesni.h"

namespace {

// Google Benchmark's usage, printed by its own --help, which ends the
// program with status 0.
[[noreturn]] void showBenchmarkFlags(char *program) {
  std::string help = "--help";
  char *argv[] = {program, &help[0], nullptr};
  int argc = 2;
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  std::exit(0);  // not reached: its --help exits
}

}  // namespace

int main(int argc, char **argv) {
  bool evp = false, narrow = false;
  CLI::App app(
      "The library's benchmarks, on Google Benchmark. Its flags (--benchmark_filter=REGEX and the others listed "
      "after these options) are passed on to it.",
      "dpf_bench");
  app.add_flag("--evp", evp, "keep every kernel on OpenSSL's EVP interface");
  app.add_flag("--narrow", narrow, "keep the AES-instruction kernels off their AVX-512 tier");
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::fputs((app.help() + "Google Benchmark's flags:\n").c_str(), stdout);
    showBenchmarkFlags(argv[0]);
  } catch (const CLI::ParseError &error) {
    std::fprintf(stderr, "dpf_bench: %s (see dpf_bench --help)\n", error.what());
    return 2;
  }
  if (evp) dpf::setAesniEnabled(false);
  if (narrow) dpf::setVaesEnabled(false);
  std::vector<std::string> passedOn = app.remaining();
  std::vector<char *> benchmarkArgv = {argv[0]};
  for (std::string &argument : passedOn) benchmarkArgv.push_back(&argument[0]);
  benchmarkArgv.push_back(nullptr);
  int benchmarkArgc = static_cast<int>(benchmarkArgv.size()) - 1;
  benchmark::AddCustomContext("dpf_backend", !dpf::aesniEnabled() ? "evp"
                                             : dpf::vaesEnabled() ? "aesni+avx512"
                                                                  : "aesni");
  benchmark::Initialize(&benchmarkArgc, benchmarkArgv.data());
  if (benchmark::ReportUnrecognizedArguments(benchmarkArgc, benchmarkArgv.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
