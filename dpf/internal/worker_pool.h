// Parts of one operation run side by side on the calling thread and on a
// process-wide pool of worker threads, and the cipher contexts those parts
// use (one per part, never shared).
#ifndef DPF_INTERNAL_WORKER_POOL_H
#define DPF_INTERNAL_WORKER_POOL_H

#include <functional>
#include <vector>

#include "dpf.h"
#include "internal/cipher.h"

namespace dpf {

// Most threads a threaded operation uses, the caller's included.
constexpr int kMaxThreads = DPF_MAX_THREADS;

// Fewer rows than this are not worth a part of their own.
constexpr int64_t kMinPartRows = 4096;
// Parts per thread: threads that finish early take the parts of one that
// runs late (descheduled, or woken late), so no thread holds up the rest.
constexpr int kPartsPerThread = 4;

// How rows are split: numThreads clamped to 1 .. kMaxThreads and to the
// parts there are; one part for one thread, else up to kPartsPerThread
// parts per thread and at least kMinPartRows rows per part (at least one
// part).
struct RowSplit {
  int threads, parts;
};
RowSplit splitRows(int64_t rows, int numThreads);

// First row of part p when rows rows are split into parts parts; part p
// covers [partStart(p), partStart(p + 1)).
inline int64_t partStart(int64_t rows, int parts, int p) { return rows * p / parts; }

// Runs work(p) for every p in 0 .. parts - 1 and returns when all are done.
// The caller runs parts itself, and up to threads - 1 pool threads take the
// others at once. Jobs of several callers run side by side: the pool has
// threads for all of them (up to kMaxThreads - 1), and a free pool thread
// takes a part of the job with the fewest threads on it, so each gets its
// share. Threads are started on first need and kept for the life of the
// process, and after a job they wait briefly for the next one before they
// sleep, so that back-to-back jobs cost no wake-up. When a thread cannot be
// started, the threads there are run the parts. work must not throw or call
// runParts.
void runPartsOnPool(RowSplit split, const std::function<void(int)> &work);

// runPartsOnPool without its std::function (and pool) for a single thread.
template <class Work>
void runParts(RowSplit split, const Work &work) {
  if (split.threads > 1)
    runPartsOnPool(split, std::function<void(int)>(std::cref(work)));
  else
    for (int p = 0; p < split.parts; p++) work(p);
}

// One result per part: the first in place, the others on the heap, so that
// a single part allocates nothing and no unused part is built.
template <class T>
class PartResults {
 public:
  explicit PartResults(int parts) : others_(parts > 1 ? (size_t)parts - 1 : 0) {}
  T &operator[](int part) { return part == 0 ? first_ : others_[(size_t)part - 1]; }

 private:
  T first_;
  std::vector<T> others_;
};

// The cipher context of each part: part 0 uses the caller's ctx, every other
// part a copy of it made here, before any part runs. When a copy cannot be
// made, parts() is 1: the work then runs on the caller's thread alone.
class PartContexts {
 public:
  PartContexts(EVP_CIPHER_CTX *ctx, int parts);
  int parts() const { return (int)copies_.size() + 1; }
  EVP_CIPHER_CTX *operator[](int part) const { return part == 0 ? ctx_ : copies_[part - 1].get(); }

 private:
  EVP_CIPHER_CTX *ctx_;
  std::vector<CipherCtxPtr> copies_;
};

}  // namespace dpf

#endif
