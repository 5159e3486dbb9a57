// What durability costs a server: the write journal's synced append of one
// batch of verdicts (N accepted writes of 256-byte rows, one record, one
// data sync; items = writes), the closing of a round (a new journal
// written, synced, renamed into place, the folder synced), and a round of
// N writes handed out (the new journal keeps its writes) and then
// confirmed (a new journal without them; items = writes). The journal is
// kept in a new folder under TMPDIR (default /tmp): point TMPDIR at the
// disk that holds the servers' --state folders.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "posting/common/protocol.h"
#include "posting/server/state_folder.h"
#include "posting/server/write_journal.h"

using namespace posting;

namespace {

using server::JournalWrite;
using server::WriteJournal;

constexpr size_t kRowBytes = 256;
constexpr int kAppendsPerRound = 256;

// A state folder of the benchmark's own, removed when it ends.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "journal-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder like " + pattern);
    root_ = pattern;
  }
  ~BenchFolder() { std::filesystem::remove_all(root_); }
  std::string state() const { return root_ + "/state"; }

 private:
  std::string root_;
};

std::vector<JournalWrite> batchOf(uint64_t round, size_t writes) {
  std::vector<JournalWrite> batch;
  for (size_t i = 0; i < writes; ++i)
    batch.emplace_back(round, static_cast<uint32_t>(i), common::Bytes(common::keyBytes(kRowBytes), 0x5c));
  return batch;
}

void BM_JournalAppend(benchmark::State &state) {
  const size_t writes = static_cast<size_t>(state.range(0));
  const BenchFolder scratch;
  const server::StateFolder folder(scratch.state());
  WriteJournal journal(folder, {1 << 20, kRowBytes});
  uint64_t round = 0;
  int appends = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<JournalWrite> batch = batchOf(round, writes);
    state.ResumeTiming();
    journal.append(round, std::move(batch));
    if (++appends % kAppendsPerRound == 0) {  // keeps the file small, untimed
      state.PauseTiming();
      journal.close(round++, WriteJournal::Closing::kPublished);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(writes));
}
BENCHMARK(BM_JournalAppend)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_JournalClose(benchmark::State &state) {
  const BenchFolder scratch;
  const server::StateFolder folder(scratch.state());
  WriteJournal journal(folder, {1 << 20, kRowBytes});
  uint64_t round = 0;
  for (auto _ : state) journal.close(round++, WriteJournal::Closing::kPublished);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalClose)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_JournalHandOutAndConfirm(benchmark::State &state) {
  const size_t writes = static_cast<size_t>(state.range(0));
  const BenchFolder scratch;
  const server::StateFolder folder(scratch.state());
  WriteJournal journal(folder, {1 << 20, kRowBytes});
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    journal.append(round, batchOf(round, writes));
    state.ResumeTiming();
    journal.close(round, WriteJournal::Closing::kHandedOut);
    journal.confirm(round++);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(writes));
}
BENCHMARK(BM_JournalHandOutAndConfirm)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
