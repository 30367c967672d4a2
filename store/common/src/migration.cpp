/*
 * Computes a checksum that identifies a migration and, when an environment variable names a file,
 * appends a JSON line with the timing of a migration run.
 */
#include "fenra/store/common/migration.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "fenra/base/siphash.hpp"

namespace fenra::store {

// Hashes the name, 0xff, the version as four little-endian bytes, the script and 0xff again;
// version 1 adds 01 00 00 00. The byte 0xff does not occur in UTF-8 text, so it marks where the
// name ends. Any change to this layout changes the checksum of every migration.
std::uint64_t migration_checksum(std::int32_t version, std::string_view name,
                                 std::string_view script) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(name.size() + script.size() + 6);
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.push_back(0xff);
  auto bits = static_cast<std::uint32_t>(version);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  bytes.insert(bytes.end(), script.begin(), script.end());
  bytes.push_back(0xff);
  return base::siphash13(bytes);
}

void write_migration_timing_log(std::string_view backend, std::chrono::microseconds elapsed,
                                std::span<const std::int32_t> applied_versions) noexcept {
  try {
    const char* target = std::getenv("FENRA_PERSIST_MIGRATION_TIMING_LOG");
    if (target == nullptr) return;
    std::string path = target;
    const std::string pid = std::to_string(::getpid());
    // With process id 42, "t-{pid}.log" becomes "t-42.log" and a plain "t.log" becomes "t.log.42",
    // so processes running at the same time write to separate files. The search resumes behind the
    // inserted id.
    if (auto at = path.find("{pid}"); at != std::string::npos) {
      do {
        path.replace(at, 5, pid);
        at = path.find("{pid}", at + pid.size());
      } while (at != std::string::npos);
    } else {
      path += "." + pid;
    }

    std::string versions;
    for (std::int32_t v : applied_versions) {
      if (!versions.empty()) versions += ',';
      versions += std::to_string(v);
    }
    const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The backend word is one of our constants ("sqlite", "postgres"): no escaping needed.
    std::string line = "{\"unix_ms\":" + std::to_string(unix_ms) + ",\"backend\":\"" +
                       std::string(backend) +
                       "\",\"total_wall_us\":" + std::to_string(elapsed.count()) +
                       ",\"applied_count\":" + std::to_string(applied_versions.size()) +
                       ",\"applied_versions\":\"" + versions + "\"}\n";

    static std::mutex file_lock;  // serialises appends from every thread of the process
    std::lock_guard lock(file_lock);
    // If the file cannot be opened, the line is dropped without an error.
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  } catch (...) {
    // A timing line is diagnostics only; nothing here may fail a migration run.
  }
}

}  // namespace fenra::store
