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
#include "fenra/verify_ffi/fenra_verify.h"

namespace fenra::verify_ffi::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory that FENRA_DATA_DIR, HOME and FENRA_HOME point into for the test's life.
class TempHome {
 public:
  TempHome() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("fenra-ffi-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "home");
    ::setenv("FENRA_DATA_DIR", (root_ / "data").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("FENRA_HOME", (root_ / "fenra-home").c_str(), 1);
    ::unsetenv("FENRA_KEY_PATH");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path home() const { return root_ / "home"; }

 private:
  std::filesystem::path root_;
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
