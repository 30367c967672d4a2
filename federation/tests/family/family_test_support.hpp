/*
 * Tests fill the directory's public containers directly, and the overridden accessors answer from
 * them while logging their own names. The fixture derives an offered version from the held family
 * in a fixed order: edit, hash, sign the statement with the recovery key, then sign the family as
 * A2. A change made after that order has run leaves the signature over the changed part stale,
 * which some tests rely on.
 */
#pragma once

// Shared by the family ingest tests: a directory double holding key records, families, their
// active members, attestations and version histories in maps, with a membership quorum whose
// answer each test sets, and the accord fixture (a held head of two seats, its charter and the
// recovery key committed for seat A).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/trust_root/root_charter.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/signing_value.hpp"

namespace fenra::federation::family::testing {

using crossing::testing::Signer;

inline constexpr std::string_view kAccord = "duduzavo-dizivo";

class FamilyDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  FamilyDirectory() : NullAccessorsDirectory(5) {}
  // The transparent comparator lets the accessors search by string_view without building a string.
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::map<std::string, records::Family, std::less<>> families;
  // Kept apart from the members inside families, so a test can make the active roster differ from
  // the stored record; changing one doesn't update the other.
  std::map<std::string, std::vector<records::FamilyMember>, std::less<>> active;
  std::vector<records::Attestation> attestations;
  // Returned as it stands for whatever cohort and key is asked, so the order in which a test
  // appends is the order the code under test sees.
  std::vector<records::GroupVersion> versions;
  // The membership quorum's answer: none passes, else thrown.
  std::optional<records::FederationError> quorum_refusal;
  // Names of the overridden accessors in call order. It is mutable because the accessors are
  // const, and add_key isn't logged, so setting up a test leaves it empty.
  mutable std::vector<std::string> calls;

  void add_key(const records::KeyRecord& record) { keys[record.key_id] = record; }

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    calls.emplace_back("lookup_public_key");
    auto found = keys.find(key_id);
    if (found == keys.end()) return std::nullopt;
    return found->second;
  }
  std::optional<records::Family> lookup_family(std::string_view key) const override {
    calls.emplace_back("lookup_family");
    auto found = families.find(key);
    if (found == families.end()) return std::nullopt;
    return found->second;
  }
  std::optional<records::Community> lookup_community(std::string_view) const override {
    calls.emplace_back("lookup_community");
    return std::nullopt;
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view key) const override {
    calls.emplace_back("active_family_members");
    auto found = active.find(key);
    // An unknown family yields an empty roster, not an error.
    if (found == active.end()) return {};
    return found->second;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    calls.emplace_back("list_attestations_for");
    std::vector<records::Attestation> out;
    for (const records::Attestation& row : attestations) {
      // Rows about other keys are skipped and the rest keep their insertion order.
      if (row.attested_key_id == key) out.push_back(row);
    }
    return out;
  }
  std::vector<records::GroupVersion> list_group_versions(const records::Cohort&,
                                                         std::string_view) const override {
    calls.emplace_back("list_group_versions");
    return versions;
  }
  void verify_membership_quorum(records::RosteredCohort, std::string_view,
                                const base::json::Value&,
                                const std::vector<records::ThresholdSignature>&) const override {
    calls.emplace_back("verify_membership_quorum");
    // The call is logged first, so a test can tell a quorum that refused from one that was never
    // asked.
    if (quorum_refusal) throw *quorum_refusal;
  }

  // What supersede_group_row was handed: the snapshot and the authorization.
  mutable std::vector<std::pair<base::json::Value, std::optional<base::json::Value>>> written;
  // Only records what it was given. Neither families nor versions changes, so a later lookup still
  // returns the earlier state, and the returned number is 2 however often it is called.
  std::uint32_t supersede_group_row(const records::Cohort&, const base::json::Value& snapshot,
                                    const std::optional<base::json::Value>& authorization)
      const override {
    calls.emplace_back("supersede_group_row");
    written.emplace_back(snapshot, authorization);
    return 2;
  }

};

// Replaces the signer's roles with the one that marks an accord holder. The recovery key is
// registered without this step.
inline records::KeyRecord holder_record(const Signer& signer) {
  records::KeyRecord record = signer.record();
  record.roles = {"accord_holder"};
  return record;
}

inline base::json::Value family_signing(const records::Family& family) {
  return records::signing_value(codecs::family_value(family));
}

// Signs `version`'s family as `authority`.
inline void sign_as(records::SignedFamily& version, const Signer& authority) {
  // The signature covers the family as it is now and nothing of the supersede proof, so the family
  // has to be final before this call, while the proof can change afterwards without affecting it.
  const crossing::testing::HybridSignature signature = authority.sign(family_signing(version.family));
  version.authority_key_id = authority.key_id();
  version.scrub_signature_classical = signature.classical;
  version.scrub_signature_pqc = signature.pqc;
}

inline records::ThresholdSignature share_of(const Signer& signer, const base::json::Value& envelope) {
  const crossing::testing::HybridSignature signature = signer.sign(envelope);
  return {signer.key_id(), signature.classical, signature.pqc};
}

// Digests a list holding this one key, the form in which the charter and the recovery statements
// commit to a recovery key.
inline std::string commitment_of(const Signer& signer) {
  return trust_root::key_commitment_digest({trust_root::committed_key_of(signer.record())});
}

// The date and role are the same for every seat, so replacing A's seat with A2's changes the key
// id and nothing else, as the recovery rule demands.
inline records::FamilyMember seat(std::string key_id) {
  return {std::move(key_id), base::parse_rfc3339("2026-01-02T00:00:00Z"), std::string("member")};
}

// The accord with seats A and B, its charter committing A to the recovery key R and B to
// another, and A2 registered as an accord holder.
struct AccordFixture {
  Signer a{"A", 0x11};
  Signer b{"B", 0x12};
  Signer a2{"A2", 0x13};
  // The number selects the key material: a signer R made with 0x44 has the same id but other keys,
  // and doesn't reproduce this one's commitment.
  Signer recovery{"R", 0x14};
  FamilyDirectory directory;
  records::Family held;

  AccordFixture() {
    held.family_key_id = std::string(kAccord);
    held.family_name = "The accord";
    held.members = {seat("A"), seat("B")};
    held.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    held.consensus_protocol = "majority";
    held.charter_digest = "charter-1";
    // Computed once the other fields are set, because a field changed later would no longer match
    // the hash. The copies put into the directory below already carry it.
    held.persist_row_hash = codecs::family_row_hash(held);
    directory.families[held.family_key_id] = held;
    directory.active[held.family_key_id] = held.members;
    for (const Signer* s : {&a, &b, &a2}) directory.add_key(holder_record(*s));
    directory.add_key(recovery.record());
    // The digest has to equal the held family's charter_digest. B's value is only a short filler,
    // as the versions built here recover A's seat.
    add_charter("charter-1", R"({"A":")" + commitment_of(recovery) + R"(","B":"cb"})");
  }

  // The commitments are JSON object text pasted into the envelope, so they must parse as they are.
  // The row is appended, and a test that wants another charter in force clears attestations first.
  void add_charter(std::string digest, const std::string& commitments) {
    records::Attestation charter;
    charter.attestation_id = "charter-row-" + digest;
    charter.attested_key_id = std::string(kAccord);
    charter.persist_row_hash = std::move(digest);
    charter.attestation_envelope =
        base::json::parse(R"({"recovery_commitments":)" + commitments + "}");
    directory.attestations.push_back(std::move(charter));
  }

  // The recovery of A's seat by A2 under R; `edit` changes the statement and the offered family
  // before anything is hashed or signed.
  records::SignedFamily recovery_version(
      const std::function<void(base::json::Object&, records::Family&)>& edit = {}) const {
    records::SignedFamily version;
    version.family = held;
    version.family.members[0] = seat("A2");
    version.family.prev_head_digest = held.persist_row_hash;
    // The copy still carries the held head's hash, which doesn't belong to the changed family.
    version.family.persist_row_hash.clear();
    base::json::Object statement{
        {"kind", base::json::Value("fenra.accord_recovery.v1")},
        {"family_key_id", base::json::Value(std::string(kAccord))},
        {"prior_persist_row_hash", base::json::Value(held.persist_row_hash)},
        {"old_holder_key_id", base::json::Value("A")},
        {"new_holder_key_id", base::json::Value("A2")},
        {"recovery_key_id", base::json::Value("R")},
        {"next_recovery_commitment", base::json::Value(std::string(64, 'e'))},
    };
    if (edit) edit(statement, version.family);
    // Filled in after the edit, so an edited family still gets a statement that names its true
    // hash and isn't refused for being unbound. An edit that sets this member itself keeps its own
    // value, which is how a wrong hash is tested.
    if (!statement.contains("next_persist_row_hash")) {
      statement.set("next_persist_row_hash", codecs::family_row_hash(version.family));
    }
    const base::json::Value envelope(std::move(statement));
    // The recovery key signs the finished statement, and the proof repeats the held head's hash
    // beside it, outside what is signed.
    version.supersede_proof =
        records::GroupSupersedeProof{held.persist_row_hash, envelope, {share_of(recovery, envelope)}};
    // Comes last, when the edit can no longer change the family. A2 signs because a recovery has
    // to be recorded by the new key, not by the old holder or the recovery key.
    sign_as(version, a2);
    return version;
  }
};

}  // namespace fenra::federation::family::testing
