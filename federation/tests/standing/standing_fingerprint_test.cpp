/*
 * Checks the digest that stands for everything a community's standing was computed from: the
 * signed chain plus the directory rows about its keys, withdrawals, accord family and
 * resignations. An in-memory directory serves those rows, can be told to fail particular reads,
 * and logs some of them. The first tests compare digests before and after a change and inspect the
 * logs; the last one rebuilds the hashed byte stream by hand. A change to the digest's layout
 * therefore breaks that last test even when the comparisons still hold.
 */
#include "fenra/federation/standing/standing_fingerprint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/withdrawal.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

namespace fenra::federation::standing {
namespace {

using records::FederationError;

// In UTC this is 2026-05-28T20:26:40, the text the spelled-out digest below expects.
const base::Instant kT{1'780'000'000, 0};

// The rows a standing is digested over, in maps; each tolerated read can be made to answer
// the unsupported-operation error, and a key's lookup to fail.
class StandingRows : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    // Logged before the failure check, so a lookup that throws is recorded too.
    looked_up.push_back(std::string(key_id));
    if (key_id == failing_key) throw FederationError::backend("disk on fire");
    const auto found = keys.find(std::string(key_id));
    if (found == keys.end()) return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(key_id);
    record.identity_type = "agent";
    record.persist_row_hash = found->second;
    return record;
  }
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(std::string_view role,
                                                                std::string_view key_id) const override {
    // Just this one role can be withdrawn here; asking about another finds nothing, even for a key
    // in the map.
    if (role != "steward") return std::nullopt;
    const auto found = withdrawals.find(std::string(key_id));
    if (found == withdrawals.end()) return std::nullopt;
    // The mapped value becomes the authority decision digest, which is in turn the key
    // get_accord_proposal is asked for. This link lets a test move a proposal's window and see the
    // withdrawal's contribution change.
    return records::RoleWithdrawal{"steward", std::string(key_id), kT, found->second,
                                   std::nullopt, "w-" + std::string(key_id)};
  }
  std::optional<records::StoredAccordProposal> get_accord_proposal(
      std::string_view digest) const override {
    // Thrown before the map is consulted, so an unsupported read stays distinct from a proposal
    // that is not stored.
    if (unsupported) throw FederationError::unsupported("get_accord_proposal");
    const auto found = proposals.find(std::string(digest));
    if (found == proposals.end()) return std::nullopt;
    records::StoredAccordProposal stored;
    stored.proposal.window_until = found->second;
    return stored;
  }
  std::vector<records::IdentityOccurrenceHistoryRow> list_identity_occurrence_history_by_occurrence(
      std::string_view) const override {
    return {};
  }
  std::optional<records::Family> lookup_family(std::string_view key_id) const override {
    reads.push_back("family " + std::string(key_id));
    if (family_fails) throw FederationError::backend("family read failed");
    // Answers for the configured family id alone; with no accord set, every family is unknown.
    if (!accord || key_id != accord->family_key_id) return std::nullopt;
    return accord;
  }
  std::optional<records::Community> lookup_community(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  std::vector<std::string> trust_direction_held_among(
      const std::vector<std::string>&) const override {
    return {};
  }
  std::vector<records::LineageHeadCosign> list_lineage_head_cosigns_for(
      std::string_view) const override {
    if (unsupported) throw FederationError::unsupported("list_lineage_head_cosigns_for");
    return {};
  }
  std::vector<records::FamilyMembershipWidening> list_family_membership_widenings_for(
      std::string_view) const override {
    reads.push_back("widenings");
    if (unsupported) throw FederationError::unsupported("list_family_membership_widenings_for");
    // Returned whatever family is asked about, and independent of whether the accord family itself
    // is stored.
    return widenings;
  }
  std::vector<records::FamilyMembershipRevocation> list_family_membership_revocations_for(
      std::string_view) const override {
    reads.push_back("revocations");
    if (unsupported) throw FederationError::unsupported("list_family_membership_revocations_for");
    return {};
  }
  records::RosterSigners family_roster_signers(std::string_view) const override {
    reads.push_back("family signers");
    if (unsupported) throw FederationError::unsupported("family_roster_signers");
    return {};
  }
  records::RosterSigners community_roster_signers(std::string_view key_id) const override {
    // Tested first, so this switch wins over community_signers_error when both are set.
    if (unsupported) throw FederationError::unsupported("community_roster_signers");
    if (!community_signers_error.empty()) {
      // An unknown community is reported as an invalid argument, which the fingerprint takes as
      // having no resignations. Other text becomes a backend error, which ends the call.
      if (community_signers_error == "unknown") {
        throw FederationError::invalid_argument(
            "community_roster_signers names unknown community_key_id " + std::string(key_id));
      }
      throw FederationError::backend(community_signers_error);
    }
    return community_signers;
  }

  std::map<std::string, std::string> keys;         // key id -> persist_row_hash
  std::map<std::string, std::string> withdrawals;  // key id -> authority_decision_digest
  std::map<std::string, std::string> proposals;    // digest -> window_until
  std::optional<records::Family> accord;
  std::vector<records::FamilyMembershipWidening> widenings;
  records::RosterSigners community_signers;
  std::string community_signers_error;  // "unknown" or a backend failure text
  std::string failing_key;
  bool unsupported = false;
  bool family_fails = false;
  // Mutable because the overridden reads are const. The logs grow over the object's whole life, so
  // a test that calls twice sees both runs.
  mutable std::vector<std::string> looked_up;
  mutable std::vector<std::string> reads;
};

// The same keys recur as member, signer and co-signer, across two versions, and zed is listed
// ahead of amy. Both the removal of repeats and the sorting of keys are thus exercised.
records::SignedCommunity chain() {
  records::SignedCommunity birth;
  birth.community.community_key_id = "fenra-canonical";
  birth.community.members = {{"zed", kT, "founder"}, {"amy", kT, "founder"}};
  birth.authority_key_id = "zed";
  birth.cosignatures = {{"amy", "sig", std::nullopt}};
  records::SignedCommunity head = birth;
  head.community.members.push_back({"bob", kT, std::nullopt});
  head.supersede_proof =
      records::GroupSupersedeProof{"prior", base::json::Value(nullptr), {{"amy", "s", std::nullopt}}};
  head.lineage = {birth};
  return head;
}

// bob has no key record, which leaves room for a case to add one. zed's withdrawal leads to
// decision-1 and from there to the proposal's window. The accord's one member, amy, is already in
// the chain, so the family brings in no further key.
StandingRows populated() {
  StandingRows rows;
  rows.keys = {{"amy", "h-amy"}, {"zed", "h-zed"}};
  rows.withdrawals = {{"zed", "decision-1"}};
  rows.proposals = {{"decision-1", "2026-07-01T00:00:00Z"}};
  records::Family accord;
  accord.family_key_id = "duduzavo-dizivo";
  accord.members = {{"amy", kT, std::nullopt}};
  rows.accord = accord;
  return rows;
}

TEST(StandingFingerprint, StableOverUnchangedRowsMovedByAnyAbsorbedOne) {
  // The standing set of these rows alone: no accord seats are in force.
  const accord::ScopedAccordSeed no_seats{std::vector<std::string>{}};
  // Shared by both calls below, so its log holds two runs: six lookups each, two apiece for amy,
  // bob and zed. bob is read twice even though no record exists.
  const StandingRows base_rows = populated();
  const std::string fingerprint = standing_fingerprint(base_rows, chain());
  EXPECT_THAT(fingerprint, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(standing_fingerprint(base_rows, chain()), fingerprint);
  // Each key of the standing set is taken once, in ascending byte order, whatever the number of
  // versions and roles that name it: its record read, then its node bearing (which reads the
  // record again).
  EXPECT_EQ(base_rows.looked_up,
            (std::vector<std::string>{"amy", "amy", "bob", "bob", "zed", "zed", "amy", "amy", "bob",
                                      "bob", "zed", "zed"}));

  struct Case {
    const char* name;
    void (*change)(StandingRows&);
  };
  // Each change is applied to freshly populated rows, so it is the sole difference from the base
  // fingerprint. Clearing the proposals must also count: a withdrawal without a stored proposal is
  // digested with a marker of its own, not left out.
  const Case changes[] = {
      {"the window of the proposal behind a withdrawal",
       [](StandingRows& r) { r.proposals["decision-1"] = "2026-08-01T00:00:00Z"; }},
      {"the proposal no longer stored", [](StandingRows& r) { r.proposals.clear(); }},
      {"a key record", [](StandingRows& r) { r.keys["bob"] = "h-bob"; }},
      {"a widening of the accord family",
       [](StandingRows& r) {
         // amy is already among the digested keys, so the fingerprint can move only through the
         // widening row itself.
         r.widenings.push_back({"duduzavo-dizivo", "amy", kT, kT, std::nullopt, "wid"});
       }},
      {"a resignation",
       [](StandingRows& r) {
         // A resignation is a removal whose authority is the removed key itself, with no
         // co-signers: bob removes bob, alone.
         r.community_signers.revocation_signers.push_back({"bob", kT, "bob", {}});
       }},
  };
  for (const Case& c : changes) {
    StandingRows rows = populated();
    c.change(rows);
    EXPECT_NE(standing_fingerprint(rows, chain()), fingerprint) << c.name;
  }

  // Neither a co-signed self-removal nor one without an authority is a resignation, and an
  // unknown community has none.
  const Case same[] = {
      {"a co-signed self-removal",
       [](StandingRows& r) {
         // One co-signature is enough to make this an ordinary removal, which the digest ignores.
         r.community_signers.revocation_signers.push_back({"bob", kT, "bob", {"amy"}});
       }},
      {"a removal without authority",
       [](StandingRows& r) {
         r.community_signers.revocation_signers.push_back({"bob", kT, std::nullopt, {}});
       }},
      {"an unknown community", [](StandingRows& r) { r.community_signers_error = "unknown"; }},
  };
  // These run the other way: the rows differ, yet the fingerprint must come out identical.
  for (const Case& c : same) {
    StandingRows rows = populated();
    c.change(rows);
    EXPECT_EQ(standing_fingerprint(rows, chain()), fingerprint) << c.name;
  }
}

TEST(StandingFingerprint, WithoutTheAccordFamilyItsSignersAreNotReadButItsWideningsAre) {
  StandingRows rows = populated();
  rows.accord.reset();
  // wyn appears nowhere else in the rows, so a lookup of that key proves the widening was read and
  // fed into the key set.
  rows.widenings.push_back({"duduzavo-dizivo", "wyn", kT, kT, std::nullopt, "wid"});
  (void)standing_fingerprint(rows, chain());
  EXPECT_THAT(rows.reads, ::testing::Not(::testing::Contains("family signers")));
  EXPECT_THAT(rows.reads, ::testing::IsSupersetOf({"widenings", "revocations"}));
  EXPECT_THAT(rows.looked_up, ::testing::Contains("wyn"));
}

TEST(StandingFingerprint, UnsupportedReadsAreAbsentOtherFailuresEndIt) {
  StandingRows rows = populated();
  // Makes six reads throw at once: the proposal, the lineage co-signs, the widenings, the
  // revocations and both roster signer reads. Key, withdrawal and family lookups still answer.
  rows.unsupported = true;
  const std::string unsupported = standing_fingerprint(rows, chain());
  EXPECT_THAT(unsupported, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Absent lists are told apart from empty ones.
  EXPECT_NE(unsupported, standing_fingerprint(populated(), chain()));

  // Returns the error text, or a plain marker if the call succeeds, so a swallowed failure shows
  // up as a mismatch in the expectations below.
  auto failure = [](void (*change)(StandingRows&)) {
    StandingRows r = populated();
    change(r);
    try {
      (void)standing_fingerprint(r, chain());
    } catch (const FederationError& error) {
      return std::string(error.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure([](StandingRows& r) { r.family_fails = true; }), "backend: family read failed");
  // A missing record for bob is acceptable, as the other tests show; a failed read of it is not,
  // and must not be digested as if the record were absent.
  EXPECT_EQ(failure([](StandingRows& r) { r.failing_key = "bob"; }), "backend: disk on fire");
  EXPECT_EQ(failure([](StandingRows& r) { r.community_signers_error = "pool exhausted"; }),
            "backend: pool exhausted");
}


// The digest spelled out field by field: labels, the two zero bytes around each value, members
// in byte order, the key fields in key order, and the texts of the withdrawal, proposal, node
// and resignation members. Only the signed row's JSON form is taken from its codec.
TEST(StandingFingerprint, TheDigestIsTheLabelledFieldsInTheirOrder) {
  const accord::ScopedAccordSeed no_seats{std::vector<std::string>{}};
  records::SignedCommunity birth;
  birth.community.community_key_id = "fenra-canonical";
  // Listed against byte order, so the key fields below must come out with abe ahead of amy.
  birth.community.members = {{"amy", kT, "founder"}, {"abe", kT, std::nullopt}};
  birth.authority_key_id = "amy";
  StandingRows rows;
  rows.keys = {{"amy", "h-amy"}};
  rows.withdrawals = {{"amy", "d1"}};  // no proposal stored under it
  // A fractional second shows how the digest writes subsecond times.
  base::Instant half_past = kT;
  half_past.nanos = 500'000'000;
  // Also in reverse: the later sorting by key puts abe's entry first.
  rows.community_signers.revocation_signers = {{"amy", half_past, "amy", {}},
                                               {"abe", kT, "abe", {}}};

  std::string stream;
  // The zero byte after the label and after the value fixes where each ends; without it, label
  // "ab" with value "c" and label "a" with value "bc" would give the same bytes. The bytes are
  // pushed singly because appending the literal "\0" as a C string would add nothing.
  const auto field = [&](std::string_view label, std::string_view value) {
    stream.append(label);
    stream.push_back('\0');
    stream.append(value);
    stream.push_back('\0');
  };
  // Sorted keys and compact output give one byte form per value, without which equal rows could
  // hash differently.
  field("row", base::json::write_compact_sorted(codecs::signed_community_value(birth)));
  // The read is supported and found nothing, hence an empty list.
  field("lineage_cosigns", "[]");
  field("charter_members", "null");
  // No accord family is stored, so this is null, while the plane after it is still written with
  // its empty lists.
  field("family", "null");
  field("family_plane", R"({"r":[],"s":null,"w":[]})");
  // abe has neither a record nor a withdrawal, so there is no window to look up and it is null.
  // The node intervals are JSON text held inside a string, hence the quotes around the brackets.
  field("key", R"({"k":"abe","node":false,"node_intervals":"[]","rec":null,"w":null,)"
               R"("window_until":null})");
  // amy's withdrawal names d1, under which nothing is stored, so the window reads "no-proposal"
  // where abe's is null. That keeps a withdrawal lacking its proposal apart from no withdrawal at
  // all.
  field("key", R"({"k":"amy","node":false,"node_intervals":"[]","rec":"h-amy",)"
               R"("w":{"authority_decision_digest":"d1","key_id":"amy","persist_row_hash":"w-amy",)"
               R"("role":"steward","superseded_by":null,"withdrawn_at":"2026-05-28T20:26:40Z"},)"
               R"("window_until":"no-proposal"})");
  // Times take a different form here than in the withdrawal above: an offset of +00:00 in place of
  // Z, and milliseconds only when the fraction is not zero, so 500,000,000 nanoseconds become
  // .500.
  field("resignations", R"([["abe","2026-05-28T20:26:40+00:00"],)"
                        R"(["amy","2026-05-28T20:26:40.500+00:00"]])");
  // The stream is hashed in one piece; SHA-256 gives the same result however the input is split,
  // so the expectation does not depend on how the fingerprint feeds its fields.
  crypto::Sha256 hasher;
  hasher.update(stream);
  EXPECT_EQ(standing_fingerprint(rows, birth), base::hex_encode(hasher.finish()));
}

}  // namespace
}  // namespace fenra::federation::standing

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
