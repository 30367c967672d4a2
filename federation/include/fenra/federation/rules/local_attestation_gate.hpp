#pragma once

// The refusals of a local-tier attestation write that write nothing (the signature check only
// reads the attester's keys), and the subject rows the stored row projects. Every backend runs
// them before it touches its own state, so a refused write leaves nothing behind on any of them
// and the same input is refused with the same text.
//
// Threads: no state of their own; the signature check reads the directory it is given.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::rules {

// A revoked-consent dimension: "consent:state:revoked" and every dimension beginning with it,
// the same test the consent-revocation listings apply, so a row the listings report as a
// revocation is gated as one when it is written.
bool is_revoked_consent_dimension(std::string_view dimension);

// The cohort-scope and capacity refusals, in order (FederationError, invalid argument): a
// cohort scope other than `self`, then a `capacity:` dimension or type. Answers whether the row
// is a subject-side revocation: a `withdraws` row or a revoked-consent row whose attester is
// one of its subjects.
bool gate_local_row_type(const records::LocalAttestationInput& input, const std::string& dimension);

// A subject-side revocation must carry both halves of a bound-hybrid signature; either one
// missing is refused. An input carrying either half is then verified as a bound hybrid over the
// canonical `envelope` (the envelope core value the row stores) against the keys `directory`
// holds for the attester, under the strict policy; the verifier's refusal (FederationError,
// FederationTierUnverified, naming the input's attestation id when it has one) is passed on,
// an unregistered attester among them. An unsigned input that is no subject-side revocation is
// not verified: its signature is deferred to promotion.
void check_local_signatures(const FederationDirectory& directory,
                            const records::LocalAttestationInput& input,
                            const base::json::Value& envelope, bool subject_side_revocation);

// The subjects the known-subject rule has placed during the checks of one batch. The checks of a
// batch answer for one moment, as its attesters' identity types do, so a subject placed for one
// row is not read again for the later rows. A refusal is never kept: every row whose subject
// cannot be placed reads the directory again and is refused with its own text.
using PlacedSubjects = std::set<std::string, std::less<>>;

// Every refusal of a local write that needs no write to a store, in this order: a baked genesis
// attestation id (GenesisAttestationReserved, genesis/guards.hpp), the scope
// tokens of a consent-state envelope (ConsentScopeTokenInvalid), the form of a trace:* envelope
// (TraceDimensionInvalid), the media Source struct, a missing dimension, the row type gate, the
// signatures (which read the attester's keys through `directory`), then the known-subject rule
// (admission/attested_key.hpp) on the attested key, or on the attester when the input names
// none, then the root-charter and recovery-declaration rules (CharterInvalid; they read
// successor keys and the predecessor's charters), then the acceptance-edge gate as an edge
// authored here (lineage/acceptance_edge.hpp; it reads the root's lineage). `envelope` is the
// envelope core value of the input. Answers the envelope's dimension. With `placed`, a subject
// it already holds skips the known-subject read, and a subject placed here is added to it; a
// single write passes none and reads afresh.
std::string check_local_attestation_input(const FederationDirectory& directory,
                                          const records::LocalAttestationInput& input,
                                          const base::json::Value& envelope,
                                          PlacedSubjects* placed = nullptr);

// The refusals of a local row once it is built and the backend has read its attester's key
// record: the composer-dimension gate (admission/attestation_gate.hpp) with the attester's
// identity type. Every backend runs it before it writes; a refusal stores nothing.
void check_local_row(const records::Attestation& row, std::string_view attester_identity_type);

// The subject key ids a stored row is indexed under: its attested key, then each of its
// subject key ids, each once, in that order. A backend writes one subject row per element.
std::vector<std::string> attestation_subject_keys(const records::Attestation& row);

}  // namespace fenra::federation::rules
