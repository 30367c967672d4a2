/*
 * Guards the admission of charter rows: a delegation labelled as a trust charter is either
 * accepted silently or refused by an exception. For a charter naming a family, the signers are
 * counted again against the family's active roster, and the row must then commit to a successor
 * key set. The accord's charter has to meet one more rule, a separate recovery key for each
 * holder. Rows that are not charters, and charters naming something other than a known family,
 * return without the quorum check, except that the accord's own family has to be known.
 */
#include "fenra/federation/trust_root/trust_charter.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/trust_root/family_quorum.hpp"
#include "fenra/federation/trust_root/root_charter.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

using base::json::Value;
using records::FederationError;
namespace fe = records::federation_error;

namespace {

constexpr std::string_view kCommitmentMissing = "accord_recovery_commitment_missing";
constexpr std::string_view kKeyNotApart = "accord_recovery_key_not_apart";

// Since this throws, code after a failed check can rely on the check having held.
[[noreturn]] void refuse(std::string message) {
  throw FederationError(fe::CharterInvalid{std::move(message)});
}

// Capitals are refused because digests are compared as plain text later: the same digest in
// another case would not match.
bool is_lowercase_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Lists the key ids of the family's active members. A proxy that does not carry the operation
// yields an empty roster; any other directory error goes on to the caller.
std::vector<std::string> active_roster(const FederationDirectory& directory,
                                       std::string_view family_key_id) {
  std::vector<std::string> roster;
  try {
    for (records::FamilyMember& member : directory.active_family_members(family_key_id))
      roster.push_back(std::move(member.key_id));
  } catch (const FederationError& error) {
    if (!detail::is_proxy_unsupported(error)) throw;
    roster.clear();
  }
  return roster;
}

// The commitment to a holder's signing key, as a recovery commitment to that same key would be
// written; none for a holder this node has no complete hybrid key record of, since no
// commitment can name key material that is not there.
std::optional<std::string> signing_key_commitment(const FederationDirectory& directory,
                                                  const std::string& holder) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(holder);
  if (!record || record->pubkey_ed25519_base64.empty() || !record->pubkey_ml_dsa_65_base64 ||
      record->pubkey_ml_dsa_65_base64->empty())
    return std::nullopt;
  // The signing key is digested as a set of one, through the same function as any committed set,
  // so that the result can be compared directly with a recovery commitment.
  std::vector<CommittedKey> keys;
  keys.push_back(committed_key_of(*record));
  return key_commitment_digest(std::move(keys));
}

// The accord's charter names a pre-committed recovery key for every holder, each held apart
// from the others and from every signing key of a standing holder: a recovery key that is also
// a signing key is lost, or stolen, with it.
void check_charter_recovery_commitments(const FederationDirectory& directory, const Value& envelope,
                                        const std::vector<std::string>& roster) {
  const Value* member = envelope.find("recovery_commitments");
  if (member == nullptr || !member->is_object())
    refuse(std::string(kCommitmentMissing) +
           ": the accord's charter must carry \"recovery_commitments\": an object naming each "
           "holder's pre-committed recovery key (VR 4.2.6)");
  auto malformed = [](std::string_view holder) {
    refuse(std::string(kCommitmentMissing) + ": the recovery commitment for " +
           std::string(holder) +
           " is not 64 lowercase hex (a sha256 over the recovery key, VR 3.2 T3)");
  };
  // Each standing holder must have an entry. A missing one is reported with the same message as a
  // malformed one.
  for (const std::string& holder : roster) {
    const Value* commitment = member->find(holder);
    if (commitment == nullptr || !commitment->is_string()) malformed(holder);
  }
  // Keyed by commitment rather than by holder, so that a shared key shows up as a failed insertion
  // and the signing-key check below can look digests up directly.
  std::map<std::string, std::string> holder_of_commitment;
  // Covers every entry in the object, including those for names outside the roster. The helper
  // throws on a bad entry, so the text used below is a checked digest.
  for (const auto& [holder, commitment] : member->as_object()) {
    if (!commitment.is_string() || !is_lowercase_hex_digest(commitment.as_string()))
      malformed(holder);
    // If A and B both commit to the same digest, the first is stored and the second insertion
    // fails, which refuses the charter.
    if (!holder_of_commitment.emplace(commitment.as_string(), holder).second)
      refuse(std::string(kKeyNotApart) +
             ": two holders commit to the same recovery key (commitment " + commitment.as_string() +
             ")");
  }
  // Each signing key is compared with all the commitments, not just its holder's own: A's recovery
  // key may not be B's signing key either. That is why the message can name two different holders.
  for (const std::string& standing : roster) {
    const std::optional<std::string> signing = signing_key_commitment(directory, standing);
    // Without a complete key record there is no digest to compare, so this holder is passed over.
    if (!signing) continue;
    const auto found = holder_of_commitment.find(*signing);
    if (found == holder_of_commitment.end()) continue;
    refuse(std::string(kKeyNotApart) + ": the recovery commitment for " + found->second +
           " is the signing key of standing holder " + standing +
           "; a recovery key is held apart from every signing key");
  }
}

}  // namespace

// Returning normally means the row is admitted or is not this function's concern; a broken rule
// throws. A delegation without the charter label, or one from a key to itself, leaves by the first
// return.
void admit_trust_charter(const FederationDirectory& directory, const TrustCharterRow& row) {
  if (row.attestation_type != "delegates_to" || row.attesting_key_id == row.attested_key_id ||
      detail::string_member(row.envelope, "dimension") != kCharterLabel)
    return;
  // Runs before the family lookup, so it also covers charters whose target turns out not to be a
  // family.
  check_charter_witness_quorum(row.envelope);

  const bool accord = row.attested_key_id == founders::kAccordFamilyKeyId;
  const std::optional<records::Family> family =
      lookup_family_if_supported(directory, row.attested_key_id);
  // A charter may name a plain key or a community, so an unknown family is normally no error. For
  // the accord it is one, because the quorum could not be worked out again.
  if (!family) {
    if (!accord) return;
    throw FederationError(fe::NoConstitutionalRootYet{
        "charter_admission", records::ConstitutionalLeg::Family, "absent",
        "a `trust:charter:v1` naming " + std::string(row.attested_key_id) +
            " cannot be judged: this node holds no such family, so the quorum it must carry "
            "cannot be re-derived"});
  }

  std::vector<std::string> roster = active_roster(directory, family->family_key_id);
  const CharterQuorumSigners count =
      count_roster_signers(roster, directory, row.envelope, row.signatures, *family);
  const records::CharterQuorum& quorum = count.quorum;
  // Distinct holders are what counts: with 3 required, 2 holders are refused however many
  // signatures they supplied.
  if (quorum.distinct_holders < quorum.required) {
    const std::string tally = std::to_string(quorum.distinct_holders) + " of " +
                              std::to_string(quorum.required) + " required distinct holders";
    if (!accord) refuse(tally + " (roster of " + family->family_key_id + ")");
    refuse("family_charter_admission: family charter for " + family->family_key_id +
           " is signed by " + std::string(row.attesting_key_id) +
           " \u2014 the accord's own consensus_protocol " + tally + " (roster of " +
           std::to_string(quorum.roster_size) +
           ") makes this root a threshold, not a seat, and a charter below it would hand one "
           "holder the authority that grants everything");
  }

  // Required of every family's charter, while the recovery commitments below apply to the accord
  // alone.
  if (!is_well_formed_commitment(row.envelope))
    refuse("family charter for " + family->family_key_id +
           " must carry a well-formed \"pre_rotation_commitment\" (64 lowercase hex \u2014 "
           "sha256 of the pre-committed successor key set); a quorum-rooted family survives "
           "losing a seat, but the seats themselves still rotate");

  if (accord) check_charter_recovery_commitments(directory, row.envelope, roster);
}

void admit_trust_charter(const FederationDirectory& directory, const records::Attestation& row) {
  // Repeats the cheap tests of the other overload so that the signature path is built only for
  // rows that may be charters.
  if (row.attestation_type != "delegates_to" || row.attesting_key_id == row.attested_key_id) return;
  const std::vector<records::ScrubSig> signatures = delegation_path(row);
  admit_trust_charter(
      directory, TrustCharterRow{row.attestation_type, row.attesting_key_id, row.attested_key_id,
                                 row.attestation_envelope, signatures});
}

}  // namespace fenra::federation::trust_root
