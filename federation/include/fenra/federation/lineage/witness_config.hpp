#pragma once

// The charter that governs a key and the witness-plane settings it declares.
//
// A root declares itself through its charter: a `delegates_to` attested to the root's key and
// labelled "trust:charter:v1", or an older unlabelled one the store held before the label rule
// (or a genesis-bundle row). A held family is governed by the one charter its row pins by
// digest; every held community by the charter of the accord family "duduzavo-dizivo"; any
// other key is a root of its own. The charter's envelope carries the witness settings of the
// lineages under it: `attach_window_secs`, `witness_cadence_secs`, `witness_quorum`.
//
// Written once over FederationDirectory; the reads are synchronous, one at a time, in the fixed
// order given at each function, and any directory error propagates unchanged (nothing is
// retried and no partial answer is returned). Nothing is written or cached. Threads: the
// caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::lineage {

// The accord family: the root of every held community and the fallback root of the settings.
inline constexpr std::string_view kAccordFamilyKeyId = "duduzavo-dizivo";

// Which charter rows of a root count.
namespace charter_pin {
// No held family or community governs the key: every charter of the root counts.
struct Unpinned {
  bool operator==(const Unpinned&) const = default;
};
// The governing family row names its charter: only the row whose persist_row_hash equals
// `digest` byte for byte counts.
struct Pinned {
  std::string digest;
  bool operator==(const Pinned&) const = default;
};
// The governing family names no charter, or is not held: no row counts.
struct Unchartered {
  bool operator==(const Unchartered&) const = default;
};
}  // namespace charter_pin

using CharterPin = std::variant<charter_pin::Unpinned, charter_pin::Pinned, charter_pin::Unchartered>;

struct CharterRoot {
  std::string root_key_id;
  CharterPin charter_pin;
  bool operator==(const CharterRoot&) const = default;
};

// A root's witness settings as its newest charter declares them. No default is applied: each
// caller decides what an absent member means (a quorum of 0 or none is witnessed mode off).
struct WitnessConfig {
  std::optional<std::uint64_t> attach_window_secs;
  std::optional<std::uint64_t> witness_cadence_secs;
  std::optional<std::uint32_t> witness_quorum;
  bool operator==(const WitnessConfig&) const = default;
};

// The root whose charter governs `key_id`. Reads lookup_family(key_id); when none,
// lookup_community(key_id); when held, lookup_family("duduzavo-dizivo"). A key held both as a
// family and as a community is a family.
CharterRoot resolve_charter_root(const FederationDirectory& directory, std::string_view key_id);

// The same procedure under the name the roster and lineage readers use.
inline CharterRoot resolve_lineage_root(const FederationDirectory& directory,
                                        std::string_view key_id) {
  return resolve_charter_root(directory, key_id);
}

// The charter rows of the root, in the order list_attestations_for gave them (newest
// asserted_at first): `delegates_to`, not labelled with another trust label, not an unheld
// unlabelled delegation (asked of trust_direction_held_among once, only when there is such a
// candidate), and admitted by the pin. No expiry, withdrawal or attester test is made here.
std::vector<records::Attestation> root_charters(const FederationDirectory& directory,
                                                const CharterRoot& root);
std::vector<records::Attestation> root_charters(const FederationDirectory& directory,
                                                std::string_view root_key_id,
                                                const CharterPin& pin);

// The settings read from one charter envelope: a non-object gives three absent members; each
// member is present only as a JSON number written as plain decimal digits within u64;
// witness_quorum saturates at u32's maximum.
WitnessConfig witness_config_of(const base::json::Value& envelope);

// The settings from the first charter of the key's root; when that root is Unpinned and has no
// charter (and the key is not the accord family itself), from the first charter of the accord
// family. None when no charter is found.
std::optional<WitnessConfig> resolve_witness_config(const FederationDirectory& directory,
                                                    std::string_view key_id);

// A copy of the envelope once ensure_storage_stable_envelope accepts it; its refusal otherwise.
base::json::Value storage_stable_envelope_copy(const base::json::Value& envelope);

// The trust_root_head_stale refusal of the acceptance-edge check.
records::FederationError trust_root_head_stale_error(std::string_view root_key_id,
                                                     std::string reason);

}  // namespace fenra::federation::lineage
