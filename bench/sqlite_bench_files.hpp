#pragma once

// The database files of the SQLite benchmarks and the fixed key seeds their signers use.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace fenra::bench {

// A fresh path under the temporary directory: the stem, the process id and a counter.
inline std::string temp_db_path(const char* stem) {
  static int counter = 0;
  return (std::filesystem::temp_directory_path() /
          (std::string(stem) + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
           ".db"))
      .string();
}

// The database file with its WAL and shared-memory files.
inline void remove_db(const std::string& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> out{};
  out.fill(byte);
  return out;
}

}  // namespace fenra::bench
