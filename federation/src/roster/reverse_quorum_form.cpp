/*
 * Parses a reverse-quorum protocol string, made of the prefix, "m/n:window" and an optional
 * "+escalate:a:b", into a policy. A string that fails a check gives no policy at all, never a
 * partial one.
 */
#include "fenra/federation/roster/reverse_quorum_form.hpp"

#include "rules/protocol_number.hpp"

namespace fenra::federation::roster {
using rules::protocol_number;

std::optional<ReverseQuorumPolicy> ReverseQuorumPolicy::parse(std::string_view consensus_protocol) {
  if (!is_reverse_quorum_governed(consensus_protocol)) return std::nullopt;
  std::string_view body = consensus_protocol.substr(kReverseQuorumPrefix.size());

  constexpr std::string_view kEscalate = "+escalate:";
  std::optional<std::string_view> clause;
  // The clause has a colon of its own, so it is split off before the body is parsed. After the
  // prefix, "2/3:3600+escalate:600:5" leaves the body "2/3:3600" and the clause "600:5".
  if (const auto cut = body.find(kEscalate); cut != std::string_view::npos) {
    clause = body.substr(cut + kEscalate.size());
    body = body.substr(0, cut);
  }

  const auto colon = body.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view quorum = body.substr(0, colon);
  const auto slash = quorum.find('/');
  if (slash == std::string_view::npos) return std::nullopt;

  const auto m = protocol_number<std::uint32_t>(quorum.substr(0, slash));
  const auto n = protocol_number<std::uint32_t>(quorum.substr(slash + 1));
  const auto window = protocol_number<std::uint64_t>(body.substr(colon + 1));
  // Requires 1 <= m <= n, which also rules out an n of zero.
  if (!m || !n || !window || *m < 1 || *m > *n) return std::nullopt;

  ReverseQuorumPolicy policy{*m, *n, *window, std::nullopt};
  if (clause) {
    const auto split = clause->find(':');
    if (split == std::string_view::npos) return std::nullopt;
    const auto a = protocol_number<std::uint64_t>(clause->substr(0, split));
    const auto b = protocol_number<std::uint64_t>(clause->substr(split + 1));
    // A bad clause rejects the whole policy instead of dropping just the escalation; b must be at
    // least 3.
    if (!a || !b || *b <= 2) return std::nullopt;
    policy.escalation = ReverseQuorumEscalation{*a, *b};
  }
  return policy;
}

}  // namespace fenra::federation::roster
