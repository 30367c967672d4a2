/*
 * Builds signed attestation rows and serves them back from memory, so code that reads a directory
 * can be tested without a store. A test makes signers, turns them into rows with row(), loads the
 * records through the add methods, and hands the directory to the code under test, whose reads are
 * answered from the maps. The reads that go through step() are counted before they may throw, so a
 * failed read shows in the counts too. AccordSeats ties the two halves together: it registers its
 * signers' key records in a directory and then co-signs another record with the same keys.
 */
#pragma once

// Shared by the trust-root tests: a directory of key records, attestation rows, families and
// halts in maps, with the store's listing orders (newest asserted first; families by key id),
// a count of its reads and a hook that makes one named read fail; and rows signed by real
// Ed25519 + ML-DSA-65 keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::trust_root::testing {

using crossing::testing::Signer;

class TrustDirectory : public fenra::testing::NullAccessorsDirectory {
 public:
  TrustDirectory() : NullAccessorsDirectory(5) {}
  // Assignment through the map's index replaces an earlier record with the same key id, so a test
  // can add a record, change its copy and add it again. Rows, families and role withdrawals behave
  // the same way under their own keys.
  void add_key(const records::KeyRecord& record) { keys_[record.key_id] = record; }
  void add_row(const records::Attestation& row) { rows_[row.attestation_id] = row; }
  void add_family(const records::Family& family) { families_[family.family_key_id] = family; }
  void hold_direction(const std::string& id) { held_.insert(id); }
  void halt(const std::string& key) { halts_.insert(key); }
  void withdraw_role(const records::RoleWithdrawal& tombstone) {
    withdrawals_[{tombstone.role, tombstone.key_id}] = tombstone;
  }

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    // Runs before the lookup, so an absent key is counted as a read and an armed failure fires
    // whether or not the key exists.
    step("lookup_public_key");
    auto found = keys_.find(std::string(key_id));
    if (found == keys_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<records::KeyRecord> list_keys_by_identity_type(
      std::string_view identity_type) const override {
    step("list_keys_by_identity_type");
    std::vector<records::KeyRecord> out;
    // The map is ordered by key id, so the records come out in that order, not in the order of
    // adding.
    for (const auto& [id, record] : keys_) {
      if (record.identity_type == identity_type) out.push_back(record);
    }
    return out;
  }
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    // Unlike the listing reads, this one does not look at the tier: a row left out of the lists
    // can still be fetched by its id.
    step("get_attestation");
    auto found = rows_.find(std::string(id));
    if (found == rows_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    step("list_attestations_by");
    return federation_rows([&](const records::Attestation& r) { return r.attesting_key_id == key; });
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    step("list_attestations_for");
    return federation_rows([&](const records::Attestation& r) { return r.attested_key_id == key; });
  }
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view id) const override {
    step("list_attestations_referencing");
    return federation_rows([&](const records::Attestation& r) {
      // An envelope that is not an object has no members to search, so it yields a null pointer
      // here and the row is left out.
      const base::json::Value* ref = r.attestation_envelope.is_object()
                                         ? r.attestation_envelope.find("references_attestation_id")
                                         : nullptr;
      // The type counts as well as the reference: a row of another type that names the id in its
      // envelope is not listed.
      return (r.attestation_type == "withdraws" || r.attestation_type == "recants" ||
              r.attestation_type == "supersedes") &&
             ref != nullptr && ref->is_string() && ref->as_string() == id;
    });
  }
  std::vector<std::string> trust_direction_held_among(
      const std::vector<std::string>& ids) const override {
    step("trust_direction_held_among");
    // Recorded after step(), so a call made to fail adds to the counts but leaves no entry here.
    held_questions.push_back(ids);
    std::vector<std::string> out;
    // The answer follows the order of the question and keeps its repeats: asked for b, a, b with b
    // alone held, it returns b, b.
    for (const std::string& id : ids) {
      if (held_.contains(id)) out.push_back(id);
    }
    return out;
  }
  std::optional<records::Family> lookup_family(std::string_view key) const override {
    step("lookup_family");
    auto found = families_.find(std::string(key));
    if (found == families_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<records::Family> list_families_for_member(std::string_view key) const override {
    step("list_families_for_member");
    std::vector<records::Family> out;
    for (const auto& [id, family] : families_) {
      for (const records::FamilyMember& m : family.members) {
        if (m.key_id == key) {
          out.push_back(family);
          // Stops at the first match, so a family naming the member twice is listed once.
          break;
        }
      }
    }
    return out;
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view key) const override {
    // An armed failure wins over the unknown-family error below. An unknown family throws here,
    // while lookup_family answers the same key with nullopt.
    step("active_family_members");
    auto found = families_.find(std::string(key));
    if (found == families_.end())
      throw records::FederationError::invalid_argument(
          "active_family_members names unknown family_key_id " + std::string(key));
    return found->second.members;
  }
  std::optional<records::Community> lookup_community(std::string_view) const override {
    step("lookup_community");
    return std::nullopt;
  }
  std::optional<records::ActiveHalt> get_active_halt(std::string_view key) const override {
    step("get_active_halt");
    if (!halts_.contains(std::string(key))) return std::nullopt;
    return records::ActiveHalt{std::string(key), "halt-1", base::Instant{}};
  }

  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(
      std::string_view role, std::string_view key_id) const override {
    step("lookup_role_withdrawal");
    auto found = withdrawals_.find({std::string(role), std::string(key_id)});
    if (found == withdrawals_.end()) return std::nullopt;
    return found->second;
  }
  // Neither this accessor nor attestation_roots calls step(), so they leave the counts alone and
  // cannot be named in failing_read.
  std::optional<std::string> node_key_id() const override { return node_key; }
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override {
    return roots;
  }

  // The read named here fails with `failure` (from its `fail_after`-th call on, 0 = the first).
  std::optional<std::string> failing_read;
  int fail_after = 0;
  records::FederationError failure = records::FederationError::backend("the store is gone");
  std::optional<std::string> node_key;
  std::shared_ptr<const records::AttestationRoots> roots;  // none: the default policy
  mutable int reads = 0;
  mutable std::map<std::string, int> reads_of;
  // Holds the id lists passed to trust_direction_held_among, in call order, so a test can check
  // what was asked and how it was batched.
  mutable std::vector<std::vector<std::string>> held_questions;

 private:
  void step(const std::string& name) const {
    ++reads;
    // Takes the count before this call, which makes fail_after zero-based: with 2, the first two
    // calls pass and the third throws. Calls made before failing_read was set count as well,
    // because the tally is kept for all names.
    const int seen = reads_of[name]++;
    // An empty failing_read equals no name, so by default nothing throws.
    if (failing_read == name && seen >= fail_after) throw failure;
  }
  template <typename Keep>
  std::vector<records::Attestation> federation_rows(Keep keep) const {
    std::vector<records::Attestation> out;
    for (const auto& [id, row] : rows_) {
      // row() does not set the tier, so a test that wants a row hidden from the lists has to
      // change the tier before add_row.
      if (row.tier == "federation" && keep(row)) out.push_back(row);
    }
    // Stability settles ties: rows with the same asserted_at keep the map's order, by attestation
    // id. With a at 1 o'clock and b and c at 2, the result is b, c, a.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return b.asserted_at < a.asserted_at;
    });
    return out;
  }

  std::map<std::string, records::KeyRecord> keys_;
  std::map<std::string, records::Attestation> rows_;
  std::map<std::string, records::Family> families_;
  std::set<std::string> held_;
  std::set<std::string> halts_;
  std::map<std::pair<std::string, std::string>, records::RoleWithdrawal> withdrawals_;
};

inline base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// Platform evidence the structure check accepts (a discrete TPM with every field it needs).
inline base::json::Value tpm_evidence() {
  return base::json::parse(
      R"({"platform_attestation":{"Tpm":{"tpm_version":"2.0","manufacturer":"acme","discrete":true,)"
      R"("quote":{"quoted":[1],"signature":[2],"pcr_selection":[3],"qualifying_data":[4],)"
      R"("pcr_values":[{"index":0,"digest":[5]}],"timestamp":1},"ek_cert":[6],"ak_public_key":[7]}},)"
      R"("nonce_captured_at":"2026-01-01T00:00:00Z"})");
}

// A repeated character, not a digest of anything; pass another character to get a commitment that
// differs from the default.
inline std::string commitment_of(char c = 'a') { return std::string(64, c); }

// A row by `by` about `about`, its envelope `envelope` (an object text), signed by `by`.
inline records::Attestation row(const Signer& by, std::string id, std::string type,
                                std::string about, std::string envelope,
                                base::Instant asserted = at("2026-03-01T00:00:00Z"),
                                std::optional<base::Instant> expires = std::nullopt) {
  records::Attestation r;
  r.attestation_id = std::move(id);
  r.attesting_key_id = by.key_id();
  r.attested_key_id = std::move(about);
  r.attestation_type = std::move(type);
  r.asserted_at = asserted;
  r.expires_at = expires;
  r.attestation_envelope = base::json::parse(envelope);
  // The hash and both signatures are taken over the envelope as it stands here. A test that edits
  // the envelope afterwards holds a row whose hash and signatures no longer fit it, and must redo
  // them if the row is meant to verify.
  r.original_content_hash = crossing::testing::canonical_hash(r.attestation_envelope);
  const auto signature = by.sign(r.attestation_envelope);
  r.scrub_signature_classical = signature.classical;
  r.scrub_signature_pqc = signature.pqc;
  r.scrub_key_id = by.key_id();
  r.scrub_timestamp = asserted;
  // Derived from the id, not computed from the content, so it differs between rows with different
  // ids but does not change when a row is edited.
  r.persist_row_hash = "hash-" + r.attestation_id;
  return r;
}

inline std::string accepts() { return R"({"dimension":"trust:accepts:v1"})"; }
// The commitment is spliced into the JSON text unescaped, so it must hold no quote or backslash.
inline std::string charter(std::string commitment = commitment_of()) {
  return R"({"dimension":"trust:charter:v1","scope":["infra:serve","infra:attest"],)"
         R"("pre_rotation_commitment":")" + commitment + R"("})";
}

// The registration envelope that binds a key record's identity type, key id and both keys.
inline base::json::Value registration_of(const records::KeyRecord& record) {
  base::json::Object envelope;
  envelope.push_back("identity_type", base::json::Value(record.identity_type));
  envelope.push_back("key_id", base::json::Value(record.key_id));
  envelope.push_back("pubkey_ed25519_base64", base::json::Value(record.pubkey_ed25519_base64));
  // Written even when the record has no ML-DSA-65 key, so the envelope has the same four members
  // for both kinds of record.
  envelope.push_back("pubkey_ml_dsa_65_base64",
                     base::json::Value(record.pubkey_ml_dsa_65_base64.value_or("")));
  return base::json::Value(std::move(envelope));
}

// Accord seats "seat-0", "seat-1", ... with real hybrid keys, their records in the directory.
struct AccordSeats {
  AccordSeats(TrustDirectory& dir, int count, std::uint8_t seed) {
    for (int i = 0; i < count; ++i) {
      // Consecutive seeds keep the seats' keys apart: seed 10 with three seats uses 10, 11 and 12.
      // The cast wraps past 255, so 254 with three seats uses 254, 255 and 0.
      seats.emplace_back("seat-" + std::to_string(i), static_cast<std::uint8_t>(seed + i));
      dir.add_key(seats.back().record());
      ids.push_back(seats.back().key_id());
    }
  }
  // Binds the record's registration envelope and co-scrubs it by the first `n` seats.
  void co_scrub(records::KeyRecord& record, int n) const {
    // Must come before the loop, since the seats sign this envelope. Changing the record's
    // identity type, key id or keys later leaves the shares bound to the old values.
    record.registration_envelope = registration_of(record);
    // The count must not exceed the number of seats, as the index is unchecked. Shares are
    // appended, so a second call on the same record repeats the earlier seats.
    for (int i = 0; i < n; ++i) {
      const auto share = seats[static_cast<std::size_t>(i)].sign(record.registration_envelope);
      record.additional_scrubs.push_back({ids[static_cast<std::size_t>(i)], share.classical,
                                          share.pqc, std::nullopt});
    }
  }

  // Parallel to ids: the entry at an index in one belongs to the same seat as that index in the
  // other, and co_scrub relies on it.
  std::vector<Signer> seats;
  std::vector<std::string> ids;
};

}  // namespace fenra::federation::trust_root::testing
