#pragma once

// A test that opens real engines over its own data directory: a fresh folder per test (named by
// the process and the test), FENRA_DATA_DIR pointing at it (or at a subfolder of it), the
// keyring path check relaxed, and the process-wide engine reset before and after, so one test's
// engine never outlives it into the next.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "fenra/engine/engine.hpp"

namespace fenra::engine {

class EngineDataDirTest : public ::testing::Test {
 protected:
  // `prefix` names the test's folders; `data_subdir` (empty for the folder itself) is where
  // FENRA_DATA_DIR points.
  explicit EngineDataDirTest(std::string prefix, std::string data_subdir = {})
      : prefix_(std::move(prefix)), data_subdir_(std::move(data_subdir)) {}

  void SetUp() override {
    using namespace std::chrono_literals;
    dir_ = std::filesystem::temp_directory_path() /
           (prefix_ + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    const std::filesystem::path data = data_subdir_.empty() ? dir_ : dir_ / data_subdir_;
    std::filesystem::create_directories(data);
    ::setenv("FENRA_DATA_DIR", data.c_str(), 1);
    ::setenv("FENRA_PERSIST_KEYRING_PATH_OK", "1", 1);
    reset_engine(10s);
    ASSERT_TRUE(wait_for_teardowns(10s));
  }
  void TearDown() override {
    using namespace std::chrono_literals;
    reset_engine(10s);
    wait_for_teardowns(10s);
    ::unsetenv("FENRA_DATA_DIR");
    ::unsetenv("FENRA_PERSIST_KEYRING_PATH_OK");
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;

 private:
  std::string prefix_;
  std::string data_subdir_;
};

}  // namespace fenra::engine
