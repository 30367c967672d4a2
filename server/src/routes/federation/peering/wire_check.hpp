#pragma once

// Whether a peer speaks this node's wire: its announced wire version (SemVer 2.0.0) and the
// hash of the wire vocabulary it pinned. Pure; the vocabulary hash is the build's constant.

#include <optional>
#include <string>
#include <variant>

namespace fenra::server::routes::federation::peering {

inline constexpr const char* kLocalWireVersion = "1.0.0-rc2";

struct WireVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::optional<std::string> pre_release;
  // major.minor.patch, then "-" and the pre-release when there is one; no build metadata.
  std::string text() const;
};
std::optional<WireVersion> parse_semver(std::string_view text);

struct WireRefusal {
  std::string code;  // wire_version_malformed, wire_version_incompatible, wire_vocabulary_mismatch
  std::string local_version;
  std::string peer_version;
  std::string local_vocabulary;
  std::optional<std::string> peer_vocabulary;
  std::string message;
};

// The accepted peer version, or the refusal.
std::variant<WireVersion, WireRefusal> check_peer_wire(
    const std::optional<std::string>& peer_version,
    const std::optional<std::string>& peer_vocabulary, const std::string& local_vocabulary);

}  // namespace fenra::server::routes::federation::peering
