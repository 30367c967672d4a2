#pragma once

// The reverse-quorum consensus form, "reverse_quorum:{m}/{n}:{window_secs}" optionally followed
// by "+escalate:{a}:{b}". The stored-protocol shape check, the roster event authority and the
// reverse-quorum fold read a protocol text through this one parser.

#include <cstdint>
#include <optional>
#include <string_view>

namespace fenra::federation::roster {

struct ReverseQuorumEscalation {
  std::uint64_t a = 0;
  std::uint64_t b = 0;  // always > 2

  bool operator==(const ReverseQuorumEscalation&) const = default;
};

struct ReverseQuorumPolicy {
  std::uint32_t m = 0;  // 1 <= m <= n
  std::uint32_t n = 0;
  std::uint64_t window_secs = 0;
  std::optional<ReverseQuorumEscalation> escalation;

  bool operator==(const ReverseQuorumPolicy&) const = default;

  // The policy, or none when any number or separator is missing or malformed. Numbers are decimal
  // digits with at most one leading '+', fitting their width.
  static std::optional<ReverseQuorumPolicy> parse(std::string_view consensus_protocol);
};

// The exact-prefix test that decides whether a group is reverse-quorum governed at all.
constexpr std::string_view kReverseQuorumPrefix = "reverse_quorum:";
constexpr bool is_reverse_quorum_governed(std::string_view consensus_protocol) noexcept {
  return consensus_protocol.starts_with(kReverseQuorumPrefix);
}

}  // namespace fenra::federation::roster
