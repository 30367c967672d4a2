#include "fenra/federation/rules/consensus_protocol_shape.hpp"

#include "governance/consensus_protocol.hpp"
#include "rules/protocol_number.hpp"

namespace fenra::federation::rules {

// The shape a stored row must have is exactly the set of forms the evaluator reads, so
// admission and evaluation can never disagree on a protocol text.
bool is_valid_consensus_protocol(std::string_view protocol) {
  return governance::is_canonical_form(protocol);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_quorum_protocol(
    std::string_view protocol) {
  constexpr std::string_view kPrefix = "quorum:";
  if (protocol.size() < kPrefix.size() || !protocol.starts_with(kPrefix)) return std::nullopt;
  const std::string_view body = protocol.substr(kPrefix.size());
  const std::size_t slash = body.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // A second '/' stays in N, where the number rule refuses it.
  const auto m = protocol_number<std::uint32_t>(body.substr(0, slash));
  const auto n = protocol_number<std::uint32_t>(body.substr(slash + 1));
  if (!m || !n || *m < 1 || *m > *n) return std::nullopt;
  if (*m < 2 && *n != 1) return std::nullopt;
  return std::pair{*m, *n};
}

}  // namespace fenra::federation::rules
