#pragma once

// What the lineage fold reads of the witness plane: whether a witness key stands at an instant,
// the principals behind a list of keys, and the stored co-signatures of a lineage that count
// against the versions this node holds.
//
// Written once over FederationDirectory; reads one at a time in the order given, writes
// nothing, caches nothing. Directory errors of the key and revocation reads propagate; a
// principal that cannot be resolved is the key id itself. Threads: the caller's.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::federation::lineage {

// The witness's principal when it stands, else why not (witness_not_registered,
// witness_not_witness_type or witness_not_valid_at).
using WitnessStanding = std::variant<std::string, records::LineageCosignRefusal>;

// lookup_public_key; its identity_type listing "witness" (comma-separated, trimmed, exact);
// valid_from <= at < valid_until; no revocation effective at or before `at`; then the principal.
WitnessStanding witness_standing_at(const FederationDirectory& directory,
                                    std::string_view witness_key_id, base::Instant at);

// The principal of each key (resolve_principal, or the key itself when that fails), as an
// ordered set.
std::set<std::string> principals_of(const FederationDirectory& directory,
                                    const std::vector<std::string>& key_ids);

// One held version of a lineage: its row hash and its effective instant.
using HeldHead = std::pair<std::string, base::Instant>;

// A stored co-signature that counts.
struct VerifiedCosign {
  std::string head_digest_sha256_hex;
  std::string principal;
  std::string witness_key_id;
  std::optional<std::string> prior_head_digest_sha256_hex;
  base::Instant signed_at;
  bool operator==(const VerifiedCosign&) const = default;
};

// The cosigns that count, in the given order: both instants parse as RFC 3339; the witness
// stands at its signed_at; a cosign of a held head asserts that head's instant exactly, and a
// prior it names that is held lies strictly before that head. A cosign of a head this node does
// not hold stays (it is the evidence of a competing head).
std::vector<VerifiedCosign> verified_cosigns(const FederationDirectory& directory,
                                             const std::vector<records::LineageHeadCosign>& rows,
                                             const std::vector<HeldHead>& held);

// The principals of the cosigns on `digest`, less `excluded`, in cosign order with repeats.
std::vector<std::string> witnesses_on_digest(const std::vector<VerifiedCosign>& cosigns,
                                             std::string_view digest,
                                             const std::set<std::string>& excluded);

// list_lineage_head_cosigns_for, with the unsupported-operation answer (a directory that does
// not carry the listing) read as no cosigns.
std::vector<records::LineageHeadCosign> lineage_cosigns_or_none(
    const FederationDirectory& directory, std::string_view lineage_key_id);

}  // namespace fenra::federation::lineage
