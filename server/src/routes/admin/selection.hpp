#pragma once

// The selection of a graded act: a predicate over the attestation rows of the node's
// directory, its normalised form, its evaluation as the acting key and the selection hash that
// binds a commit to what the operator previewed. Evaluation only reads.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::admin {

struct Selection {
  std::optional<std::string> attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::vector<std::string> attesting_key_ids;
  std::vector<std::string> attested_key_ids;
  std::optional<std::string> attestation_type;
  std::vector<std::string> dimension_prefixes;
  std::optional<std::string> dimension_exact;
  std::optional<std::string> subject_key_id;
  std::optional<base::Instant> after;
  std::optional<base::Instant> before;
  std::optional<std::int64_t> limit;
};

// A JSON value read as a Selection: an object (unknown members ignored, a repeated member an
// error) or a positional array in declaration order. Throws SelectionParseError with the
// reader's sentence.
class SelectionParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
Selection read_selection(const base::json::Value& value);

// The tree reader keeps one value of a repeated key, so a repeated member is looked for in the
// body's text: among the selection's members of a top-level object, or, for a commit, among the
// commit's members and those of its `selection` object. Throws SelectionParseError.
void refuse_repeated_members(std::string_view body, bool commit);

inline constexpr std::int64_t kDefaultLimit = 500;
inline constexpr std::int64_t kMaxLimit = 2000;

// Strings trimmed (blank ones absent), lists trimmed, cleaned, sorted and de-duplicated, and the
// effective limit always set.
Selection normalize_selection(const Selection& selection);
// Whether a normalised selection names anything but a limit.
bool is_predicated(const Selection& normalised);

struct SelectionRow {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attested_key_id;
  std::string attestation_type;
  std::string cohort_scope;
  std::optional<std::string> dimension;
  base::Instant asserted_at;
};

struct SelectionOutcome {
  std::vector<SelectionRow> rows;
  std::vector<std::string> targets;
  std::map<std::string, std::uint64_t> per_attester;
  std::string selection_hash;
  bool truncated = false;
  std::string window_enforced = "none";
};

// The hash text of a normalised selection over its kept rows.
std::string selection_hash_text(const Selection& normalised, const std::vector<SelectionRow>& rows);

// Evaluates the selection as `acting_key_id`; the error is the text the acts embed.
std::variant<SelectionOutcome, std::string> evaluate_selection(
    const fenra::federation::FederationDirectory& directory, const std::string& acting_key_id,
    const Selection& selection);

base::json::Value selection_outcome_json(const SelectionOutcome& outcome);

// RFC 3339 in UTC with the offset "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits.
std::string offset_rfc3339(base::Instant instant);

}  // namespace fenra::server::routes::admin
