#pragma once

// Fixtures of the export tests: a private data directory per test (the exports read their
// storage locations from the environment), vector files, and owners of result buffers.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/testing/scoped_env.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "fenra/verify_ffi/fenra_verify.h"

namespace fenra::verify_ffi::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory that FENRA_DATA_DIR, HOME and FENRA_HOME point into for the test's life
// (FENRA_KEY_PATH unset); the variables are put back as they were afterwards.
class TempHome {
 public:
  TempHome() {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(home());
  }
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path home() const { return root_ / "home"; }

 private:
  test_support::TempDir root_{"fenra-ffi-"};
  test_support::ScopedEnv data_dir_{"FENRA_DATA_DIR", data().string()};
  test_support::ScopedEnv home_{"HOME", home().string()};
  test_support::ScopedEnv fenra_home_{"FENRA_HOME", (root_ / "fenra-home").string()};
  test_support::ScopedEnv key_path_{"FENRA_KEY_PATH", nullptr};
};

inline base::json::Value read_vectors(const std::string& relative) {
  std::ifstream in(relative);
  return base::json::parse(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

inline Bytes hex(std::string_view text) { return base::hex_decode(text); }

// Takes a buffer the library allocated and releases it with fenra_verify_free.
struct Buffer {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  ~Buffer() { fenra_verify_free(data); }
  Bytes bytes() const { return Bytes(data, data + size); }
  std::string text() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

struct Text {
  char* data = nullptr;
  ~Text() { fenra_verify_free_string(data); }
  std::string str() const { return data ? std::string(data) : std::string(); }
};

struct Handle {
  void* h = fenra_verify_init();
  ~Handle() { fenra_verify_destroy(h); }
};

}  // namespace fenra::verify_ffi::test
