#pragma once

// Steward binding: the chain from a key to the human `user`-role identity that answers for it.
// A key shows such a chain in one of three ways, always tried in this order:
//   1. it is itself a user-role key (it self-anchors), unless its age band is `minor`;
//   2. it is an active occurrence of a user-role identity, again unless its band is `minor`;
//   3. a user-role key holds a live "delegates_to" steward binding naming it.
// A minor's key is therefore bound only while a live binding to it stands.
//
// The check is fail-closed: a chain that cannot be shown is "not bound", and a directory
// failure is never folded into "not bound" — the directory's records::FederationError
// propagates unchanged, and no partial answer is returned.
//
// Everything here is written once over FederationDirectory, so every backend shares it. The
// reads are synchronous, issued one at a time in a fixed order; nothing is cached between calls
// and no lock is held. Threads: the caller's; concurrent calls are independent.

#include "fenra/federation/admission/moderation_duty.hpp"
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/admission/withdrawn_rows.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::admission {

// The coarse age band of a key. `unknown` is a resolution, never evidence: a key without usable
// age proof is presumed sovereign and treated like `adult` by the steward rules.
enum class AgeBand { minor, adult, unknown };

// The band resolved from the key's live incoming age attestations (list_attestations_for), at
// the present instant. The newest live witness row ("age_assurance:" by another key) that names
// a band decides alone; otherwise a live self-declaration ("age_self_declared:") naming a
// sub-adult band gives `minor`; a self-declared adult is ignored. Rows are ordered newest
// `asserted_at` first here, whatever order the store lists them in.
AgeBand age_band(const FederationDirectory& directory, std::string_view key_id);

// The four-band age of a key, youngest first (the order matters: an earlier band is the more
// protective one). The three sub-adult bands are `minor` on the coarse band.
enum class AgeBandFine { under_13, from_13_to_15, from_16_to_17, adult, unknown };

// The same walk as age_band: the newest live witness row naming a band answers that band;
// otherwise the youngest sub-adult band a live self-declaration names; else `unknown`.
AgeBandFine age_band_fine(const FederationDirectory& directory, std::string_view key_id);

// The band a dimension names, as an index 0 `under_13`, 1 `13_15`, 2 `16_17`, 3 `adult`: the
// first band token among its colon-separated segments ("minor" reads as `under_13`); none when
// no segment is a token or two tokens name different bands.
std::optional<int> parse_age_band(std::string_view dimension);

// Whether the identity-type set of the record holds exactly "user" / "node".
bool is_user_role(const records::KeyRecord& record);
bool is_node_role(const records::KeyRecord& record);

// Whether only owner-binding edges may steward-bind the key: false for a node-role key and for
// a user-role key whose band is `minor`; true for every other key, a key without a record
// included.
bool requires_owner_binding(const FederationDirectory& directory, std::string_view key_id);

// envelope_valid_until_passed, governing_attestation and withdrawn_attestation_ids are public
// (withdrawn_rows.hpp).

// The identity's occurrences less those that a revocation removed: one whose effective time lies
// at or after the occurrence's `asserted_at` and at or before the present instant.
std::vector<records::IdentityOccurrence> list_identity_occurrences_active(
    const FederationDirectory& directory, std::string_view identity_key_id);

// The rows one key issued, as `list_attestations_by` answered them earlier in the same
// procedure. A walk handed one reads them from here instead of listing that key again: a user's
// own listing grows with every row it signs (each chat message), so a second full read of it
// within one call is the largest cost of resolving the user's nodes.
struct IssuedRows {
  std::string_view key_id;
  const std::vector<records::Attestation>* rows = nullptr;
};

// The user keys holding a live "delegates_to" steward binding naming `key_id`, ascending by
// byte value. With `owner_bindings_only`, only edges whose envelope marks an owner binding count.
// Each attester is looked up at most once per call; the rows `known.key_id` issued, when given,
// are read from `known`.
std::set<std::string> resolve_steward_bindings(const FederationDirectory& directory,
                                               std::string_view key_id, bool owner_bindings_only,
                                               const IssuedRows& known = {});

// The user keys holding a live owner binding naming `key_id`: resolve_steward_bindings with
// owner bindings only.
std::set<std::string> owner_bindings_of(const FederationDirectory& directory,
                                        std::string_view key_id);

// The user-role identities of which `key_id` is an active occurrence, ascending.
std::set<std::string> occurrence_anchors_of(const FederationDirectory& directory,
                                            std::string_view key_id);

// is_steward_bound: fenra/federation/admission/moderation_duty.hpp.

// Every user key the key is steward-bound to, by all three ways (the key itself when it
// self-anchors), each once, ascending. Empty exactly when is_steward_bound is false.
std::vector<std::string> steward_bindings_of(const FederationDirectory& directory,
                                             std::string_view key_id);

// The path that shows the binding, anchor first: empty (not bound), [key_id] (self-anchored), or
// [anchor, key_id] with the smallest anchor of the first way that yields one.
std::vector<std::string> steward_binding_chain(const FederationDirectory& directory,
                                               std::string_view key_id);

}  // namespace fenra::federation::admission
