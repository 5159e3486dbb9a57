// The random-block source behind getRandomBlock: AES-128 with fast key
// erasure, under a first key drawn from RAND_bytes.
//
// Each refill encrypts kBatchBlocks counter blocks under the current key; the
// first output block becomes the next key at once (the context is keyed with
// it and the old key is overwritten), the others are handed out one by one and
// each is wiped from the batch as it leaves. So an image of memory taken at
// any time holds only the key of batches not yet made and blocks not yet
// handed out: nothing from which a block already handed out can be computed.
//
// One mutex guards the state, so threads may draw at once. Across fork the
// child wipes what it inherited and draws a new first key, so it never
// repeats its parent's blocks; the mutex is held over the fork, so the child
// never inherits it half-way through a refill.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "internal/block.h"
#include "internal/cipher.h"
#include "internal/failed_steps.h"
#include "internal/random_source.h"

namespace dpf {
namespace {

constexpr int kBatchBlocks = 32;

struct CounterBlocks {
  uint8_t bytes[kBatchBlocks * 16] = {};
  CounterBlocks() {
    for (int i = 0; i < kBatchBlocks; i++) bytes[16 * i] = (uint8_t)i;
  }
};

// The counter blocks 0 .. kBatchBlocks - 1, the same under every key.
const uint8_t *counterBlocks() {
  static const CounterBlocks blocks;
  return blocks.bytes;
}

struct RandomSource {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  EVP_CIPHER_CTX *cipher = nullptr;  // keyed with key while seeded
  bool seeded = false;
  uint8_t key[16] = {};
  uint8_t batch[kBatchBlocks * 16] = {};
  int next = kBatchBlocks;  // the batch's next unused block

  void forget() {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(batch, sizeof batch);
    next = kBatchBlocks;
    seeded = false;
  }

  bool rekey() {
    if (EVP_EncryptInit_ex(cipher, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) {
      std::puts("errors occured in randomness init");
      forget();
      return false;
    }
    EVP_CIPHER_CTX_set_padding(cipher, 0);
    return true;
  }

  // False while no key drawn from RAND_bytes exists: a failed RAND_bytes
  // leaves the source unseeded, so no block is ever made under a predictable
  // key; the next call tries again.
  bool seed() {
    if (seeded) return true;
    if (!cipher && !(cipher = EVP_CIPHER_CTX_new())) {
      std::puts("errors occured in creating context");
      return false;
    }
    if (RAND_bytes(key, sizeof key) != 1) {
      std::puts("failed to seed randomness");
      return false;
    }
    seeded = rekey();
    return seeded;
  }

  bool refill() {
    if (!seed()) return false;
    int outLen = 0;
    if (EVP_EncryptUpdate(cipher, batch, &outLen, counterBlocks(), (int)sizeof batch) != 1) {
      forget();
      return false;
    }
    std::memcpy(key, batch, sizeof key);
    OPENSSL_cleanse(batch, sizeof key);
    next = 1;
    return rekey();
  }

  // The next block, or false (out left as it is) when none can be made.
  bool draw(uint8_t out[16]) {
    if (next == kBatchBlocks && !refill()) return false;
    uint8_t *block = batch + 16 * next++;
    std::memcpy(out, block, 16);
    OPENSSL_cleanse(block, 16);
    return true;
  }
};

RandomSource source;
pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

void lockBeforeFork() { pthread_mutex_lock(&source.mutex); }
void unlockInParent() { pthread_mutex_unlock(&source.mutex); }
void forgetInChild() {
  source.forget();
  pthread_mutex_unlock(&source.mutex);
}
void installForkHandlers() { pthread_atfork(lockBeforeFork, unlockInParent, forgetInChild); }

struct SourceLock {
  SourceLock() {
    pthread_once(&forkHandlersOnce, installForkHandlers);
    pthread_mutex_lock(&source.mutex);
  }
  ~SourceLock() { pthread_mutex_unlock(&source.mutex); }
};

}  // namespace

RandomSourceView randomSourceView() {
  SourceLock lock;
  RandomSourceView view;
  std::memcpy(view.key, source.key, sizeof view.key);
  view.buffered = kBatchBlocks - source.next;
  view.seeded = source.seeded;
  return view;
}

}  // namespace dpf

extern "C" uint128_t getRandomBlock(void) {
  uint8_t out[16] = {0};
  {
    dpf::SourceLock lock;
    if (!dpf::source.draw(out)) {
      std::puts("errors occured in generating randomness");
      dpf::noteFailedStep();
    }
  }
  const uint128_t block = dpf::loadBlock(out);
  OPENSSL_cleanse(out, sizeof out);
  return block;
}
