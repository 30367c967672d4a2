// The server's own log files picked out of its log directory, in the order the directory lists
// them.

#include "loops/log_dedup/server_log_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fenra::server::loops::log_dedup {
namespace {

namespace fs = std::filesystem;

class ServerLogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("server-logs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::vector<ServerLogFiles::Entry> walk() const {
    ServerLogFiles files(dir_);
    std::vector<ServerLogFiles::Entry> out;
    while (auto entry = files.next_server_log_file()) out.push_back(std::move(*entry));
    EXPECT_FALSE(files.next_server_log_file());  // exhausted stays exhausted
    return out;
  }
  fs::path dir_;
};

TEST_F(ServerLogDir, OnlyNamesBeginningWithTheSixteenBytesAreKeptInListingOrder) {
  for (const char* name :
       {"fenra-server.log", "fenra-server.log.2026-05-07", "fenra-server.log.boot", "other.txt",
        "fenra-server.lo", "xfenra-server.log", "fenra-server.log\xff\xfe", "FENRA-SERVER.LOG"}) {
    put(name);
  }
  fs::create_directory(dir_ / "fenra-server.log.d");  // a name that qualifies, whatever it is

  // The listing's own order: the directory as the platform lists it, filtered by hand.
  std::vector<std::string> expected;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name == "fenra-server.log" || name == "fenra-server.log.2026-05-07" ||
        name == "fenra-server.log.boot" || name == "fenra-server.log.d") {
      expected.push_back(name);
    }
  }
  ASSERT_EQ(expected.size(), 4u);
  std::vector<std::string> names;
  for (const ServerLogFiles::Entry& entry : walk()) {
    EXPECT_EQ(entry.path, dir_ / entry.name);
    names.push_back(entry.name);
  }
  EXPECT_EQ(names, expected);
}

TEST_F(ServerLogDir, AnEmptyDirectoryYieldsNothingAndAMissingOneCannotBeWalked) {
  EXPECT_TRUE(walk().empty());
  EXPECT_THROW(ServerLogFiles(dir_ / "absent"), fs::filesystem_error);
}

TEST(ServerLogName, TheRule) {
  const struct {
    std::string_view name;
    bool kept;
  } cases[] = {
      {"fenra-server.log", true},
      {"fenra-server.log.2026-05-07", true},
      {"fenra-server.logs", true},
      {"fenra-server.lo", false},  // the first 15 bytes only
      {"", false},
      {" fenra-server.log", false},
      {"fenra-server.log.\xc3\xa9", true},
      {"fenra-server.log.\xc3", false},  // a cut sequence is no UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_server_log_name(c.name), c.kept) << c.name;
}

}  // namespace
}  // namespace fenra::server::loops::log_dedup
