// The attestation admission gate over a directory of maps, with rows signed by real Ed25519 +
// ML-DSA-65 keys: what it admits and how it hands the row to the store, the settle of held
// re-offers, the replay of retractions, the derived withdrawal rule, and the bad input it refuses
// with nothing to write.

#include "fenra/federation/admission/attestation_gate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Object;
using base::json::Value;
using crossing::testing::canonical_hash;
using crossing::testing::error_of;
using crossing::testing::Signer;
using records::Attestation;
using records::FederationError;
namespace att = attestation_admission;

// One fixed instant is both the time each row is signed at and the gate's clock, since admit()
// passes it as context.now. Offsets are therefore exact: 301 seconds ahead is 10:05:01, the time
// the skew refusal has to print.
const base::Instant kNow = base::parse_rfc3339("2026-03-01T10:00:00Z");

// Works on a copy and moves whole seconds only, so kNow stays put. A negative count goes back in
// time: at_offset(-86'400) is 10:00:00 on the day before.
base::Instant at_offset(std::int64_t seconds) {
  base::Instant out = kNow;
  out.seconds += seconds;
  return out;
}

// Key records, attestation rows, wire bytes held by content hash, and the write-scope calls.
class GateDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  // std::less<> lets the string_view lookups below search without building a std::string. A key
  // that is not entered here counts as unregistered, which several refusals rely on.
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  // Rows the store is taken to hold already. Admission adds nothing here, because admit() hands
  // the directory over as const. A test that needs an earlier row, or the row it has just had
  // admitted, must push it itself.
  std::vector<Attestation> rows;
  std::map<std::string, std::string, std::less<>> held_wire;  // content hash -> bytes
  // Mutable because check_write_scope() is const, yet has to leave a trace that a test can read
  // after the gate returns.
  mutable std::vector<std::string> scope_checks;
  // A test that checks the depth reported by the gate should set another number first, as the
  // withdrawal test does with 7, so that the answer cannot be confused with this default.
  std::uint32_t depth = 5;
  // Keyed by the id of the revoked key, which is what revocations_for() searches by. The
  // fingerprint inside a Revocation plays no part in the lookup.
  std::map<std::string, std::vector<records::Revocation>, std::less<>> revocations;

  // Returns a copy, so a test that later edits the map does not change a record already handed
  // out. An id with no entry gives nullopt, not an exception.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    const auto found = keys.find(key_id);
    return found == keys.end() ? std::nullopt : std::optional(found->second);
  }
  // Scans in insertion order and returns the first match, so if two stored rows share an id, the
  // one pushed first hides the other.
  std::optional<Attestation> get_attestation(std::string_view id) const override {
    for (const Attestation& row : rows)
      if (row.attestation_id == id) return row;
    return std::nullopt;
  }
  // Selects by the key a row is about, while list_attestations_by() selects by the key that issued
  // it. A row by alice about bob is found here under "bob-key" and there under "alice-key". Both
  // keep insertion order.
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    std::vector<Attestation> out;
    for (const Attestation& row : rows)
      if (row.attested_key_id == key) out.push_back(row);
    return out;
  }
  std::vector<Attestation> list_attestations_by(std::string_view key) const override {
    std::vector<Attestation> out;
    for (const Attestation& row : rows)
      if (row.attesting_key_id == key) out.push_back(row);
    return out;
  }
  // No family or community exists in this directory, so an attested id can resolve only through
  // `keys`. That is why "ghost-key" in the bad-input table resolves as nothing.
  std::optional<records::Family> lookup_family(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<records::Community> lookup_community(std::string_view) const override {
    return std::nullopt;
  }
  // Stays empty even when `rows` holds delegates_to rows. A test that stores a delegation makes it
  // visible by id and through the two list methods, but not through this one.
  std::vector<Attestation> delegations_to(std::string_view) const override { return {}; }
  std::vector<records::Revocation> revocations_for(std::string_view key_id) const override {
    const auto found = revocations.find(key_id);
    return found == revocations.end() ? std::vector<records::Revocation>{} : found->second;
  }
  // Each key is its own principal, so alice and bob never count as the same party.
  std::string principal_of(std::string_view key_id) const override { return std::string(key_id); }
  std::optional<std::vector<std::uint8_t>> lookup_signed_record_by_content_hash(
      std::string_view kind, std::string_view hash) const override {
    // A lookup under another kind marks the running test as failed but still answers, so the check
    // covers the gate's call without changing its course.
    EXPECT_EQ(kind, "Attestation");
    const auto found = held_wire.find(hash);
    if (found == held_wire.end()) return std::nullopt;
    return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
  }
  // Records the call and never throws, so no refusal in these tests can come from the write scope.
  // A missing cohort id is written as "-", which keeps it apart from an empty one.
  void check_write_scope(std::string_view key_id, std::string_view write_path,
                         std::string_view cohort_scope,
                         std::optional<std::string_view> cohort_id) const override {
    scope_checks.push_back(std::string(key_id) + " " + std::string(write_path) + " " +
                           std::string(cohort_scope) + " " + std::string(cohort_id.value_or("-")));
  }

  std::uint32_t withdraws_walk_depth() const override { return depth; }
};

// GoogleTest builds a new fixture for each test, so keys, rows and revocations added in one test
// do not reach the next.
class AttestationGate : public ::testing::Test {
 protected:
  AttestationGate() : alice_("alice-key", 1), bob_("bob-key", 2) {
    directory_.keys[alice_.key_id()] = alice_.record();
    directory_.keys[bob_.key_id()] = bob_.record();
    // Bob becomes a "user", while alice keeps the type that record() gave her, which the refusal
    // texts below show as "node". Rules that depend on the author's identity type therefore treat
    // the two differently.
    directory_.keys[bob_.key_id()].identity_type = "user";
  }

  // A federation-tier row by `signer` about `about`, its envelope carrying the signed instant,
  // the typed-column mirror and `extra`, hybrid-signed over its canonical bytes.
  Attestation signed_row(const Signer& signer, std::string id, std::string type,
                         std::string about, Object extra = {},
                         std::vector<std::string> subjects = {}) const {
    Attestation row;
    row.attestation_id = std::move(id);
    row.attesting_key_id = signer.key_id();
    row.attested_key_id = std::move(about);
    row.attestation_type = std::move(type);
    // The claimed instant equals the gate's clock, so a row passes the skew rule unless a test
    // moves asserted_at and signs again.
    row.asserted_at = kNow;
    row.subject_key_ids = std::move(subjects);
    row.scrub_key_id = signer.key_id();
    row.scrub_timestamp = kNow;
    // A deliberately wrong hash: the first test checks that the gate replaces it rather than
    // keeping what the caller sent. tier and cohort_scope are left at their defaults, so a test
    // that wants a local row sets both and signs again.
    row.persist_row_hash = "caller-supplied";
    return sign(signer, row, std::move(extra));
  }

  // Rebuilds the whole envelope from the typed columns. Call it again after changing any column
  // copied below, or column and envelope disagree and the row is refused. The old envelope is
  // discarded, so `extra` must be passed again too, or the dimension or reference is lost. Note
  // that tier and the scrub columns are not copied into it.
  Attestation sign(const Signer& signer, Attestation row, Object extra = {}) const {
    Object envelope;
    envelope.push_back("asserted_at", Value(base::format_rfc3339(row.asserted_at)));
    Object mirror;
    mirror.push_back("attestation_id", Value(row.attestation_id));
    mirror.push_back("attesting_key_id", Value(row.attesting_key_id));
    mirror.push_back("attestation_type", Value(row.attestation_type));
    mirror.push_back("attested_key_id", Value(row.attested_key_id));
    base::json::Array subjects;
    for (const std::string& s : row.subject_key_ids) subjects.push_back(Value(s));
    mirror.push_back("subject_key_ids", Value(std::move(subjects)));
    mirror.push_back("cohort_scope", Value(row.cohort_scope));
    envelope.push_back("row", Value(std::move(mirror)));
    // Extra members go at the top level beside "row", not inside the mirror. A dimension or a
    // reference to another row therefore lives only in the envelope and has no typed column to
    // diverge from.
    for (const auto& member : extra.members()) envelope.push_back(member.first, member.second);
    row.attestation_envelope = Value(std::move(envelope));
    // The hash and both signatures are taken from the envelope now stored in the row, so they have
    // to follow the assignment above. Computed earlier, they would cover whatever envelope the row
    // came in with.
    row.original_content_hash = canonical_hash(row.attestation_envelope);
    const crossing::testing::HybridSignature signature = signer.sign(row.attestation_envelope);
    row.scrub_signature_classical = signature.classical;
    row.scrub_signature_pqc = signature.pqc;
    return row;
  }

  // Takes the row by value, so the caller's copy is untouched and can be compared with the result
  // or submitted again. Nothing is stored, which means two calls with the same row meet the same
  // directory.
  AttestationAdmission admit(Attestation row,
                             AttestationWriteOrigin origin = write_origin::Direct{}) const {
    AttestationGateContext context;
    context.now = kNow;
    return admit_attestation(directory_, std::move(row), origin, context);
  }

  // Returns an open Object rather than a finished value, so callers can append a payload, a scope
  // or a reference before signing.
  Object dimension(std::string word) const {
    Object out;
    out.push_back("dimension", Value(std::move(word)));
    return out;
  }

  Signer alice_, bob_;
  GateDirectory directory_;
};

TEST_F(AttestationGate, AdmitsASignedRowWithItsRowHashRecomputedAndItsWireKey) {
  const Attestation row = signed_row(alice_, "a-1", "scores", "bob-key", dimension("trust:x:v1"));
  const AttestationAdmission outcome = admit(row);
  const auto* admitted = std::get_if<att::Admit>(&outcome);
  ASSERT_NE(admitted, nullptr);
  Attestation expected = row;
  expected.persist_row_hash = codecs::attestation_row_hash(row);
  // The second check is needed beside the first: it shows that the hash was really recomputed and
  // not just carried through on both sides.
  EXPECT_EQ(admitted->row.persist_row_hash, expected.persist_row_hash);
  EXPECT_NE(admitted->row.persist_row_hash, "caller-supplied");
  EXPECT_EQ(base::json::write_compact(*admitted->wire_key), R"({"attestation_id":"a-1"})");
  // The depth belongs to withdrawals, so an ordinary row must come back without one.
  EXPECT_FALSE(admitted->withdraws_depth);
  // Comparing the whole list also proves that the scope was asked exactly once, for the signing
  // key, and with no cohort id.
  EXPECT_EQ(directory_.scope_checks,
            std::vector<std::string>{"alice-key put_attestation federation -"});
}

// Each case holds a function that builds its row, and the row is meant to break a single rule.
// Where a changed column is mirrored in the envelope, the case either signs again, so that the
// later rule is reached, or leaves the signature alone because the mismatch is the point.
TEST_F(AttestationGate, BadInputIsRefusedWithItsKindAndText) {
  struct Case {
    const char* name;
    std::function<Attestation()> row;
    const char* kind;
    std::string text_start;
  };
  // Base row for the cases that damage one thing. The lambdas copy it, so the damage done by one
  // case does not carry over to the next.
  const Attestation good = signed_row(alice_, "a-2", "scores", "bob-key", dimension("trust:x:v1"));
  // Signs again after moving the time, so the envelope carries the same instant as the column and
  // only the skew rule can object. With 301 the row lies one second past the 300-second tolerance.
  auto ahead = [&](std::int64_t seconds) {
    Attestation row = good;
    row.asserted_at = at_offset(seconds);
    return sign(alice_, row, dimension("trust:x:v1"));
  };
  const std::vector<Case> cases = {
      {"asserted 301 s ahead", [&] { return ahead(301); }, "federation_invalid_argument",
       "invalid argument: attestation a-2: asserted_at 2026-03-01T10:05:01+00:00 is 301s ahead of "
       "now (2026-03-01T10:00:00+00:00), beyond the 300s skew tolerance"},
      {"typed column unlike its envelope",
       [&] {
         // Not signed again, so the envelope still says "bob-key". "carol-key" is not registered
         // either, yet the expected text is about the divergence, so that comparison has to come
         // before the attested key is resolved.
         Attestation row = good;
         row.attested_key_id = "carol-key";
         return row;
       },
       "federation_invalid_argument",
       "invalid argument: attestation a-2: typed `attested_key_id` \"carol-key\" diverges from the "
       "signed envelope's \"bob-key\" (rejected \u2014 FenraPersist#643)"},
      {"envelope over 1048576 bytes",
       [&] {
         // The padding alone is 1'048'576 characters, exactly the limit. Its quotes and the other
         // members push the envelope over it, so the case does not depend on how long the rest
         // happens to be.
         Object extra = dimension("trust:x:v1");
         extra.push_back("pad", Value(std::string(1'048'576, 'x')));
         return sign(alice_, good, std::move(extra));
       },
       "federation_envelope_too_large", "attestation envelope too large: "},
      {"envelope not storage-stable",
       [&] {
         Attestation row = good;
         // Starts with one array and wraps it 127 times, giving 128 nested arrays, and the
         // envelope object around them makes 129 levels. The writer can produce and sign that
         // text, but the parser refuses to read it back, which is the property being tested.
         Value deep = base::json::Array{};
         for (int i = 1; i < 128; ++i) deep = base::json::Array{std::move(deep)};
         Object extra = dimension("trust:x:v1");
         extra.push_back("deep", std::move(deep));
         return sign(alice_, row, std::move(extra));
       },
       "federation_invalid_argument",
       "invalid argument: canonical envelope bytes did not re-parse: "},
      {"unknown tier",
       [&] {
         // The tier is not part of the signed mirror, so no new signature is needed. The capital
         // letter is enough to make the word unknown, which shows that tiers are compared exactly.
         Attestation row = good;
         row.tier = "Federation";
         return row;
       },
       "federation_invalid_argument",
       "invalid argument: unknown attestation tier Federation \u2014 the vocabulary is closed"},
      {"signature by another key",
       [&] {
         // Bob's signature is genuine and covers the same envelope, but the row names alice's key.
         // Her post-quantum half is left in place, so one good half must not be enough.
         Attestation row = good;
         row.scrub_signature_classical = bob_.sign(row.attestation_envelope).classical;
         return row;
       },
       "federation_federation_tier_unverified", "federation-tier attestation \"a-2\""},
      {"content hash of another envelope",
       [&] {
         // Sixty-four hex digits are well formed, so this hash fails only when it is compared with
         // the envelope. The next case uses "zz", which is not hex at all and is refused earlier
         // with a different kind.
         Attestation row = good;
         row.original_content_hash = std::string(64, 'a');
         return row;
       },
       "federation_federation_tier_unverified", "federation-tier attestation \"a-2\""},
      {"hash column not hex",
       [&] {
         Attestation row = good;
         row.original_content_hash = "zz";
         return row;
       },
       "federation_invalid_argument", "invalid argument: original_content_hash must be hex"},
      {"unregistered attester",
       [&] { return signed_row(Signer("nobody-key", 9), "a-3", "scores", "bob-key",
                               dimension("trust:x:v1")); },
       "federation_invalid_argument",
       "invalid argument: attesting_key_id nobody-key does not exist in federation_keys"},
      {"scores without a dimension", [&] { return signed_row(alice_, "a-4", "scores", "bob-key"); },
       "federation_dimension_rejected", "dimension rejected by admission policy: "
       "empty_or_missing_dimension"},
      {"attested key that resolves as nothing",
       [&] { return signed_row(alice_, "a-5", "scores", "ghost-key", dimension("trust:x:v1")); },
       "federation_invalid_argument",
       "invalid argument: attested_key_id ghost-key resolves as neither a registered"},
      {"subject id in upper case",
       [&] {
         // The id differs from bob's registered one only in case. The refusal must name its form
         // rather than fold it to lower case and find bob.
         return signed_row(alice_, "a-6", "scores", "bob-key", dimension("trust:x:v1"),
                           {"Bob-Key"});
       },
       "federation_invalid_argument",
       "invalid argument: subject_key_ids element \"Bob-Key\" is not a canonical"},
      {"a sensitive configuration leaf past the node itself",
       [&] {
         // Alice publishes about herself, so the subject is not the problem. The row keeps the
         // default scope, federation, and this leaf may appear only at scope self.
         return signed_row(alice_, "a-8", "scores", "alice-key", dimension("config:transport:v1"));
       },
       "federation_invalid_argument",
       "invalid argument: config:transport:v1 is a SENSITIVE config leaf (VR 3.4.5.1) and may "
       "only be published at cohort_scope self; this row carries federation."},
      {"a consent grant outside the closed grammar",
       [&] {
         Object extra = dimension("consent:replication:v1");
         extra.push_back("payload", base::json::parse(R"({"grants":"transfer","colour":"red"})"));
         return signed_row(alice_, "a-9", "consent", "bob-key", std::move(extra));
       },
       "federation_invalid_argument",
       "invalid argument: consent grant rejected by the closed grammar (#510): "},
      {"a machine's consent grant naming another key",
       [&] {
         // The payload passes the grant grammar, so the rule on the named key decides. Alice is a
         // node, which counts as a machine author, and for_key_id names bob instead of her.
         Object extra = dimension("consent:replication:v1");
         extra.push_back("payload",
                         base::json::parse(R"({"grants":"transfer","attestation_prefixes":[],)"
                                           R"("for_key_id":"bob-key"})"));
         return signed_row(alice_, "a-10", "scores", "bob-key", std::move(extra), {"bob-key"});
       },
       "federation_invalid_argument",
       "invalid argument: consent row by alice-key names for_key_id bob-key: a machine author may "
       "name only itself"},
      {"a membership proposal placed at no group",
       [&] {
         // The stage itself is not what is refused: the row carries the default scope, federation,
         // where a membership row must sit at a family or a community.
         return signed_row(alice_, "a-7", "scores", "bob-key",
                           dimension("membership:proposal:v1"));
       },
       "federation_invalid_argument",
       "invalid argument: membership row at cohort_scope \"federation\": it is placed at the "
       "group (`family` or `community`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is built inside the lambda, so each case signs its own row only when its turn comes
    // and under its own trace name.
    const FederationError error = error_of([&] { (void)admit(c.row()); });
    EXPECT_EQ(error.kind_token(), c.kind);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with text_start. Cases that end in a colon leave the detail after it open.
    EXPECT_EQ(std::string(error.what()).rfind(c.text_start, 0), 0u) << error.what();
  }
}

// Every co-scrub is verified against its own key's registered keys, in list order; the first that
// fails refuses the row in the row's own name, its reason naming the entry's place and key. The
// check neither counts nor deduplicates signers.
TEST_F(AttestationGate, EachAdditionalScrubIsVerifiedAndAFailureNamesItsPlaceAndKey) {
  const Attestation good = signed_row(alice_, "s-1", "scores", "bob-key", dimension("trust:x:v1"));
  // Signs the envelope of `good`, so a scrub made here fits any copy of that row whose envelope is
  // unchanged. The loop below changes only the list of scrubs and can therefore reuse them.
  const auto scrub_by = [&](const Signer& signer) {
    const crossing::testing::HybridSignature signature = signer.sign(good.attestation_envelope);
    return records::ScrubSig{signer.key_id(), signature.classical, signature.pqc, std::nullopt};
  };
  const Signer ghost("ghost-key", 7);  // never registered
  // Two defective scrubs in bob's name. This one lacks its post-quantum half. The one below has
  // both halves, but its classical half was made by alice, so it cannot verify under the key it
  // names.
  records::ScrubSig classical_only = scrub_by(bob_);
  classical_only.scrub_signature_pqc.reset();
  records::ScrubSig forged = scrub_by(bob_);
  forged.scrub_signature_classical = scrub_by(alice_).scrub_signature_classical;

  Attestation repeated = good;
  // Bob appears twice, and alice is already the row's own signer. All three signatures verify, so
  // the row must be admitted with the repeats in place.
  repeated.additional_scrubs = {scrub_by(bob_), scrub_by(bob_), scrub_by(alice_)};
  EXPECT_TRUE(std::holds_alternative<att::Admit>(admit(repeated)));

  struct Case {
    const char* name;
    std::vector<records::ScrubSig> scrubs;
    std::string reason_start;
  };
  // Places count from 0. In the first case the entries at 1 and 2 are both bad, and the refusal
  // must name 1, which shows that checking stops at the first failure.
  const std::vector<Case> cases = {
      {"an unregistered second of three", {scrub_by(bob_), scrub_by(ghost), forged},
       "additional_scrubs[1] by ghost-key: attesting_key_id ghost-key is not registered"},
      {"a co-scrub without its post-quantum half", {classical_only},
       "additional_scrubs[0] by bob-key: hybrid-verify: "},
      {"a classical half by another key", {scrub_by(bob_), forged},
       "additional_scrubs[1] by bob-key: hybrid-verify: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attestation row = good;
    row.additional_scrubs = c.scrubs;
    const FederationError error = error_of([&] { (void)admit(row); });
    // Fetches the typed fields behind the message; a null pointer means that another kind of error
    // was thrown. ASSERT ends the test there, before the pointer is used below.
    const auto* fields = error.get<records::federation_error::FederationTierUnverified>();
    ASSERT_NE(fields, nullptr) << error.what();
    EXPECT_EQ(fields->attestation_id, "s-1");
    // The refusal is filed under the row's own attester, alice, even when the failing scrub is
    // bob's or the ghost's. The failing key appears only in the reason text.
    EXPECT_EQ(fields->attesting_key_id, "alice-key");
    EXPECT_EQ(fields->reason.rfind(c.reason_start, 0), 0u) << fields->reason;
    // The re-seal's entry point gives the same refusal.
    EXPECT_EQ(std::string(error_of([&] { verify_row_content_hash(directory_, row); }).what()),
              error.what());
  }
}

// A scores row's dimension, trimmed, passes the scores dimension gate with its author's identity
// type (alice is a node), then the namespace registry; a refused row is never admitted.
TEST_F(AttestationGate, ScoresDimensionsPassTheDimensionGateAndTheRegistry) {
  struct Case {
    const char* name;
    std::string dimension;
    const char* kind;  // "" admits
    std::string text;
  };
  // The blank case mixes a space, a tab and a no-break space, and its text shows dimension=""
  // because the trimmed value is printed. The case with a leading blank prints two spaces after
  // "dimension", since the registry quotes the value untrimmed.
  const std::vector<Case> cases = {
      {"blank", " \t\u00a0", "federation_dimension_rejected",
       "dimension rejected by admission policy: empty_or_missing_dimension (dimension=\"\")"},
      {"morally charged after lower-casing", "trust:Harmony:v1", "federation_dimension_rejected",
       "dimension rejected by admission policy: morally_charged_stem "
       "(dimension=\"trust:Harmony:v1\")"},
      {"without a version segment", "trust:charter", "federation_dimension_rejected",
       "dimension rejected by admission policy: missing_version_segment "
       "(dimension=\"trust:charter\")"},
      {"an exempt family needs none", "attestation:hardware_rooted", "", ""},
      // The scores gate lets a malformed case through; the registry's conformance rule refuses it.
      {"the case refusal is not the gate's", "trust:Charter:v1", "federation_invalid_argument",
       "invalid argument: namespace_dimension_case_malformed: dimension trust:Charter:v1 does not "
       "conform to its family trust:{job}:{version} under VR 3.1.7 R3 \u2014 segment classes, "
       "closed enumerations and the version tail are manifest DATA, compared byte-exactly; "
       "NOTHING case-folds, so a dimension breaking its grammar is malformed rather than a "
       "sibling, and would otherwise reach the family gates while evading the leaf checks that "
       "key on the exact spelling."},
      {"an unregistered vocabulary value", "membership:invite:v1", "federation_invalid_argument",
       "invalid argument: namespace_vocab_value_unregistered: dimension membership:invite:v1 does "
       "not conform to its family membership:{stage} under VR 3.1.7 R3 \u2014 segment classes, "
       "closed enumerations and the version tail are manifest DATA, compared byte-exactly; "
       "NOTHING case-folds, so a dimension breaking its grammar is malformed rather than a "
       "sibling, and would otherwise reach the family gates while evading the leaf checks that "
       "key on the exact spelling."},
      {"surrounding blanks are malformed, never trimmed", " trust:charter:v1",
       "federation_invalid_argument",
       "invalid argument: namespace_dimension_case_malformed: dimension  trust:charter:v1 does "
       "not conform to its family <no row: a malformed form of none> under VR 3.1.7 R3 \u2014 "
       "segment classes, closed enumerations and the version tail are manifest DATA, compared "
       "byte-exactly; NOTHING case-folds, so a dimension breaking its grammar is malformed rather "
       "than a sibling, and would otherwise reach the family gates while evading the leaf checks "
       "that key on the exact spelling."},
      {"the self-declared level", "age_self_declared:level:adult:v1",
       "federation_dimension_rejected",
       "dimension rejected by admission policy: self_declared_level_reserved "
       "(dimension=\"age_self_declared:level:adult:v1\")"},
      {"an accord stem from a node", "accord:human_dignity:v1",
       "federation_accord_dimension_requires_accord_holder",
       "accord:* dimensions require identity_type=accord_holder (got "
       "dimension=\"accord:human_dignity:v1\", attesting identity_type=\"node\")"},
      // Scored under a reserved prefix the emitter rules do not judge by type: the gate does.
      {"a detection score from a node", "detection:temporal_drift:v1",
       "federation_reserved_prefix_emitter_mismatch",
       "reserved-prefix emitter mismatch: dimension \"detection:temporal_drift:v1\" requires "
       "identity_type \u2208 [\"vevorodi_detector\"] but got identity_type=\"node\""},
      {"an unregistered family", "capacity:uptime:v1", "federation_namespace_family_unregistered",
       "namespace family unregistered (VR 3.1.7 R2(b)): \"capacity:uptime:v1\" is emitted on "
       "family \"capacity:\", which persist governs but the vendored VR namespace registry does "
       "not register \u2014 admitting it would file it under the ProducerSteward fallback, an "
       "authority nobody chose for it"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attestation row = signed_row(alice_, "d-" + std::to_string(++id), "scores", "bob-key",
                                       dimension(c.dimension));
    // An empty kind marks a row that must be admitted. `continue` then skips the error checks,
    // which would have nothing to look at.
    if (*c.kind == '\0') {
      EXPECT_TRUE(std::holds_alternative<att::Admit>(admit(row)));
      continue;
    }
    const FederationError error = error_of([&] { (void)admit(row); });
    EXPECT_EQ(error.kind_token(), c.kind);
    // The full text is compared here, not just its start as in the bad-input table, so any change
    // of wording in these refusals fails the test.
    EXPECT_EQ(error.what(), c.text);
  }
}

TEST_F(AttestationGate, TheSkewToleranceIsInclusive) {
  // With the 301-second case in the bad-input table this pins the edge: 300 passes and 301 does
  // not. The third value is a full day in the past, and it passes too, so the 300 seconds limit
  // only times ahead of the clock.
  for (std::int64_t seconds : {299, 300, -86'400}) {
    SCOPED_TRACE(seconds);
    // Signed once to fill the columns and again below, after the time has moved. Without the
    // second signing the envelope would still carry kNow and disagree with the column.
    Attestation row = signed_row(alice_, "a-8", "scores", "bob-key", dimension("trust:x:v1"));
    row.asserted_at = at_offset(seconds);
    row = sign(alice_, row, dimension("trust:x:v1"));
    EXPECT_TRUE(std::holds_alternative<att::Admit>(admit(row)));
  }
}

TEST_F(AttestationGate, AHeldReOfferSettlesBeforeAnyVerification) {
  Attestation row = signed_row(alice_, "a-9", "scores", "bob-key", dimension("trust:x:v1"));
  // Spoiling the signature is what makes the test conclusive: if verification ran before the
  // settle, this row would be refused instead of being reported as held.
  row.scrub_signature_classical = bob_.sign(row.attestation_envelope).classical;  // now invalid
  // Written after the signature was replaced, because the held copy has to match the offered row
  // byte for byte. Bytes taken earlier would hash to another value, and the lookup would miss.
  const std::string bytes = codecs::write_attestation(row);
  const std::string hash = base::hex_encode(crypto::sha256(crossing::testing::bytes_of(bytes)));
  directory_.held_wire[hash] = bytes;
  // AlreadyHeld is empty here, while the replay of a withdrawal further down returns one carrying
  // an id and a depth.
  EXPECT_EQ(admit(row), AttestationAdmission(att::AlreadyHeld{}));

  // Different held bytes, or the same row at local tier, run the whole gate.
  directory_.held_wire[hash] = bytes + " ";
  // The lookup still hits, but the held bytes are now one space longer than the offered ones. A
  // matching hash key alone must not settle the row, so the gate goes on and reaches the spoiled
  // signature.
  EXPECT_EQ(error_of([&] { (void)admit(row); }).kind_token(),
            "federation_federation_tier_unverified");
}

TEST_F(AttestationGate, AWithdrawalGetsItsDerivedRuleAndTheConfiguredDepth) {
  const Attestation target =
      signed_row(alice_, "t-1", "scores", "bob-key", dimension("trust:x:v1"));
  // The target has to be in the directory before the withdrawal is judged, since the rule is
  // derived from how the withdrawing key relates to the row it names.
  directory_.rows.push_back(target);
  Object refs;
  refs.push_back("references_attestation_id", Value("t-1"));
  Attestation withdraws = signed_row(alice_, "w-1", "withdraws", "bob-key", refs);
  withdraws.withdraws_admission_rule = 3;  // the caller's number is never kept
  directory_.depth = 7;
  const AttestationAdmission outcome = admit(withdraws);
  const auto* admitted = std::get_if<att::Admit>(&outcome);
  ASSERT_NE(admitted, nullptr);
  // Alice withdraws a row she issued herself, which yields rule 1 in place of the 3 she sent. The
  // depth below is the directory's 7, not its default of 5.
  EXPECT_EQ(admitted->row.withdraws_admission_rule, std::optional<std::uint8_t>(1));
  EXPECT_EQ(admitted->withdraws_depth, std::optional<std::uint32_t>(7));

  // The same retraction again by the same attester is a replay: nothing new is written, and the
  // backend repairs the depth row of the replay's own id.
  directory_.rows.push_back(admitted->row);
  Attestation again = signed_row(alice_, "w-2", "withdraws", "bob-key", refs);
  // "w-2" has a new id and a new signature, so its bytes are not held. It counts as a replay
  // because the same key withdraws the same target again. The answer carries the id of the offered
  // row, not that of the stored "w-1".
  EXPECT_EQ(admit(again), AttestationAdmission(att::AlreadyHeld{"w-2", 7}));

  // A withdrawal by a key standing in no relation to the target is refused.
  const Attestation stranger = signed_row(bob_, "w-3", "withdraws", "bob-key", refs);
  // Bob is the key that "t-1" is about, but he neither issued it nor appears among its subjects,
  // which are empty. Being the attested key is not a relation that permits a withdrawal.
  const FederationError error = error_of([&] { (void)admit(stranger); });
  EXPECT_EQ(error.kind_token(), "federation_withdraws_not_admitted");
}

// A delegation is withdrawn by its granter like any row; an owner binding retracted by anyone
// else goes through the reclaim ceremony, which a node without a published policy refuses.
TEST_F(AttestationGate, DelegationWithdrawalsAreJudgedAndOwnerBindingsGoToTheReclaimGate) {
  Object scope;
  scope.push_back("scope", Value("infra"));
  // A plain delegation, with neither a purpose nor subjects. The binding stored next differs in
  // both: it states owner_binding as its purpose and lists bob as a subject, so he stands in a
  // relation to it.
  directory_.rows.push_back(signed_row(alice_, "d-1", "delegates_to", "bob-key", scope));
  Object purpose;
  purpose.push_back("delegation_purpose", Value("owner_binding"));
  directory_.rows.push_back(
      signed_row(alice_, "o-1", "delegates_to", "bob-key", purpose, {"bob-key"}));
  // Both targets are about bob-key, so the withdrawals can share that attested key. Only the
  // signer, the id and the referenced row vary.
  auto withdraws = [&](const Signer& by, std::string id, std::string target) {
    Object refs;
    refs.push_back("references_attestation_id", Value(std::move(target)));
    return signed_row(by, std::move(id), "withdraws", "bob-key", refs);
  };

  const AttestationAdmission outcome = admit(withdraws(alice_, "w-1", "d-1"));
  const auto* admitted = std::get_if<att::Admit>(&outcome);
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(admitted->row.withdraws_admission_rule, std::optional<std::uint8_t>(1));

  // Bob is the binding's subject (rule 2), but the ceremony decides a reclaim.
  const FederationError error = error_of([&] { (void)admit(withdraws(bob_, "w-2", "o-1")); });
  EXPECT_EQ(error.kind_token(), "federation_ownership_reclaim_refused");
  // Searches anywhere in the text, so the wording around it may change. The fragment names both
  // the binding and the step at which the reclaim stopped.
  EXPECT_NE(std::string(error.what()).find("owner-binding \"o-1\" at no_deployment_policy"),
            std::string::npos)
      << error.what();
}

// A supersedes is admitted as its own author's renewal only: the named row must be here and by
// the same key, and the author's key must still stand at the instant the renewal claims.
TEST_F(AttestationGate, ASupersedesIsAdmittedAsItsOwnAuthorsRenewalWhileTheKeyStands) {
  directory_.rows.push_back(
      signed_row(alice_, "t-1", "scores", "bob-key", dimension("trust:x:v1")));
  // Repeats the attested key and the dimension of "t-1", so the renewal matches what it replaces.
  // The tests then vary only who signs it and which row it names.
  auto supersedes = [&](const Signer& by, std::string id, std::string target) {
    Object extra = dimension("trust:x:v1");
    extra.push_back("references_attestation_id", Value(std::move(target)));
    return signed_row(by, std::move(id), "supersedes", "bob-key", extra);
  };
  EXPECT_TRUE(std::holds_alternative<att::Admit>(admit(supersedes(alice_, "s-1", "t-1"))));

  // Another key's supersession and one naming no row held here wait for the delegation rule.
  for (const auto& [by, target] : {std::pair{&bob_, "t-1"}, std::pair{&alice_, "t-missing"}}) {
    // The first pair is bob naming a row that alice issued, the second is alice naming a row that
    // is not stored. Both must end in the same refusal, so the message does not tell them apart.
    const FederationError error = error_of([&] { (void)admit(supersedes(*by, "s-2", target)); });
    EXPECT_NE(std::string(error.what()).find("supersedes delegation reference"), std::string::npos)
        << error.what();
  }

  // A revocation of alice's key: one bounded after the renewal's instant leaves it standing,
  // one bounded before it (or unbounded) refuses it.
  records::Revocation revocation;
  revocation.revocation_id = "rev-1";
  revocation.revoked_key_sha256_ed25519_raw = "alice-fingerprint";
  // In force for a minute already at kNow, so the effective time alone would not spare the
  // renewal. What decides is revoked_after: the renewal claims second 0, which lies before the
  // bound at +30, so the key still stands for it.
  revocation.effective_at = at_offset(-60);
  revocation.revoked_after = at_offset(30);
  directory_.revocations[alice_.key_id()] = {revocation};
  EXPECT_TRUE(std::holds_alternative<att::Admit>(admit(supersedes(alice_, "s-3", "t-1"))));
  for (const std::optional<base::Instant> bound :
       {std::optional(at_offset(-30)), std::optional<base::Instant>()}) {
    // Edits the stored revocation in place, leaving effective_at at -60. With the bound at -30 the
    // renewal at 0 falls after it. With no bound there is no instant from which the key could
    // still stand, so the row is refused as well.
    directory_.revocations[alice_.key_id()].front().revoked_after = bound;
    const FederationError error = error_of([&] { (void)admit(supersedes(alice_, "s-4", "t-1")); });
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_NE(std::string(error.what()).find("does not stand"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("rev-1"), std::string::npos) << error.what();
  }
}

TEST_F(AttestationGate, ALocalSubjectSideRevocationMustBeSigned) {
  Object refs;
  refs.push_back("references_attestation_id", Value("t-9"));
  // Bob both signs and is listed as a subject, which makes this a withdrawal from the subject's
  // side. "t-9" is not in the directory, yet the signed row is admitted below, so a local
  // withdrawal does not need its target to be present.
  Attestation row = signed_row(bob_, "w-4", "withdraws", "bob-key", refs, {"bob-key"});
  row.tier = "local";
  row.cohort_scope = "self";
  // cohort_scope is part of the signed mirror, so changing it calls for a new signature. `refs` is
  // passed again because sign() starts from an empty envelope.
  row = sign(bob_, row, refs);
  EXPECT_TRUE(std::holds_alternative<att::Admit>(admit(row)));

  // Only the two signatures go; the envelope and its hash stay correct. The refusal can therefore
  // come from nothing but the missing proof, even though the tier is local.
  row.scrub_signature_classical.clear();
  row.scrub_signature_pqc.reset();
  EXPECT_EQ(error_of([&] { (void)admit(row); }).kind_token(),
            "federation_federation_tier_unverified");

  // An ordinary local row is not signature-checked here.
  Attestation plain = signed_row(bob_, "l-1", "scores", "bob-key", dimension("trust:x:v1"));
  plain.tier = "local";
  plain.cohort_scope = "self";
  plain = sign(bob_, plain, dimension("trust:x:v1"));
  plain.scrub_signature_classical.clear();
  plain.scrub_signature_pqc.reset();
  EXPECT_TRUE(std::holds_alternative<att::Admit>(admit(plain)));
  // A local row is admitted without a wire key, unlike the federation-tier row in the first test.
  // Each admit() call runs the gate afresh, so asking twice does no harm.
  EXPECT_FALSE(std::get<att::Admit>(admit(plain)).wire_key);
}

}  // namespace
}  // namespace fenra::federation::admission

namespace fenra::federation::admission {
namespace {

// A self-issued delegation naming an infra: duty is a root charter: the gate holds it to a
// well-formed pre-rotation commitment and admits it with one.
TEST_F(AttestationGate, RootChartersNeedAWellFormedCommitment) {
  // Issuer and attested key are both alice, which makes the delegation self-issued. The scope is
  // an array of duties here, unlike the plain string in the delegation test. Only the id and the
  // commitment differ between the two calls.
  auto charter = [&](std::string id, std::string commitment) {
    Object extra = dimension("trust:charter:v1");
    base::json::Array scope;
    scope.push_back(Value("infra:serve"));
    scope.push_back(Value("infra:attest"));
    extra.push_back("scope", Value(std::move(scope)));
    extra.push_back("pre_rotation_commitment", Value(std::move(commitment)));
    return signed_row(alice_, std::move(id), "delegates_to", "alice-key", std::move(extra));
  };
  const FederationError refused = error_of([&] { (void)admit(charter("c-1", "not-hex")); });
  EXPECT_EQ(refused.kind_token(), "federation_charter_invalid");
  EXPECT_EQ(std::string(refused.what()).rfind("root charter admission refused: root charter must "
                                              "carry a well-formed",
                                              0),
            0u)
      << refused.what();
  // Sixty-four hex digits, the length of a 32-byte value written in hex. Everything else matches
  // the refused charter, so the commitment alone turns the refusal into an admission.
  EXPECT_TRUE(std::holds_alternative<attestation_admission::Admit>(
      admit(charter("c-2", std::string(64, 'e')))));
}

}  // namespace
}  // namespace fenra::federation::admission

namespace fenra::federation::admission {
namespace {

// The dimension and emitter rules run at the gate, with the author's record the gate read: a
// reserved prefix from the wrong identity type, a duty prefix on a node without an identity to
// resolve the conferral against, and a substrate key's own hard case, which needs none.
TEST_F(AttestationGate, RunsTheDimensionAndEmitterRulesOnTheAuthorItRead) {
  const Signer witness("witness-key", 3), substrate("substrate-key", 4);
  // The record is stored first and its identity type changed in the map afterwards. In the reverse
  // order the assignment would put back the type that record() supplies.
  directory_.keys[witness.key_id()] = witness.record();
  directory_.keys[witness.key_id()].identity_type = "witness";
  directory_.keys[substrate.key_id()] = substrate.record();
  directory_.keys[substrate.key_id()].identity_type = "substrate_persist";

  // "system:health" is given as the attestation type and the row has no dimension member. The
  // refusal still speaks of a dimension, so the prefix rules judge the type of a row as well.
  const FederationError wrong_type = error_of(
      [&] { (void)admit(signed_row(alice_, "r-1", "system:health", "bob-key")); });
  EXPECT_EQ(wrong_type.kind_token(), "federation_reserved_prefix_emitter_mismatch");
  EXPECT_STREQ(wrong_type.what(),
               "reserved-prefix emitter mismatch: dimension \"system:health\" requires "
               "identity_type \u2208 [\"substrate_persist\"] but got identity_type=\"node\"");

  // Here the prefix sits in the dimension of a scores row. The witness is refused because the
  // directory has no node identity to check a conferred duty against, and the text says so where a
  // required type would normally stand.
  const FederationError no_identity = error_of([&] {
    (void)admit(signed_row(witness, "r-2", "scores", "bob-key",
                           dimension("age_assurance:provider:adult:v1")));
  });
  EXPECT_EQ(no_identity.kind_token(), "federation_reserved_prefix_emitter_mismatch");
  EXPECT_STREQ(no_identity.what(),
               "reserved-prefix emitter mismatch: dimension \"age_assurance:provider:adult:v1\" "
               "requires identity_type \u2208 [\"delegated scope infra:attest_assurance \u2014 but "
               "this directory has no node identity, so conferral cannot be verified. Call "
               "set_node_key_id().\"] but got identity_type=\"witness\"");

  // The accord_root member does not help: the author's registered type decides, and alice is a
  // node.
  const FederationError accord = error_of([&] {
    Object stamped;
    stamped.push_back("accord_root", Value("accord-1"));
    (void)admit(signed_row(alice_, "r-3", "accord:human_dignity", "bob-key", std::move(stamped)));
  });
  EXPECT_EQ(accord.kind_token(), "federation_accord_dimension_requires_accord_holder");

  // The substrate key reports about itself. No node identity is set in this case either, so the
  // admission shows that this prefix does not depend on one.
  const AttestationAdmission own_case = admit(
      signed_row(substrate, "r-4", "hard_case:disk_full", "substrate-key"));
  EXPECT_TRUE(std::holds_alternative<att::Admit>(own_case));
}

// Carrier rows (key grant sets, custody claims) are their signer's rows about themselves and
// carry only their own kind; a custody claim states the byte length it holds. A well-formed
// claim then meets the holding step, which still waits for its rule.
TEST_F(AttestationGate, CarrierRowsAndCustodyClaimsAreJudgedByTheirShape) {
  // Builds a signed row by alice with its kind first and the members of `more` after it. Every row
  // gets the id "c-1", which causes no clash because none of them is stored.
  auto carrier = [&](std::string type, std::string about, std::string kind, Object more = {},
                     std::vector<std::string> subjects = {}) {
    Object extra;
    extra.push_back("kind", Value(std::move(kind)));
    for (const auto& member : more.members()) extra.push_back(member.first, member.second);
    return signed_row(alice_, "c-1", std::move(type), std::move(about), std::move(extra),
                      std::move(subjects));
  };
  const std::string grant = "key_grant:epoch:v1";
  const std::string claim = "holds_bytes:sha256:0a1b2c3d";
  // Wraps a single member so that a case can state its one deviation in place. Numbers for `size`
  // come through the JSON parser, while Value("4096") makes a string, which is the difference one
  // case tests.
  auto with = [](std::string name, Value value) {
    Object out;
    out.push_back(std::move(name), std::move(value));
    return out;
  };

  EXPECT_TRUE(std::holds_alternative<att::Admit>(admit(carrier(grant, "alice-key", "key_grant"))));
  // A well-formed holding claim is admitted: its form is the claim's own rule, and no rule of
  // custody acknowledgements governs it.
  EXPECT_TRUE(std::holds_alternative<att::Admit>(
      admit(carrier(claim, "alice-key", "holds_bytes", with("size", base::json::parse("4096"))))));

  struct Case {
    const char* name;
    Attestation row;
    std::string kind;
    std::string detail;  // the carrier reason, or the text's start
  };
  const std::string size_refused = "media source member `size` refused: ";
  // The first five rows each depart in one respect from the admitted grant row, the last four in
  // the size of the admitted claim. The rows are built and signed here, before the loop, so only
  // admit() runs inside error_of().
  const std::vector<Case> cases = {
      {"a carrier about another key", carrier(grant, "bob-key", "key_grant"),
       "federation_carrier_row_malformed", "carrier_not_self_attested"},
      {"a carrier of another kind", carrier(grant, "alice-key", "holds_bytes"),
       "federation_carrier_row_malformed", "carrier_kind_disagrees"},
      {"a carrier with a dimension",
       carrier(grant, "alice-key", "key_grant", with("dimension", Value("trust:x:v1"))),
       "federation_carrier_row_malformed", "carrier_carries_dimension"},
      {"a carrier with a score",
       carrier(grant, "alice-key", "key_grant", with("score", Value(0.5))),
       "federation_carrier_row_malformed", "carrier_carries_score"},
      {"a carrier with subjects", carrier(grant, "alice-key", "key_grant", {}, {"bob-key"}),
       "federation_carrier_row_malformed", "carrier_carries_subjects"},
      {"a custody claim without its size", carrier(claim, "alice-key", "holds_bytes"),
       "federation_media_source_invalid",
       size_refused + "required on a `holds_bytes` claim (VR 3.3.13 / 5.3.2.5): the byte length "
                      "the holder stores, the number a puller caps its read at before hashing"},
      {"a custody claim whose size is text",
       carrier(claim, "alice-key", "holds_bytes", with("size", Value("4096"))),
       "federation_media_source_invalid",
       size_refused + "must be a positive integer (a JSON number), got a string"},
      {"a custody claim of no bytes",
       carrier(claim, "alice-key", "holds_bytes", with("size", base::json::parse("0"))),
       "federation_media_source_invalid", size_refused + "must be > 0: a blob has bytes, got 0"},
      {"a custody claim of a fractional size",
       carrier(claim, "alice-key", "holds_bytes", with("size", base::json::parse("1.5"))),
       "federation_media_source_invalid",
       size_refused + "must be a positive integer (no sign, no fraction, \u2264 2^64-1), got 1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = error_of([&] { (void)admit(c.row); });
    EXPECT_EQ(error.kind_token(), c.kind);
    // The typed pointer tells the two groups apart. Carrier refusals are checked by their reason
    // code and row type. The others have no such fields, so their whole text must equal `detail`.
    if (const auto* malformed = error.get<records::federation_error::CarrierRowMalformed>()) {
      EXPECT_EQ(malformed->reason, c.detail);
      EXPECT_EQ(malformed->attestation_type, grant);
    } else {
      EXPECT_EQ(std::string(error.what()), c.detail);
    }
  }
}

}  // namespace
}  // namespace fenra::federation::admission
