/*
 * Judges a protocol string by its shape alone. is_valid_consensus_protocol tries three fixed
 * words, then four prefixes, and hands the numeric text after a quorum prefix to valid_threshold
 * and decimal; any other form is false.
 */
#include "federation/rules/consensus_protocol_shape.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace fenra::persist::federation::rules {

namespace {

// A run of decimal digits as an unsigned number; none for an empty run, any other byte or a
// value beyond 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end must be checked too: "3x" reads 3 but is
  // refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "M/N" with N above zero and M not above N.
bool valid_threshold(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::optional<std::uint64_t> m = decimal(text.substr(0, slash));
  const std::optional<std::uint64_t> n = decimal(text.substr(slash + 1));
  // "2/3" and "0/3" pass; "4/3" and "0/0" fail.
  return m && n && *n > 0 && *m <= *n;
}

}  // namespace

bool is_valid_consensus_protocol(std::string_view protocol) {
  if (protocol == "founder_only" || protocol == "unanimous" || protocol == "majority") return true;
  constexpr std::string_view kQuorum = "quorum:";
  constexpr std::string_view kReverseQuorum = "reverse_quorum:";
  constexpr std::string_view kWeighted = "weighted:";
  constexpr std::string_view kCustom = "custom:";
  if (protocol.starts_with(kQuorum)) return valid_threshold(protocol.substr(kQuorum.size()));
  if (protocol.starts_with(kReverseQuorum)) {
    const std::string_view rest = protocol.substr(kReverseQuorum.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    // "2/3:60" splits into "2/3" and "60". A second colon stays in the tail, where decimal refuses
    // it.
    return valid_threshold(rest.substr(0, colon)) && decimal(rest.substr(colon + 1)).has_value();
  }
  // The size test refuses a bare prefix; the text after it is not examined.
  if (protocol.starts_with(kWeighted)) return protocol.size() > kWeighted.size();
  if (protocol.starts_with(kCustom)) return protocol.size() > kCustom.size();
  return false;
}

}  // namespace fenra::persist::federation::rules
