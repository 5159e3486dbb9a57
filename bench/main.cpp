// Entry point of dpf_bench. Besides Google Benchmark's own flags it takes
// --evp, which keeps every kernel on OpenSSL's EVP interface, --tier, which
// sets the AES-instruction kernels' tier (aesni, vaes256 or vaes512), and
// --narrow, short for --tier aesni, so the back ends can be compared run
// against run. Below vaes512 the sums stay off IFMA too, as on a CPU without
// AVX-512. --help lists them, then Google Benchmark's flags.
#include <benchmark/benchmark.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/aesni.h"
#include "internal/row_sums.h"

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
  std::string tier;
  CLI::App app(
      "The library's benchmarks, on Google Benchmark. Its flags (--benchmark_filter=REGEX and the others listed "
      "after these options) are passed on to it.",
      "dpf_bench");
  app.add_flag("--evp", evp, "keep every kernel on OpenSSL's EVP interface");
  app.add_flag("--narrow", narrow, "the same as --tier aesni");
  app.add_option("--tier", tier, "the AES-instruction kernels' tier (default: the widest this CPU has)")
      ->check(CLI::IsMember({"aesni", "vaes256", "vaes512"}));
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
  if (narrow) tier = "aesni";
  for (dpf::AesTier t : dpf::kAesTiers) {
    if (tier != dpf::aesTierName(t)) continue;
    if (!dpf::setAesTier(t)) {
      std::fprintf(stderr, "dpf_bench: this CPU has no %s tier\n", tier.c_str());
      return 2;
    }
    if (t != dpf::AesTier::vaes512) dpf::setIfmaEnabled(false);
  }
  std::vector<std::string> passedOn = app.remaining();
  std::vector<char *> benchmarkArgv = {argv[0]};
  for (std::string &argument : passedOn) benchmarkArgv.push_back(&argument[0]);
  benchmarkArgv.push_back(nullptr);
  int benchmarkArgc = static_cast<int>(benchmarkArgv.size()) - 1;
  benchmark::AddCustomContext("dpf_backend", dpf::aesniEnabled() ? dpf::aesTierName(dpf::aesTier()) : "evp");
  benchmark::AddCustomContext("dpf_ifma", dpf::ifmaEnabled() ? "on" : "off");
  benchmark::Initialize(&benchmarkArgc, benchmarkArgv.data());
  if (benchmark::ReportUnrecognizedArguments(benchmarkArgc, benchmarkArgv.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
