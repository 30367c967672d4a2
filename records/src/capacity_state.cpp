/*
 * Derives a capacity verdict from attestation rows. A dimension string is split at its colons into
 * authority, domain and state, and the fold walks the rows in the order given, answering from the
 * first unexpired one that parses and matches the requested domain. Nothing here sorts the rows,
 * so when two of them conflict the caller's order decides which wins. With no match the answer is
 * unknown.
 */
#include "fenra/records/capacity_state.hpp"

#include <array>

namespace fenra::records {

namespace {

constexpr std::string_view kPrefix = "capacity_assurance:";
constexpr std::array<std::string_view, 3> kAuthorities = {"panel", "provider", "government"};

// The text up to the next colon, and the rest after it (none when there is no colon).
std::string_view segment(std::string_view& rest, bool& more) {
  const std::size_t colon = rest.find(':');
  const std::string_view head = rest.substr(0, colon);
  more = colon != std::string_view::npos;
  rest = more ? rest.substr(colon + 1) : std::string_view{};
  return head;
}

// The result borrows from the row. A "scores" row keeps its dimension in the envelope, other rows
// use their type as the dimension, and null means there is no usable text.
const std::string* row_dimension(const Attestation& row) {
  if (row.attestation_type != "scores") return &row.attestation_type;
  const base::json::Value& envelope = row.attestation_envelope;
  if (!envelope.is_object()) return nullptr;
  const base::json::Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string()) return nullptr;
  return &dimension->as_string();
}

}  // namespace

std::string_view capacity_state_word(CapacityState state) noexcept {
  switch (state) {
    case CapacityState::capacitated:
      return "capacitated";
    case CapacityState::incapacitated:
      return "incapacitated";
    case CapacityState::unknown:
      break;
  }
  return "unknown";
}

std::optional<CapacityAssuranceDimension> parse_capacity_assurance_dimension(
    std::string_view dimension) noexcept {
  if (!dimension.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = dimension.substr(kPrefix.size());
  bool more = false;
  CapacityAssuranceDimension out;
  out.authority = segment(rest, more);
  // More text must follow the authority, so "capacity_assurance:panel" is refused here.
  // "capacity_assurance:panel:finance:capacitated:v1" parses as panel, finance, capacitated, and
  // the text after the state is ignored.
  if (!more) return std::nullopt;
  bool known = false;
  for (std::string_view word : kAuthorities) known = known || out.authority == word;
  if (!known) return std::nullopt;
  out.domain = segment(rest, more);
  if (!more || out.domain.empty()) return std::nullopt;
  out.state = segment(rest, more);
  if (out.state != "capacitated" && out.state != "incapacitated") return std::nullopt;
  return out;
}

CapacityState fold_capacity_state(std::span<const Attestation> rows, std::string_view domain,
                                  const base::Instant& now) {
  for (const Attestation& row : rows) {
    // Expiry is exclusive: a row whose expires_at equals now has already lapsed, and a row without
    // one does not lapse.
    if (row.expires_at && !(now < *row.expires_at)) continue;
    const std::string* dimension = row_dimension(row);
    if (dimension == nullptr) continue;
    const std::optional<CapacityAssuranceDimension> parsed =
        parse_capacity_assurance_dimension(*dimension);
    if (!parsed || parsed->domain != domain) continue;
    // The parser admits just two state words, so whatever is not "incapacitated" here is
    // "capacitated".
    return parsed->state == "incapacitated" ? CapacityState::incapacitated
                                            : CapacityState::capacitated;
  }
  return CapacityState::unknown;
}

}  // namespace fenra::records
