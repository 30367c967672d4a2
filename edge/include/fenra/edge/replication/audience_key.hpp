#pragma once

// The inputs of one audience decision about one attestation for one recipient: the key under
// which a sweep remembers that decision. Two rows share a key only when every field the
// decision reads is equal, so a remembered verdict is never lent to a row it was not made for.
//
// Threads: a plain value; no shared state.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fenra::records {
struct Attestation;
}

namespace fenra::edge::replication {

struct AttestationAudienceKey {
  // What the envelope's cohort target reads as: none named, an id, or unreadable (the reading's
  // error text is not kept: every unreadable target is judged alike).
  enum class Target : std::uint8_t { absent, id, malformed };

  std::string recipient;
  std::string attesting_key_id;
  std::string attested_key_id;
  std::vector<std::string> subject_key_ids;
  std::string attestation_type;
  std::string cohort_scope;
  std::optional<std::string> dimension;   // the envelope's member when it is a string
  std::optional<std::string> for_key_id;  // the grant's key, the payload's member as a fallback
  std::optional<std::string> references_attestation_id;
  Target cohort_target_state = Target::absent;
  std::string cohort_target;  // the id when the state is `id`, empty otherwise

  auto operator<=>(const AttestationAudienceKey&) const = default;
};

// Copies of the row's fields and of the envelope members above. Never fails.
AttestationAudienceKey audience_key(const records::Attestation& row, std::string recipient);

}  // namespace fenra::edge::replication
