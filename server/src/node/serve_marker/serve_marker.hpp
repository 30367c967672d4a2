#pragma once

// serving.json in the data directory: written while a serve brings its read API up, removed
// only by a stop through the shutdown door, so a boot that finds it knows the previous serve
// on this home did not drain. Every operation runs on the serve's own task; no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace fenra::server::node::serve_marker {

inline constexpr std::string_view kMarkerName = "serving.json";
inline constexpr std::string_view kLogTarget = "fenra_server::serve_marker";

struct Marker {
  std::uint32_t pid = 0;
  std::string instance_id;
  std::string started_at;
  std::string listen_addr;
  std::string key_id;
  std::optional<std::uint64_t> proc_start;
};

struct Absent {};
struct Present {
  Marker marker;
  bool pid_alive = false;
};
struct Unreadable {
  std::string error;
};
using PreviousServe = std::variant<Absent, Present, Unreadable>;

// Pretty-printed, members in declaration order, no newline after the closing brace.
std::string serialize_marker(const Marker& marker);
// Throws std::runtime_error with the reader's text or the missing/duplicate member.
Marker parse_marker(std::string_view text);

PreviousServe read_serve_marker(const std::filesystem::path& data_dir);
// Through serving.json.tmp and a rename; the first I/O failure is returned.
std::error_code write_serve_marker(const std::filesystem::path& data_dir,
                                   const std::string& listen_addr, const std::string& key_id);
void clear_serve_marker(const std::filesystem::path& data_dir);

}  // namespace fenra::server::node::serve_marker
