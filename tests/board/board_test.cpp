// The board and the metrics as readers and monitoring see them, through
// httplib's own client: a round's posts as text whatever their bytes, the
// kept rounds newest first and bounded (in the state folder too, whose
// files a restart reads again), the refusals (methods, bodies, paths that
// name no round), the headers every answer carries, HTTPS with the leader's
// certificate, and the metrics in the exposition format; and a leader's
// round, through its acceptance path, reaching the board with its writes
// counted.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_script.h"
#include "posting/common/post_row.h"
#include "posting/server/board_http.h"
#include "posting/server/board_store.h"
#include "posting/server/follower_metrics.h"
#include "posting/server/follower_service.h"
#include "posting/server/in_process_link.h"
#include "posting/server/leader_metrics.h"
#include "posting/server/leader_service.h"
#include "posting/tools/throwaway_pki.h"
#include "scratch_folder.h"

using namespace posting;

namespace {

using namespace test_clients;
using Json = nlohmann::json;

struct Post {
  std::string topic, text;
};

// A table of kRows rows: the posts from row 0 on, then a garbled row when
// asked, the rest empty.
Bytes tableOf(const std::vector<Post> &posts, bool garbled = false) {
  // The rows are packed from the start with no gaps, so a post's index in the list is also its
  // row, and a garbled row lands right behind the last post.
  Bytes table;
  for (const Post &p : posts) {
    records::Tweet post;
    post.TopicPointer = p.topic;
    post.Text = p.text;
    // Each post carries the same round number whatever round its table is recorded under; the test
    // that reads roundPosted back expects this 7.
    post.RoundPosted = 7;
    Bytes row;
    // A post that does not fit a row is reported here with its text, so a later mismatch is not
    // blamed on the board.
    EXPECT_TRUE(common::encodeRow(post, kDataLen, row)) << p.text;
    table.insert(table.end(), row.begin(), row.end());
  }
  if (garbled) table.insert(table.end(), kDataLen, 0x33);
  // The added bytes are zero, and zero rows are the empty ones. More than kRows rows would be cut
  // off here, so a list must leave room for the garbled row too.
  table.resize(kRows * kDataLen);
  return table;
}

// The time is midnight UTC of 1 January 2027 plus the round number in seconds, so each round has a
// time of its own that a test can predict: round 7 gives 00:00:07. The writer count is free and
// need not match the posts in the table.
server::RoundRecord recordOf(uint64_t round, Bytes table, uint64_t writers = 2) {
  return {round, 1798761600 + static_cast<int64_t>(round), writers, std::make_shared<const Bytes>(std::move(table))};
}

// A store behind a running HTTP server, read through real requests. The server holds a pointer to
// the store and a callback into the metrics, so it is declared after both and is destroyed before
// them.
class BoardTest : public ScratchFolder {
 protected:
  // Opens a store that keeps the newest rounds and puts a server on it. An empty stateDir is the
  // case without files. A second call replaces both, but the old server must be reset first,
  // because replacing store_ destroys the store it still points to.
  void serve(size_t keep, const std::string &stateDir = "") {
    store_.emplace(keep, kRows, kDataLen, stateDir, [this](const std::string &line) { lines_.push_back(line); });
    // Port 0 lets the system pick a free port, which client() asks back from port(), so parallel
    // runs do not collide. The null identity means plain HTTP, which the server accepts on
    // loopback.
    http_.emplace(common::Endpoint{"127.0.0.1", "0", true}, nullptr,
                  server::HttpContent{&*store_, [this] { return metrics_.text(); }});
  }
  // Flushes after adding, so that the requests and folder listings that follow see the round
  // instead of racing with the store.
  void add(server::RoundRecord record) {
    store_->add(std::move(record));
    store_->flush();
  }
  // Every call makes a new client, so no request depends on a connection that an earlier one, or
  // an earlier server, left behind.
  httplib::Client client() const { return httplib::Client("127.0.0.1", http_->port()); }
  // Fetches a path that must answer 200 with JSON. A wrong status or type is recorded and the body
  // is parsed all the same; a body that is no JSON makes parse throw, which fails the test.
  Json getJson(const std::string &path) const {
    const httplib::Result answer = client().Get(path.c_str());
    EXPECT_TRUE(answer) << path;
    // EXPECT_TRUE does not leave the function, so without this return a failed request would be
    // dereferenced below.
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200) << path;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    return Json::parse(answer->body);
  }
  std::vector<uint64_t> listedRounds() const {
    std::vector<uint64_t> rounds;
    // The document needs a name: a loop straight over getJson(...)["rounds"] would walk an element
    // of a temporary that is already destroyed.
    const Json list = getJson("/api/rounds");
    for (const Json &r : list["rounds"]) rounds.push_back(r["round"]);
    return rounds;
  }

  server::LeaderMetrics metrics_;
  std::optional<server::BoardStore> store_;
  std::optional<server::BoardHttp> http_;
  Strings lines_;
};

TEST_F(BoardTest, ARoundsPostsComeBackAsTheTextTheyWereWhateverTheirBytes) {
  serve(10);
  // Each text stresses one layer: markup for the page, quotes, backslash, newline and a control
  // byte for the JSON escaping, and two bytes that cannot occur in UTF-8 for the encoder. The
  // topic with markup goes the same way.
  const std::vector<Post> posts = {{"sport", "home side wins"},
                                   {"news", "<script>alert(\"board\")</script>"},
                                   {"news", "a \"q\", a \\,\na line, \x01"},
                                   {"<b>t</b>", "<img src=x onerror=f()>"},
                                   {"news", "not UTF-8: \xff\xfe end"}};
  // Three writers against five posts shows that the writer count comes from the record and is not
  // counted from the rows.
  add(recordOf(7, tableOf(posts, true), 3));
  const Json round = getJson("/api/rounds/7");
  EXPECT_EQ(round["round"], 7);
  EXPECT_EQ(round["time"], "2027-01-01T00:00:07Z");
  EXPECT_EQ(round["writers"], 3);
  EXPECT_EQ(round["rows"], kRows);
  EXPECT_EQ(round["dataLen"], kDataLen);
  EXPECT_EQ(round["posts"], 5);
  EXPECT_EQ(round["garbledRows"], 1);
  // Rows in use are the posts and the garbled row together, 5 + 1; the empty rest does not count.
  EXPECT_EQ(round["rowsInUse"], 6);
  // Topics in byte order, posts in row order, each text as it was (bytes
  // that are no UTF-8 as U+FFFD).
  std::vector<std::pair<std::string, Strings>> topics;
  // Gathered into a vector of pairs and not a map, since a map would sort the topics itself and
  // hide a wrong order in the answer.
  for (const Json &t : round["topics"]) {
    Strings texts;
    for (const Json &p : t["posts"]) {
      texts.push_back(p["text"]);
      EXPECT_EQ(p["roundPosted"], 7);
    }
    topics.emplace_back(t["topic"], texts);
  }
  // Byte order puts '<' (0x3c) before 'n' (0x6e) before 's' (0x73). Under news the texts keep the
  // order of rows 1, 2 and 4, and 0xff and 0xfe become one replacement character each.
  const std::vector<std::pair<std::string, Strings>> expected = {
      {"<b>t</b>", {posts[3].text}},
      {"news", {posts[1].text, posts[2].text, "not UTF-8: \xef\xbf\xbd\xef\xbf\xbd end"}},
      {"sport", {posts[0].text}}};
  EXPECT_EQ(topics, expected);
  const Json list = getJson("/api/rounds");
  ASSERT_EQ(list["rounds"].size(), 1u);
  EXPECT_EQ(list["rounds"][0]["posts"], 5);
  // The list carries a summary of each round; the posts themselves come with the round's own path.
  EXPECT_EQ(list["rounds"][0].count("topics"), 0u);
  const httplib::Result table = client().Get("/api/rounds/7/table");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->get_header_value("Content-Type"), "application/octet-stream");
  // The table route returns the raw bytes, so here the two invalid bytes and the garbled row must
  // come back unchanged, unlike in the JSON.
  EXPECT_EQ(Bytes(table->body.begin(), table->body.end()), tableOf(posts, true));
}

// The board keeps a table's rows in use only, and makes the table up again
// piece by piece for GET /api/rounds/N/table: every range of it, and the
// whole of a table longer than a piece, come back as they were.
TEST_F(BoardTest, ATableKeptByItsRowsInUseComesBackAsItWas) {
  constexpr size_t kLongRows = 300;  // 48,000 bytes: three pieces of 16 KiB
  Bytes table(kLongRows * kDataLen);
  // The rows are chosen around the piece borders. With 160-byte rows, row 102 covers bytes 16320
  // to 16479 and so straddles 16384, and row 204 covers 32640 to 32799 and straddles 32768. Rows 0
  // and 299 are the table's ends.
  for (size_t row : {0ul, 1ul, 102ul, 103ul, 204ul, kLongRows - 1}) {
    const Bytes post = postRow("row " + std::to_string(row));
    std::copy(post.begin(), post.end(), table.begin() + static_cast<long>(row * kDataLen));
  }
  // One byte that is not zero, at offset 24007, is enough to put row 150 in use, though it holds
  // no post.
  table[150 * kDataLen + 7] = 0x01;  // a garbled row
  // Built directly, without a store or a server, so that copyTable can be tried on ranges which no
  // request asks for.
  const auto kept = server::boardRound(recordOf(4, table), kDataLen);
  // The six posts and the garbled row.
  EXPECT_EQ(kept->rowsInUse.size(), 7u);
  EXPECT_EQ(kept->garbledRows, 1u);
  // Among the ranges: two bytes across the border of rows 0 and 1; one that starts inside row 0
  // and ends inside row 3; the second piece exactly, which begins 64 bytes into row 102 and ends
  // 128 bytes into row 204; and the last, which lies wholly inside empty row 40.
  const std::pair<size_t, size_t> ranges[] = {
      {0, table.size()}, {0, 1}, {kDataLen - 1, 2}, {5, 3 * kDataLen}, {150 * kDataLen, kDataLen},
      {16384, 16384}, {table.size() - 1, 1}, {40 * kDataLen + 3, 100}};
  for (const auto &[offset, n] : ranges) {
    // Filled with 0xee because empty rows are zero: a copy that skipped them instead of writing
    // zeros would leave 0xee behind and be caught.
    Bytes piece(n, 0xee);
    kept->copyTable(offset, n, piece.data());
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), table.begin() + static_cast<long>(offset)))
        << offset << " " << n;
  }
  // The same table once more through the server, which has to join its pieces without losing or
  // doubling a byte at 16384 and 32768.
  serve(10);
  add(recordOf(4, table));
  const httplib::Result answer = client().Get("/api/rounds/4/table");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Bytes(answer->body.begin(), answer->body.end()), table);
}

TEST_F(BoardTest, KeepsTheNewestRoundsOnlyAndTheirFilesWhichARestartReadsAgain) {
  serve(3, state());
  // Five rounds into a store that keeps three: rounds 0 and 1 must go, from the list, from their
  // own paths and from the folder.
  for (uint64_t round = 0; round < 5; ++round) add(recordOf(round, tableOf({{"news", "round " + std::to_string(round)}})));
  EXPECT_EQ(listedRounds(), (std::vector<uint64_t>{4, 3, 2}));
  // A dropped round is answered like one that never was, with 404 and not with an error of the
  // server.
  EXPECT_EQ(client().Get("/api/rounds/1")->status, 404);
  std::set<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(state() + "/board"))
    files.insert(entry.path().filename());
  // The whole set is compared, so a temporary file left behind by a finished write would fail here
  // as well.
  EXPECT_EQ(files, (std::set<std::string>{"round-2", "round-3", "round-4"}));
  const std::string before = client().Get("/api/rounds")->body;

  // What a crash or another program may leave: a half-written file, a
  // round's file cut short, a name that is no round's.
  std::ofstream(state() + "/board/round-5.part") << "half";
  std::ofstream(state() + "/board/round-9") << "short";
  std::ofstream(state() + "/board/notes") << "x";
  // Sets mode 0600 whatever the umask gave, so that the outcome rests on the files' names and
  // contents and not on the environment of the run.
  for (const char *name : {"round-5.part", "round-9", "notes"})
    std::filesystem::permissions(state() + "/board/" + name, std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write);
  // The old server goes first, since serve() is about to destroy the store it points to.
  http_.reset();
  // Restarts with room for two rounds where three files lie: the store must take rounds 4 and 3
  // and remove round 2, not just load what it finds.
  serve(2, state());
  EXPECT_EQ(listedRounds(), (std::vector<uint64_t>{4, 3}));
  // The post is read back from the file, as nothing was added to the new store.
  EXPECT_EQ(getJson("/api/rounds/4")["topics"][0]["posts"][0]["text"], "round 4");
  EXPECT_NE(before, client().Get("/api/rounds")->body);
  // lines_ is not cleared between the two stores, so three is the total of both, as many as the
  // files planted above.
  EXPECT_EQ(lines_.size(), 3u);
  // Listed again after the restart: the three planted files and round-2 must all be gone.
  for (const auto &entry : std::filesystem::directory_iterator(state() + "/board"))
    EXPECT_TRUE(entry.path().filename() == "round-3" || entry.path().filename() == "round-4") << entry.path();
}

TEST_F(BoardTest, RefusesWhatIsNoReadOfAKeptRoundWithAClearAnswer) {
  serve(10);
  add(recordOf(3, tableOf({{"news", "kept"}})));
  // The number rules behind the cases: plain decimal digits, no sign, no leading zero, at least
  // one digit, and no more than 64 bits. So 2^64 is a bad request (400), while 2^64 - 1 is a
  // well-formed number of a round that is not kept (404).
  const struct {
    const char *method, *path;
    int status;
  } cases[] = {
      {"POST", "/api/rounds", 405},
      {"PUT", "/api/rounds/3", 405},
      {"DELETE", "/api/rounds/3", 405},
      {"GET", "/api/rounds/abc", 400},
      {"GET", "/api/rounds/-1", 400},
      {"GET", "/api/rounds/03", 400},
      {"GET", "/api/rounds/3.0", 400},
      {"GET", "/api/rounds/18446744073709551616", 400},
      {"GET", "/api/rounds/", 400},
      {"GET", "/api/rounds/%33", 200},  // the path is decoded first: round 3
      {"GET", "/api/rounds/18446744073709551615", 404},
      {"GET", "/api/rounds/4", 404},
      {"GET", "/api/rounds/4/table", 404},
      {"GET", "/api/rounds/3/table/more", 404},
      {"GET", "/api/rounds/..%2f..%2fetc%2fpasswd", 404},
      {"GET", "/../../etc/passwd", 404},
      {"GET", "/board", 404},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Built by hand so that one loop can send any method, and with a cookie, to show that the
    // server sets none in return.
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.set_header("Cookie", "session=1");
    const httplib::Result answer = client().send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_FALSE(answer->has_header("Set-Cookie"));
    // Position 0 means that the policy starts with the closed default; what follows it is left
    // open to change.
    EXPECT_EQ(answer->get_header_value("Content-Security-Policy").find("default-src 'none'"), 0u);
    EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
    // Refusals are JSON too, with an error member, whatever the status.
    if (c.status != 200) {
      EXPECT_TRUE(Json::parse(answer->body).contains("error"));
    }
  }
  // A request with a body is refused before its body is read, a long one
  // before it is routed.
  const httplib::Result withBody = client().Post("/api/rounds", std::string(100000, 'x'), "text/plain");
  ASSERT_TRUE(withBody);
  EXPECT_EQ(withBody->status, 405);
  // Routed, these 10,000 digits would be a number out of range and give 400; the 414 shows that
  // the length was checked first.
  const httplib::Result longPath = client().Get(("/api/rounds/" + std::string(10000, '1')).c_str());
  ASSERT_TRUE(longPath);
  EXPECT_EQ(longPath->status, 414);
}

TEST_F(BoardTest, ServesThePageItsScriptAndStyleFromItselfOnly) {
  serve(10);
  const struct {
    const char *path, *type;
  } assets[] = {{"/", "text/html; charset=utf-8"},
                {"/board.js", "text/javascript; charset=utf-8"},
                {"/board.css", "text/css; charset=utf-8"}};
  for (const auto &a : assets) {
    SCOPED_TRACE(a.path);
    const httplib::Result answer = client().Get(a.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), a.type);
    // Nothing is fetched from elsewhere.
    EXPECT_EQ(answer->body.find("//"), answer->body.find("// "));
  }
  // The script is named by a path on the same host, so the page loads it from wherever the page
  // itself came.
  EXPECT_NE(client().Get("/")->body.find("<script src=\"/board.js\""), std::string::npos);
}

TEST_F(BoardTest, ServesHttpsWithTheLeadersCertificateAndPlainHttpOnLoopbackOnly) {
  const tools::ThrowAwayAuthority authority("board test authority");
  server::TlsIdentity identity;
  // The identity is made in memory for the loopback address, and the authority's certificate goes
  // to a file, because the client takes its trust from a path.
  authority.issueServer("IP:127.0.0.1", identity);
  const std::string ca = root_ + "/ca.pem";
  authority.writeCertificate(ca);
  // A null store with a metrics callback is a valid content: such a server answers /metrics and
  // has no rounds to show.
  const server::BoardHttp https({"127.0.0.1", "0", true}, &identity, {nullptr, [] { return std::string("m 1\n"); }});
  EXPECT_EQ(https.url(), "https://127.0.0.1:" + std::to_string(https.port()) + "/");
  httplib::SSLClient tls("127.0.0.1", https.port());
  tls.set_ca_cert_path(ca.c_str());
  // With verification on, the request below succeeds only if the server presents a certificate
  // that this authority signed.
  tls.enable_server_certificate_verification(true);
  const httplib::Result answer = tls.Get("/metrics");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "m 1\n");
  EXPECT_EQ(tls.Get("/api/rounds")->status, 404);  // no board on a metrics-only port
  httplib::Client plain("127.0.0.1", https.port());
  // Plain HTTP sent to the TLS port must give no answer at all, not a page in the clear.
  EXPECT_FALSE(plain.Get("/metrics"));

  // Without an identity the constructor must throw for a host other than loopback, the wildcard
  // addresses of IPv4 and IPv6 included.
  for (const char *host : {"0.0.0.0", "192.0.2.1", "::"})
    EXPECT_THROW(server::BoardHttp({host, "0", true}, nullptr, {}), std::runtime_error) << host;
}

// Stricter than the exposition format, which also allows capitals, digits and colons: these
// metrics keep to lowercase letters and underscores.
bool isMetricName(const std::string &name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool endsWith(const std::string &text, const std::string &end) {
  // The size is compared first because the subtraction is unsigned and would wrap for a text
  // shorter than its ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every sample follows HELP and TYPE lines of its metric; a histogram's
// buckets count up to +Inf, which is its _count. Returns the samples, by
// name and labels.
std::map<std::string, double> checkedExposition(const std::string &text) {
  std::map<std::string, double> samples;
  std::set<std::string> helped;
  std::map<std::string, std::string> types;
  std::istringstream lines(text);
  // Carried from line to line: the value of the latest bucket, reset at each TYPE line. This needs
  // a histogram's buckets to come in rising order before its _count, and one series per histogram.
  double lastBucket = 0;
  for (std::string line; std::getline(lines, line);) {
    // Lines are split at white space, so a label value with a space in it would be taken for two
    // words and fail.
    std::istringstream words(line);
    std::string first, name, rest;
    words >> first;
    if (first == "#") {
      words >> rest >> name;
      std::string type;
      // For a TYPE line this word is the type; for a HELP line it is the first word of the help
      // text, which must not be missing.
      words >> type;
      EXPECT_TRUE(isMetricName(name)) << line;
      if (rest == "HELP") {
        EXPECT_FALSE(type.empty()) << line;
        helped.insert(name);
      } else {
        EXPECT_EQ(rest, "TYPE") << line;
        EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
        EXPECT_TRUE(helped.count(name)) << line;
        types[name] = type;
        lastBucket = 0;
      }
      continue;
    }
    const size_t labels = first.find('{');
    name = first.substr(0, labels);
    EXPECT_TRUE(isMetricName(name)) << line;
    if (labels != std::string::npos) {
      EXPECT_TRUE(endsWith(first, "\"}") && first.find("=\"") != std::string::npos) << line;
    }
    std::string family = name;
    // Finds the histogram that a sample belongs to: posting_verdict_seconds_bucket gives
    // posting_verdict_seconds. The endings exclude each other, so at most one is cut off.
    for (const char *part : {"_bucket", "_sum", "_count"})
      if (endsWith(name, part)) family = name.substr(0, name.size() - std::strlen(part));
    EXPECT_TRUE(types.count(name) || types[family] == "histogram") << line;
    double value = -1;
    // Exactly one number may follow the name; a second word, such as a timestamp, is refused.
    EXPECT_TRUE(static_cast<bool>(words >> value) && !(words >> rest)) << line;
    if (endsWith(name, "_bucket")) {
      EXPECT_GE(value, lastBucket) << line;
      lastBucket = value;
    }
    if (endsWith(name, "_count")) {
      // Applies to every name with this ending, so a plain counter or gauge must not be called
      // something_count.
      EXPECT_EQ(value, lastBucket) << line;
    }
    // The key is the name with its labels as printed, which is how the tests look samples up.
    samples[first] = value;
  }
  return samples;
}

TEST_F(BoardTest, MetricsAreInTheExpositionFormat) {
  serve(10);
  metrics_.writesAccepted.add(3);
  metrics_.reject(server::Rejection::kRowTags);
  // 3 ms lies between the bounds 0.0025 and 0.005, so it counts from the 0.005 bucket on. 20 s
  // lies above the bound 10, so that bucket still says 1 while the count is 2, and the sum is
  // 20.003.
  metrics_.verdictSeconds.observe(std::chrono::milliseconds(3));
  metrics_.verdictSeconds.observe(std::chrono::seconds(20));
  metrics_.followerLinked.set(1);
  const httplib::Result answer = client().Get("/metrics");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::map<std::string, double> s = checkedExposition(answer->body);
  EXPECT_EQ(s.at("posting_writes_accepted_total"), 3);
  EXPECT_EQ(s.at("posting_writes_rejected_total{reason=\"row_tags\"}"), 1);
  // A reason that has not occurred is exported as 0 and not left out.
  EXPECT_EQ(s.at("posting_writes_rejected_total{reason=\"sketch_proof\"}"), 0);
  EXPECT_EQ(s.at("posting_verdict_seconds_bucket{le=\"0.0025\"}"), 0);
  EXPECT_EQ(s.at("posting_verdict_seconds_bucket{le=\"0.005\"}"), 1);
  EXPECT_EQ(s.at("posting_verdict_seconds_bucket{le=\"10\"}"), 1);
  EXPECT_EQ(s.at("posting_verdict_seconds_count"), 2);
  EXPECT_DOUBLE_EQ(s.at("posting_verdict_seconds_sum"), 20.003);
  EXPECT_EQ(s.at("posting_follower_linked"), 1);
  const server::FollowerMetrics follower;
  EXPECT_EQ(checkedExposition(follower.text()).at("posting_follower_leader_linked"), 0);
}

// A leader's round through its acceptance path: its READ table reaches the
// board with the post as its text, the writes are counted by verdict and
// reason, and the follower counts what it did.
TEST_F(BoardTest, ALeadersRoundReachesTheBoardAndItsWritesAreCounted) {
  initializeCipher();
  serve(10);
  const common::PkeyPtr followerKey = common::generateRsaKeyPair(), clientKey = common::generateRsaKeyPair();
  server::FollowerMetrics followerMetrics;
  server::FollowerService followerService(kRows, kDataLen, 1, 1, common::generateRsaKeyPair(), [](const auto &) {});
  followerService.countInto(followerMetrics);
  server::FollowerLink follower(std::make_unique<server::InProcessFollower>(followerService), kRows * kDataLen);
  server::LeaderSettings settings{kRows, kDataLen, 1, 1, 1, "[\"news\"]", 0, 0, 0, 1};  // one round, one WRITE
  settings.metrics = &metrics_;
  settings.tableMade = [this](uint64_t round, std::shared_ptr<const Bytes> table, size_t writers) {
    // Keeps the leader's table by shared pointer. The time is fixed at 0, as this test does not
    // look at it.
    store_->add({round, 0, writers, std::move(table)});
  };
  // The follower's key stream is used twice: it is parsed here for the public key the clients seal
  // to, and passed on unchanged to the leader for its clients.
  const Bytes followerStream = follower.open(kLinkSession).keyStream;
  records::BufferReader reader(followerStream);
  records::RsaPublicKey followerPublic;
  std::string why;
  ASSERT_EQ(records::readKeyStream(reader, followerPublic, why), records::StreamStatus::Ok);
  // The key streams are in server order, the leader's own first and the follower's second. The
  // seed callback always gives the same bytes, so the run does not hang on chance.
  server::Leader leader(
      settings, follower, {records::encodeKeyStream(common::publicKeyOf(clientKey.get())), followerStream},
      [](const std::string &) {}, [](uint8_t *seed) { std::fill_n(seed, common::kSeedBytes, kSeedByte); });
  const GenuineWrite markup = makeWrite("<script>alert(1)</script>"), other = makeWrite("other");
  ClientScript poster(common::publicKeyOf(clientKey.get()), followerPublic);
  poster.write(markup).stays();
  // Starts as a genuine write and changes one byte of the leader's key, so the rejection can be
  // put down to that byte.
  Bytes brokenKeyA = other.keyA;
  brokenKeyA[0] = 64;  // another level count
  ClientScript broken(common::publicKeyOf(clientKey.get()), followerPublic);
  broken.keys(0, brokenKeyA, other.keyB).proofs(other.proofA, other.proofB).stays();
  // Both clients are admitted before the session runs, so the single round has both writes to
  // judge.
  leader.admit(std::make_unique<server::ScriptedPeer>(poster.bytes()));
  leader.admit(std::make_unique<server::ScriptedPeer>(broken.bytes()));
  leader.runSession();
  // The tableMade callback adds without flushing, so the store must be flushed before the board is
  // read.
  store_->flush();

  const Json round = getJson("/api/rounds/0");
  // One of two clients wrote successfully; the rejected one does not count as a writer.
  EXPECT_EQ(round["writers"], 1);
  ASSERT_EQ(round["topics"].size(), 1u);
  EXPECT_EQ(round["topics"][0]["posts"][0]["text"], "<script>alert(1)</script>");
  const std::map<std::string, double> s = checkedExposition(client().Get("/metrics")->body);
  EXPECT_EQ(s.at("posting_rounds_published_total"), 1);
  EXPECT_EQ(s.at("posting_writes_accepted_total"), 1);
  // The broken key is charged to the leader's part, and the follower's count below stays at one
  // applied write.
  EXPECT_EQ(s.at("posting_writes_rejected_total{reason=\"leader_part\"}"), 1);
  EXPECT_EQ(s.at("posting_client_connections_total"), 2);
  EXPECT_EQ(s.at("posting_clients_admitted_total"), 2);
  // The client whose write was rejected still counts as present, as both scripts stay connected.
  EXPECT_EQ(s.at("posting_clients_present"), 2);
  // A rejection is a verdict as well, so both writes are timed, here and in the parts below.
  EXPECT_EQ(s.at("posting_verdict_seconds_count"), 2);
  // Each verdict's parts: the leader's audit, the follower's answer and
  // the settling, none longer than the verdict's whole time.
  for (const char *part : {"posting_audit_seconds", "posting_follower_answer_seconds", "posting_settle_seconds"}) {
    EXPECT_EQ(s.at(std::string(part) + "_count"), 2) << part;
    EXPECT_LE(s.at(std::string(part) + "_sum"), s.at("posting_verdict_seconds_sum")) << part;
  }
  EXPECT_EQ(s.at("posting_round_seconds_count"), 1);
  // More than two whole tables, with two clients present.
  EXPECT_GT(s.at("posting_bytes_sent_total"), static_cast<double>(kRows * kDataLen * 2));
  EXPECT_EQ(followerMetrics.writesApplied.value(), 1u);
  EXPECT_EQ(followerMetrics.tablesHandedOut.value(), 1u);
  EXPECT_EQ(followerMetrics.leaderLinked.value(), 1);
}

}  // namespace
