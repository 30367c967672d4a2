#pragma once

// The query with which a caller selects attestations from the directory. Every field may be left
// unset: the default filter sets no key, kind, dimension, weight or time condition, keeps only
// live attestations and names no tier. The stores apply it; this record only carries it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// None of these set: `list_attestations` puts no condition on the tier, while the score reads
// keep federation-tier attestations only.
enum class TierFilter : std::uint8_t { Local, Federation, Any };

// Which attestations that a later `supersedes`, `withdraws` or `recants` attestation has retired
// are still selected: none (Live), those retired by the one kind, or all of them.
enum class LifecycleFilter : std::uint8_t {
  Live,
  IncludeSuperseded,
  IncludeWithdrawn,
  IncludeRecanted,
  All,
};

namespace attester_filter {
struct All {
  bool operator==(const All&) const = default;
};
// The attester is one of these key ids.
struct Explicit {
  std::vector<std::string> value;
  bool operator==(const Explicit&) const = default;
};
}  // namespace attester_filter
using AttesterFilter = std::variant<attester_filter::All, attester_filter::Explicit>;

struct AttestationFilter {
  // The single id and the list are joined into one set (the single id first, repeats dropped);
  // an empty set sets no condition. Likewise for the attested key.
  std::optional<std::string> attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::vector<std::string> attesting_key_ids;
  std::vector<std::string> attested_key_ids;
  std::optional<std::string> attestation_type;
  // true: only attestations whose post-quantum signature is attached; false: only those still
  // awaiting it; none: both.
  std::optional<bool> pqc_completed;
  std::vector<std::string> dimension_prefixes;  // the dimension begins with one of them
  std::optional<base::Instant> valid_at;        // in force at that instant
  std::optional<double> confidence_floor;       // a weight of at least this; unweighted left out
  std::optional<std::string> subject_key_id;
  std::optional<std::string> dimension_exact;
  // `asserted_at` at or after the first instant and before the second.
  std::optional<std::pair<base::Instant, base::Instant>> window;
  std::optional<TierFilter> tier;
  LifecycleFilter lifecycle = LifecycleFilter::Live;
  std::optional<std::string> cohort_scope;
  std::optional<AttesterFilter> attester_filter;  // none: as All, no condition

  bool operator==(const AttestationFilter&) const = default;
};

}  // namespace fenra::records
