/*
 * Answers the directory calls of the safety routes from memory, with public containers that a test
 * fills beforehand and inspects afterwards. Writes go two separate ways: a local upsert lands in
 * rows and can be read back by id, while an authored row lands in federation and is found by its
 * subject. Neither read looks in the other container, so a local row stays invisible to the
 * by-subject read. The written members are mutable because the overridden methods are const, and
 * two flags turn the upsert or the by-subject read into a backend error.
 */
#pragma once

// A federation directory of plain containers for the safety writes: a community "c1" whose
// founder "mod" is a self-anchored user (its named moderator), key records, identity occurrences,
// and local rows that upsert by attester and dimension and read back by id.

#include <map>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::server::routes::safety::test {

class CommunityDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // The transparent comparator lets find() take a string_view without building a string first.
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  mutable std::vector<records::Attestation> rows;
  std::vector<records::IdentityOccurrence> occurrences;
  bool upsert_fails = false;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    const auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::optional<records::Community> lookup_community(std::string_view key) const override {
    if (key != "c1") return std::nullopt;
    records::Community c;
    c.community_key_id = "c1";
    c.consensus_protocol = "founder_only";
    return c;
  }
  std::vector<records::CommunityMember> active_community_members(
      std::string_view key) const override {
    if (key != "c1") return {};
    // This makes "mod" the founder but creates no key record for it; a test has to put one into
    // keys itself.
    return {{"mod", base::Instant{1'700'000'000, 0}, std::string("founder")}};
  }
  // Rows of the federation tier, as the reads see them.
  mutable std::vector<records::Attestation> federation;
  bool federation_unreadable = false;
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    if (federation_unreadable) throw records::FederationError::backend("disk gone");
    std::vector<records::Attestation> out;
    for (const auto& row : federation) {
      if (row.attested_key_id == key) out.push_back(row);
    }
    return out;
  }
  // Always empty, whatever federation holds, so rows can be found here by subject but not by
  // attester.
  std::vector<records::Attestation> list_attestations_by(std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view identity) const override {
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.identity_key_id == identity) out.push_back(o);
    }
    return out;
  }
  // Empty even when occurrences has a match: a seeded occurrence can be found only from its
  // identity's side. No revocations are reported for it either.
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    return {};
  }
  std::string attestation_upsert_local(const records::LocalAttestationInput& input) const override {
    // Thrown before anything is erased, so a failed upsert leaves the earlier rows as they were.
    if (upsert_fails) throw records::FederationError::backend("disk full");
    // The input must carry a dimension, since it is dereferenced without a check and forms half of
    // the upsert key.
    const std::string dimension = *input.attestation_envelope.dimension;
    // A row is replaced when attester and dimension both match; its other values play no part. The
    // new row still takes a fresh id, so replacing "local-1" yields "local-2". Rows placed here by
    // hand need a string "dimension" in their envelope.
    std::erase_if(rows, [&](const records::Attestation& a) {
      return a.attesting_key_id == input.attesting_key_id &&
             a.attestation_envelope.find("dimension")->as_string() == dimension;
    });
    records::Attestation row;
    row.attestation_id = "local-" + std::to_string(++next_);
    row.attesting_key_id = input.attesting_key_id;
    // An absent attested key is stored as an empty string, which is what a report without targets
    // shows.
    row.attested_key_id = input.attested_key_id.value_or("");
    row.attestation_type = input.attestation_type;
    row.subject_key_ids = input.subject_key_ids;
    row.cohort_scope = input.cohort_scope;
    row.tier = "local";
    row.attestation_envelope = codecs::envelope_core_value(input.attestation_envelope);
    row.asserted_at = base::Instant::now();
    rows.push_back(row);
    return row.attestation_id;
  }
  // An authored (signed, federation-tier) row lands where the reads look.
  records::AttestationOutcome put_attestation_authored(
      const records::SignedAttestation& signed_row) const override {
    // The row is appended without verifying anything and earlier rows stay, so a withdrawal sits
    // beside the flag it withdraws and the reader has to fold the two.
    federation.push_back(signed_row.attestation);
    return {};
  }
  std::vector<records::Revocation> revocations_for(std::string_view) const override { return {}; }
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    for (const auto& row : rows) {
      if (row.attestation_id == id) return row;
    }
    return std::nullopt;
  }

 private:
  mutable int next_ = 0;
};

}  // namespace fenra::server::routes::safety::test
