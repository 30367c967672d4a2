// Admission of received key grant sets over a real SQLite blob store and a scripted directory:
// the refusals in their order (and that a refused set leaves nothing behind), the epoch axis's
// active-member test, the carrier row's outcome, the projection into each axis's grant table,
// idempotent re-application and the pending ledger of content sets that precede their bytes.

#include "fenra/federation/key_grants/admission.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "federation/src/governance/standard_governance.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/roster_signers.hpp"
#include "store/sqlite/tests/blob/adopt_test_doubles.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::store::sqlite {
namespace {

namespace kg = federation::key_grants;
// The refusal test appends a single blank to this name and expects the wrap to be turned away, so
// the match is exact and the constant must not be trimmed or reformatted.
constexpr const char* kV2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";

base::Instant at(const char* text) { return base::parse_rfc3339_strict(text); }

// The directory reads admission makes, scripted; the carrier rows it was handed are kept.
class AdmissionDirectory : public adopt_test::AttestationDirectory {
 public:
  // The transparent comparator std::less<> lets find take the string_view arguments of the lookups
  // below without building a std::string for each call.
  std::map<std::string, records::Community, std::less<>> communities;
  std::vector<records::IdentityOccurrence> occurrences;
  std::vector<records::IdentityOccurrenceRevocation> revocations;
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  // The plane's scripted answer to each carrier row until a test assigns another. Tests switch it
  // between two applies to play a repeated, conflicting or already present row.
  records::ReplicatedAttestationOutcome outcome = records::Inserted{};
  // Mutable because the interface's apply method is const. It holds one id per call in call order,
  // so it counts rows handed over, not rows kept.
  mutable std::vector<std::string> applied;

  std::optional<records::Community> lookup_community(std::string_view id) const override {
    const auto found = communities.find(id);
    if (found == communities.end()) return std::nullopt;
    return found->second;
  }
  // Goes from a device key to the identities it belongs to; the next method goes the other way,
  // from an identity to its devices. Both compare exact ids and return an empty vector when
  // nothing matches.
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view occurrence_key_id) const override {
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.occurrence_key_id == occurrence_key_id) out.push_back(o);
    }
    return out;
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view identity_key_id) const override {
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.identity_key_id == identity_key_id) out.push_back(o);
    }
    return out;
  }
  // Returns each revocation of the identity, whatever its device or date. Deciding whether one
  // counts at a set's asserted_at is therefore left to admission, which is what the device test
  // exercises.
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) const override {
    std::vector<records::IdentityOccurrenceRevocation> out;
    for (const auto& r : revocations) {
      if (r.identity_key_id == identity_key_id) out.push_back(r);
    }
    return out;
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    const auto found = keys.find(key_id);
    if (found == keys.end()) return std::nullopt;
    return found->second;
  }
  // Empty here and in the widenings below, so the members and their dates in the Community record
  // are the whole roster history a test has to set up.
  std::vector<records::CommunityMembershipRevocation> list_community_membership_revocations_for(
      std::string_view) const override {
    return {};
  }
  std::vector<records::CommunityMembershipWidening> list_community_membership_widenings_for(
      std::string_view) const override {
    return {};
  }
  records::RosterSigners community_roster_signers(std::string_view) const override { return {}; }
  // No steward bindings: a node key is bound to no user.
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  records::ReplicatedAttestationOutcome apply_replicated_attestation(
      const records::SignedAttestation& attestation) const override {
    // Recorded before the scripted outcome is returned, so a refused or unchanged row shows up
    // here too. An empty list therefore proves that admission stopped before reaching the plane.
    applied.push_back(attestation.attestation.attestation_id);
    return outcome;
  }
};

// Joins the JSON by hand without escaping, so names and algorithms must contain no quote or
// backslash. Each wrapped_dek is derived from its recipient, r2 giving dek-r2, which lets a test
// check that a stored wrap landed under the right key. An empty list gives [].
std::string wraps_json(const std::vector<std::pair<std::string, std::string>>& wraps) {
  std::string json = "[";
  for (std::size_t i = 0; i < wraps.size(); ++i) {
    if (i) json += ",";
    json += R"({"recipient_occurrence_key_id":")" + wraps[i].first + R"(","wrap_algorithm":")" +
            wraps[i].second + R"(","wrapped_dek":"dek-)" + wraps[i].first + R"("})";
  }
  return json + "]";
}

// Makes a row whose attesting and scrub keys are the same signer, the shape admission requires; a
// test wanting a mismatch overwrites one field afterwards. The envelope must be well-formed JSON,
// though it need not be a valid key grant.
records::SignedAttestation carrier(std::string id, std::string signer, std::string type,
                                   const std::string& envelope) {
  records::SignedAttestation set;
  set.attestation.attestation_id = std::move(id);
  // Copied here and moved on the next line. Moving it here instead would leave the scrub key with
  // a moved-from string, and sets would fail the self-signature rule.
  set.attestation.attesting_key_id = signer;
  set.attestation.scrub_key_id = std::move(signer);
  set.attestation.attestation_type = std::move(type);
  // The one instant at which sets in this file are judged. Occurrence and revocation dates in the
  // tests are placed around 1 March 2026, and refusal details print it with three fractional
  // digits, as 12:00:00.500+00:00.
  set.attestation.asserted_at = at("2026-03-01T12:00:00.5Z");
  set.attestation.attestation_envelope = base::json::parse(envelope);
  return set;
}

// Signer and minter are separate arguments so that a test can make them disagree. Community comm
// and epoch 4 are fixed, and the bindings that tests insert by hand use the same pair, because a
// set touches only bindings of its own community and epoch.
records::SignedAttestation epoch_set(std::string signer, std::string minter,
                                     const std::vector<std::pair<std::string, std::string>>& wraps,
                                     std::string id = "att-epoch") {
  return carrier(std::move(id), std::move(signer), "key_grant:epoch:v1",
                 R"({"kind":"key_grant","axis":"epoch","community_key_id":"comm","minter_key_id":")" +
                     minter + R"(","epoch":4,"wraps":)" + wraps_json(wraps) + "}");
}

// GoogleTest builds a new fixture object for each test, so scripted outcomes, revocations and
// audience principals set in one test do not carry over to the next.
class KeyGrantAdmissionTest : public ::testing::Test {
 public:
  blob_test::Store store_;
  AdmissionDirectory directory_;
  // Maps a key to its principals. The tests rely on two keys that share a principal speaking for
  // each other, as user and author-a do through user-a.
  adopt_test::ScriptedAudience audience_;
  // The digest of "sealed", while the tests store the byte "x" under it. It serves as an
  // identifier only, so nothing here depends on a row's bytes matching its key.
  const federation::BlobHash blob_ = blob_test::sha_of(blob_test::bytes_of("sealed"));
  const std::string hex_ = base::hex_encode(blob_);

  KeyGrantAdmissionTest() {
    records::Community community;
    community.community_key_id = "comm";
    community.founded_at = at("2026-01-01T00:00:00Z");
    // Both members join at founding and have no end date, so at the sets' asserted_at the roster
    // itself excludes neither. What separates them is the key record below.
    community.members = {{"user", at("2026-01-01T00:00:00Z"), std::nullopt},
                         {"bare-node", at("2026-01-01T00:00:00Z"), std::nullopt}};
    directory_.communities["comm"] = community;
    records::KeyRecord node;
    node.key_id = "bare-node";
    // This type on a key that is also a roster member sets up the refusal case in which a roster
    // entry alone does not let a node key speak; no steward binding ties it to a user.
    node.identity_type = "node";
    directory_.keys["bare-node"] = node;
  }

  // Runs one complete admission with the standard governance and the scripted audience. The set is
  // taken by value so it can be moved in, which also lets the refusal loop pass its const cases. A
  // refusal arrives as a FederationError exception, not in the return value.
  kg::KeyGrantAdmission apply(records::SignedAttestation set) {
    return kg::apply_replicated_key_grant(
        directory_, store_.storage(),
        {federation::governance::standard_roster_governance(), audience_}, std::move(set));
  }
  // The signer goes into the envelope as well as onto the carrier, so the envelope cannot expose a
  // stranger. That is decided against the author on the stored blob row, or postponed while there
  // is no such row. Repeating the default id re-applies the same attestation.
  records::SignedAttestation content_set(const std::string& signer,
                                         const std::vector<std::pair<std::string, std::string>>& wraps,
                                         const std::string& id = "att-content") {
    return carrier(id, signer, "key_grant:content:v1",
                   adopt_test::content_envelope(hex_, "self", signer, wraps));
  }
  void device_of_user(const char* occurrence_asserted) {
    records::IdentityOccurrence occurrence;
    occurrence.identity_key_id = "user";
    occurrence.occurrence_key_id = "device";
    occurrence.device_class = "phone";
    occurrence.asserted_at = at(occurrence_asserted);
    directory_.occurrences.push_back(occurrence);
  }
  // Appends instead of replacing, so a second call leaves the earlier revocation in place. Revoked
  // and effective times are equal, so these tests do not tell which of the two admission reads.
  void revoke_device(const char* effective) {
    records::IdentityOccurrenceRevocation revocation;
    revocation.identity_key_id = "user";
    revocation.occurrence_key_id = "device";
    revocation.revoked_at = at(effective);
    revocation.effective_at = at(effective);
    directory_.revocations.push_back(revocation);
  }
  // The table name is pasted into the SQL text, so pass fixed names only.
  std::int64_t rows(const std::string& table) {
    return store_.count("SELECT COUNT(*) FROM " + table);
  }
};

// Each refused set names its reason and detail, and nothing of it is stored: no carrier row is
// handed to the attestation plane and no grant row is written.
TEST_F(KeyGrantAdmissionTest, RefusedSetsLeaveNothingBehind) {
  // This row must exist before the content case runs. Without it, the stranger's set would be
  // parked as pending instead of being refused, because there would be no author to compare the
  // signer with.
  store_.put_row(blob_, "inline", blob_test::bytes_of("x"), std::nullopt, 1, "invisible_encrypted",
                 "self", "author");
  store_.exec("INSERT INTO federation_streams (stream_id, cohort_scope, owner_key_id) VALUES "
              "('s1', 'self', 'owner')");
  // Attesting and scrub keys are equal here, both empty, yet the set must still fail as
  // signer_not_self: equality alone is not enough.
  records::SignedAttestation unsigned_set = epoch_set("", "", {});
  unsigned_set.attestation.attesting_key_id = "";
  records::SignedAttestation foreign_scrub = epoch_set("m", "m", {});
  foreign_scrub.attestation.scrub_key_id = "other";
  // The envelope is replaced as a whole because epoch_set always names comm. Signer and minter
  // stay user, so the unknown community is the only thing left to refuse.
  records::SignedAttestation unknown_community = epoch_set("user", "user", {});
  unknown_community.attestation.attestation_envelope =
      base::json::parse(R"({"kind":"key_grant","axis":"epoch","community_key_id":"nowhere",)"
                        R"("minter_key_id":"user","epoch":1,"wraps":[]})");
  // The detail is a std::string, unlike the other texts, because some expected details are
  // composed at run time from the algorithm name or the blob's digest.
  struct Case {
    const char* name;
    records::SignedAttestation set;
    const char* reason;
    std::string detail;
  };
  // The cases pin exact wording. In the first, user is an active member and two wraps are bad, r3
  // with its trailing blank and r4 with another name; the expected detail names r3, so the first
  // bad wrap in list order is the one reported.
  const std::vector<Case> cases = {
      {"a wrap's algorithm carries a trailing blank",
       epoch_set("user", "user",
                 {{"r1", kV2}, {"r2", kV2}, {"r3", std::string(kV2) + " "}, {"r4", "other"}}),
       "wrap_algorithm_not_v2",
       "wrap for r3 carries wrap_algorithm " + std::string(kV2) + " ; only " + kV2 +
           " is admissible (VR 4.4.3.4.1 / VR 5.2)"},
      {"empty signer", unsigned_set, "signer_not_self",
       "attesting_key_id  != scrub_key_id ; a key_grant set is signed by the party it speaks for"},
      {"scrubbed by another key", foreign_scrub, "signer_not_self",
       "attesting_key_id m != scrub_key_id other; a key_grant set is signed by the party it "
       "speaks for"},
      {"not the minter", epoch_set("user", "m", {{"r1", kV2}}), "signer_not_minter",
       "signer user is not the set's minter m; only M signs M's counter (BLOB_REPLICATION.md §11)"},
      {"community unknown here", unknown_community, "signer_not_active_member",
       "signer user is not an active member occurrence of community nowhere at "
       "2026-03-01T12:00:00.500+00:00 per this node's roster fold"},
      {"a node key on the roster bound to no user", epoch_set("bare-node", "bare-node", {}),
       "signer_not_active_member",
       "signer bare-node is not an active member occurrence of community comm at "
       "2026-03-01T12:00:00.500+00:00 per this node's roster fold"},
      {"content signer unrelated to the author", content_set("stranger", {{"r1", kV2}}),
       "signer_not_author",
       "signer stranger is neither the author author of blob " + hex_ +
           " nor an active occurrence of them"},
      {"stream signer not the owner",
       carrier("att-s", "stranger", "key_grant:stream:v1",
               R"({"kind":"key_grant","axis":"stream","stream_id":"s1","epoch":0,)"
               R"("cohort_scope":"self","owner_key_id":"owner","wraps":[]})"),
       "signer_not_stream_owner",
       "signer stranger does not speak for the owner of stream s1 on this node; a stream's keys "
       "are granted by its single sender (VR 5.3.3.1)"},
      {"malformed envelope", carrier("att-m", "user", "key_grant:epoch:v1", R"({"kind":"other"})"),
       "malformed", "envelope `kind` is not `key_grant`"},
  };
  for (const Case& c : cases) {
    try {
      apply(c.set);
      // Non-fatal, so one wrongly admitted case is reported by name and the remaining cases still
      // run.
      ADD_FAILURE() << c.name;
    } catch (const records::FederationError& error) {
      const auto* refusal = error.get<records::federation_error::KeyGrantRefused>();
      // Fatal, because the next two lines dereference the pointer. It is null when the error is
      // some other kind of federation error, and the message then shows which.
      ASSERT_NE(refusal, nullptr) << c.name << ": " << error.what();
      EXPECT_EQ(refusal->reason, c.reason) << c.name;
      EXPECT_EQ(refusal->detail, c.detail) << c.name;
    }
  }
  // Checked once after the loop, which is enough because a trace left by any case would still be
  // there. The three counts cover the grant tables of the epoch, content and stream axes.
  EXPECT_TRUE(directory_.applied.empty());
  EXPECT_EQ(rows("federation_community_dek_member_grants"), 0);
  EXPECT_EQ(rows("federation_blob_key_grants"), 0);
  EXPECT_EQ(rows("federation_stream_dek_grants"), 0);
}

TEST_F(KeyGrantAdmissionTest, AnEpochSetFromAnActiveMemberIsProjectedOnceAndRepairsStrandedBindings) {
  // Binds the blob to a minter for which this test stores neither an epoch key nor a grant. That
  // makes the binding stranded, the condition under which admission may move it to the set's own
  // minter.
  store_.backend().run_writer_task([&](Connection& db) {
    Statement s = db.prepare_uncached(
        "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
        "minter_key_id, epoch) VALUES (?1, 'comm', 'author-in-minter-place', 4)");
    s.bind_blob(1, blob_);
    s.run();
  });
  // Has to be alive before the set is applied, since the log line searched for below is written
  // during admission.
  base::log::Capture capture;
  const kg::KeyGrantAdmission first = apply(epoch_set("user", "user", {{"r2", kV2}, {"r1", kV2}}));
  EXPECT_EQ(first.axis, kg::KeyGrantAxis(kg::key_grant_axis::Epoch{"comm", "user", 4}));
  EXPECT_EQ(first.wraps_offered, 2u);
  // Both recipients are new, so written equals offered; on the second pass the same two wraps
  // count as offered 2, written 0.
  EXPECT_EQ(first.wraps_written, 2u);
  EXPECT_FALSE(first.pending);
  EXPECT_EQ(store_.text("SELECT minter_key_id FROM federation_community_blob_epoch"), "user");
  bool rebound_logged = false;
  for (const std::string& line : capture.lines()) {
    rebound_logged = rebound_logged ||
                     line.find("key_grant admission rebound stranded blob epoch bindings (#876)") !=
                         std::string::npos;
  }
  EXPECT_TRUE(rebound_logged);

  // Applied again: the plane answers unchanged, nothing new is written, the set is admitted.
  directory_.outcome = records::Unchanged{};
  const kg::KeyGrantAdmission again = apply(epoch_set("user", "user", {{"r2", kV2}, {"r1", kV2}}));
  EXPECT_EQ(again.wraps_offered, 2u);
  EXPECT_EQ(again.wraps_written, 0u);
  // Compares the whole compact text, so the order of the keys and the string form of the outcome
  // are part of what is pinned, not just the values.
  EXPECT_EQ(base::json::write_compact(kg::key_grant_admission_json(again)),
            R"({"axis":{"axis":"epoch","community_key_id":"comm","minter_key_id":"user","epoch":4},)"
            R"("attestation":"unchanged","wraps_offered":2,"wraps_written":0,"pending":false})");
  // Two hand-overs of the same attestation id: admission gives the carrier to the plane again on a
  // repeat and leaves it to the plane to recognise it. The grant table still holds the two rows of
  // the first pass.
  EXPECT_EQ(directory_.applied.size(), 2u);
  EXPECT_EQ(rows("federation_community_dek_member_grants"), 2);
}

// A body pulled before its sealer's set arrived was bound to another minter that had granted
// this node the epoch (its own key): the sealer's set re-points that binding when the sealer
// speaks for the body's author and the bound minter does not; a body the bound minter speaks
// for, and one whose author is unknown, keep their binding.
TEST_F(KeyGrantAdmissionTest, AnEpochSetRepointsBindingsToTheMinterSpeakingForTheAuthor) {
  // Two camps: user and author-a share user-a, node-b and author-b share user-b. The set's signer
  // therefore speaks for the first blob's author, and the bound minter for the second's.
  audience_.principals["user"] = {"user-a"};
  audience_.principals["author-a"] = {"user-a"};
  audience_.principals["node-b"] = {"user-b"};
  audience_.principals["author-b"] = {"user-b"};
  const federation::BlobHash misbound = blob_test::sha_of(blob_test::bytes_of("by a"));
  const federation::BlobHash own = blob_test::sha_of(blob_test::bytes_of("by b"));
  // Gets a binding below but no blob row, which is how its author comes to be unknown.
  const federation::BlobHash anonymous = blob_test::sha_of(blob_test::bytes_of("by nobody"));
  store_.put_row(misbound, "inline", blob_test::bytes_of("a"), std::nullopt, 1, "community_dek",
                 "community", "author-a");
  store_.put_row(own, "inline", blob_test::bytes_of("b"), std::nullopt, 1, "community_dek",
                 "community", "author-b");
  // This node's own key granted it epoch 4 before the author's node's set arrived.
  store_.storage().community_dek_put_member_grant("comm", "node-b", 4, "me", kV2, "{}");
  // All three bindings start at node-b, which has a stored grant for epoch 4. None is stranded, so
  // the repair from the previous test does not apply, and a change can come only from comparing
  // minters with authors.
  for (const federation::BlobHash& sha : {misbound, own, anonymous}) {
    store_.backend().run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
          "minter_key_id, epoch) VALUES (?1, 'comm', 'node-b', 4)");
      s.bind_blob(1, sha);
      s.run();
    });
  }
  base::log::Capture capture;
  (void)apply(epoch_set("user", "user", {{"me", kV2}}));
  // Moves because user shares user-a with author-a while node-b does not. The next two stay:
  // node-b shares user-b with author-b, and the third has no author to compare. The optional is
  // dereferenced unchecked, relying on the bindings inserted above.
  EXPECT_EQ(store_.storage().community_dek_blob_epoch(misbound)->minter_key_id, "user");
  EXPECT_EQ(store_.storage().community_dek_blob_epoch(own)->minter_key_id, "node-b");
  EXPECT_EQ(store_.storage().community_dek_blob_epoch(anonymous)->minter_key_id, "node-b");
  bool logged = false;
  for (const std::string& line : capture.lines()) {
    // Both fragments must occur in the same log line, so the count of 1 belongs to this message
    // and confirms that just one of the three bindings moved.
    logged = logged || (line.find("re-pointed blob epoch bindings to the minter that speaks for "
                                  "their author") != std::string::npos &&
                        line.find("repointed=1") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

// A device key that is not itself on the roster speaks for the user whose occurrence it is,
// unless that occurrence was revoked between its own assertion and the set's.
TEST_F(KeyGrantAdmissionTest, ADeviceSpeaksForItsUserUntilItsOccurrenceIsRevoked) {
  // The occurrence starts a month before the set's asserted_at of 1 March, so the device is
  // already tied to the user when the set is judged.
  device_of_user("2026-02-01T00:00:00Z");
  revoke_device("2026-04-01T00:00:00Z");  // after the set's asserted_at: does not count
  EXPECT_EQ(apply(epoch_set("device", "device", {{"r1", kV2}})).wraps_written, 1u);

  // 15 February lies between the occurrence's assertion on 1 February and the set's on 1 March, so
  // it ends the device's standing. The April revocation is still listed beside it and still has no
  // effect.
  revoke_device("2026-02-15T00:00:00Z");  // before the set's asserted_at
  try {
    // Takes a new attestation id, so the set is judged as a separate one and not as a repeat of
    // the set admitted above.
    apply(epoch_set("device", "device", {{"r1", kV2}}, "att-2"));
    ADD_FAILURE() << "revoked device admitted";
  } catch (const records::FederationError& error) {
    ASSERT_NE(error.get<records::federation_error::KeyGrantRefused>(), nullptr) << error.what();
    EXPECT_EQ(error.get<records::federation_error::KeyGrantRefused>()->reason,
              "signer_not_active_member");
  }
}

TEST_F(KeyGrantAdmissionTest, ACarrierRowThePlaneRefusesIsNotProjected) {
  // A refusal by the plane is returned as an outcome, not thrown. Admission has to turn it into
  // its own attestation_refused error before it writes grants.
  directory_.outcome = records::Refused<records::AttestationApplyRefusal>{
      records::AttestationApplyRefusal::conflicting_attestation};
  try {
    apply(epoch_set("user", "user", {{"r1", kV2}}));
    ADD_FAILURE() << "conflicting carrier admitted";
  } catch (const records::FederationError& error) {
    // The message joins the reason in brackets with the detail, and names the plane's refusal in
    // CamelCase, whereas the JSON rendering further down uses snake case.
    EXPECT_EQ(std::string(error.what()),
              "key_grant refused (attestation_refused): the attestation plane refused the carrier "
              "row: ConflictingAttestation");
  }
  EXPECT_EQ(rows("federation_community_dek_member_grants"), 0);

  // An identical row already present is not a refusal of the set.
  directory_.outcome = records::Refused<records::AttestationApplyRefusal>{
      records::AttestationApplyRefusal::already_present_identical};
  // A set with no wraps is admitted as well, with 0 offered. The JSON still shows the plane's
  // refusal under attestation, so a reader of the result must not take that field to mean that the
  // set failed.
  const kg::KeyGrantAdmission admitted = apply(epoch_set("user", "user", {}));
  EXPECT_EQ(admitted.wraps_offered, 0u);
  EXPECT_NE(base::json::write_compact(kg::key_grant_admission_json(admitted))
                .find(R"("attestation":{"refused":{"reason":"already_present_identical"}})"),
            std::string::npos);
}

TEST_F(KeyGrantAdmissionTest, AContentSetBeforeItsBytesWaitsPendingThenProjects) {
  // No blob row exists yet, so there is no author to check the signer against. The set is recorded
  // as pending and its two wraps are counted as offered but not written.
  const kg::KeyGrantAdmission early = apply(content_set("author", {{"r1", kV2}, {"r2", kV2}}));
  EXPECT_TRUE(early.pending);
  EXPECT_EQ(early.wraps_written, 0u);
  EXPECT_EQ(early.wraps_offered, 2u);
  directory_.outcome = records::Unchanged{};
  EXPECT_TRUE(apply(content_set("author", {{"r1", kV2}, {"r2", kV2}})).pending);
  // One entry after two applies: the same attestation id for the same blob and scope is not
  // recorded twice.
  EXPECT_EQ(store_.storage().key_grant_pending_list(blob_, "self"),
            (std::vector<federation::PendingKeyGrant>{{"att-content", "author"}}));
  EXPECT_EQ(rows("federation_blob_key_grants"), 0);

  // Once the blob row is here, the author's set projects at once; its earlier pending entry is
  // the adopt's to clear.
  store_.put_row(blob_, "inline", blob_test::bytes_of("x"), std::nullopt, 1, "invisible_encrypted",
                 "self", "author");
  // The third apply of the same id projects even though the plane answers unchanged. Projection
  // follows from the blob row being present, not from the carrier being new.
  const kg::KeyGrantAdmission late = apply(content_set("author", {{"r1", kV2}, {"r2", kV2}}));
  EXPECT_FALSE(late.pending);
  EXPECT_EQ(late.wraps_written, 2u);
  // Fetches one recipient's wrap by name to show that keys and wraps were not swapped; a row count
  // would miss that.
  EXPECT_EQ(store_.text("SELECT wrapped_dek FROM federation_blob_key_grants WHERE "
                        "recipient_key_id = 'r2'"),
            "dek-r2");

  // An occurrence of the author (same collective) also speaks for the blob.
  audience_.principals["device"] = {"author"};
  // The author needs an entry of its own, because the device speaks for it through the principal
  // they share.
  audience_.principals["author"] = {"author"};
  // r3 is a new recipient, so it is added beside r1 and r2, and only this one wrap is counted.
  EXPECT_EQ(apply(content_set("device", {{"r3", kV2}}, "att-device")).wraps_written, 1u);
}

// The bytes land between the pending write and the second provenance read (a trigger stands in
// for the adopt): the set projects and its own entry is removed; an unrelated signer's entry is
// removed and the set refused, its carrier row kept.
TEST_F(KeyGrantAdmissionTest, BytesLandingMidAdmissionProjectOrRefuseAtOnce) {
  // SQLite ties a TEMP trigger to the connection that created it, so this works only while exec
  // and the pending write share a connection. It fires inside the pending insert, which puts the
  // blob row in place before admission reads provenance a second time.
  store_.exec("CREATE TEMP TRIGGER bytes_land AFTER INSERT ON federation_key_grant_pending BEGIN "
              "INSERT OR IGNORE INTO federation_blobs (sha256, storage_kind, bytes_inline, "
              "size_bytes, cohort_scope, crypto_tier, author_key_id) VALUES (NEW.at_rest_sha256, "
              "'inline', x'00', 1, 'self', 'invisible_encrypted', 'author'); END");
  const kg::KeyGrantAdmission landed = apply(content_set("author", {{"r1", kV2}}));
  EXPECT_FALSE(landed.pending);
  EXPECT_EQ(landed.wraps_written, 1u);
  EXPECT_TRUE(store_.storage().key_grant_pending_list(blob_, "self").empty());

  // Takes the bytes away again so the next set also starts without them. With the row left in
  // place, the stranger would be refused at the first provenance read, and its carrier would never
  // reach the plane.
  store_.exec("DELETE FROM federation_blobs");
  try {
    apply(content_set("stranger", {{"r9", kV2}}, "att-stranger"));
    ADD_FAILURE() << "a stranger's set projected";
  } catch (const records::FederationError& error) {
    ASSERT_NE(error.get<records::federation_error::KeyGrantRefused>(), nullptr) << error.what();
    EXPECT_EQ(error.get<records::federation_error::KeyGrantRefused>()->reason, "signer_not_author");
  }
  EXPECT_TRUE(store_.storage().key_grant_pending_list(blob_, "self").empty());
  // Unlike the refusals in the first test, this one comes after the hand-over, because the author
  // became known only once the set had been parked.
  EXPECT_EQ(directory_.applied.back(), "att-stranger");
  // The single row is r1 from the author's set; the stranger's r9 was never written.
  EXPECT_EQ(rows("federation_blob_key_grants"), 1);
}

TEST_F(KeyGrantAdmissionTest, AStreamSetWithoutLocalKeyStateRecordsTheSignerAsSealer) {
  // No federation_streams row is inserted for peer-stream, so there is no recorded owner to
  // compare with. The signer is also the owner named in the envelope.
  const kg::KeyGrantAdmission admitted =
      apply(carrier("att-s", "sender", "key_grant:stream:v1",
                    R"({"kind":"key_grant","axis":"stream","stream_id":"peer-stream","epoch":2,)"
                    R"("cohort_scope":"family","owner_key_id":"sender","family_key_id":"sender",)"
                    R"("wraps":)" + wraps_json({{"r1", kV2}}) + "}"));
  EXPECT_EQ(admitted.wraps_written, 1u);
  // Reads both columns in one value: the sealer is the signer, and the scope is the envelope's
  // family.
  EXPECT_EQ(store_.text("SELECT sealer_key_id || '/' || cohort_scope FROM federation_stream_dek_grants"),
            "sender/family");
}

}  // namespace
}  // namespace fenra::store::sqlite
