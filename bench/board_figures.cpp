// The board's figures apart from the browser (scripts/board_figures runs
// it): the time from handing a round of --posts posts to the board until
// readers are served it, over --rounds rounds (the kept rounds growing to
// --rounds), and the time of one GET /api/rounds/N of it over loopback.
// Then it serves the kept rounds on a free loopback port, printed as
// "board URL", until standard input ends, and hands the board one more
// round for each line it reads there ("added N" once it is served).
//
//   board_figures [--rounds 100] [--posts 1000]
#include <CLI/CLI.hpp>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "posting/common/post_row.h"
#include "posting/server/board_http.h"
#include "posting/server/board_store.h"

using namespace posting;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDataLen = 256;

// A table of twice as many rows as posts, every other row a post.
common::Bytes tableOf(size_t posts, uint64_t round) {
  const char *topics[] = {"news", "sport", "weather"};
  common::Bytes table(2 * posts * kDataLen);
  for (size_t i = 0; i < posts; ++i) {
    records::Tweet post;
    post.TopicPointer = topics[i % 3];
    post.Text = "post " + std::to_string(i) + " of round " + std::to_string(round) + ": <b>not bold</b> & more text";
    post.RoundPosted = static_cast<int64_t>(round);
    common::Bytes row;
    common::encodeRow(post, kDataLen, row);
    std::copy(row.begin(), row.end(), table.begin() + static_cast<long>(2 * i * kDataLen));
  }
  return table;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void printSpread(const char *what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: median %.1f ms, max %.1f ms over %zu\n", what, ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char **argv) {
  size_t rounds = 100, posts = 1000;
  CLI::App app("The board's figures: rounds taken in, and served.", "board_figures");
  app.add_option("--rounds", rounds, "rounds kept")->check(CLI::Range(1, 10000));
  app.add_option("--posts", posts, "posts per round")->check(CLI::Range(1, 100000));
  CLI11_PARSE(app, argc, argv);

  server::BoardStore store(rounds, 2 * posts, kDataLen, "", [](const std::string &line) { std::puts(line.c_str()); });
  const server::BoardHttp http({"127.0.0.1", "0", true}, nullptr, {&store, {}});
  httplib::Client reader("127.0.0.1", http.port());
  std::vector<double> takenIn, fetched;
  size_t jsonBytes = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    auto table = std::make_shared<const common::Bytes>(tableOf(posts, round));
    const Clock::time_point start = Clock::now();
    store.add({round, 0, 3, std::move(table)});
    store.flush();
    takenIn.push_back(milliseconds(Clock::now() - start));
    const Clock::time_point asked = Clock::now();
    const httplib::Result answer = reader.Get(("/api/rounds/" + std::to_string(round)).c_str());
    fetched.push_back(milliseconds(Clock::now() - asked));
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "board_figures: round %llu was not served\n", static_cast<unsigned long long>(round));
      return 1;
    }
    jsonBytes = answer->body.size();
  }
  std::printf("a round of %zu posts (%zu bytes of JSON):\n", posts, jsonBytes);
  printSpread("  handed to the board until served", takenIn);
  printSpread("  GET /api/rounds/N over loopback", fetched);
  std::printf("board %s\n", http.url().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line); ++rounds) {
    store.add({rounds, 0, 3, std::make_shared<const common::Bytes>(tableOf(posts, rounds))});
    store.flush();
    std::printf("added %zu\n", rounds);
    std::fflush(stdout);
  }
  return 0;
}
