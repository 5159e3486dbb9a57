// A throw-away folder per test, removed with everything in it when the test
// ends; state() names a state folder inside it that does not exist yet.
#ifndef TESTS_SERVERS_SCRATCH_FOLDER_H
#define TESTS_SERVERS_SCRATCH_FOLDER_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "durable-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string state() const { return root_ + "/state"; }
  std::string journalFile() const { return state() + "/journal"; }

  std::string root_;
};

#endif
