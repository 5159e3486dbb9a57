/*
 * Answers questions about a process tree from /proc alone. The port lookup gathers the family of a
 * root pid, collects the inodes of the sockets its members hold open, and matches them against the
 * kernel's TCP tables. Each call reads /proc afresh and keeps nothing, so processes may come and
 * go while it runs.
 */
#include "listening_ports.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <ios>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<pid_t> processes() {
  std::vector<pid_t> found;
  DIR *proc = opendir("/proc");
  if (!proc) return found;
  while (const dirent *entry = readdir(proc))
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') found.push_back(std::stoi(entry->d_name));
  closedir(proc);
  return found;
}

// The text of /proc/PID/stat; "" when the process has gone (a read of a
// process that ended between the open and the read fails, and throws).
std::string statOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  try {
    return std::string((std::istreambuf_iterator<char>(stat)), {});
  } catch (const std::ios_base::failure &) {
    return "";
  }
}

pid_t parentOf(pid_t pid) {
  const std::string text = statOf(pid);
  // The name may hold ")" too, so the last one is what ends it.
  const size_t name = text.rfind(')');  // the command name may hold blanks
  if (name == std::string::npos) return 0;
  std::istringstream rest(text.substr(name + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::set<pid_t> familyOf(pid_t root) {
  std::set<pid_t> family = {root};
  const std::vector<pid_t> all = processes();
  // A child may be listed before its parent, so passes repeat until one adds nothing: with 20 a
  // child of 30 and 30 of root 10, the order 20, 30 needs a second pass to add 20.
  for (bool grown = true; grown;) {
    grown = false;
    for (pid_t pid : all)
      if (!family.count(pid) && family.count(parentOf(pid))) grown = family.insert(pid).second;
  }
  return family;
}

std::string stateOf(pid_t pid) {
  const std::string text = statOf(pid);
  const size_t name = text.rfind(')');
  return name == std::string::npos || name + 2 >= text.size() ? "" : text.substr(name + 2, 1);
}

// The inodes of the sockets that the processes hold open.
std::set<std::string> socketsOf(const std::set<pid_t> &pids) {
  std::set<std::string> inodes;
  for (pid_t pid : pids) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (!dir) continue;
    while (const dirent *entry = readdir(dir)) {
      char target[64] = {};
      const std::string link = fds + "/" + entry->d_name;
      // readlink writes no terminator; the zeroed buffer, filled to one byte short, supplies it.
      // "." and ".." are not links and drop out here.
      if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      const std::string text = target;
      // "socket:[4242]" has 13 characters: 4 are taken from position 8, giving "4242".
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(dir);
  }
  return inodes;
}

}  // namespace

std::set<pid_t> descendantsOf(pid_t root) {
  std::set<pid_t> family = familyOf(root);
  family.erase(root);
  return family;
}

bool endsWithin(pid_t pid, int seconds) {
  // For 2 seconds, up to 20 looks 100 ms apart; for 0, false without a look.
  for (int tenths = 0; tenths < 10 * seconds; ++tenths) {
    const std::string state = stateOf(pid);
    if (state.empty() || state == "Z") return true;
    usleep(100000);
  }
  return false;
}

std::set<int> listeningPortsOf(pid_t root) {
  const std::set<std::string> sockets = socketsOf(familyOf(root));
  std::set<int> ports;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      // State 0A is LISTEN, and the port is hexadecimal: "0100007F:1F90" gives 8080.
      if (state == "0A" && colon != std::string::npos && sockets.count(inode))
        ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return ports;
}
