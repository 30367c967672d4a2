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
#include <fstream>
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

  // A 32-byte seed file of `fill` bytes in the test's folder; its path.
  std::string seed_file(const std::string& name, char fill) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << std::string(32, fill);
    return path.string();
  }
  // The node's local identity on `dsn` over such seeds, with its ML-DSA-65 half when asked;
  // the platform signer's retries do not pause.
  EngineConfig identity_config(const std::string& dsn, bool with_pqc) const {
    using namespace std::chrono_literals;
    EngineConfig c;
    c.dsn = dsn;
    c.signing_key_id = "node-key";
    c.local_key_id = "node";
    c.local_key_path = seed_file("ed.seed", '\x07');
    if (with_pqc) {
      c.local_pqc_key_id = "node-pqc";
      c.local_pqc_key_path = seed_file("pqc.seed", '\x08');
    }
    for (auto& d : c.retry_delays) d = 0ms;
    return c;
  }

  std::filesystem::path dir_;

 private:
  std::string prefix_;
  std::string data_subdir_;
};

}  // namespace fenra::engine
