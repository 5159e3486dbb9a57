// The random-block source: each key is erased as the source moves on, a child
// of fork never repeats its parent's blocks, and threads with their own PRG
// contexts draw blocks and make and evaluate keys at once (this program also
// runs under ThreadSanitizer: scripts/build tsan).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "random_blocks.h"

using namespace testing_support;

namespace {

std::vector<uint128_t> draw(int n) {
  std::vector<uint128_t> blocks(n);
  for (uint128_t &b : blocks) b = getRandomBlock();
  return blocks;
}

bool disjoint(const std::vector<uint128_t> &a, const std::vector<uint128_t> &b) {
  const std::set<uint128_t> inA(a.begin(), a.end());
  for (uint128_t x : b)
    if (inA.count(x)) return false;
  return true;
}

// The memory of the source never holds what computes a block it handed out:
// each batch's first block keys the next, and the key before is gone.
TEST(RandomSource, MovesItsKeyForwardPastEveryBlockHandedOut) {
  std::vector<uint128_t> handedOut = draw(5);
  const dpf::RandomSourceView before = drainRandomBatch();
  ASSERT_TRUE(before.seeded);
  EXPECT_EQ(before.buffered, 0);
  const std::vector<uint128_t> batch = randomBatchUnder(before.key);
  const std::vector<uint128_t> next = draw(kRandomBatchBlocks - 1);
  EXPECT_EQ(next, std::vector<uint128_t>(batch.begin() + 1, batch.end()));

  const dpf::RandomSourceView after = dpf::randomSourceView();
  EXPECT_EQ(after.buffered, 0);
  EXPECT_EQ(std::memcmp(after.key, batch.data(), 16), 0);
  EXPECT_NE(std::memcmp(after.key, before.key, 16), 0);
  handedOut.insert(handedOut.end(), next.begin(), next.end());
  EXPECT_TRUE(disjoint(handedOut, randomBatchUnder(after.key)));
  EXPECT_TRUE(disjoint(handedOut, std::vector<uint128_t>{batch[0]}));
  EXPECT_EQ(std::set<uint128_t>(handedOut.begin(), handedOut.end()).size(), handedOut.size());
}

// Parent and child draw after fork, from the middle of a batch and across
// the next refill; the child sends its blocks through a pipe.
TEST(RandomSource, ParentAndChildDrawDifferentBlocksAfterFork) {
  constexpr int kDraws = 2 * kRandomBatchBlocks;
  draw(3);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    const std::vector<uint128_t> blocks = draw(kDraws);
    const ssize_t bytes = (ssize_t)(blocks.size() * sizeof blocks[0]);
    _exit(write(fds[1], blocks.data(), (size_t)bytes) == bytes ? 0 : 1);
  }
  close(fds[1]);
  const std::vector<uint128_t> parent = draw(kDraws);
  std::vector<uint128_t> fromChild(kDraws);
  const size_t want = fromChild.size() * sizeof fromChild[0];
  size_t got = 0;
  for (ssize_t n; got < want && (n = read(fds[0], (char *)fromChild.data() + got, want - got)) > 0;)
    got += (size_t)n;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, want);
  EXPECT_TRUE(disjoint(parent, fromChild));
}

// Each thread makes its own context, draws blocks and makes and evaluates
// keys; every block is new and every key pair shares its data.
TEST(RandomSource, ThreadsWithTheirOwnContextsDrawAndEvaluate) {
  constexpr int kThreads = 2, kRounds = 40, kDataSize = 20;
  struct Result {
    std::vector<uint128_t> blocks;
    int goodKeys = 0;
  };
  std::vector<Result> results(kThreads);
  auto work = [&](int t) {
    EVP_CIPHER_CTX *prg = dpfNewPrgContext();
    if (!prg) return;
    const uint8_t data[kDataSize] = {'t', 'h', 'r', 'e', 'a', 'd', (uint8_t)t};
    for (int round = 0; round < kRounds; round++) {
      const std::vector<uint128_t> blocks = draw(7);
      results[t].blocks.insert(results[t].blocks.end(), blocks.begin(), blocks.end());
      const uint128_t index = blocks[0] >> 100;
      uint8_t *k0 = nullptr, *k1 = nullptr;
      genDPF(prg, 28, index, kDataSize, data, &k0, &k1);
      uint8_t share0[DPF_DATA_SHARE_BYTES(kDataSize)], share1[DPF_DATA_SHARE_BYTES(kDataSize)];
      bool good = evalDPF(prg, k0, index ^ 1, kDataSize, share0) == evalDPF(prg, k1, index ^ 1, kDataSize, share1);
      evalDPF(prg, k0, index, kDataSize, share0);
      evalDPF(prg, k1, index, kDataSize, share1);
      for (int m = 0; m < kDataSize; m++) good &= (uint8_t)(share0[m] ^ share1[m]) == data[m];
      results[t].goodKeys += good ? 1 : 0;
      std::free(k0);
      std::free(k1);
    }
    dpfFreePrgContext(prg);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(work, t);
  for (std::thread &thread : threads) thread.join();

  std::set<uint128_t> all;
  for (const Result &r : results) {
    EXPECT_EQ(r.goodKeys, kRounds);
    all.insert(r.blocks.begin(), r.blocks.end());
  }
  EXPECT_EQ(all.size(), (size_t)(kThreads * kRounds * 7));
}

}  // namespace
