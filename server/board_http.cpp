/*
 * Serves the board and the metrics over HTTP or HTTPS with cpp-httplib. The constructor sets
 * limits and routes, binds the port and only then starts the listening thread, which hands
 * connections to a BoundedPool whose threads run the handlers. Handlers take a snapshot from the
 * store for each request and hold the round by shared pointer while it is sent. The store is held
 * by reference, so it must outlive the server; the destructor stops listening and joins the
 * thread.
 */
#include "board_http.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "board_page.h"

namespace posting::server {

namespace {

constexpr int kRequestSeconds = 5;
// One request per connection: a connection kept open between requests
// would hold one of the few threads while it idles.
constexpr size_t kRequestsPerConnection = 1;
// A higher niceness means a lower priority, and raising it needs no privilege.
constexpr int kNiceness = 10;
// Each piece is a buffer on the serving thread's stack, so this also adds to the stack a handler
// needs.
constexpr size_t kTablePieceBytes = 16384;

// Scripts and styles from the board itself only, no frames, no forms, no
// plugins: a post that got into the page as markup would still run nothing.
constexpr const char *kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The calling thread yields the processor to the servers' own threads: on
// a busy machine, readers wait rather than the rounds. Linux gives each
// thread a niceness of its own.
void yieldToTheRounds() {
  // Given a thread id, Linux applies this to that thread alone, so each thread has to call it for
  // itself. The result is ignored: on failure the thread serves at its former priority.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kNiceness);
}

// Connections served by kHttpThreads threads; the listener's thread waits
// while kQueuedConnections are queued, so that the others wait in the
// kernel's backlog instead of in memory.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool() {
    // The threads may start here because every member they use, declared before threads_, is
    // already initialised.
    for (size_t i = 0; i < kHttpThreads; ++i) threads_.emplace_back([this] { work(); });
  }
  void enqueue(std::function<void()> task) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocking here holds up the listening thread, which then accepts no more. Ending also lifts
    // the wait, so that a full queue cannot hold up the shutdown.
    changed_.wait(lock, [&] { return queued_.size() < kQueuedConnections || ending_; });
    queued_.push_back(std::move(task));
    // Enqueuers and workers wait on the same condition variable, so all are woken: waking one
    // could reach a waiter whose condition still does not hold.
    changed_.notify_all();
  }
  void shutdown() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
      changed_.notify_all();
    }
    // Joined with the mutex released, since the workers need it to see ending_ and return.
    for (std::thread &t : threads_) t.join();
  }

 private:
  void work() {
    yieldToTheRounds();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ending_ || !queued_.empty(); });
      // Reached with an empty queue only when ending, so tasks queued before the shutdown are
      // still run.
      if (queued_.empty()) return;
      std::function<void()> task = std::move(queued_.front());
      queued_.pop_front();
      changed_.notify_all();
      // The task runs unlocked; otherwise one slow reader would keep the other workers and the
      // listener waiting.
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queued_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// why goes into the JSON unescaped, so it must hold no quotes, backslashes or control characters.
// Pass fixed text or numbers, not text from a request.
void answerError(httplib::Response &res, int status, const std::string &why) {
  res.status = status;
  res.set_content("{\"error\":\"" + why + "\"}", "application/json");
}

// The round that the path's first match names, or an answer of 400 (no
// round number) or 404 (not kept).
std::shared_ptr<const BoardRound> requestedRound(const BoardStore &board, const httplib::Request &req,
                                                 httplib::Response &res) {
  uint64_t number = 0;
  // The route lets through any text without a slash, even none, so this is where it is checked:
  // "007" gets 400, while "7" gets 404 if that round is not kept.
  if (!parseRoundNumber(req.matches[1], number)) {
    answerError(res, 400, "a round is named by its number");
    return nullptr;
  }
  std::shared_ptr<const BoardRound> round = board.snapshot()->find(number);
  if (!round) answerError(res, 404, "round " + std::to_string(number) + " is not kept");
  return round;
}

// The round's READ table, made up kTablePieceBytes at a time from its rows
// in use, so that no reader has the whole table made for it.
void sendTable(httplib::Response &res, std::shared_ptr<const BoardRound> round) {
  const size_t size = round->tableBytes();
  res.set_content_provider(size, "application/octet-stream",
                           [round](size_t offset, size_t length, httplib::DataSink &sink) {
                             uint8_t piece[kTablePieceBytes];
                             const size_t n = std::min(length, sizeof piece);
                             round->copyTable(offset, n, piece);
                             return sink.write(reinterpret_cast<const char *>(piece), n);
                           });
}

void routeBoard(httplib::Server &http, const BoardStore &board) {
  http.Get("/", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(kBoardPageHtml, "text/html; charset=utf-8");
  });
  http.Get("/board.js", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(kBoardPageScript, "text/javascript; charset=utf-8");
  });
  http.Get("/board.css", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(kBoardPageStyle, "text/css; charset=utf-8");
  });
  http.Get("/api/rounds", [&board](const httplib::Request &, httplib::Response &res) {
    res.set_content(board.snapshot()->listJson, "application/json");
  });
  http.Get(R"(/api/rounds/([^/]*))", [&board](const httplib::Request &req, httplib::Response &res) {
    // With no round, requestedRound has already filled in the error answer.
    if (const auto round = requestedRound(board, req, res)) res.set_content(round->postsJson, "application/json");
  });
  http.Get(R"(/api/rounds/([^/]*)/table)", [&board](const httplib::Request &req, httplib::Response &res) {
    const auto round = requestedRound(board, req, res);
    if (round) sendTable(res, round);
  });
}

void limit(httplib::Server &http) {
  http.new_task_queue = [] { return new BoundedPool; };
  http.set_payload_max_length(0);
  http.set_read_timeout(kRequestSeconds, 0);
  http.set_write_timeout(kRequestSeconds, 0);
  http.set_keep_alive_max_count(kRequestsPerConnection);
  http.set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                            {"X-Content-Type-Options", "nosniff"},
                            {"X-Frame-Options", "DENY"},
                            {"Referrer-Policy", "no-referrer"},
                            {"Cache-Control", "no-store"}});
  // Runs before routing, so other methods are refused whatever their path. HEAD passes because the
  // library answers it through the GET routes.
  http.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Allow", "GET, HEAD");
    answerError(res, 405, "only GET is served");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    // An error that already has a body, such as requestedRound's, keeps its own message.
    if (res.body.empty()) answerError(res, res.status, res.status == 404 ? "no such page" : "refused");
  });
}

std::unique_ptr<httplib::Server> madeServer(const TlsIdentity *identity) {
  if (!identity) return std::make_unique<httplib::Server>();
  auto tls = std::make_unique<httplib::SSLServer>([identity](SSL_CTX &context) {
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    // A failed load must come back as false rather than as an exception; is_valid then reports it
    // below.
    try {
      loadIdentity(&context, *identity);
      return true;
    } catch (const std::exception &) {
      return false;
    }
  });
  if (!tls->is_valid()) throw std::runtime_error("the board cannot use the leader's certificate");
  return tls;
}

}  // namespace

struct BoardHttp::Server {
  std::unique_ptr<httplib::Server> http;
  std::thread listening;
};

BoardHttp::BoardHttp(const common::Endpoint &where, const TlsIdentity *identity, HttpContent content)
    : server_(std::make_unique<Server>()) {
  if (!identity && !isLoopbackAddress(where.host))
    throw std::runtime_error("plain HTTP is served on a loopback address only, not " + common::endpointText(where));
  server_->http = madeServer(identity);
  httplib::Server &http = *server_->http;
  limit(http);
  if (content.board) routeBoard(http, *content.board);
  if (content.metrics)
    http.Get("/metrics", [metrics = content.metrics](const httplib::Request &, httplib::Response &res) {
      res.set_content(metrics(), "text/plain; version=0.0.4; charset=utf-8");
    });
  const int wanted = std::stoi(where.port);
  // Binding here rather than on the listening thread lets a failure reach the caller and makes the
  // actual port known for url_. Both ways of binding give -1 on failure.
  port_ = wanted == 0 ? http.bind_to_any_port(where.host) : (http.bind_to_port(where.host, wanted) ? wanted : -1);
  if (port_ <= 0) throw std::runtime_error("the board cannot listen on " + common::endpointText(where));
  const common::Endpoint bound{where.host, std::to_string(port_), where.hostIsAddress};
  url_ = std::string(identity ? "https://" : "http://") + common::endpointText(bound) + "/";
  server_->listening = std::thread([&http] {
    yieldToTheRounds();
    http.listen_after_bind();
  });
}

BoardHttp::~BoardHttp() {
  server_->http->stop();
  // The thread uses the server object, so it must end before server_ is released.
  server_->listening.join();
}

bool isLoopbackAddress(const std::string &host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace posting::server
