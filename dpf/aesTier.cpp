// The choice of the AES kernels' vector tier: what the CPU has (CPUID) and
// what the system saves on a context switch (XGETBV), the widest such tier
// unless a test or benchmark sets a lower one.
#include <atomic>

#include "internal/aesni.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace dpf {
namespace {

#if defined(__x86_64__)

struct CpuFlags {
  bool vaes = false, avx2 = false, avx512 = false;
};

// XCR0's state components: SSE and AVX (bits 1, 2) for 256-bit registers,
// with opmask and the upper ZMM state (bits 5..7) for 512-bit ones.
constexpr unsigned kYmmState = 0x6, kZmmState = 0xe6;

unsigned long long savedState() {
  unsigned eax, ebx, ecx, edx;
  // OSXSAVE (leaf 1, ECX bit 27): XGETBV may be executed.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx >> 27 & 1)) return 0;
  unsigned low, high;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (unsigned long long)high << 32 | low;
}

// Leaf 7: AVX2 is EBX bit 5, AVX-512 F and BW EBX bits 16 and 30, the
// vector AES instructions ECX bit 9.
CpuFlags readCpuFlags() {
  CpuFlags flags;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return flags;
  const unsigned long long state = savedState();
  flags.vaes = ecx >> 9 & 1;
  flags.avx2 = (ebx >> 5 & 1) && (state & kYmmState) == kYmmState;
  flags.avx512 = (ebx >> 16 & 1) && (ebx >> 30 & 1) && (state & kZmmState) == kZmmState;
  return flags;
}

bool cpuHasTier(AesTier tier) {
  static const CpuFlags flags = readCpuFlags();
  switch (tier) {
    case AesTier::vaes256:
      return flags.vaes && flags.avx2;
    case AesTier::vaes512:
      return flags.vaes && flags.avx512;
    default:
      return true;
  }
}

#else

bool cpuHasTier(AesTier tier) { return tier == AesTier::aesni; }

#endif

AesTier widestTier() {
  AesTier widest = AesTier::aesni;
  for (AesTier tier : kAesTiers)
    if (aesTierAvailable(tier)) widest = tier;
  return widest;
}

std::atomic<AesTier> &tierInUse() {
  static std::atomic<AesTier> tier{widestTier()};
  return tier;
}

}  // namespace

bool aesTierAvailable(AesTier tier) {
  if (!aesniAvailable() || !cpuHasTier(tier)) return false;
  if (tier == AesTier::vaes256) return vaes256Kernels() != nullptr;
  if (tier == AesTier::vaes512) return vaes512Kernels() != nullptr;
  return true;
}

AesTier aesTier() { return tierInUse().load(std::memory_order_relaxed); }

bool setAesTier(AesTier tier) {
  if (!aesTierAvailable(tier)) return false;
  tierInUse().store(tier, std::memory_order_relaxed);
  return true;
}

const char *aesTierName(AesTier tier) {
  switch (tier) {
    case AesTier::vaes256:
      return "vaes256";
    case AesTier::vaes512:
      return "vaes512";
    default:
      return "aesni";
  }
}

const VectorKernels *vectorKernels() {
  switch (aesTier()) {
    case AesTier::vaes256:
      return vaes256Kernels();
    case AesTier::vaes512:
      return vaes512Kernels();
    default:
      return aesniKernels();
  }
}

}  // namespace dpf
