/*
 * Runs the steps that seed and verify a node's genesis root against in-memory directories, from
 * single legs up to a full install on open. The legs build on each other in the order anchor,
 * family, servers, community and delegation rows, and a leg returns nothing when it passes or a
 * fault that names the leg and the reason. ScriptedDirectory holds keys, families and communities
 * and records writes; RowsDirectory adds attestations and hooks that play a competing writer.
 * Later fixtures extend earlier ones, so a test can set up one stage and then disturb it. Many
 * expected texts are compared whole, so a change of wording in a leg shows up here.
 */
#include "fenra/federation/genesis/legs.hpp"

#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/federation/genesis/bake.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/federation/genesis/install.hpp"
#include "fenra/federation/genesis/posture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::genesis {
namespace {

using records::FederationError;
using test::SeedDocuments;

// One shared, constant set of documents, so the keys are made once. Tests that need another seed
// build a SeedDocuments of their own.
const SeedDocuments& documents() {
  static const SeedDocuments docs;
  return docs;
}

// Keys, the accord family and communities in maps; every write is recorded by name.
class ScriptedDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // The directory interface is const, so the state that its write methods change has to be
  // mutable. Tests also read and edit these members directly to set up or inspect the store.
  mutable std::map<std::string, records::KeyRecord> keys;
  mutable std::optional<records::Family> family;
  mutable std::map<std::string, records::Community> communities;
  mutable std::vector<std::string> writes;
  mutable std::optional<base::json::Value> supersede_proof;
  bool reads_fail = false;
  bool writes_fail = false;
  // Scripted answer for apply_replicated_key_record. The default says that nothing changed; a test
  // sets a refusal here to see how the caller takes it.
  records::ReplicatedKeyOutcome replicated = records::Unchanged{};

  std::optional<records::KeyRecord> lookup_public_key(std::string_view id) const override {
    // The failure comes before the map is searched, so a held key is just as unreadable as a
    // missing one. That lets tests tell an unreadable root from an absent one.
    if (reads_fail) throw FederationError::backend("lookup federation_keys: disk gone");
    const auto it = keys.find(std::string(id));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  void put_public_key(const records::SignedKeyRecord& record) const override {
    // Recorded before the scripted failure is thrown, so a failed attempt counts as a write in the
    // expected lists.
    writes.push_back("put_public_key " + record.record.key_id);
    if (writes_fail) throw FederationError::backend("insert federation_keys: full");
    keys[record.record.key_id] = record.record;
  }
  records::AdoptScrubOutcome adopt_scrub_upgrade(const records::KeyRecord& record) const override {
    writes.push_back("adopt_scrub_upgrade " + record.key_id);
    keys[record.key_id] = record;
    return records::AdoptScrubOutcome::Upgraded;
  }
  records::ReplicatedKeyOutcome apply_replicated_key_record(
      const records::SignedKeyRecord& record) const override {
    // Notes the call and returns the scripted outcome without touching the key, so the held record
    // stays as the test left it.
    writes.push_back("apply_replicated_key_record " + record.record.key_id);
    return replicated;
  }
  std::optional<records::Family> lookup_family(std::string_view) const override {
    if (reads_fail) throw FederationError::backend("lookup family: disk gone");
    return family;
  }
  void put_family_local(const records::Family& f) const override {
    writes.push_back("put_family_local");
    if (writes_fail) throw FederationError::backend("insert family: full");
    family = f;
    // Computes the row hash on writing, as a store would. The seeding leg later quotes this hash
    // as proof of which row it replaces.
    family->persist_row_hash = codecs::family_row_hash(f);
  }
  // Stands in for a group supersession: it keeps the proof for inspection and gives the held
  // family the expected charter digest. It needs a family to be held, since it writes through the
  // optional, and it leaves that row's hash unchanged.
  std::uint32_t supersede_group_row(const records::Cohort&, const base::json::Value&,
                                    const std::optional<base::json::Value>& proof) const override {
    writes.push_back("supersede_group_row");
    supersede_proof = proof;
    family->charter_digest = expected_accord_family().charter_digest;
    return 2;
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view) const override {
    // The active members are those of the held row, and no family gives an empty list instead of
    // an error.
    return family ? family->members : std::vector<records::FamilyMember>{};
  }
  std::optional<records::Community> lookup_community(std::string_view id) const override {
    const auto it = communities.find(std::string(id));
    if (it == communities.end()) return std::nullopt;
    return it->second;
  }
  void put_community(const records::SignedCommunity& c) const override {
    writes.push_back("put_community");
    if (writes_fail) throw FederationError::backend("put_community not implemented");
    communities[c.community.community_key_id] = c.community;
  }
};

// Puts the shared test seed in place around each test with an empty directory. The docs reference
// is declared first because the seed is initialised from it.
class GenesisLegs : public ::testing::Test {
 protected:
  const SeedDocuments& docs = documents();
  accord::ScopedAccordSeed seed{docs.accord_holder_seed_json(), docs.canonical_seed_json()};
  ScriptedDirectory dir;

  // Stores the seed's own holder records, overwriting what is held under their ids. This is the
  // state the anchor leg accepts.
  void hold_holders() {
    for (const records::SignedKeyRecord& holder : docs.holders) {
      dir.keys[holder.record.key_id] = holder.record;
    }
  }
  // Gives the fault's full text, or "passed" for a leg without a fault, so that one string
  // comparison covers both outcomes.
  static std::string shown(const LegResult& result) {
    return result ? result->display() : "passed";
  }
};

TEST_F(GenesisLegs, AnchorLegJudgesEachHolderAgainstThePinnedKeys) {
  // The directory is empty and A1 is the first holder looked up, so the leg stops there and does
  // not list the others.
  EXPECT_EQ(shown(verify_anchor_leg(dir)), "absent(anchor): accord holder A1 not seeded");
  dir.reads_fail = true;
  EXPECT_EQ(shown(verify_anchor_leg(dir)),
            "unreadable(anchor): lookup A1: backend: lookup federation_keys: disk gone");
  dir.reads_fail = false;
  hold_holders();
  EXPECT_EQ(shown(verify_anchor_leg(dir)), "passed");

  // B1 now has C1's Ed25519 key. The id is present, so this is divergence and not absence; A1 is
  // judged first and still passes.
  dir.keys["B1"].pubkey_ed25519_base64 = docs.c1.ed25519_public_base64();
  EXPECT_EQ(shown(verify_anchor_leg(dir)),
            "divergent(anchor): accord holder B1 present with a divergent pubkey (anchor "
            "squatting)");
}

TEST_F(GenesisLegs, AnchorLegRefusesUnpinnedAndShortKeysAndUnequalSets) {
  // A seed whose B1 record carries a 31-byte key, and whose pinned list (the bundle's holders)
  // has a fourth key: three seeded against four pinned.
  SeedDocuments odd;
  // Valid base64 that decodes to 31 bytes, one short of an Ed25519 public key. The fault must
  // therefore come from the length and not from a decoding error.
  const std::string short_key = base::base64_encode(std::vector<std::uint8_t>(31, 7));
  odd.holders[1].record.pubkey_ed25519_base64 = short_key;
  {
    const accord::ScopedAccordSeed stand_in(odd.accord_holder_seed_json(),
                                            odd.canonical_seed_json());
    // The directory gets the same short key as the seed. The stored and seeded records then agree,
    // and the length check is what the leg stops at.
    for (const auto& holder : odd.holders) dir.keys[holder.record.key_id] = holder.record;
    EXPECT_EQ(shown(verify_anchor_leg(dir)), "divergent(anchor): B1 pubkey not 32 bytes");
  }
  SeedDocuments four;
  four.bundle.holders.push_back({test::signed_key_record(four.server, four.server, "accord_holder",
                                                         {})});
  {
    // The new seed lists three holders while the bundle pins four keys. The loop also replaces
    // B1's short key from the block above, so that fault cannot come up first.
    const accord::ScopedAccordSeed stand_in(four.accord_holder_seed_json(),
                                            four.canonical_seed_json());
    for (const auto& holder : four.holders) dir.keys[holder.record.key_id] = holder.record;
    EXPECT_EQ(shown(verify_anchor_leg(dir)),
              "divergent(anchor): seeded anchor set (n=3) does not equal "
              "accord_holder_bootstrap_anchor() (n=4)");
    // Drops A1 from the pinned list, leaving three pinned keys against three seeded holders. The
    // counts now agree, and the leg has to compare the keys themselves to notice that A1 is not
    // among them.
    four.bundle.holders.erase(four.bundle.holders.begin());
  }
  {
    // The seed is installed again because the JSON documents are produced when it is constructed;
    // the erase above would not reach a seed already in place.
    const accord::ScopedAccordSeed stand_in(four.accord_holder_seed_json(),
                                            four.canonical_seed_json());
    EXPECT_EQ(shown(verify_anchor_leg(dir)),
              "divergent(anchor): seeded holder A1 is not a pinned anchor key");
  }
}

TEST_F(GenesisLegs, FamilyIsWrittenOnceAndAChartlessBirthOfThisAccordIsReplaced) {
  EXPECT_EQ(shown(verify_accord_family_leg(dir)),
            "absent(family): accord family duduzavo-dizivo not seeded");
  EXPECT_EQ(shown(seed_accord_family(dir)), "passed");
  EXPECT_EQ(dir.writes, std::vector<std::string>{"put_family_local"});
  EXPECT_EQ(shown(verify_accord_family_leg(dir)), "passed");
  EXPECT_EQ(shown(seed_accord_family(dir)), "passed");
  EXPECT_EQ(dir.writes.size(), 1u);  // a chartered row is left as it is

  // Clearing the digest alone leaves a family that is otherwise this build's own, which is what
  // makes it replaceable. The row hash is left as it was, so the test knows which value the proof
  // must quote.
  dir.family->charter_digest.clear();
  const std::string held_hash = dir.family->persist_row_hash;
  EXPECT_EQ(shown(seed_accord_family(dir)), "passed");
  ASSERT_EQ(dir.writes.back(), "supersede_group_row");
  ASSERT_TRUE(dir.supersede_proof);
  // The proof names the replaced row by its stored hash, which ties the supersession to the row
  // that was read.
  EXPECT_EQ(dir.supersede_proof->as_object().find("accord_birth_replaces_unrooted")->as_string(),
            held_hash);
  // The double restored the charter digest during the supersession, so this pass finds a chartered
  // row and the number of writes stays at two.
  EXPECT_EQ(shown(seed_accord_family(dir)), "passed");
  EXPECT_EQ(dir.writes.size(), 2u);
}

TEST_F(GenesisLegs, AForeignChartlessAccordStandsAndFailsTheVerification) {
  records::Family foreign = expected_accord_family();
  foreign.charter_digest.clear();
  // The fourth founder makes this another accord's birth. Without a charter it might look
  // replaceable, but the member list differs, so seeding leaves it alone, logs one event and still
  // returns no fault.
  foreign.members.push_back({"D1", foreign.founded_at, std::string("founder")});
  dir.family = foreign;
  base::log::Capture capture;
  EXPECT_EQ(shown(seed_accord_family(dir)), "passed");
  EXPECT_TRUE(dir.writes.empty());
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].target, "fenra_persist::federation::genesis");
  // Seeding passed over the foreign row, and verification is where it becomes a fault. The message
  // shows both sets of seats so that D1 can be spotted.
  EXPECT_EQ(shown(verify_accord_family_leg(dir)),
            "divergent(family): seeded accord family duduzavo-dizivo seats {\"A1\", \"B1\", "
            "\"C1\", \"D1\"} != the founder set {\"A1\", \"B1\", \"C1\"}");
  dir.family = expected_accord_family();
  // The seats now match, so the leg goes on to the protocol. The protocol text is right as well,
  // and the missing entrenchment alone causes the fault.
  dir.family->consensus_protocol_entrenched = false;
  EXPECT_EQ(shown(verify_accord_family_leg(dir)),
            "divergent(family): seeded accord family duduzavo-dizivo has non-entrenched / "
            "divergent protocol (got quorum:2/3, entrenched=false)");
}

TEST_F(GenesisLegs, CanonicalServersArePutUpgradedOrReOffered) {
  const std::string id(test::kServerKeyId);
  EXPECT_EQ(shown(verify_canonical_leg(dir)),
            "absent(canonical): canonical server " + id + " not seeded");
  EXPECT_EQ(shown(seed_canonical_servers(dir)), "passed");
  EXPECT_EQ(shown(verify_canonical_leg(dir)), "passed");
  // A self-signed row under the id is upgraded; an anchor-scrubbed one is re-offered.
  dir.keys[id].scrub_key_id = id;
  // Marking the row as scrubbed by its own id makes it self-signed. The upgrade writes the seed's
  // record back, anchor scrub included, so the next pass takes the re-offer path.
  EXPECT_EQ(shown(seed_canonical_servers(dir)), "passed");
  dir.replicated = records::Refused<records::KeyApplyRefusal>{records::KeyApplyRefusal::pubkey_swap};
  base::log::Capture capture;
  // A refused re-offer does not fail the leg. It is logged once and the held row stays; whether
  // that row is acceptable is left to verification.
  EXPECT_EQ(shown(seed_canonical_servers(dir)), "passed");
  // One entry for each of the three passes, each through a different door: a put when the id is
  // missing, an upgrade when it is self-signed, a re-offer when an anchor holder scrubbed it.
  EXPECT_EQ(dir.writes, (std::vector<std::string>{"put_public_key " + id,
                                                  "adopt_scrub_upgrade " + id,
                                                  "apply_replicated_key_record " + id}));
  ASSERT_EQ(capture.events().size(), 1u);
  dir.keys[id].pubkey_ed25519_base64 = docs.a1.ed25519_public_base64();
  EXPECT_EQ(shown(verify_canonical_leg(dir)),
            "divergent(canonical): canonical server " + id +
                " present with a divergent pubkey (squatting)");
  // Restores the right key before the role cases, since the divergent key set above would be
  // reported ahead of the role.
  dir.keys[id] = docs.bundle.serve_nodes[0].record;
  struct Case {
    const char* identity_type;
    bool passes;
  };
  // The identity type is read as a comma-separated list with spaces trimmed, and a whole entry
  // must equal "canonical". So "node, canonical" passes, while "canonicals" fails even though it
  // contains the word.
  for (const Case& c : {Case{"node, canonical", true}, Case{" canonical ", true},
                        Case{"canonicals", false}, Case{"node", false}}) {
    dir.keys[id].identity_type = c.identity_type;
    EXPECT_EQ(verify_canonical_leg(dir).has_value(), !c.passes) << c.identity_type;
  }
  // Relies on the last case of the loop, which left the identity type at "node".
  EXPECT_EQ(shown(verify_canonical_leg(dir)),
            "divergent(canonical): seeded canonical server " + id +
                " lost its `canonical` role (identity_type=node)");
  // With the keys gone the leg has to take the put path, where the scripted failure applies. A
  // failed put is reported as absent, with a hint about the legs that must come first.
  dir.keys.clear();
  dir.writes_fail = true;
  const std::string failed = shown(seed_canonical_servers(dir));
  EXPECT_EQ(failed, "absent(canonical): seed canonical server " + id +
                        ": backend: insert federation_keys: full (are A1/B1 holders + accord "
                        "family seeded first?)");
}

TEST_F(GenesisLegs, CommunityLegsReadNothingWithoutABakedBirth) {
  dir.reads_fail = true;
  // The shared seed bakes no community birth, so both legs pass although the directory holds no
  // community.
  EXPECT_EQ(shown(seed_canonical_community(dir)), "passed");
  EXPECT_EQ(shown(verify_community_leg(dir)), "passed");
  EXPECT_TRUE(dir.writes.empty());
}

TEST_F(GenesisLegs, BakedCommunityIsWrittenWhenMissingAndOtherwiseKept) {
  SeedDocuments with_birth;
  records::SignedCommunity birth;
  birth.community.community_key_id = "fenra-canonical";
  birth.community.community_name = "canonical";
  birth.community.consensus_protocol = "quorum:2/3";
  // Adding the birth to a private copy of the bundle and installing that copy as the seed gives
  // the community legs something to look for.
  with_birth.bundle.roster_records.emplace_back(birth);
  const accord::ScopedAccordSeed stand_in(with_birth.accord_holder_seed_json(),
                                          with_birth.canonical_seed_json());
  EXPECT_EQ(shown(verify_community_leg(dir)),
            "absent(community): community fenra-canonical not seeded");
  // The failed put shows up in the recorded writes as well, which matters for the count further
  // down.
  dir.writes_fail = true;
  EXPECT_EQ(shown(seed_canonical_community(dir)),
            "absent(community): seed community fenra-canonical: backend: put_community not "
            "implemented (is the key and delegation plane seeded first?)");
  dir.writes_fail = false;
  EXPECT_EQ(shown(seed_canonical_community(dir)), "passed");
  EXPECT_EQ(shown(verify_community_leg(dir)), "passed");
  // Makes the stored row differ from the baked birth, as it would after a later change to the
  // community.
  dir.communities["fenra-canonical"].community_name = "later version";
  base::log::Capture capture;
  EXPECT_EQ(shown(seed_canonical_community(dir)), "passed");
  // One failed and one successful put, both from the earlier passes. The differing row caused no
  // third write, only a log event.
  EXPECT_EQ(dir.writes.size(), 2u);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_NE(capture.events()[0].message.find("not              the baked birth"),
            std::string::npos);
  // A community that has moved on from its birth still passes, so this leg does not require the
  // stored row to equal the baked one.
  EXPECT_EQ(shown(verify_community_leg(dir)), "passed");
}

}  // namespace
}  // namespace fenra::federation::genesis

namespace fenra::federation::genesis {
namespace {

// Attestations in a map on top of the scripted keys and family; the purge door is scripted.
class RowsDirectory : public ScriptedDirectory {
 public:
  mutable std::map<std::string, records::Attestation> rows;
  mutable std::vector<std::string> row_writes;
  // When false, the purge call falls through to the base directory's own implementation, which
  // plays a store that has no such door.
  bool purge_carried = true;
  // Counts attempts, including those that are refused or find a changed row, so a test can tell
  // "refused before the purge" from "purged nothing".
  mutable int purge_calls = 0;
  // The failure of the next purge, of the next put; and another writer's put right after a
  // purge.
  mutable std::optional<FederationError> purge_fails, put_fails;
  mutable std::function<void()> after_purge;
  // Another writer's change, on every purge, before the row is compared.
  mutable std::function<void()> before_purge;
  // Another writer's put, just before the next one.
  mutable std::function<void()> on_put;

  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    const auto it = rows.find(std::string(id));
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  records::AttestationOutcome put_attestation(
      const records::SignedAttestation& signed_row) const override {
    row_writes.push_back("put " + signed_row.attestation.attestation_id);
    // std::exchange empties the hook before running it, so it fires for one put. It runs ahead of
    // the scripted failure, which lets another writer's row land first and this insert then fail
    // on it, as in a real race.
    if (on_put) std::exchange(on_put, nullptr)();
    // Clears the failure as it throws, so the next put succeeds. A bake that goes on to its next
    // row is therefore not hit twice.
    if (put_fails) throw *std::exchange(put_fails, std::nullopt);
    const records::Attestation row = normalize_genesis_row(signed_row.attestation);
    const bool held = rows.contains(row.attestation_id);
    // An existing row is kept and reported as already held, even when its content differs. The
    // caller has to read the row back to learn what is really there.
    if (!held) rows[row.attestation_id] = row;
    return held ? records::AttestationOutcome::AlreadyHeld : records::AttestationOutcome::Inserted;
  }
  bool purge_genesis_delegation_row_v31(
      std::string_view id, std::string_view hash,
      const std::optional<records::GenesisBundle>& authority) const override {
    ++purge_calls;
    if (!purge_carried) return FederationDirectory::purge_genesis_delegation_row_v31(id, hash, authority);
    require_baked_attestation(id, authority);
    if (purge_fails) throw *std::exchange(purge_fails, std::nullopt);
    // Runs on each purge and, unlike the other hooks, is not cleared. It sits before the hash
    // comparison, so a change made here makes the caller's hash stale.
    if (before_purge) before_purge();
    const auto it = rows.find(std::string(id));
    // Deletes a row only if it still has the hash the caller read. A changed or missing row
    // returns false and nothing is removed, which is what protects a competing write.
    if (it == rows.end() || it->second.persist_row_hash != hash) return false;
    rows.erase(it);
    row_writes.push_back("purge " + std::string(id));
    // Called after the erase, so another writer can take the id between this delete and the
    // caller's insert.
    if (after_purge) std::exchange(after_purge, nullptr)();
    return true;
  }
};

// Adds the attestation store and a fixed clock. The clock is three days past the 2 April instant
// that the baked rows carry, so they count as already asserted.
class GenesisDelegationLegs : public GenesisLegs {
 protected:
  RowsDirectory rows_dir;
  base::Instant now = base::parse_rfc3339("2026-04-05T00:00:00Z");

  records::Attestation baked(std::size_t i) const { return docs.bundle.attestations[i].attestation; }
};

TEST_F(GenesisDelegationLegs, MissingRowsAreInsertedAndThenPassThePosture) {
  EXPECT_EQ(shown(verify_delegation_leg(rows_dir, now)),
            "absent(delegation): delegation row genesis-charter is not installed");
  EXPECT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  // Three rows for the three baked delegations: charter, server grant and lifecycle.
  EXPECT_EQ(rows_dir.row_writes.size(), 3u);
  EXPECT_EQ(shown(verify_delegation_leg(rows_dir, now)), "passed");
  // A second pass finds every row equal to the bake.
  EXPECT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  EXPECT_EQ(rows_dir.row_writes.size(), 3u);
}

TEST_F(GenesisDelegationLegs, AlteredMaterialAroundAnIntactEnvelopeIsRestored) {
  ASSERT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  records::Attestation& stored = rows_dir.rows["genesis-charter"];
  stored.additional_scrubs.clear();
  // The row hash is recomputed so that the row agrees with itself. The envelope and its content
  // hash are untouched, and comparison with the bake is what reveals the lost co-signatures.
  stored.persist_row_hash = codecs::attestation_row_hash(stored);
  EXPECT_TRUE(shown(verify_delegation_leg(rows_dir, now))
                  .starts_with("divergent(delegation): delegation row genesis-charter carries "
                               "the baked content hash but does not match the baked artifact"));
  base::log::Capture capture;
  EXPECT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  // The last recorded write is the put that follows the purge. The double does not overwrite a
  // held row, so restoring one takes a delete and then an insert.
  EXPECT_EQ(rows_dir.row_writes.back(), "put genesis-charter");
  EXPECT_TRUE(matches_baked_artifact(rows_dir.rows["genesis-charter"], baked(0)));
  // Altered material is logged as an error, whereas replacing an older ceremony's row is logged as
  // a warning.
  EXPECT_EQ(capture.events().at(0).level, base::log::Level::kError);
}

TEST_F(GenesisDelegationLegs, RebakeTouchesNothingItCannotReplace) {
  ASSERT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  const std::string hash = rows_dir.rows["genesis-charter"].persist_row_hash;
  // A changed row: nothing deleted, nothing inserted.
  EXPECT_TRUE(std::holds_alternative<RebakeChanged>(
      rebake_delegation_row(rows_dir, baked(0), "other", RebakeMode::restore, now)));
  // A bake the write door would refuse (here: asserted beyond the skew ahead of now).
  const base::Instant early = base::parse_rfc3339("2026-03-01T00:00:00Z");
  // The baked row is judged against the clock before the delete. Asserted in April, it lies a
  // month ahead of this instant and is refused while the old row is still in place.
  RebakeOutcome refused =
      rebake_delegation_row(rows_dir, baked(0), hash, RebakeMode::replace_previous, early);
  const auto* fault = std::get_if<GenesisSeedFault>(&refused);
  ASSERT_NE(fault, nullptr);
  EXPECT_TRUE(fault->detail().ends_with("— nothing deleted")) << fault->detail();
  const auto& why = std::get<BakeNotAdopted>(*fault->reason());
  // The old row was not touched, so the root it carries goes on counting as in force.
  EXPECT_TRUE(why.held_root_in_force);
  EXPECT_EQ(why.why.kind, NotAdoptedCause::Kind::Refused);
  EXPECT_EQ(rows_dir.purge_calls, 1);  // only the changed-row call reached the door
  // A directory without the door.
  rows_dir.purge_carried = false;
  refused = rebake_delegation_row(rows_dir, baked(0), hash, RebakeMode::restore, now);
  fault = std::get_if<GenesisSeedFault>(&refused);
  ASSERT_NE(fault, nullptr);
  EXPECT_NE(fault->detail().find("this directory has no re-bake replacement door"),
            std::string::npos);
  // The row is still stored, yet in restore mode and without a replacement door the fault does not
  // claim a held root in force.
  EXPECT_FALSE(std::get<BakeNotAdopted>(*fault->reason()).held_root_in_force);
  EXPECT_TRUE(rows_dir.rows.contains("genesis-charter"));
}

// After the delete: the baked row lands (the outcome is the mode), or the id was taken in
// between (a collision, whether the write absorbs the duplicate or reports a unique-key
// violation), or the insert fails: then the old row is gone and no root is left in force.
TEST_F(GenesisDelegationLegs, RebakeInsertOutcomes) {
  // Copies the fault out of the outcome, because callers pass a temporary that ends with the
  // statement. Another alternative gives an empty optional.
  const auto fault_of = [](const RebakeOutcome& outcome) {
    const auto* fault = std::get_if<GenesisSeedFault>(&outcome);
    return fault ? std::optional(*fault) : std::nullopt;
  };
  const auto stored_hash = [&] { return rows_dir.rows.at("genesis-charter").persist_row_hash; };
  // Puts a row under the charter's id that has the baked envelope but another signature. It
  // differs from the bake, so a rebake has something to replace.
  const auto stand_in = [&] {
    records::Attestation other = baked(0);
    other.scrub_signature_classical = "another writer's";
    rows_dir.rows["genesis-charter"] = normalize_genesis_row(other);
  };
  stand_in();
  for (const RebakeMode mode : {RebakeMode::restore, RebakeMode::replace_previous}) {
    const RebakeOutcome outcome =
        rebake_delegation_row(rows_dir, baked(0), stored_hash(), mode, now);
    ASSERT_TRUE(std::holds_alternative<RebakeMode>(outcome));
    EXPECT_EQ(std::get<RebakeMode>(outcome), mode);
    EXPECT_TRUE(matches_baked_artifact(rows_dir.rows.at("genesis-charter"), baked(0)));
    // Puts the differing row back for the next mode, and after the last one for the collision
    // below.
    stand_in();
  }

  rows_dir.after_purge = stand_in;
  EXPECT_TRUE(std::holds_alternative<RebakeCollision>(rebake_delegation_row(
      rows_dir, baked(0), stored_hash(), RebakeMode::restore, now)));
  EXPECT_FALSE(matches_baked_artifact(rows_dir.rows.at("genesis-charter"), baked(0)));
  // The same race seen through a store that reports the duplicate as a backend error. The text
  // marks it as a key collision, so it does not count as a failed insert.
  rows_dir.put_fails = FederationError::backend(
      "insert: ERROR:  duplicate key value violates unique constraint \"attestations_pkey\"");
  EXPECT_TRUE(std::holds_alternative<RebakeCollision>(rebake_delegation_row(
      rows_dir, baked(0), stored_hash(), RebakeMode::restore, now)));

  stand_in();
  rows_dir.put_fails = FederationError::backend("insert: disk full");
  const std::optional<GenesisSeedFault> failed = fault_of(
      rebake_delegation_row(rows_dir, baked(0), stored_hash(), RebakeMode::replace_previous, now));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->display(),
            "absent(delegation): baked delegation row genesis-charter could not be installed "
            "over its predecessor: backend: insert: disk full");
  // The cause carries the error's token and the flag is false: the predecessor had been deleted
  // when the insert failed, so there is no root left to rely on.
  EXPECT_EQ(std::get<BakeNotAdopted>(*failed->reason()),
            (BakeNotAdopted{{NotAdoptedCause::Kind::Refused, "federation_backend"}, false}));
  EXPECT_FALSE(rows_dir.rows.contains("genesis-charter"));

  // A purge that fails otherwise than by a missing door leaves the row and, replacing a
  // previous ceremony's row, that row's root in force.
  stand_in();
  rows_dir.purge_fails = FederationError::backend("purge_genesis_delegation_row_v31: locked");
  // The purge throws before anything is erased, so unlike the failed insert above this ends with
  // the old row still stored and its root reported in force.
  const std::optional<GenesisSeedFault> kept = fault_of(
      rebake_delegation_row(rows_dir, baked(0), stored_hash(), RebakeMode::replace_previous, now));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->detail(),
            "delegation row genesis-charter could not be removed for replacement: backend: "
            "purge_genesis_delegation_row_v31: locked");
  EXPECT_TRUE(std::get<BakeNotAdopted>(*kept->reason()).held_root_in_force);
  EXPECT_TRUE(rows_dir.rows.contains("genesis-charter"));
}

// A previous or later ceremony's charter: the bake's envelope asserted at another instant,
// signed by the seated holder A1.
records::Attestation holder_statement(const SeedDocuments& docs, records::Attestation row,
                                      const std::string& asserted_at) {
  // The column, the envelope member and the scrub timestamp all get the same instant, which keeps
  // the row a mirror of its signed envelope.
  row.asserted_at = base::parse_rfc3339(asserted_at);
  row.attestation_envelope.as_object().set("asserted_at", base::json::Value(asserted_at));
  // Hash and signature both cover these canonical bytes, so the envelope has to be final by now. A
  // caller that wants other content must edit the row before passing it in.
  const std::string canonical = base::json::jcs_canonicalize(row.attestation_envelope);
  row.original_content_hash = test::sha256_hex(canonical);
  const records::ThresholdSignature own = docs.a1.share(canonical);
  row.scrub_signature_classical = own.ed25519_signature_base64;
  row.scrub_signature_pqc = own.mldsa65_signature_base64;
  row.scrub_timestamp = row.asserted_at;
  // The old co-signatures cover the previous envelope and would not verify over the new one. What
  // remains is A1's signature alone, too little for a quorum of two.
  row.additional_scrubs.clear();
  return normalize_genesis_row(row);
}

// Collects the messages of one level in the order they were logged, so tests can ignore events of
// other levels.
std::vector<std::string> messages_at(const base::log::Capture& capture, base::log::Level level) {
  std::vector<std::string> out;
  for (const base::log::Event& event : capture.events()) {
    if (event.level == level) out.push_back(event.message);
  }
  return out;
}

TEST_F(GenesisDelegationLegs, AHolderStatementIsKeptWhenNotOlderAndReplacedWhenOlder) {
  // The holders' keys must be in the directory because a statement is verified against the keys
  // held there. Without them the later row would not count as a verified holder statement.
  for (const records::SignedKeyRecord& holder : docs.holders) {
    rows_dir.keys.emplace(holder.record.key_id, holder.record);
  }
  ASSERT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  // Asserted on 3 April against the bake's 2 April. It is newer and signed by a seated holder, so
  // the compiled-in row must not push it out.
  const records::Attestation later =
      holder_statement(docs, baked(0), "2026-04-03T00:00:00.123456+00:00");
  ASSERT_TRUE(is_verified_holder_statement(rows_dir, later));
  rows_dir.rows["genesis-charter"] = later;
  {
    base::log::Capture capture;
    EXPECT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
    // The whole row is compared, so even a rewrite of an unsigned column would be noticed.
    EXPECT_EQ(rows_dir.rows["genesis-charter"], later);
    const std::vector<std::string> infos = messages_at(capture, base::log::Level::kInfo);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].starts_with("genesis delegation seed: this node holds a verified "
                                     "accord-holder statement that is not older than the "
                                     "compiled-in one"));
  }
  // The same kind of statement asserted on 1 April, a day before the bake. It is verified but
  // older, so seeding replaces it.
  rows_dir.rows["genesis-charter"] =
      holder_statement(docs, baked(0), "2026-04-01T00:00:00.123456+00:00");
  base::log::Capture capture;
  EXPECT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  EXPECT_TRUE(matches_baked_artifact(rows_dir.rows["genesis-charter"], baked(0)));
  EXPECT_EQ(messages_at(capture, base::log::Level::kWarn),
            std::vector<std::string>{"genesis delegation seed: replacing a PREVIOUS ceremony's "
                                     "row with the baked artifact (FenraPersist#665)"});
}

// The posture of one stored charter, with and without the accord family held: the quorum is
// counted first, then the row is judged against the bake, then its shape.
TEST_F(GenesisDelegationLegs, ThePostureOfAStoredCharter) {
  for (const records::SignedKeyRecord& holder : docs.holders) {
    rows_dir.keys.emplace(holder.record.key_id, holder.record);
  }
  ASSERT_EQ(shown(seed_accord_family(rows_dir)), "passed");
  ASSERT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  const records::Attestation intact = rows_dir.rows.at("genesis-charter");
  // Keeps the charter's own signature and drops the rest, which leaves one distinct holder where
  // the 2-of-3 protocol needs two. The hash is recomputed so that this is the row's only
  // departure.
  records::Attestation one_signer = intact;
  one_signer.additional_scrubs.clear();
  one_signer.persist_row_hash = codecs::attestation_row_hash(one_signer);
  records::Attestation other_scope = baked(0);
  // The scope is changed before holder_statement signs the row, so the result is a valid statement
  // with other content and not a broken copy of the bake.
  other_scope.attestation_envelope.as_object().set("scope", base::json::Value("infra:serve"));
  const std::string baked_text = "2026-04-02T00:00:00.123456+00:00";
  const std::string asserted = "(asserted 2026-04-02T00:00:00.123456+00:00, content ";
  const records::Attestation same_vintage = holder_statement(docs, other_scope, baked_text);
  const records::Attestation older =
      holder_statement(docs, baked(0), "2026-04-01T00:00:00.123456+00:00");
  const records::Attestation newer =
      holder_statement(docs, baked(0), "2026-04-03T00:00:00.123456+00:00");
  const std::string not_adopted =
      "absent(delegation): delegation row genesis-charter: the compiled-in root was not adopted "
      "— the stored row is a verified accord-holder statement ";
  struct Case {
    const char* name;
    // Points at the rows declared above, which outlive the table. The address is also used at the
    // end of the loop to pick out the newer statement.
    const records::Attestation* stored;
    bool family;
    base::Instant at;
    std::string shown;
    std::optional<NotAdoptedCause::Kind> cause;
  };
  // About a day before the instant the bake is asserted at, so the intact row counts as coming
  // from the future.
  const base::Instant early = base::parse_rfc3339("2026-04-01T00:00:00Z");
  // Holder statements here carry one signature and would fail the quorum count first, so those
  // cases run without a family to reach the vintage comparison. The dropped co-signature appears
  // twice for the same reason: with a family it is a quorum fault, without one a mismatch with the
  // bake.
  const Case cases[] = {
      {"the bake, family held", &intact, true, now, "passed", std::nullopt},
      {"a co-signature dropped, family held", &one_signer, true, now,
       "divergent(delegation): delegation row genesis-charter no longer reaches the accord "
       "quorum that confers it — 1 of 2 required distinct holders (roster of 3). The row is "
       "present and its base signature may still verify, but the distinct seated-holder "
       "co-signatures have fallen below the threshold, so this plane CANNOT CONFER. Serving on "
       "it would report a constitutional root no peer would accept",
       std::nullopt},
      {"a co-signature dropped, no family: the quorum is not counted", &one_signer, false, now,
       "divergent(delegation): delegation row genesis-charter carries the baked content hash but "
       "does not match the baked artifact — the unsigned material around the signed envelope "
       "(signature columns, or the co-signature quorum set) was altered beneath persist. The "
       "signed statement is intact; what carries it is not",
       std::nullopt},
      {"the bake asserted beyond the skew ahead of now", &intact, false, early,
       "absent(delegation): delegation row genesis-charter is not v31-shaped: ", std::nullopt},
      {"a holder statement of the same instant", &same_vintage, false, now,
       not_adopted + asserted + same_vintage.original_content_hash +
           ") that is of the SAME vintage as, and different from, the baked one " + asserted +
           baked(0).original_content_hash + ")",
       NotAdoptedCause::Kind::EqualVintage},
      {"an older holder statement", &older, false, now,
       not_adopted + "(asserted 2026-04-01T00:00:00.123456+00:00, content " +
           older.original_content_hash + ") that is OLDER than the baked one " + asserted +
           baked(0).original_content_hash + ")",
       NotAdoptedCause::Kind::StoredOlder},
      {"a newer holder statement", &newer, false, now, "passed", std::nullopt},
  };
  // Copied before the loop because the cases clear and restore the directory's family.
  const std::optional<records::Family> family = rows_dir.family;
  ASSERT_TRUE(family);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rows_dir.rows["genesis-charter"] = *c.stored;
    rows_dir.family = c.family ? family : std::nullopt;
    base::log::Capture capture;
    const LegResult result = verify_delegation_leg(rows_dir, c.at);
    const std::string got = shown(result);
    EXPECT_EQ(got.substr(0, c.shown.size()), c.shown);
    // A case with a cause must match in full, which covers both instants and both content hashes.
    // The others are matched by their opening text, since the shape fault ends in a reason that is
    // not fixed here.
    if (c.cause) {
      EXPECT_EQ(got, c.shown);
      // The flag is true in these cases: the stored holder statement remains the root in force
      // although the compiled-in one was not adopted.
      EXPECT_EQ(std::get<BakeNotAdopted>(*result->reason()),
                (BakeNotAdopted{{*c.cause, ""}, true}));
    }
    // Accepting a newer statement in place of the bake is the one outcome here that leaves an
    // informational message.
    EXPECT_EQ(messages_at(capture, base::log::Level::kInfo).size(), c.stored == &newer ? 1u : 0u);
  }
}

// Baking a bundle of the charter and the lifecycle row over what the store holds under the
// charter's id: each classification's outcome, and the refusals that end the bake.
TEST_F(GenesisDelegationLegs, BakingADelegationRowOverWhatIsHeld) {
  for (const records::SignedKeyRecord& holder : docs.holders) {
    rows_dir.keys.emplace(holder.record.key_id, holder.record);
  }
  records::GenesisBundle bundle = docs.bundle;
  bundle.holders.clear();  // their custody evidence is checked where they are installed
  bundle.serve_nodes.clear();
  // Keeps the charter and the lifecycle row. The second row shows whether a bake continues after
  // the charter has been skipped.
  bundle.attestations = {bundle.attestations[0], bundle.attestations[2]};
  bundle.authorizations.clear();
  // The digest is taken once the bundle has its final content. Cutting holders or rows after this
  // point would leave the authorizations signing something else.
  const auto digest = authorization_digest(bundle);
  // Two holders sign, which meets the quorum of two and is the number each report must give as
  // verified.
  for (const test::HybridMember* holder : {&docs.a1, &docs.b1}) {
    const records::ThresholdSignature share = holder->share(digest);
    bundle.authorizations.push_back(
        {holder->key_id(), share.ed25519_signature_base64, *share.mldsa65_signature_base64});
  }
  const std::string text = codecs::write_genesis_bundle(bundle);
  const records::Attestation bake = normalize_genesis_row(baked(0));
  const records::Attestation older =
      holder_statement(docs, baked(0), "2026-04-01T00:00:00.123456+00:00");
  records::Attestation substituted = older;
  // The attester is changed after A1 signed. No key is held for k-x, so the row cannot be verified
  // as a holder's statement, although its envelope is older than the bake.
  substituted.attesting_key_id = "k-x";
  records::Attestation unshaped_newer =
      holder_statement(docs, baked(0), "2026-04-03T00:00:00.123456+00:00");
  // The weight now disagrees with the signed envelope, so the row loses its shape. It is then
  // replaced although its instant is later than the bake's, because a later date counts only for a
  // shaped row.
  unshaped_newer.weight = 0.5;  // no longer the signed row mirror
  unshaped_newer = normalize_genesis_row(unshaped_newer);
  records::Attestation other_scope = baked(0);
  other_scope.attestation_envelope.as_object().set("scope", base::json::Value("infra:serve"));
  const records::Attestation same_vintage =
      holder_statement(docs, other_scope, "2026-04-02T00:00:00.123456+00:00");

  const std::string substitution =
      "the installed row is NOT a verifiable statement by a seated accord holder; refusing to "
      "delete it. It is evidence of a substitution and the posture leg must be able to report it "
      "— investigate the host before re-running";
  const std::string different =
      "a concurrent writer won this id with DIFFERENT content (installed content hash " +
      older.original_content_hash + ", this bundle's " + bake.original_content_hash +
      "); nothing was written and this bundle's ceremony is NOT what the corpus holds — re-run "
      "against the current state";
  struct Case {
    const char* name;
    std::optional<records::Attestation> held;
    std::function<void()> arrange;
    BakeOutcome outcome;
    // What the charter's id holds afterwards.
    std::optional<records::Attestation> after;
  };
  // Arranges a lost race: the hook stores the other writer's row, if there is one, and then the
  // same put throws. The row and the error are captured by copy because these parameters are gone
  // when the case runs. An empty row gives a collision with nothing left to read.
  const auto concurrent = [&](std::optional<records::Attestation> row, FederationError error) {
    return [&, row, error] {
      rows_dir.on_put = [&, row] {
        if (row) rows_dir.rows["genesis-charter"] = *row;
      };
      rows_dir.put_fails = error;
    };
  };
  const FederationError duplicate = FederationError::backend(
      "insert: ERROR:  duplicate key value violates unique constraint \"attestations_pkey\"");
  const Case cases[] = {
      {"nothing held", std::nullopt, {}, {BakeOutcome::Kind::Anchored, {}}, bake},
      {"the bake held", bake, {}, {BakeOutcome::Kind::AlreadyPresent, {}}, bake},
      {"an older holder statement", older, {}, {BakeOutcome::Kind::ReAnchored, {}}, bake},
      {"a newer holder statement not of the v31 shape", unshaped_newer, {},
       {BakeOutcome::Kind::ReAnchored, {}}, bake},
      {"an older row by a stranger", substituted, {},
       {BakeOutcome::Kind::Skipped, substitution}, substituted},
      {"a refused first write", std::nullopt,
       [&] { rows_dir.put_fails = FederationError::invalid_argument("refused here"); },
       {BakeOutcome::Kind::Skipped, "federation_invalid_argument: invalid argument: refused here"},
       std::nullopt},
      {"a concurrent writer's identical row", std::nullopt, concurrent(bake, duplicate),
       {BakeOutcome::Kind::AlreadyPresent, {}}, bake},
      {"a concurrent writer's other row", std::nullopt, concurrent(older, duplicate),
       {BakeOutcome::Kind::Skipped, different}, older},
      {"a concurrent writer's row gone again", std::nullopt,
       concurrent(std::nullopt, FederationError::conflict("taken")),
       {BakeOutcome::Kind::Skipped,
        "a concurrent writer won the insert and the row was then removed; nothing this bake "
        "wrote is present — re-run against the current state"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the store for each case, so the lifecycle row is missing again and has to be
    // inserted anew.
    rows_dir.rows.clear();
    if (c.held) rows_dir.rows["genesis-charter"] = *c.held;
    // Cases without a race have an empty function here, and calling that would throw.
    if (c.arrange) c.arrange();
    const BakeReport report = bake_assembled_genesis(rows_dir, text);
    EXPECT_EQ(report.quorum_verified, 2u);
    ASSERT_EQ(report.attestations.size(), 2u);
    // The outcome is compared with its text. A collision is resolved by reading the row back:
    // identical content counts as already present, other content is skipped with both hashes
    // named.
    EXPECT_EQ(report.attestations[0],
              (std::pair<std::string, BakeOutcome>{"genesis-charter", c.outcome}));
    EXPECT_EQ(report.attestations[1].second.kind, BakeOutcome::Kind::Anchored);  // baked on
    const auto held = rows_dir.rows.find("genesis-charter");
    EXPECT_EQ(held == rows_dir.rows.end() ? std::nullopt : std::optional(held->second), c.after);
  }

  // A row of the bake's instant with other content, a rollback: refused, and nothing written.
  rows_dir.rows = {{"genesis-charter", same_vintage}};
  // A skipped row lets the bake go on, but an equal instant with other content ends it with an
  // exception. Being newer is required, so the same vintage is refused as well as an older bundle.
  try {
    bake_assembled_genesis(rows_dir, text);
    ADD_FAILURE() << "baked";
  } catch (const FederationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "genesis bundle refused: delegation row genesis-charter: bundle asserted_at " +
                  base::utc_text(baked(0).asserted_at) + " is not newer than the installed " +
                  base::utc_text(same_vintage.asserted_at) + " — rollback refused");
  }
  // The lifecycle row is missing too, so the refusal came before the first insert and not halfway
  // through the bundle.
  EXPECT_EQ(rows_dir.rows.size(), 1u);
}

// A row another writer changes under every classification is read four times, then left for the
// posture leg, and the next row is taken.
TEST_F(GenesisDelegationLegs, ARowThatKeepsChangingIsReadFourTimes) {
  ASSERT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  records::Attestation& stored = rows_dir.rows["genesis-charter"];
  // Altering a signature column leaves the envelope intact, so the row is classified as damaged
  // and seeding tries to purge and restore it.
  stored.scrub_signature_classical = "edited";
  stored.persist_row_hash = codecs::attestation_row_hash(stored);
  int changes = 0;
  // Runs inside each purge just before the hash is compared. The counter makes every edit
  // different, so the hash that seeding has just read is out of date each time and the purge
  // removes nothing.
  rows_dir.before_purge = [&] {
    records::Attestation& row = rows_dir.rows["genesis-charter"];
    // Looked up by id and edited in place, with the row hash brought up to date, so the next
    // classification sees a consistent row that is damaged again.
    row.scrub_signature_classical = "edited again " + std::to_string(++changes);
    row.persist_row_hash = codecs::attestation_row_hash(row);
  };
  // Removes a row that is handled after the charter. Its return shows that giving up on the
  // charter does not end the pass.
  rows_dir.rows.erase("genesis-lifecycle");
  base::log::Capture capture;
  EXPECT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  std::vector<std::string> attempts;
  for (const base::log::Event& event : capture.events()) {
    if (!event.message.starts_with("genesis delegation seed: the row changed under our "
                                   "classification")) {
      continue;
    }
    for (const base::log::EventField& field : event.fields) {
      if (field.name == "attempt") attempts.push_back(field.value.value_or(""));
    }
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "3", "4"}));
  // One change for each purge, so four attempts were made and no fifth.
  EXPECT_EQ(changes, 4);
  EXPECT_TRUE(rows_dir.rows.contains("genesis-lifecycle"));  // the next rows were taken
}

TEST_F(GenesisDelegationLegs, AnUnverifiableRowUnderABakedIdIsLeftAndRefused) {
  records::Attestation substitute = normalize_genesis_row(baked(0));
  // The scope changes after signing, so no signature covers this envelope, and the content hash
  // set below is invented. Normalizing again updates the derived columns and does not make the
  // statement verifiable.
  substitute.attestation_envelope.as_object().set("scope", base::json::Value("everything"));
  substitute.original_content_hash = std::string(64, 'b');
  substitute = normalize_genesis_row(substitute);
  rows_dir.rows["genesis-charter"] = substitute;
  base::log::Capture capture;
  EXPECT_EQ(shown(seed_delegation_rows(rows_dir, now)), "passed");
  // Seeding passes and leaves the row unchanged, because deleting it would remove the evidence.
  // Verification then reports it as substituted.
  EXPECT_EQ(rows_dir.rows["genesis-charter"], substitute);
  EXPECT_NE(shown(verify_delegation_leg(rows_dir, now)).find("a substituted conferral row"),
            std::string::npos);
}

TEST(CollisionRecognition, OneWayEverywhere) {
  struct Case {
    FederationError error;
    bool collision;
  };
  // An error of the conflict kind counts whatever its text says. A backend error counts when its
  // text shows a unique-key violation in one of these wordings, and the same words under
  // invalid_argument do not count.
  const std::vector<Case> cases = {
      {FederationError::conflict("x"), true},
      {FederationError::backend("insert: UNIQUE constraint failed: t.id"), true},
      {FederationError::backend("ERROR: duplicate key value violates unique constraint"), true},
      {FederationError::backend("server said SQLSTATE 23505"), true},
      {FederationError::backend("disk I/O error"), false},
      {FederationError::invalid_argument("UNIQUE constraint"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_key_collision(c.error), c.collision) << c.error.what();
}

}  // namespace
}  // namespace fenra::federation::genesis

namespace fenra::federation::genesis {
namespace {

// Supplies the callback through which an install writes the holder keys, together with a count of
// its calls. The count shows whether the install got as far as writing.
class GenesisInstall : public GenesisDelegationLegs {
 protected:
  // emplace leaves a key alone if its id is already held, so the callback cannot repair a
  // divergent holder. The counter is declared after this member, which is fine because the lambda
  // does not run during construction.
  std::function<void()> write_holders = [this] {
    ++holder_writes;
    for (const records::SignedKeyRecord& holder : docs.holders) {
      rows_dir.keys.emplace(holder.record.key_id, holder.record);
    }
  };
  int holder_writes = 0;
};

TEST_F(GenesisInstall, FreshStoreIsSeededLegByLegAndASecondOpenWritesNothing) {
  base::log::Capture capture;
  // An empty result means that the store may open. The same value is returned for a seeded store
  // and for a pre-genesis boot, so the log and the writes tell the two apart.
  EXPECT_EQ(install_genesis_seed_on_open(rows_dir, write_holders), std::nullopt);
  EXPECT_EQ(holder_writes, 1);
  // The streamed part is evaluated only when the expectation fails, that is when there is at least
  // one line, so front() is not called on an empty list.
  EXPECT_TRUE(capture.events().empty()) << capture.lines().front();
  // The family is written before the server, which matches the hint in the server leg's failure
  // text. Holder keys come through the callback and do not appear here.
  EXPECT_EQ(rows_dir.writes, (std::vector<std::string>{
                                 "put_family_local",
                                 "put_public_key " + std::string(test::kServerKeyId)}));
  EXPECT_EQ(rows_dir.row_writes.size(), 3u);
  EXPECT_EQ(install_genesis_seed(rows_dir, now), std::nullopt);
  // The second open re-offers the anchor-scrubbed server and writes nothing else.
  EXPECT_EQ(rows_dir.writes.size(), 3u);
  EXPECT_EQ(rows_dir.writes.back(), "apply_replicated_key_record " + std::string(test::kServerKeyId));
  EXPECT_EQ(rows_dir.row_writes.size(), 3u);
}

TEST_F(GenesisInstall, DivergentRootFailsTheOpenBeforeAnythingIsWritten) {
  records::KeyRecord squatter = docs.holders[0].record;
  // A1's id with C1's key: the row is present but wrong, which unlike a missing row must stop the
  // open.
  squatter.pubkey_ed25519_base64 = docs.c1.ed25519_public_base64();
  rows_dir.keys["A1"] = squatter;
  EXPECT_EQ(install_genesis_seed_on_open(rows_dir, write_holders),
            "genesis seed: divergent(anchor): accord holder A1 present with a divergent pubkey "
            "(anchor squatting)");
  // The callback was not called, so the anchor was judged before the holder write. Writing first
  // would have added B1 and C1 next to the divergent key.
  EXPECT_EQ(holder_writes, 0);
  EXPECT_EQ(rows_dir.keys.size(), 1u);
  EXPECT_TRUE(rows_dir.writes.empty());
}

TEST_F(GenesisInstall, MissingOrUnreadableRootBootsPreGenesisWithTheWarning) {
  // The holder write failed: the anchor leg finds no holder.
  base::log::Capture capture;
  // An empty callback stands for a holder write that had no effect. The open still succeeds, and
  // the warning is the sign that this node has no root.
  EXPECT_EQ(install_genesis_seed_on_open(rows_dir, [] {}), std::nullopt);
  ASSERT_EQ(capture.events().size(), 1u);
  // Copied out because the capture is cleared and reused below.
  const base::log::Event event = capture.events()[0];
  EXPECT_EQ(event.level, base::log::Level::kWarn);
  EXPECT_EQ(event.target, "fenra_persist::engine");
  EXPECT_TRUE(event.message.starts_with("PRE-GENESIS BOOT:"));
  // The fields are compared as a list, so their order and their names are part of what is
  // expected.
  const std::vector<base::log::EventField> fields = {
      {"posture", "pre_genesis"},
      {"leg", "anchor"},
      {"fault", "absent"},
      {"detail", "accord holder A1 not seeded"}};
  EXPECT_EQ(event.fields, fields);
  capture.clear();
  rows_dir.reads_fail = true;
  EXPECT_EQ(install_genesis_seed_on_open(rows_dir, write_holders), std::nullopt);
  ASSERT_EQ(capture.events().size(), 1u);
  // An unreadable root boots pre-genesis too; only `fault` says why.
  EXPECT_EQ(capture.events()[0].target, "fenra_persist::engine");
  EXPECT_EQ(capture.events()[0].fields[0].value, "pre_genesis");
  EXPECT_EQ(capture.events()[0].fields[1].value, "anchor");
  EXPECT_EQ(capture.events()[0].fields[2].value, "unreadable");
}

TEST(GenesisInstallWithoutSeeds, BootsPreGenesisAndWritesNothing) {
  // An empty list of documents plays a build without seeds. With nothing to install, the holder
  // callback is not called either.
  const accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
  RowsDirectory dir;
  int writes = 0;
  base::log::Capture capture;
  EXPECT_EQ(install_genesis_seed_on_open(dir, [&] { ++writes; }), std::nullopt);
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(dir.writes.empty());
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.events()[0].message.starts_with("PRE-GENESIS BOOT:"));
}

}  // namespace
}  // namespace fenra::federation::genesis


namespace fenra::federation::genesis {
namespace {

TEST_F(GenesisInstall, PostureIsTheFirstFaultOfTheReadOnlyLegs) {
  const std::size_t writes_before = rows_dir.writes.size();
  // The anchor is read first, so a bare store reports the missing holder and not the family or the
  // rows that are missing too.
  EXPECT_EQ(check_genesis_seed(rows_dir, now),
            GenesisPosture(PreGenesis{GenesisLeg::Anchor, "accord holder A1 not seeded", NotSeeded{}}));
  rows_dir.reads_fail = true;
  // A failed read gives Unreadable and not PreGenesis, so a disk fault is not mistaken for a node
  // that has not been seeded.
  EXPECT_EQ(check_genesis_seed(rows_dir, now),
            GenesisPosture(Unreadable{GenesisLeg::Anchor,
                                      "lookup A1: backend: lookup federation_keys: disk gone"}));
  rows_dir.reads_fail = false;
  EXPECT_EQ(rows_dir.writes.size(), writes_before);  // the check writes nothing

  ASSERT_EQ(install_genesis_seed_on_open(rows_dir, write_holders), std::nullopt);
  EXPECT_EQ(check_genesis_seed(rows_dir, now), GenesisPosture(Entrenched{}));
  // The anchor still passes, so the family is the first leg with a fault. The change is made
  // straight in the store and bypasses the recorded writes.
  rows_dir.family->consensus_protocol_entrenched = false;
  const GenesisPosture divergent = check_genesis_seed(rows_dir, now);
  ASSERT_TRUE(std::holds_alternative<Divergent>(divergent));
  EXPECT_EQ(std::get<Divergent>(divergent).leg, GenesisLeg::Family);
}

// An accord decision's roster: the first seat that resolves is enough; none resolving, a failed
// read and an empty list are each refused as no constitutional root yet, on the anchor leg.
TEST_F(GenesisLegs, AnAccordDecisionNeedsOneResolvingSeat) {
  // Turns a refusal into "token: text" and a roster that resolves into "resolved". The seats are
  // passed in by the caller, so the list need not match the seed.
  const auto outcome = [&](std::vector<std::string> seats) {
    try {
      admission::resolve_accord_holder_roster(dir, "canonical_role_admission", seats);
    } catch (const FederationError& e) {
      return std::string(e.kind_token()) + ": " + e.what();
    }
    return std::string("resolved");
  };
  const std::string prefix =
      "federation_no_constitutional_root_yet: no constitutional trust root yet: "
      "canonical_role_admission resolves authority to the accord root, which this node does not "
      "hold (";
  const std::string suffix =
      "). Run the genesis ceremony (or bake a seed) before this operation.";
  dir.keys.emplace("B1", docs.holders[1].record);
  // A1 is absent and B1 is held, so a single resolving seat is enough. The roster may then be too
  // small for a quorum, which is not judged at this point.
  EXPECT_EQ(outcome({"A1", "B1"}), "resolved");
  // Neither seat is held, and the text counts the declared seats, two here, not the holders in the
  // seed.
  EXPECT_EQ(outcome({"A1", "C1"}),
            prefix +
                "absent anchor leg: not one of the 2 declared accord-holder seat(s) resolves in "
                "this node's directory, so there is no roster to tally a quorum against" +
                suffix);
  dir.reads_fail = true;
  // Reads are already failing at this point, yet the message speaks of an empty roster. Emptiness
  // is decided before the first lookup.
  EXPECT_EQ(outcome({}), prefix +
                             "absent anchor leg: the accord-holder roster is empty before any "
                             "lookup — there is no authority set for this decision to be "
                             "tallied against" +
                             suffix);
  // B1 is held but cannot be read, and the leg is called unreadable instead of absent while the
  // error token stays the same.
  EXPECT_EQ(outcome({"B1"}), prefix +
                                 "unreadable anchor leg: resolving accord holder B1: backend: "
                                 "lookup federation_keys: disk gone" +
                                 suffix);
}

}  // namespace
}  // namespace fenra::federation::genesis
