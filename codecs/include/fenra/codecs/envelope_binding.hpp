#pragma once

// Completing an attestation envelope before it is canonicalized and signed, and reading one text
// member of an envelope or payload received from elsewhere. Both work on parsed values; pure,
// any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::codecs {

// The row members an envelope's signature must also cover, copied under its "row" member.
struct EnvelopeRowBinding {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attestation_type;
  std::string attested_key_id;
  std::string cohort_scope;                  // a cohort scope word
  std::vector<std::string> subject_key_ids;  // left out of "row" when empty
  std::optional<double> weight;              // left out when absent; null when not finite
};

// Adds "asserted_at" (`at` cut, never rounded, to whole milliseconds, RFC 3339 UTC with three
// fraction digits and Z) and "row" (the binding) to an object envelope, each only when the
// envelope lacks that member: a member already there, whatever its value, is what was signed
// before and stays. Members are inserted before the first member whose name sorts after theirs,
// so an envelope read in key order stays in key order. Anything but an object is left as it is.
void bind_envelope_row(base::json::Value& envelope, base::Instant at,
                       const EnvelopeRowBinding& binding);

// The "dimension" member when `value` is an object holding it as a string, borrowed from `value`;
// none for any other shape (absent, null, a number, not an object).
std::optional<std::string_view> member_str(const base::json::Value& value);

// The "role" member, copied, under the same rule as member_str.
std::optional<std::string> member_string(const base::json::Value& value);
// The group's key id member, copied: "community_key_id" for a community, "family_key_id" for a
// family. A community object carrying only "family_key_id" gives none.
std::optional<std::string> member_string(const base::json::Value& value, bool community);

}  // namespace fenra::codecs
