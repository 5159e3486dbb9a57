// Which build of the servers a test runs: the options of faults for tests
// are taken only by the test build in tests/faults/servers.
#ifndef TESTS_FAULTS_FAULT_OPTIONS_H
#define TESTS_FAULTS_FAULT_OPTIONS_H

#include <algorithm>
#include <string>
#include <vector>

// Whether options hold one of the servers' options of faults for tests.
inline bool asksForServerFault(const std::vector<std::string> &options) {
  const std::vector<std::string> faults = {"--drop", "--follower-exits-on", "--substitute-follower-key", "--exit-on",
                                              "--exit-at-read"};
  return std::find_first_of(options.begin(), options.end(), faults.begin(), faults.end()) != options.end();
}

#endif
