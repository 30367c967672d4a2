#pragma once

// Re-keying stored self and family content for newcomers: every blob and stream DEK epoch that
// the cohort can already see gets a hybrid recipient grant for each keyed newcomer that lacks
// one, the DEK taken from this node's self-retention wrap. Content is never re-encrypted and no
// existing grant changes; a second run with the same inputs writes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/at_rest/rekey_outcome.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation::at_rest {

// A newcomer device: keyed when it publishes both keys, both non-empty.
struct RekeyRecipient {
  std::string occurrence_key_id;
  std::optional<records::EncryptionPubkeys> encryption_pubkeys;
  bool operator==(const RekeyRecipient&) const = default;
};

// `cohort_scope` must be "self" or "family" byte for byte, else BlobError invalid argument
// "rekey_for_newcomers is only for self/family, got cohort_scope {scope}" before any read.
// `cohort_visibility` are the keys whose grants put a blob or stream epoch in scope;
// `recipients` the newcomers, each keyed when it carries both public keys non-empty (the others
// are reported in `excluded`). The content master is loaded once, and only when something can
// be granted. Failures: the store operations' own BlobErrors, "at-rest cascade crypto: {}" for
// a wrap or unwrap, and "rekey: at-rest blob {hex} in the cohort-visibility set has no persist
// self-retention row (corrupt cascade state)"; grants stored before a failure stay.
RekeyOutcome rekey_for_newcomers(const BlobStorage& store, std::string_view cohort_scope,
                                 const std::vector<std::string>& cohort_visibility,
                                 const std::vector<RekeyRecipient>& recipients);

}  // namespace fenra::federation::at_rest
