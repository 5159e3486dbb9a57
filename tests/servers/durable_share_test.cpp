// A share whose accepted writes outlast the server: a share made again on
// the same state folder holds exactly the open round's accepted writes, a
// round handed out takes no write again and can only be made again as it
// was, until a client has it or a later round begins, and a process killed
// at any moment loses no write whose verdict it had returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client_script.h"
#include "posting/server/durable_share.h"
#include "posting/server/server_share.h"
#include "scratch_folder.h"

using namespace posting;

namespace {

using server::DurableShare;
using server::ServerShare;
using server::TableShare;
using common::Bytes;
using test_clients::kDataLen;
using test_clients::kRows;

constexpr server::WriteJournal::Closing kPublished = server::WriteJournal::Closing::kPublished;
constexpr server::WriteJournal::Closing kHandedOut = server::WriteJournal::Closing::kHandedOut;

// Key A of a genuine write (each to a random row).
Bytes genuineKey(int n) { return test_clients::makeWrite("post " + std::to_string(n)).keyA; }

// The table of a share that applied keys directly, one by one.
std::vector<uint8_t> tableOf(const std::vector<const Bytes *> &keys) {
  ServerShare share(kRows, kDataLen, 1);
  for (const Bytes *key : keys) {
    EXPECT_TRUE(share.takeKey(1, key->data(), key->size()));
    share.settle(1, true);
  }
  return share.table();
}

std::vector<uint8_t> handedOut(TableShare &share) {
  std::vector<uint8_t> table;
  share.readTable([&](size_t, const uint8_t *part, size_t n) { table.insert(table.end(), part, part + n); });
  return table;
}

class DurableShareTest : public ScratchFolder {
 protected:
  static void SetUpTestSuite() { initializeCipher(); }

  // A durable share on the test's state folder, over a new ServerShare
  // that inner() shows.
  std::unique_ptr<DurableShare> open() {
    auto inner = std::make_unique<ServerShare>(kRows, kDataLen, 1);
    inner_ = inner.get();
    return std::make_unique<DurableShare>(std::move(inner), state(), kRows, kDataLen);
  }
  const std::vector<uint8_t> &inner() const { return inner_->table(); }

  void write(DurableShare &share, uint32_t writer, const Bytes &key) {
    ASSERT_TRUE(share.takeKey(writer, key.data(), key.size()));
  }

  ServerShare *inner_ = nullptr;
  const Bytes a_ = genuineKey(1), b_ = genuineKey(2), c_ = genuineKey(3), d_ = genuineKey(4);
};

TEST_F(DurableShareTest, AShareMadeAgainHoldsTheAcceptedWritesOfTheOpenRound) {
  {
    auto share = open();
    write(*share, 1, a_);
    write(*share, 2, b_);
    write(*share, 3, c_);
    share->settle({{1, true}, {2, false}, {3, true}, {1, false}});  // a writer's first verdict counts
    write(*share, 1, d_);  // a second write of writer 1's
    write(*share, 4, b_);  // pending, never settled
  }
  auto share = open();
  EXPECT_EQ(share->round(), 0u);
  EXPECT_EQ(share->writes(), (DurableShare::WriteCounts{{1, 1}, {3, 1}}));  // d_ was pending, not accepted
  EXPECT_EQ(inner(), tableOf({&a_, &c_}));
  EXPECT_FALSE(share->pending());
  write(*share, 1, d_);
  share->settle(1, true);
  EXPECT_EQ(inner(), tableOf({&a_, &c_, &d_}));
  share.reset();
  share = open();
  EXPECT_EQ(share->writes(), (DurableShare::WriteCounts{{1, 2}, {3, 1}}));
  EXPECT_EQ(inner(), tableOf({&a_, &c_, &d_}));
}

// "Handed out" is durable before the table goes out: a share made again
// after that starts the next round, empty, whether or not the table was
// cleared, and keeps the round's writes, from which it makes the same table
// again, and only that, until a client is known to have it.
TEST_F(DurableShareTest, ARoundHandedOutTakesNoWriteAgainAndIsMadeAgainAsItWasUntilConfirmed) {
  {
    auto share = open();
    write(*share, 1, a_);
    share->settle(1, true);
    EXPECT_EQ(handedOut(*share), tableOf({&a_}));
    EXPECT_THROW(handedOut(*share), std::logic_error);
    write(*share, 2, b_);
    EXPECT_THROW(share->settle(2, true), std::logic_error);  // nothing goes into a table handed out
  }
  auto share = open();
  EXPECT_EQ(share->round(), 1u);
  EXPECT_EQ(share->lastClosed(), (DurableShare::Closed{0, kHandedOut}));
  EXPECT_EQ(share->unconfirmed(), 0u);
  EXPECT_EQ(share->writes(), (DurableShare::WriteCounts{{1, 1}}));
  EXPECT_EQ(inner(), tableOf({}));
  EXPECT_THROW(share->reopen(1), std::logic_error);  // not handed out
  for (int again = 0; again < 2; ++again) {
    share->reopen(0);
    EXPECT_EQ(share->round(), 0u);
    EXPECT_THROW(share->settle({}), std::logic_error);
    EXPECT_EQ(handedOut(*share), tableOf({&a_}));
    EXPECT_THROW(handedOut(*share), std::logic_error);
    share->clearTable();
    EXPECT_EQ(share->round(), 1u);
    EXPECT_EQ(inner(), tableOf({}));
  }
  share->confirmPublished(0);
  EXPECT_FALSE(share->unconfirmed());
  EXPECT_TRUE(share->writes().empty());
  EXPECT_EQ(share->lastClosed(), (DurableShare::Closed{0, kPublished}));
  EXPECT_THROW(share->reopen(0), std::logic_error);
  write(*share, 2, b_);
  share->settle(2, true);
  EXPECT_EQ(handedOut(*share), tableOf({&b_}));
  share->clearTable();
  EXPECT_EQ(share->round(), 2u);
  EXPECT_EQ(inner(), tableOf({}));
}

// A round handed out and not confirmed is made again only until a later
// round begins: named (beginRound), or with a write accepted in it (a
// rejected one does not count). Its closing stays "handed out".
TEST_F(DurableShareTest, ALaterRoundLetsTheWritesOfARoundHandedOutGo) {
  for (const bool bySettle : {false, true}) {
    SCOPED_TRACE(bySettle ? "a write settled" : "the round named");
    std::filesystem::remove_all(state());
    {
      auto share = open();
      write(*share, 1, a_);
      share->settle(1, true);
      handedOut(*share);
      share->clearTable();
      if (bySettle) {
        write(*share, 2, b_);
        share->settle(2, false);
        EXPECT_EQ(share->unconfirmed(), 0u);
        write(*share, 3, c_);
        share->settle(3, true);
      } else {
        EXPECT_TRUE(share->beginRound(1));
      }
      EXPECT_FALSE(share->unconfirmed());
    }
    auto share = open();
    EXPECT_FALSE(share->unconfirmed());
    EXPECT_EQ(share->writes(), (bySettle ? DurableShare::WriteCounts{{3, 1}} : DurableShare::WriteCounts{}));
    EXPECT_EQ(share->lastClosed(), (DurableShare::Closed{0, kHandedOut}));
    EXPECT_THROW(share->reopen(0), std::logic_error);
  }
}

TEST_F(DurableShareTest, ALaterRoundDropsTheCurrentOnesWritesForGood) {
  {
    auto share = open();
    write(*share, 1, a_);
    share->settle(1, true);
    EXPECT_TRUE(share->beginRound(0));
    EXPECT_EQ(inner(), tableOf({&a_}));
    EXPECT_TRUE(share->beginRound(4));
    EXPECT_FALSE(share->beginRound(3));
    EXPECT_EQ(share->round(), 4u);
    EXPECT_EQ(inner(), tableOf({}));
    write(*share, 2, b_);
    share->settle(2, true);
  }
  auto share = open();
  EXPECT_EQ(share->lastClosed(), (DurableShare::Closed{0, server::WriteJournal::Closing::kAbandoned}));
  EXPECT_EQ(share->round(), 4u);
  EXPECT_EQ(inner(), tableOf({&b_}));
}

// Each server keeps the writes both hold: here a second write of writer
// 1's and writer 3's are dropped.
TEST_F(DurableShareTest, RetainsEachWritersFirstWritesAndRebuildsTheTable) {
  {
    auto share = open();
    write(*share, 1, a_);
    write(*share, 2, b_);
    write(*share, 3, c_);
    share->settle({{1, true}, {2, true}, {3, true}});
    write(*share, 1, d_);
    share->settle(1, true);
    write(*share, 4, a_);
    EXPECT_THROW(share->retain({{1, 1}, {2, 1}}), std::logic_error);  // a write is pending
    share->settle(4, false);
    share->retain({{1, 1}, {2, 1}});
    EXPECT_EQ(share->writes(), (DurableShare::WriteCounts{{1, 1}, {2, 1}}));
    EXPECT_EQ(inner(), tableOf({&a_, &b_}));
  }
  const auto share = open();
  EXPECT_EQ(inner(), tableOf({&a_, &b_}));
}

// What a child that settles writes reports on its pipe, one entry each.
struct Report {
  uint32_t write = 0;  // the key's number; the writer's number too
  uint64_t round = 0;
  bool published = false;  // the round was handed out, not the write accepted
};

constexpr int kRuns = 30;
constexpr uint32_t kWritesPerRun = 24;
constexpr uint32_t kWritesPerRound = 10;

bool acceptedInPlan(uint32_t write) { return write % 4 != 3; }

// A child's life: the share made again on the folder, then the run's
// writes, a few to a verdict, with the round handed out now and then; it
// reports each verdict as soon as settle has returned it.
[[noreturn]] void settleUntilKilled(const std::string &state, const std::vector<Bytes> &keys, uint32_t first,
                                    int pipe) {
  try {
    DurableShare share(std::make_unique<ServerShare>(kRows, kDataLen, 1), state, kRows, kDataLen);
    std::mt19937 sizes(first);
    for (uint32_t next = first; next < first + kWritesPerRun;) {
      TableShare::Verdicts verdicts;
      for (uint32_t n = 1 + sizes() % 4; n > 0 && next < first + kWritesPerRun; --n, ++next) {
        if (!share.takeKey(next, keys[next].data(), keys[next].size())) _exit(3);
        verdicts.emplace_back(next, acceptedInPlan(next));
      }
      share.settle(verdicts);
      for (const auto &[write, accepted] : verdicts) {
        const Report report{write, share.round(), false};
        if (accepted && ::write(pipe, &report, sizeof report) != sizeof report) _exit(4);
      }
      if (next % kWritesPerRound < 4) {
        const Report report{0, share.round(), true};
        share.readTable([](size_t, const uint8_t *, size_t) {});
        share.clearTable();
        if (::write(pipe, &report, sizeof report) != sizeof report) _exit(4);
      }
    }
    _exit(0);
  } catch (...) {
    _exit(2);
  }
}

// Children settle writes on one folder and are killed at random moments:
// after each, the share made again holds every write a child reported
// accepted in the open round, or in the round handed out last when none
// came after it (once each), nothing of an earlier round, nothing
// rejected, and at most the batch in flight beyond what was reported; its
// table, or the handed-out round's made again, is what those writes give.
TEST_F(DurableShareTest, KilledAtAnyMomentItLosesNoWriteItReportedAccepted) {
  std::vector<Bytes> keys;
  for (uint32_t n = 0; n < kRuns * kWritesPerRun; ++n) keys.push_back(genuineKey(static_cast<int>(n)));
  std::mt19937 chance(20240611);
  std::map<uint32_t, uint64_t> accepted;  // reported writes, with their round
  int killed = 0;
  for (int run = 0; run < kRuns; ++run) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint32_t first = static_cast<uint32_t>(run) * kWritesPerRun;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      settleUntilKilled(state(), keys, first, fds[1]);
    }
    close(fds[1]);
    const uint32_t killAfter = chance() % (kWritesPerRun + 4);
    Report report;
    for (uint32_t got = 0; got < killAfter && read(fds[0], &report, sizeof report) == sizeof report; ++got)
      if (!report.published) accepted[report.write] = report.round;
    std::this_thread::sleep_for(std::chrono::microseconds(chance() % 3000));
    kill(child, SIGKILL);
    while (read(fds[0], &report, sizeof report) == sizeof report)  // what it reported before it died
      if (!report.published) accepted[report.write] = report.round;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    killed += WIFSIGNALED(status);

    auto share = open();
    const DurableShare::WriteCounts held = share->writes();
    const std::optional<uint64_t> unconfirmed = share->unconfirmed();
    const uint64_t heldRound = unconfirmed.value_or(share->round());
    std::vector<const Bytes *> heldKeys;
    for (const auto &[write, count] : held) {
      EXPECT_EQ(count, 1u) << "write " << write;
      EXPECT_TRUE(acceptedInPlan(write) && write < first + kWritesPerRun) << "write " << write;
      const auto reported = accepted.find(write);
      if (reported != accepted.end()) {
        EXPECT_EQ(reported->second, heldRound) << "write " << write;
      } else {
        EXPECT_GE(write, first) << "write " << write;  // in flight when this run's child died
      }
      heldKeys.push_back(&keys[write]);
    }
    uint32_t inFlight = 0;
    for (const auto &[write, round] : accepted) {
      if (round == heldRound) {
        EXPECT_EQ(held.count(write), 1u) << "write " << write << " was lost";
      }
      if (round > heldRound) ADD_FAILURE() << "write " << write << " went into a later round";
      if (round < heldRound) {
        ASSERT_TRUE(share->lastClosed());  // only a round handed out is closed here
        EXPECT_EQ(share->lastClosed()->how, server::WriteJournal::Closing::kHandedOut);
        EXPECT_LE(round, share->lastClosed()->round);
      }
    }
    for (const auto &[write, count] : held) inFlight += accepted.count(write) == 0;
    EXPECT_LE(inFlight, 4u);
    if (unconfirmed) share->reopen(*unconfirmed);
    EXPECT_EQ(inner(), tableOf(heldKeys));
    for (const auto &[write, count] : held) accepted[write] = heldRound;
  }
  std::cout << killed << " of " << kRuns << " children killed before their last write" << std::endl;
}

}  // namespace
