// AES-128 on the processor's AES instructions: the hot kernels' back end
// when the CPU has them (EVP stays the fallback). Every function here gives
// the same bytes as AES-128 through EVP, and none of them branches on or
// indexes memory by key or data, so they are fit for client secrets.
//
// Call a kernel only when aesniAvailable() is true.
#ifndef DPF_INTERNAL_AESNI_H
#define DPF_INTERNAL_AESNI_H

#include "dpf.h"

namespace dpf {

struct WordProducts;

// The eleven round keys of one AES-128 key.
struct alignas(16) AesRoundKeys {
  uint8_t bytes[11][16];
};

// True when the CPU has the AES instructions (and SSSE3, which every such
// CPU has); decided once per process.
bool aesniAvailable();

// True when the kernels use the AES instructions: aesniAvailable() unless
// switched off. The switch is for tests and benchmarks that compare the two
// back ends; flip it only while no kernel runs.
bool aesniEnabled();
void setAesniEnabled(bool enabled);

// Key schedule of a 16-byte AES-128 key.
void aesniExpandKey(const uint8_t key[16], AesRoundKeys *keys);

// AES-128-ECB of numBlocks 16-byte blocks from in to out (in == out is fine).
void aesniEncryptBlocks(const AesRoundKeys &keys, const uint8_t *in, uint8_t *out,
                        int numBlocks);

// One level of the DPF tree for num parent nodes. A node holds its seed in
// bits 1..127 and its control bit in bit 0. Child b of parent p, written to
// children[2i + b], is MMO(u_b) ^ (cw_b if p's bit is 1, else 0), where
// u_0 = p with bit 0 cleared, u_1 = u_0 | 1 and MMO(u) = AES(u) ^ u; so
// cw_b carries the seed correction in bits 1..127 and the bit correction in
// bit 0. parents and children must not overlap.
void aesniExpandNodes(const AesRoundKeys &keys, const uint128_t *parents, int num,
                      uint128_t cwLeft, uint128_t cwRight, uint128_t *children);

// evalDPF's walk from the node root down n levels: at level i (1..n) the
// node is expanded as above with cwLeft[i - 1] and cwRight[i - 1], and the
// child that bit n - i of x names takes its place, chosen with masks (no
// branch or memory index depends on x). Returns the node reached; *parent
// receives the node one level above it (root when n = 0).
uint128_t aesniWalkPath(const AesRoundKeys &keys, uint128_t root, const uint128_t *cwLeft,
                        const uint128_t *cwRight, uint128_t x, int n, uint128_t *parent);

// genDPF's walk towards index for both parties at once. nodes[b] holds
// party b's node (seed and control bit, as above) and is advanced n levels:
// at level i both are expanded, bit n - i of index picks the kept child,
// level i - 1's seed correction (bit 0 clear) goes to sCW[i - 1] and its
// left and right bit corrections (0 or 1) to tCW[i - 1], and each party
// applies them where its bit is 1. Free of branches and memory indices on
// the bits of index.
void aesniGenPath(const AesRoundKeys &keys, uint128_t nodes[2], uint128_t index, int n,
                  uint128_t *sCW, int (*tCW)[2]);

// For i < num, out + i * len receives the first len bytes of the AES-128-CTR
// keystream keyed with the 16-byte form of seeds[i], counter block 0
// incremented big-endian per block (len >= 0).
void aesniCtrKeystreams(const uint128_t *seeds, int num, uint8_t *out, int len);

// The vector tiers beside AES-NI alone (one block per instruction): the
// vector AES instructions on 256-bit registers with AVX2 (two blocks per
// instruction) and on 512-bit registers with AVX-512 (four). The kernels
// above use the tier by themselves; every tier gives the same bytes.
enum class AesTier { aesni, vaes256, vaes512 };
constexpr AesTier kAesTiers[] = {AesTier::aesni, AesTier::vaes256, AesTier::vaes512};

// Whether the CPU has a tier and the system saves its registers (CPUID and
// XGETBV); decided once per process.
bool aesTierAvailable(AesTier tier);
// The tier the kernels use: the widest available unless set lower.
AesTier aesTier();
// Sets the tier, for tests and benchmarks that compare them; only while no
// kernel runs. Returns false and changes nothing when the CPU lacks it.
bool setAesTier(AesTier tier);
// "aesni", "vaes256" or "vaes512".
const char *aesTierName(AesTier tier);

// Where the last level of range evaluation goes (see expandLeaves below).
struct LeafOutputs {
  uint128_t *seeds;        // the seed evalDPF returns, per leaf
  uint8_t *bits;           // the leaf's control bit (0 or 1), per leaf
  uint8_t *shares;         // 16-byte data shares per leaf, or null for none
  const uint8_t *correction;  // the data correction, 16 bytes (with shares)
  uint128_t lastSeedCwBit;    // bit 0 of the last level's seed correction
};

// The kernels of a tier (AES-NI's over one block per register). Each does
// the leading part of its input in whole groups, returns how many blocks,
// parents, seeds or rows it did, and leaves the rest to the 128-bit code.
struct VectorKernels {
  // As aesniEncryptBlocks.
  int (*encryptBlocks)(const AesRoundKeys &keys, const uint8_t *in, uint8_t *out, int numBlocks);
  // As aesniExpandNodes.
  int (*expandNodes)(const AesRoundKeys &keys, const uint128_t *parents, int num, uint128_t cwLeft,
                     uint128_t cwRight, uint128_t *children);
  // As aesniCtrKeystreams.
  int (*ctrKeystreams)(const uint128_t *seeds, int num, uint8_t *out, int len);
  // For i < num, the len bytes at rows + i * len (len >= 1) are XORed with
  // seeds[i]'s keystream as aesniCtrKeystreams makes it and, where bit 0 of
  // bits[i] is set, with correction, which holds len bytes rounded up to a
  // multiple of 64 (zero past the data). Rows are written one after another.
  int (*xorKeystreams)(const uint128_t *seeds, const uint8_t *bits, int num, const uint8_t *correction,
                       uint8_t *rows, int len);
  // The rounds' audit tags of num rows under one key: tags[j] =
  // (AES(AES(in_j) ^ seeds[j]) ^ (correction where bit 0 of bits[j] is 1)) &
  // mask, where in_j's low word is firstRow + j and its high word highWord |
  // (bit 0 of bits[j]). Unless fold is null, the tags it made times
  // weights[j] are added into fold.
  int (*rowTags)(const AesRoundKeys &keys, uint64_t firstRow, uint64_t highWord, const uint128_t *seeds,
                 const uint8_t *bits, int num, uint128_t correction, uint128_t mask, uint128_t *tags,
                 const uint128_t *weights, WordProducts *fold);
  // The tree's last level for num parents: leaf 2i + b is child b of
  // parents[i] as expandNodes makes it, out.seeds receives its seed (bit 0
  // the last seed correction's where the parent's bit is 1), out.bits its
  // control bit, and out.shares, when not null, the first keystream block of
  // the seed XORed with the correction where the bit is 1.
  int (*expandLeaves)(const AesRoundKeys &keys, const uint128_t *parents, int num, uint128_t cwLeft,
                      uint128_t cwRight, const LeafOutputs &out);
  // The row PRF's first tries (row_prf.h) of counts first .. first + num -
  // 1 under keys: count c's block is in = base ^ c, its value AES(in) ^ in,
  // XORed with rows[c - first] unless rows is null. Sets *candidate when a
  // value's high word is all ones.
  int (*rowPrf)(const AesRoundKeys &keys, uint128_t base, uint32_t first, int num, const uint128_t *rows,
                uint128_t *out, bool *candidate);
};

// The kernels of the tier in use; null only where the build has no AES
// instructions.
const VectorKernels *vectorKernels();
// Each tier's kernels, or null where the build has none.
const VectorKernels *aesniKernels();
const VectorKernels *vaes256Kernels();
const VectorKernels *vaes512Kernels();

}  // namespace dpf

#endif
