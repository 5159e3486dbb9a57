// The input of the fuzz target of the messages between a sharded server's
// ranks, shared with the program that writes its seed corpus. Byte 0
// chooses what the rest is:
//
// kOrders: what a rank other than 0 receives, order after order: a header
// (kOrderHeaderBytes) then as many payload bytes as it announces. The first
// must be a Start order; after it, orders for a share of the Start order's
// shape, up to a Stop order.
//
// kRowsParts: a rank's rows as rank 0 receives them: bytes 1-2 the rows'
// length (most significant first), byte 3 the part length (1 + byte), then
// parts, each a 2-byte length (most significant first) and its bytes.
#ifndef FUZZ_SHARDORDERS_INPUT_H
#define FUZZ_SHARDORDERS_INPUT_H

#include <cstddef>
#include <cstdint>

namespace shardorders_fuzz {

enum What : uint8_t { kOrders = 0, kRowsParts = 1 };
constexpr size_t kRowsHeadBytes = 3;
constexpr size_t kPartLengthBytes = 2;

}  // namespace shardorders_fuzz

#endif
