// Many protocol-complete clients from one process, for measuring a leader
// at scale and with stragglers: each client its own thread (a small stack),
// TLS connection, keys, sealing and row check, the client's own rounds
// underneath (client/rounds.h), one TLS context shared by all. Chosen
// clients stall in their first write or READ, or drop at a chosen step.
// Once every client has ended it prints one line per round and one on the
// clients (load_report.h).
//
//   posting_load --leader HOST:PORT --ca FILE --follower-keys FILE --clients N
//                [--stall-write N:SECONDS] [--stall-read N:SECONDS] [--drop N:STEP]
//
// Exit status: 0 when every client not asked to misbehave ended with DONE,
// 1 when any did not, 2 when the options are refused or nothing can start.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dpf/dpf.h"
#include "load_client.h"
#include "load_report.h"
#include "options.h"
#include "posting/client/tls_connection.h"
#include "posting/common/client_error.h"

using namespace posting;
using namespace posting::tools;

namespace {

struct LoadOptions {
  common::Endpoint leader{"127.0.0.1", "4441", true};
  std::string caFile;
  std::string followerKeysFile;
  int clients = 10;
  int followers = 1;
  int dataLen = 256;
  int threads = 1;
  int rows = 65536;
  std::vector<std::string> stallWrite, stallRead, drops;
  int connectingAtOnce = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int readingMib = 4096;
  int stackKib = 256;
  int idleSeconds = 600;
};

// "N:VALUE" with N a client number below clients: N, and VALUE into value.
size_t chosenClient(const CLI::App &app, const std::string &text, int clients, std::string &value) {
  const size_t colon = text.find(':');
  size_t used = 0;
  int number = -1;
  try {
    number = colon == std::string::npos ? -1 : std::stoi(text.substr(0, colon), &used);
  } catch (const std::exception &) {
  }
  if (number < 0 || number >= clients || used != colon)
    options::refuse(app, "\"" + text + "\" does not name a client from 0 to " + std::to_string(clients - 1));
  value = text.substr(colon + 1);
  return static_cast<size_t>(number);
}

double stallSeconds(const CLI::App &app, const std::string &text) {
  size_t used = 0;
  double seconds = 0;
  try {
    seconds = std::stod(text, &used);
  } catch (const std::exception &) {
  }
  if (!(seconds > 0 && seconds <= 3600) || used != text.size())
    options::refuse(app, "\"" + text + "\" is not a number of seconds above 0, at most 3600");
  return seconds;
}

DropStep dropStep(const CLI::App &app, const std::string &text) {
  static const std::map<std::string, DropStep> kSteps = {
      {"keys", DropStep::Keys}, {"proofs", DropStep::Proofs}, {"read", DropStep::Read}};
  const auto step = kSteps.find(text);
  if (step == kSteps.end()) options::refuse(app, "\"" + text + "\" is not a step: keys, proofs or read");
  return step->second;
}

std::vector<Misbehaviour> misbehaviours(const CLI::App &app, const LoadOptions &o) {
  std::vector<Misbehaviour> chosen(static_cast<size_t>(o.clients));
  std::string value;
  for (const std::string &text : o.stallWrite) {
    Misbehaviour &m = chosen[chosenClient(app, text, o.clients, value)];
    m.stallWriteSeconds = stallSeconds(app, value);
  }
  for (const std::string &text : o.stallRead) {
    Misbehaviour &m = chosen[chosenClient(app, text, o.clients, value)];
    m.stallReadSeconds = stallSeconds(app, value);
  }
  for (const std::string &text : o.drops) {
    Misbehaviour &m = chosen[chosenClient(app, text, o.clients, value)];
    m.drop = dropStep(app, value);
  }
  return chosen;
}

LoadOptions parse(int argc, char **argv, std::vector<Misbehaviour> &chosen) {
  LoadOptions o;
  CLI::App app("Runs many clients from one process against a leader and reports their rounds.", "posting_load");
  options::configure(app);
  app.add_option_function<std::string>(
         "--leader", [&o](const std::string &text) { o.leader = common::endpointFromText(text, 1); },
         "the leader's host:port")
      ->required()
      ->check(options::endpoint(1));
  app.add_option("--ca", o.caFile, "a PEM file of authorities trusted for the leader, beside the platform's");
  app.add_option("--follower-keys", o.followerKeysFile, "the file that pins the followers' keys");
  app.add_option("--clients", o.clients, "clients, numbered from 0")->check(options::inRange(1, 100000));
  app.add_option("--followers", o.followers, "the clients' followerAmount")->check(options::atLeast(1));
  app.add_option("--data-len", o.dataLen, "the clients' dataLength")->check(options::atLeast(1));
  app.add_option("--threads", o.threads, "the clients' numThreads")->check(options::atLeast(1));
  app.add_option("--rows", o.rows, "the clients' numRows")->check(options::atLeast(1));
  app.add_option("--stall-write", o.stallWrite,
                 "N:SECONDS: client N holds back its first write's proofs that long (repeatable)");
  app.add_option("--stall-read", o.stallRead,
                 "N:SECONDS: client N waits that long before it takes its first READ's table (repeatable)");
  app.add_option("--drop", o.drops,
                 "N:STEP: client N ends its connection before its first write's keys (keys) or proofs (proofs) "
                 "go out, or as its first READ begins (read) (repeatable)");
  app.add_option("--connecting-at-once", o.connectingAtOnce,
                 "clients connecting at once (each makes its key pair, then its handshake; 0: no bound)")
      ->check(options::atLeast(0));
  app.add_option("--reading-mib", o.readingMib,
                 "the tables that clients taking a READ hold at once, each a whole table while it is read and "
                 "checked, in MiB (at least one client reads; 0: no bound)")
      ->check(options::atLeast(0));
  app.add_option("--idle-seconds", o.idleSeconds,
                 "a client's connection fails when a read or a write of it waits this long (0: never)")
      ->check(options::atLeast(0));
  app.add_option("--stack-kib", o.stackKib, "each client thread's stack")->check(options::inRange(64, 65536));
  options::parseOrExit(app, argc, argv);
  chosen = misbehaviours(app, o);
  return o;
}

// A client's settings from the options, as the client program reads its
// four arguments.
client::Settings clientSettings(const LoadOptions &o) {
  const std::string followers = std::to_string(o.followers), dataLen = std::to_string(o.dataLen),
                    threads = std::to_string(o.threads), rows = std::to_string(o.rows);
  const char *const arguments[client::kSettingCount] = {followers.c_str(), dataLen.c_str(), threads.c_str(),
                                                        rows.c_str()};
  return client::settingsFromArguments(arguments);
}

// The clients that may take a READ's table at once within --reading-mib
// (0: no bound).
size_t readersAtOnce(const LoadOptions &o) {
  if (o.readingMib == 0) return 0;
  const double tableMib = static_cast<double>(o.rows) * o.dataLen / (1 << 20);
  return std::max<size_t>(1, static_cast<size_t>(o.readingMib / tableMib));
}

// Every client holds a descriptor.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// One client and what its thread needs.
struct ClientJob {
  const LoadTarget *target;
  int number;
  const Misbehaviour *misbehaviour;
  LoadBounds *bounds;
  ClientRun *run;
};

void *runJob(void *argument) {
  const ClientJob &job = *static_cast<const ClientJob *>(argument);
  runLoadClient(*job.target, job.number, *job.misbehaviour, *job.bounds, *job.run);
  return nullptr;
}

// Runs every client on a thread of its own with a stack of stackKib KiB;
// a client whose thread cannot start fails with the reason.
void runClients(const LoadTarget &target, const std::vector<Misbehaviour> &chosen, LoadBounds &bounds, int stackKib,
                std::vector<ClientRun> &runs) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, static_cast<size_t>(stackKib) * 1024);
  std::vector<ClientJob> jobs(runs.size());
  std::vector<pthread_t> threads;
  threads.reserve(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    jobs[i] = {&target, static_cast<int>(i), &chosen[i], &bounds, &runs[i]};
    pthread_t thread;
    const int failed = pthread_create(&thread, &attributes, runJob, &jobs[i]);
    if (failed) runs[i].failure = std::string("cannot start its thread: ") + std::strerror(failed);
    else threads.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

int runLoad(const LoadOptions &o, const std::vector<Misbehaviour> &chosen) {
  initializeCipher();
  // The library has said why (a malformed DPF_PRG_KEY, most likely).
  if (!ctx) throw common::ClientError("cannot make the PRG context: no write could be made");
  const common::SslCtxPtr context = client::verifyingContext(o.caFile);
  const LoadTarget target{clientSettings(o), o.leader, context.get(), o.followerKeysFile, o.idleSeconds};
  LoadBounds bounds{AtOnce(static_cast<size_t>(o.connectingAtOnce)), AtOnce(readersAtOnce(o))};
  std::vector<ClientRun> runs(static_cast<size_t>(o.clients));
  const LoadClock::time_point start = LoadClock::now();
  runClients(target, chosen, bounds, o.stackKib, runs);
  for (const std::string &line : roundLines(runs)) std::printf("%s\n", line.c_str());
  std::printf("%s\n", clientsLine(runs, start).c_str());
  for (size_t i = 0; i < runs.size(); ++i)
    if (!runs[i].misbehaves && !runs[i].failure.empty()) return 1;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<Misbehaviour> chosen;
  const LoadOptions o = parse(argc, argv, chosen);
  // A leader that goes away must end a client through a failed write, not
  // the process through the signal.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  try {
    return runLoad(o, chosen);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "posting_load: %s\n", error.what());
    return 2;
  }
}
