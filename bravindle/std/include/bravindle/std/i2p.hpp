#pragma once

// I2P interface: frames carried over I2P streams that a local router's SAM bridge (text protocol
// version 3.1 over TCP) builds for us. A client task per configured peer keeps one outgoing
// stream up; a connectable interface runs a server task that publishes a long-lived destination
// (its key kept in a file) and makes every accepted stream an interface of its own.
// Log target: bravindle_std::interfaces::i2p.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/net_routines.hpp"

namespace bravindle::interfaces {

inline constexpr std::size_t kI2pHwMtu = 1064;
inline constexpr std::chrono::seconds kSamReplyTimeout{120};
inline constexpr std::chrono::seconds kI2pIdleTimeout{110};
inline constexpr std::size_t kSamMaxLine = 8192;

// The failure of one SAM step; text() is what the logs show.
struct SamError {
  enum class Kind : std::uint8_t { Io, Timeout, Result, Protocol, Encoding };
  Kind kind = Kind::Protocol;
  std::string detail;  // the I/O error's text, the RESULT value or the protocol/encoding text
  std::chrono::nanoseconds timeout{0};
  std::string text() const;
};

// One reply line: its first two words and the options (SamReply) of the further words.
struct SamLine {
  std::string topic;
  std::string action;
  SamReply options;
};

std::variant<SamLine, SamError> parse_sam_reply(std::string_view line);
// The RESULT option, or "UNKNOWN" when there is none.
std::string reply_result(const SamReply& reply);

// The key file's trimmed text; none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> load_i2p_key(const std::filesystem::path& path);
// Writes the key (owner-only file, parent directories created); failures are logged, not thrown.
void persist_i2p_key(const std::filesystem::path& path, std::string_view key);

// "reticulum-" and six random lowercase letters.
std::string make_sam_session_id();

// The factory's entry: one client interface per peer, plus the server task when connectable.
// Throws NodeStartError.
std::vector<InterfaceHandle> build_i2p_interface(std::size_t index, const InterfaceConfig& section,
                                                 InterfaceBuildContext& context);

}  // namespace bravindle::interfaces
