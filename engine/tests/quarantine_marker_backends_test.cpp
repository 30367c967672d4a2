// The quarantine marker door on every backend, with markers hybrid-signed by real keys: one
// table of markers, a refusal per check in the order the checks run (each leaves nothing
// stored) and the two admitted forms, then a release lifting a withholding as the fold reads it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/quarantine_marker.hpp"
#include "fenra/federation/quarantine/marker_payload.hpp"
#include "fenra/federation/quarantine/quarantine_fold.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::engine {
namespace {

using base::json::Object;
using base::json::Value;
using federation::crossing::testing::canonical_hash;
using federation::crossing::testing::Signer;
using federation::quarantine::released_marker_payload;
using federation::quarantine::withheld_marker_payload;
using records::Attestation;
using store::test::admissible;
using store::test::DirectoryOnBackends;
using Refusal = QuarantineMarkerRefusal;

// Makes a community whose one member, the founder, joins at the founding instant. Under
// "founder_only" consensus the test needs no further votes or members to give that key its
// standing.
records::Community founded_by(std::string community_id, std::string founder) {
  records::Community c;
  // Copied here and moved on the next line, so this order matters: swapped, the key id would be
  // taken from a string already moved from.
  c.community_key_id = community_id;
  c.community_name = std::move(community_id);
  c.members.push_back(records::CommunityMember{std::move(founder),
                                               store::test::at("2026-01-01T00:00:00Z"),
                                               std::string("founder")});
  c.founded_at = store::test::at("2026-01-01T00:00:00Z");
  c.consensus_protocol = "founder_only";
  return c;
}

// The node ("q-node", a user-role key and so steward-bound) founds "c1" and with it holds slash
// there; "c2" is founded by another key. "q-subject" and "q-other" are known keys; "w-held"
// withholds q-subject, "r-held" releases it and "w-other" withholds q-other, all three admitted
// through the door itself two seconds before the markers under test.
template <typename Store>
class QuarantineMarkers : public DirectoryOnBackends<Store> {
 protected:
  // The order is keys, communities, clock, markers: marker() stamps its rows from now_, and the
  // door looks up both the quarantined key and the community, so the three seeded markers have to
  // come last.
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so without
    // this check seeding would go on against a store that was never set up.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* signer : {&node_, &founder2_}) {
      // The record takes its role and other columns from admissible() but its two public keys from
      // the Signer. Otherwise signatures made by node_ and founder2_ would not match the keys the
      // directory holds for them.
      records::KeyRecord record = admissible(signer->key_id(), "user");
      const records::KeyRecord pinned = signer->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      store::test::put(this->dir(), record);
    }
    // These two keys are quarantined but sign nothing here, so their records keep the public keys
    // admissible() gives them.
    for (const char* key : {"q-subject", "q-other"}) store::test::put(this->dir(), admissible(key));
    seed(this->store_, founded_by("c1", node_.key_id()));
    seed(this->store_, founded_by("c2", founder2_.key_id()));
    // Rows are asserted at the store's clock, to the microsecond the relational stores keep.
    now_ = base::Instant::now();
    // Cuts the instant down to whole microseconds: 123'456'789 ns becomes 123'456'000. The same
    // instant goes into the row's column and into the signed envelope, so a store that rounded it
    // would leave the two disagreeing.
    now_.nanos -= now_.nanos % 1000;

    // w-held goes in before r-held because a release has to name a withheld marker already stored.
    // A failed ASSERT here also keeps the test body from running.
    ASSERT_TRUE(admit(marker("w-held", withheld("q-subject"), "q-subject", -2)).admitted());
    ASSERT_TRUE(admit(marker("r-held", release("q-subject", "w-held"), "q-subject", -2)).admitted());
    ASSERT_TRUE(admit(marker("w-other", withheld("q-other"), "q-other", -2)).admitted());
  }

  // A well-formed withholding filed for c1, where the node holds slash. The table's cases start
  // from it and spoil one thing at a time.
  static Value withheld(std::string key) {
    return withheld_marker_payload(std::move(key), "c1", "dlg-1", "spam wave");
  }
  // Here marker_id is the withheld marker being lifted, not the id of the release row itself,
  // which is given to marker().
  static Value release(std::string key, std::string marker_id) {
    return released_marker_payload(std::move(key), "c1", std::move(marker_id), "dlg-1",
                                   "appeal upheld");
  }

  // A federation-tier "scores" row by the node about `attested`: the payload's members, then the
  // signed instant and the row's typed-column mirror, hybrid-signed over the canonical bytes. A
  // payload that is not a non-empty object is the whole envelope.
  Attestation marker(std::string id, Value payload, std::string attested,
                     std::int64_t offset_seconds = 0) const {
    // Fixes the signer to the node and the type to "scores"; a negative offset_seconds places the
    // row before now_.
    return signed_row(node_, "scores", std::move(id), std::move(payload), std::move(attested),
                      offset_seconds);
  }
  // The columns are filled first because the mirror copies them, then the envelope is completed,
  // and the hash and signatures come last because they cover the finished envelope. The signer is
  // a parameter so that founder2_ can sign a delegation in the same way.
  Attestation signed_row(const Signer& by, std::string type, std::string id, Value payload,
                         std::string attested, std::int64_t offset_seconds) const {
    Attestation row;
    row.attestation_id = std::move(id);
    row.attesting_key_id = by.key_id();
    row.attested_key_id = std::move(attested);
    row.attestation_type = std::move(type);
    row.asserted_at = now_;
    row.asserted_at.seconds += offset_seconds;
    row.scrub_key_id = by.key_id();
    row.scrub_timestamp = row.asserted_at;
    // An arbitrary text, not a digest of the row. The admitted cases pass with it, so admission
    // does not hang on the caller computing this value.
    row.persist_row_hash = "caller-supplied";
    // Leaving other payloads untouched is what lets the first two table cases work: an empty
    // object that gained a signed instant and a mirror would no longer be empty.
    if (payload.is_object() && !payload.as_object().empty()) {
      // Works on a copy, so the payload's own members stay in front in their given order and the
      // additions follow them.
      Object envelope = payload.as_object();
      envelope.push_back("asserted_at", Value(base::format_rfc3339(row.asserted_at)));
      // Read from the row rather than from the arguments, some of which have been moved from by
      // now. A column changed after this point would no longer agree with its signed mirror.
      Object mirror;
      mirror.push_back("attestation_id", Value(row.attestation_id));
      mirror.push_back("attesting_key_id", Value(row.attesting_key_id));
      mirror.push_back("attestation_type", Value(row.attestation_type));
      mirror.push_back("attested_key_id", Value(row.attested_key_id));
      mirror.push_back("subject_key_ids", Value(base::json::Array{}));
      mirror.push_back("cohort_scope", Value(row.cohort_scope));
      envelope.push_back("row", Value(std::move(mirror)));
      payload = Value(std::move(envelope));
    }
    row.attestation_envelope = std::move(payload);
    // Hash and signatures are taken over the same final envelope. Any later edit to it leaves both
    // stale, which is what the tampering cases rely on.
    row.original_content_hash = canonical_hash(row.attestation_envelope);
    const auto signature = by.sign(row.attestation_envelope);
    row.scrub_signature_classical = signature.classical;
    row.scrub_signature_pqc = signature.pqc;
    return row;
  }

  // Submits the row to the door over this fixture's directory. An empty `refused` in the verdict
  // means the marker was admitted.
  QuarantineMarkerVerdict admit(const Attestation& row) const {
    return record_quarantine_marker(this->dir(), records::SignedAttestation{row});
  }

  Signer node_{"q-node", 61};
  Signer founder2_{"q-founder2", 62};
  // Set once in SetUp and then held still, so offsets between rows of one test are exact however
  // long the test takes.
  base::Instant now_;
};

using MarkerBackends = ::testing::Types<store::test::MemoryStore, store::test::SqliteStore,
                                        store::test::PostgresStore>;
// Each typed test runs once per store, and gtest builds a new fixture each time, so SetUp seeds
// the keys, communities and markers again.
TYPED_TEST_SUITE(QuarantineMarkers, MarkerBackends);

// An existing member is overwritten where it stands, keeping its position; a new one goes to the
// end. The payload must already be an object.
void set(Value& payload, std::string_view name, Value value) {
  if (Value* member = payload.as_object().find(name)) {
    *member = std::move(value);
  } else {
    payload.as_object().push_back(std::string(name), std::move(value));
  }
}

// Rebuilds the object from the other members in their order. Dropping a name that is absent leaves
// an equal object.
void drop(Value& payload, std::string_view name) {
  Object kept;
  for (const auto& [key, value] : payload.as_object().members()) {
    if (key != name) kept.push_back(key, value);
  }
  payload = Value(std::move(kept));
}

// Each case takes a marker that would be admitted and breaks it, so the refusal that comes back
// names the check that caught it. The cases run in sequence on one store, and the admitted ones
// stand last, so the refused ones all meet the state SetUp left.
TYPED_TEST(QuarantineMarkers, EachCheckRefusesInOrderAndOnlyAdmittedMarkersAreStored) {
  struct Case {
    const char* name;
    // Empty means the marker is expected to be admitted.
    std::optional<Refusal> expected;
    // Chooses the starting payload: a release of w-held when true, otherwise a fresh withholding
    // of q-subject.
    bool release = false;
    // Edits the payload and the attested key before signing.
    std::function<void(Value& payload, std::string& attested)> edit = nullptr;
    // Changes the grounds once hash and signatures exist, so the row carries signatures over
    // different bytes.
    bool tamper_after_signing = false;
  };
  const std::string node = this->node_.key_id();
  const std::vector<Case> cases = {
      {"the envelope is a JSON string", Refusal::DimensionMismatch, false,
       [](Value& p, std::string&) { p = Value("quarantine:withheld:v1"); }},
      {"the envelope is an empty object", Refusal::DimensionMismatch, false,
       [](Value& p, std::string&) { p = Value(Object{}); }},
      {"the dimension is another quarantine word", Refusal::DimensionMismatch, false,
       [](Value& p, std::string&) { set(p, "dimension", Value("quarantine:node:v1")); }},
      {"the dimension is not a string", Refusal::DimensionMismatch, false,
       [](Value& p, std::string&) { set(p, "dimension", Value(true)); }},
      {"the community id is empty", Refusal::MalformedEnvelope, false,
       [](Value& p, std::string&) { set(p, "community_id", Value("")); }},
      {"the quarantined key is missing", Refusal::MalformedEnvelope, false,
       [](Value& p, std::string&) { drop(p, "quarantines_key_id"); }},
      {"a release names no released marker", Refusal::MalformedEnvelope, true,
       [](Value& p, std::string&) { drop(p, "releases_marker_id"); }},
      {"the delegation id is the number 7", Refusal::Unattributed, false,
       [](Value& p, std::string&) { set(p, "delegation_id", Value(7)); }},
      {"filed against the node's own key", Refusal::NotFiledAgainstSubject, false,
       [node](Value&, std::string& attested) { attested = node; }},
      {"no key record for the quarantined key, signature broken too", Refusal::SubjectKeyUnknown,
       false,
       [](Value& p, std::string& attested) {
         set(p, "quarantines_key_id", Value("q-nobody"));
         // The attested key moves together with the payload's key; otherwise the row would be
         // refused earlier as not filed against its subject. The broken signature shows that the
         // key lookup comes before the signature check.
         attested = "q-nobody";
       },
       true},
      {"the signature covers other bytes", Refusal::UnverifiableSignature, false, nullptr, true},
      {"a release of a release", Refusal::MarkerUnknown, true,
       [](Value& p, std::string&) { set(p, "releases_marker_id", Value("r-held")); }},
      {"a release of another key's withheld marker", Refusal::MarkerUnknown, true,
       [](Value& p, std::string&) { set(p, "releases_marker_id", Value("w-other")); }},
      {"a withheld marker releasing nothing held", Refusal::MarkerUnknown, false,
       [](Value& p, std::string&) { set(p, "releases_marker_id", Value("w-nowhere")); }},
      {"filed for a community where the node holds no slash", Refusal::SlashUnauthorized, false,
       [](Value& p, std::string&) { set(p, "community_id", Value("c2")); }},
      {"a second withheld marker for a withheld key", std::nullopt},
      {"a release of the held withheld marker", std::nullopt, true},
  };

  // Gives the ids m-0 to m-16, one per case, so the lookup at the end of the loop can find no row
  // but this case's own.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m-" + std::to_string(index++);
    Value payload = c.release ? this->release("q-subject", "w-held") : this->withheld("q-subject");
    // Matches the key named in both starting payloads; a case that changes just one of the two
    // makes them disagree.
    std::string attested = "q-subject";
    if (c.edit) c.edit(payload, attested);
    Attestation row = this->marker(id, std::move(payload), attested);
    // "grounds" is free text, so editing it leaves the payload well formed and the stale signature
    // is the one thing left to object to.
    if (c.tamper_after_signing) set(row.attestation_envelope, "grounds", Value("edited"));

    const QuarantineMarkerVerdict verdict = this->admit(row);
    EXPECT_EQ(verdict.refused, c.expected)
        << (verdict.refused ? quarantine_marker_refusal_word(*verdict.refused) : "admitted");
    // Checked both ways: a refused marker must leave no row under its id, and an admitted one must
    // be readable.
    EXPECT_EQ(this->dir().get_attestation(id).has_value(), !c.expected.has_value());
  }
}

// Needs no store. The table is written by hand, so a newly added refusal is not covered until it
// gets a row here.
TEST(QuarantineMarkerRefusals, TheReasonWordsAreTheSystemsOwn) {
  const std::vector<std::pair<Refusal, std::string_view>> words = {
      {Refusal::DimensionMismatch, "dimension_mismatch"},
      {Refusal::MalformedEnvelope, "malformed_envelope"},
      {Refusal::Unattributed, "unattributed"},
      {Refusal::NotFiledAgainstSubject, "not_filed_against_subject"},
      {Refusal::SubjectKeyUnknown, "subject_key_unknown"},
      {Refusal::UnverifiableSignature, "unverifiable_signature"},
      {Refusal::MarkerUnknown, "marker_unknown"},
      {Refusal::SlashUnauthorized, "slash_unauthorized"},
  };
  for (const auto& [refusal, word] : words) EXPECT_EQ(quarantine_marker_refusal_word(refusal), word);
}

// Compares the written text, which pins member order as well as names and values. Order matters
// because the signed bytes come from this payload.
TEST(QuarantineMarkerPayloads, MembersInTheirOrder) {
  EXPECT_EQ(base::json::write_compact(withheld_marker_payload("k", "c", "d", "g")),
            R"({"dimension":"quarantine:withheld:v1","quarantines_key_id":"k","community_id":"c",)"
            R"("delegation_id":"d","grounds":"g"})");
  // "w", the third argument, lands in releases_marker_id between the community and the delegation;
  // the withheld form has no such member.
  EXPECT_EQ(base::json::write_compact(released_marker_payload("k", "c", "w", "d", "g")),
            R"({"dimension":"quarantine:released:v1","quarantines_key_id":"k","community_id":"c",)"
            R"("releases_marker_id":"w","delegation_id":"d","grounds":"g"})");
}

// Submits one identical row twice with a delegation stored in between, so the changed verdict can
// come from nothing but the delegation.
TYPED_TEST(QuarantineMarkers, ASlashDelegatedByTheCommunitysFounderAdmitsTheRefusedMarker) {
  Value payload = this->withheld("q-subject");
  set(payload, "community_id", Value("c2"));
  const Attestation row = this->marker("m-c2", std::move(payload), "q-subject");
  // The refusal leaves nothing stored, so the same id m-c2 can be submitted again below.
  EXPECT_EQ(this->admit(row).refused, Refusal::SlashUnauthorized);

  Object scope;
  scope.push_back("dimension", Value("trust:delegates:v1"));
  scope.push_back("scope", Value(base::json::Array{Value("slash")}));
  // Stored directly in the directory, not through the marker door. c2's founder signs it, it is
  // about q-node, and it is dated one second before the marker that relies on it.
  this->dir().put_attestation(records::SignedAttestation{this->signed_row(
      this->founder2_, "delegates_to", "dlg-c2", Value(std::move(scope)), "q-node", -1)});
  EXPECT_TRUE(this->admit(row).admitted());
  EXPECT_TRUE(this->dir().get_attestation("m-c2").has_value());
}

// Builds a timeline for q-other: w-other at -2 s, w-2 at -1 s, r-2 at 0, and the fold is asked at
// +1 s.
TYPED_TEST(QuarantineMarkers, AnAdmittedReleaseLiftsTheWithholdingWithoutMergingIntoNeverWithheld) {
  using federation::quarantine::quarantine_state_token;
  using federation::quarantine::resolve_quarantine;
  // One second past the newest row, so that every marker of the timeline already lies in the past
  // when the fold is read.
  base::Instant later = this->now_;
  later.seconds += 1;
  // Held: w-other alone about q-other; a fresh withheld then a release of it.
  ASSERT_TRUE(this->admit(this->marker("w-2", this->withheld("q-other"), "q-other", -1)).admitted());
  EXPECT_EQ(quarantine_state_token(resolve_quarantine(this->dir(), "q-other", later).state),
            "withheld");
  ASSERT_TRUE(
      this->admit(this->marker("r-2", this->release("q-other", "w-2"), "q-other")).admitted());
  const federation::quarantine::QuarantineFold fold =
      resolve_quarantine(this->dir(), "q-other", later);
  // The release names w-2 alone, yet the older w-other does not keep the key withheld.
  EXPECT_EQ(quarantine_state_token(fold.state), "released");
  EXPECT_FALSE(fold.withholds());
  // The fold points at the release that settled the state, not at the withheld marker it lifted.
  EXPECT_EQ(fold.marker_id, "r-2");
  // q-node signed the markers but is the subject of none, so its state has a token of its own,
  // distinct from that of a released key.
  EXPECT_EQ(quarantine_state_token(resolve_quarantine(this->dir(), "q-node", later).state),
            "not_quarantined");
}

}  // namespace
}  // namespace fenra::engine
