#pragma once

// The server's own log files among the entries of its log directory, as the telemetry-log route
// walks it: "fenra-server.log" itself, its dated files "fenra-server.log.<date>" and any other
// name that begins with those 16 bytes. A lazy walk in the order the platform lists the
// directory (no sorting); every other entry, and a name that is not UTF-8, is passed over.
//
// Threads: one walk belongs to one caller; it holds the directory open until it is destroyed.

#include <dirent.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fenra::server::loops::log_dedup {

inline constexpr std::string_view kServerLogName = "fenra-server.log";

class ServerLogFiles {
 public:
  struct Entry {
    std::filesystem::path path;  // the directory joined with the name
    std::string name;
  };

  // Opens the listing; throws std::filesystem::filesystem_error when the directory cannot be
  // opened.
  explicit ServerLogFiles(std::filesystem::path dir);
  ServerLogFiles(const ServerLogFiles&) = delete;
  ServerLogFiles& operator=(const ServerLogFiles&) = delete;
  ~ServerLogFiles();

  // The next qualifying entry, consuming the entries before it; none once the listing is
  // exhausted (a listing that fails to read further is exhausted too: nothing more can be read).
  std::optional<Entry> next_server_log_file();

 private:
  std::filesystem::path dir_;
  DIR* listing_ = nullptr;
};

// Whether a file name counts as one of the server's log files.
bool is_server_log_name(std::string_view name);

}  // namespace fenra::server::loops::log_dedup
