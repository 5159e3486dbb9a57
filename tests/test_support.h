// Shared helpers of the tests: hex conversion, the known-answer vectors, and
// an independent reduction modulo P.
#ifndef DPF_TESTS_TEST_SUPPORT_H
#define DPF_TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dpf.h"

namespace testing_support {

inline std::vector<uint8_t> fromHex(const std::string &hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  return out;
}

inline std::string toHex(const uint8_t *bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// A block from 32 hex digits of its 16-byte little-endian form.
inline uint128_t u128(const std::string &hex) {
  std::vector<uint8_t> b = fromHex(hex);
  uint128_t v = 0;
  for (int i = 15; i >= 0; i--) v = (v << 8) | b[i];
  return v;
}

inline std::string hex128(uint128_t v) {
  uint8_t b[16];
  for (int i = 0; i < 16; i++) b[i] = (uint8_t)(v >> (8 * i));
  return toHex(b, 16);
}

// A JSON list of such blocks.
inline std::vector<uint128_t> u128List(const nlohmann::json &list) {
  std::vector<uint128_t> out;
  for (auto &item : list) out.push_back(u128(item.get<std::string>()));
  return out;
}

inline uint128_t block(uint64_t high, uint64_t low) { return ((uint128_t)high << 64) | low; }

const uint128_t kP = ~(uint128_t)0 - 158;
const uint128_t kMax = ~(uint128_t)0;

// The known-answer vectors of one operation.
inline std::vector<nlohmann::json> katCases(const std::string &op) {
  std::ifstream in(std::string(DPF_TEST_DATA_DIR) + "/kat.json");
  nlohmann::json all = nlohmann::json::parse(in);
  std::vector<nlohmann::json> out;
  for (auto &c : all)
    if (c["op"] == op) out.push_back(c);
  return out;
}

// (a * b) mod P by schoolbook 256-bit product and bitwise long division.
inline uint128_t referenceMulMod(uint128_t a, uint128_t b) {
  uint64_t x[2] = {(uint64_t)a, (uint64_t)(a >> 64)}, y[2] = {(uint64_t)b, (uint64_t)(b >> 64)};
  uint64_t prod[4] = {0, 0, 0, 0};
  for (int i = 0; i < 2; i++) {
    uint64_t carry = 0;
    for (int j = 0; j < 2; j++) {
      unsigned __int128 t = (unsigned __int128)x[i] * y[j] + prod[i + j] + carry;
      prod[i + j] = (uint64_t)t;
      carry = (uint64_t)(t >> 64);
    }
    prod[i + 2] += carry;
  }
  uint128_t r = 0;
  for (int bit = 255; bit >= 0; bit--) {
    const bool overflow = r >> 127;
    r = (r << 1) | ((prod[bit / 64] >> (bit % 64)) & 1);
    if (overflow || r >= kP) r -= kP;
  }
  return r;
}

}  // namespace testing_support

#endif
