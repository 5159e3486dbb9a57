// The cipher back ends that tests and fuzz targets compare: OpenSSL's EVP
// and each AES tier of the kernels that this CPU has. The tiers it lacks are
// named on standard output once per program.
#ifndef DPF_TESTS_AES_TIERS_H
#define DPF_TESTS_AES_TIERS_H

#include <cstdio>
#include <string>
#include <vector>

#include "internal/aesni.h"

namespace aes_tiers {

struct Backend {
  bool aesni;
  dpf::AesTier tier;
  std::string name() const { return aesni ? dpf::aesTierName(tier) : "evp"; }
};

inline void reportLackingTiers() {
  static const bool reported = [] {
    for (dpf::AesTier tier : dpf::kAesTiers)
      if (!dpf::aesTierAvailable(tier)) std::printf("AES tier %s: not on this CPU, not tested\n", dpf::aesTierName(tier));
    return true;
  }();
  (void)reported;
}

// EVP, then every tier this CPU has, narrowest first.
inline std::vector<Backend> backends() {
  reportLackingTiers();
  std::vector<Backend> out = {{false, dpf::AesTier::aesni}};
  for (dpf::AesTier tier : dpf::kAesTiers)
    if (dpf::aesTierAvailable(tier)) out.push_back({true, tier});
  return out;
}

inline void use(const Backend &backend) {
  dpf::setAesniEnabled(backend.aesni);
  dpf::setAesTier(backend.tier);
}

// The widest tier this CPU has, as a program starts.
inline void useFastest() {
  dpf::setAesniEnabled(true);
  for (dpf::AesTier tier : dpf::kAesTiers) dpf::setAesTier(tier);
}

}  // namespace aes_tiers

#endif
