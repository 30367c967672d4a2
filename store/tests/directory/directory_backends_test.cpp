// The same directory behaviour on the three backends (memory, SQLite, PostgreSQL): key records
// put through the admission checks and read back, local-tier attestations written and read, and
// trusted-local families written, looked up, listed by member and listed as a chain of versions.
// Checks that only some backends can answer are added where the store type says it carries
// them; a case whose subject differs between the backends runs on the ones it holds for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/attestation_type_census.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs each store through its directory interface as gtest typed tests: a fixture or the case puts
// key records first, the case then writes attestations or families, and the reads are compared
// with exact ids, rows or refusal texts. The seeding has to come first, because a local write that
// names an unknown attester or family member is refused. Attestation writes are cross-checked
// along separate paths, namely the point read, the tier listing and, behind `kAttestationFeed`,
// the census. Refusals are caught by `refusal_of` and followed by reads that must find nothing
// stored.
template <typename Store>
class IdentityListingsOnEveryBackend : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(IdentityListingsOnEveryBackend, AllBackends);

TYPED_TEST(IdentityListingsOnEveryBackend, IdentityListingsMatchTheWholeColumn) {
  // The keys go in as c, a, b, so the listing below can return k-a before k-c only by ordering on
  // the key id and not on insertion.
  put(this->dir(), admissible("k-c", "agent", "ref-a"));
  put(this->dir(), admissible("k-a", "agent", "ref-b"));
  put(this->dir(), admissible("k-b", "primitive", "ref-a"));

  EXPECT_THAT(key_ids(this->dir().list_keys_by_identity_type("agent")), ElementsAre("k-a", "k-c"));
  // "agen" is a prefix of the stored "agent", so a prefix or substring match would return two keys
  // here.
  EXPECT_THAT(key_ids(this->dir().list_keys_by_identity_type("agen")), IsEmpty());
  // k-b and k-c share ref-a but differ in identity type, so the lookup has to ignore the type. The
  // matcher is unordered, so no order is promised for this read.
  EXPECT_THAT(key_ids(this->dir().lookup_keys_for_identity("ref-a")),
              ::testing::UnorderedElementsAre("k-b", "k-c"));
  EXPECT_THAT(this->dir().lookup_keys_for_identity("ref-z"), IsEmpty());
}

// ---- Local attestations ------------------------------------------------------------------------

records::LocalAttestationInput local(std::string id, std::string dimension = "mood",
                                     std::string attester = "k-a") {
  // Leaves the attested key, subjects, signatures and scope unset. With the defaults the row is an
  // unsigned one about its own attester, and it is admitted, so a case needs to set only the field
  // it tests.
  records::LocalAttestationInput in;
  in.attestation_id = std::move(id);
  in.attesting_key_id = std::move(attester);
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = std::move(dimension);
  return in;
}

// Registers k-a and k-b, the attesters that the cases use by default, and adds readers that reduce
// a store's state to id or type lists. Other ids such as k-c, k-d, k-ghost and k-nobody are not
// put here, and several cases depend on that.
template <typename Store>
class LocalAttestationsOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so control
    // comes back here. Without this check the puts below would run against a backend that was
    // never made ready.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("k-a"));
    put(this->dir(), admissible("k-b"));
  }
  // The stored ids among `ids`, through the point read every backend carries.
  std::vector<std::string> stored_among(std::initializer_list<const char*> ids) const {
    // The result follows the order of `ids` and not that of the store, so expectations list the
    // ids in the order the caller named them.
    std::vector<std::string> stored;
    for (const char* id : ids) {
      if (this->dir().get_attestation(id)) stored.emplace_back(id);
    }
    return stored;
  }
  std::vector<std::string> local_ids() const {
    // No cursor means the page starts at the first id, and the limit of 100 is above the number of
    // rows that the cases calling this store. A case that writes more would have its listing cut
    // off silently.
    return ids_of(this->dir().list_local_tier_attestations(std::nullopt, 100));
  }
  std::vector<std::string> census_types() const {
    // Each census row becomes one string such as "self_report=5", so type and count are compared
    // together. As a member of a class template this body is instantiated only where it is called,
    // which lets it use a census that some stores lack.
    std::vector<std::string> types;
    for (const auto& row : this->dir().attestation_type_census()) {
      types.push_back(row.attestation_type + "=" + std::to_string(row.count));
    }
    return types;
  }
};
TYPED_TEST_SUITE(LocalAttestationsOnEveryBackend, AllBackends);

// An upsert is keyed by attester and dimension: it removes the local rows of that pair and stores
// the new one. An insert only adds. The two rows written first each differ from the later ones in
// one half of the key, so they must survive each replacement.
TYPED_TEST(LocalAttestationsOnEveryBackend, UpsertReplacesTheDimensionAndInsertAppends) {
  const auto& dir = this->dir();
  // The array behind this initializer list lives as long as the variable, so it can be passed to
  // `stored_among` again and again.
  const auto every = {"other-dimension", "other-attester", "u1", "u2", "u3", "i1", "i2"};
  dir.attestation_insert_local(local("other-dimension", "sleep"));
  dir.attestation_insert_local(local("other-attester", "mood", "k-b"));

  EXPECT_EQ(dir.attestation_upsert_local(local("u1")), "u1");
  EXPECT_EQ(dir.attestation_upsert_local(local("u2")), "u2");
  // u2 has replaced u1, as both are (k-a, mood). The row with dimension "sleep" and the row from
  // k-b stay, which shows that neither the attester nor the dimension alone selects what is
  // removed.
  EXPECT_THAT(this->stored_among(every), ElementsAre("other-dimension", "other-attester", "u2"));
  EXPECT_THAT(this->local_ids(), ElementsAre("other-attester", "other-dimension", "u2"));

  // Inserts under the same attester and dimension as u2 leave it in place, so the pair now has
  // three rows, and five are stored in total. The replacement by u3 further down has all three to
  // remove.
  EXPECT_EQ(dir.attestation_insert_local(local("i1")), "i1");
  EXPECT_EQ(dir.attestation_insert_local(local("i2")), "i2");
  EXPECT_THAT(this->stored_among(every),
              ElementsAre("other-dimension", "other-attester", "u2", "i1", "i2"));
  EXPECT_THAT(this->local_ids(),
              ElementsAre("i1", "i2", "other-attester", "other-dimension", "u2"));
  // The condition is a compile-time constant, so for a store without the feed this branch is
  // discarded and its calls need not exist there.
  if constexpr (TypeParam::kAttestationFeed) {
    EXPECT_THAT(this->census_types(), ElementsAre("self_report=5"));
  }

  // One replace removes every earlier local row of the pair.
  dir.attestation_upsert_local(local("u3"));
  EXPECT_THAT(this->stored_among(every), ElementsAre("other-dimension", "other-attester", "u3"));
  EXPECT_THAT(this->local_ids(), ElementsAre("other-attester", "other-dimension", "u3"));

  // A second write of a stored id keeps the first row and still answers the id.
  records::LocalAttestationInput again = local("u3", "sleep");
  // The repeated write differs from the stored u3 in weight and dimension. If it overwrote or
  // merged, one of the two checks below would see 9 or "sleep".
  again.weight = 9;
  EXPECT_EQ(dir.attestation_insert_local(again), "u3");
  EXPECT_EQ(dir.get_attestation("u3")->weight, std::nullopt);
  EXPECT_EQ(dir.get_attestation("u3")->attestation_envelope.find("dimension")->as_string(), "mood");
  // The cursor need not be a stored id: "other" sorts just before "other-attester", so a page of
  // one starts there.
  const std::vector<records::Attestation> rows = dir.list_local_tier_attestations("other", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attestation_id, "other-attester");
  if constexpr (TypeParam::kAttestationFeed) {
    // The three rows are other-dimension, other-attester and u3. The ignored second write of u3
    // must not raise the count, and the replaced rows must have left it.
    EXPECT_THAT(this->census_types(), ElementsAre("self_report=3"));
    EXPECT_THAT(dir.list_attestations_since(std::nullopt, 10), IsEmpty());
  }

  // Local rows never appear in the federation-tier listings.
  EXPECT_THAT(ids_of(dir.list_attestations_by("k-a")), IsEmpty());
  EXPECT_THAT(ids_of(dir.list_attestations_for("k-a")), IsEmpty());
}

// Follows one unsigned row through the defaults filled in at write and then through the listings,
// which must return the same row as the point read.
TYPED_TEST(LocalAttestationsOnEveryBackend, StoresAnUnsignedPrivateRow) {
  records::LocalAttestationInput in = local("row-1");
  // The offset makes the stored instant differ from the text: 07:08:09.250 at +02:00 is
  // 05:08:09.25 UTC. The column is checked against the instant, and the envelope against the text
  // as it was given.
  in.attestation_envelope.asserted_at = "2026-05-06T07:08:09.250+02:00";
  in.weight = 0.75;
  in.expires_at = at("2027-01-01T00:00:00Z");
  // SetUp puts neither k-c nor k-d, yet the write is admitted. Subject keys, unlike the attester
  // and the attested key, are not required here to be registered.
  in.subject_key_ids = {"k-c", "k-d"};
  this->dir().attestation_insert_local(in);

  const std::optional<records::Attestation> stored = this->dir().get_attestation("row-1");
  ASSERT_TRUE(stored.has_value());
  const records::Attestation& row = *stored;
  EXPECT_EQ(row.attested_key_id, "k-a");  // the attester, when none is named
  EXPECT_EQ(row.asserted_at, at("2026-05-06T05:08:09.25Z"));
  // With no signature given, the scrub fields are filled from the assertion itself: its time here
  // and the attester's key below.
  EXPECT_EQ(row.scrub_timestamp, row.asserted_at);
  EXPECT_EQ(row.scrub_key_id, "k-a");
  EXPECT_EQ(row.scrub_signature_classical, "");
  EXPECT_EQ(row.scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(row.original_content_hash, "");
  EXPECT_EQ(row.weight, 0.75);
  EXPECT_EQ(row.expires_at, in.expires_at);
  EXPECT_EQ(row.tier, "local");
  EXPECT_EQ(row.cohort_scope, "self");
  EXPECT_EQ(row.withdraws_admission_rule, std::nullopt);
  EXPECT_THAT(row.subject_key_ids, ElementsAre("k-c", "k-d"));
  // The envelope holds only the two fields that were set, and the timestamp keeps its +02:00
  // offset. Rewriting it to UTC on the way through would change the content that a signature
  // covers.
  EXPECT_EQ(
      row.attestation_envelope,
      base::json::parse(R"({"dimension":"mood","asserted_at":"2026-05-06T07:08:09.250+02:00"})"));
  // The hash is recomputed from the row as read back, so it matches only if the store returns the
  // same values that were hashed at write. Lost fractions of a second or reordered subjects would
  // show up here.
  EXPECT_EQ(row.persist_row_hash, codecs::attestation_row_hash(row));

  const std::vector<records::Attestation> rows =
      this->dir().list_attestations_for_migration(std::nullopt, 10);
  EXPECT_THAT(rows, ElementsAre(row));
  if constexpr (TypeParam::kAttestationFeed) {
    const std::vector<records::AttestationTypeCensusRow> census =
        this->dir().attestation_type_census();
    ASSERT_EQ(census.size(), 1u);
    // With one row of the type, the oldest and newest times are both that row's assertion time,
    // the UTC instant.
    EXPECT_EQ(census[0].oldest, row.asserted_at);
    EXPECT_EQ(census[0].newest, row.asserted_at);
  }
}

// The subject index holds the attested key and every subject key, each once; a revocation whose
// attester is not among its subjects is stored unsigned.
TYPED_TEST(LocalAttestationsOnEveryBackend, TheSubjectIndexNamesTheAttestedKeyAndEachSubject) {
  struct Case {
    const char* id;
    std::optional<std::string> attested;
    std::vector<std::string> subjects;
    std::vector<std::string> indexed;
  };
  // In "repeated" the attested key falls back to k-a, and the subjects are k-c, k-a, k-c. The
  // index must hold k-a and k-c once each, in key order.
  const Case cases[] = {
      {"attester-only", std::nullopt, {}, {"k-a"}},
      {"named", "k-b", {"k-d", "k-c"}, {"k-b", "k-c", "k-d"}},
      {"repeated", std::nullopt, {"k-c", "k-a", "k-c"}, {"k-a", "k-c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    records::LocalAttestationInput in = local(c.id, std::string("d-") + c.id);
    in.attested_key_id = c.attested;
    in.subject_key_ids = c.subjects;
    this->dir().attestation_insert_local(in);
    EXPECT_EQ(this->store_.subject_keys(c.id), c.indexed);
    // Only the index is sorted and deduplicated. The row itself keeps the subjects as given,
    // duplicates and order included, so the index cannot be used to rebuild them.
    EXPECT_EQ(this->dir().get_attestation(c.id)->subject_key_ids, c.subjects);
  }

  records::LocalAttestationInput other = local("revokes-another", "consent:state:revoked:x");
  // The attester k-a is left out of the subjects, so this is not a subject-side revocation and
  // needs no signature. Adding k-a would turn it into one of the refused cases of the next test.
  other.subject_key_ids = {"k-b"};
  EXPECT_EQ(this->dir().attestation_insert_local(other), "revokes-another");
  EXPECT_THAT(this->store_.subject_keys("revokes-another"), ElementsAre("k-a", "k-b"));
}

// Each case spoils an otherwise admissible row and expects the exact text of the check it hits.
// Both write doors must give the same refusal, and the reads at the end show that no attempt left
// a row or a census count.
TYPED_TEST(LocalAttestationsOnEveryBackend, RefusalsComeBeforeAnythingIsWritten) {
  const std::string kUnsignedRevocation =
      "invalid argument: a subject-side revocation transiting the local tier requires a "
      "bound-hybrid signature (§10.1.3, AV-61): scrub_signature_classical + scrub_signature_pqc "
      "must be present and verify against the attester's registered pubkeys";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; one
    // that captured a local would not convert.
    void (*change)(records::LocalAttestationInput&);
    std::string text;
  };
  const Case cases[] = {
      {"no dimension", [](auto& in) { in.attestation_envelope.dimension.reset(); },
       "invalid argument: local attestation envelope must carry a \"dimension\" string"},
      {"wider scope", [](auto& in) { in.cohort_scope = "family"; },
       "invalid argument: local-tier attestations must be cohort_scope='self' (private to the "
       "producing occurrence until promotion; MRG §10.1.5 tier read-gate, AV-59) — got 'family'"},
      {"capacity dimension", [](auto& in) { in.attestation_envelope.dimension = "capacity:x"; },
       "invalid argument: capacity:* attestations are ineligible for the local tier (MRG §7.5 "
       "anti-Goodhart, AV-62): capacity is third-party-attested — federation-tier, signed, "
       "attesting_key_id != attested_key_id — got 'capacity:x'"},
      {"unsigned subject-side withdraws",
       [](auto& in) {
         // Subject-side means that the attester is among the subjects. Here k-a withdraws a row
         // about k-a, so both signature halves are required and neither is present.
         in.attestation_type = "withdraws";
         in.subject_key_ids = {"k-a"};
       },
       "invalid argument: a subject-side revocation transiting the local tier requires a "
       "bound-hybrid signature (§10.1.3, AV-61): scrub_signature_classical + "
       "scrub_signature_pqc must be present and verify against the attester's registered "
       "pubkeys"},
      {"unsigned subject-side revoked consent under the family",
       [](auto& in) {
         // A further segment after "revoked" still counts as a revocation, and k-a is found
         // although it is the second subject, so the check tests membership and not the first
         // entry.
         in.attestation_envelope.dimension = "consent:state:revoked:analyze";
         in.subject_key_ids = {"k-b", "k-a"};
       },
       kUnsignedRevocation},
      {"subject-side revocation, classical half only",
       [](auto& in) {
         // One half alone gets the same refusal as no signature at all. This case and the next
         // cover each half, so that a check of only one of them would be noticed.
         in.attestation_type = "withdraws";
         in.subject_key_ids = {"k-a"};
         in.scrub_signature_classical = "c2ln";
       },
       kUnsignedRevocation},
      {"subject-side revocation, post-quantum half only",
       [](auto& in) {
         in.attestation_envelope.dimension = "consent:state:revoked";
         in.subject_key_ids = {"k-a"};
         in.scrub_signature_pqc = "cHFj";
       },
       kUnsignedRevocation},
      {"consent scope token outside the grammar",
       [](auto& in) {
         in.attestation_envelope.dimension = "consent:state:granted";
         in.attestation_envelope.scope = std::string("Bad");
       },
       "consent scope token `Bad` refused: scope token `Bad`: segment `Bad` is outside the "
       "grammar (kind `[a-z][a-z0-9_]*`, sub-scope segments `[a-z0-9_-]+`)"},
      {"trace not self-emitted", [](auto& in) { in.attestation_envelope.dimension = "trace:r"; },
       "trace:* dimension admission refused: trace:* is self-emitted: attesting_key_id k-a must "
       "appear in subject_key_ids (a trace records its own producer's reasoning)"},
      {"unknown attester",
       [](auto& in) {
         // Naming the registered k-a as the attested key lets the row pass that check and reach
         // the one on the attester. In the last case no attested key is named, so k-nobody stands
         // for both and the text is about the attested key. The attested key is therefore judged
         // before the attester.
         in.attesting_key_id = "k-nobody";
         in.attested_key_id = "k-a";
       },
       "invalid argument: attesting_key_id k-nobody does not exist in federation_keys"},
      {"attested key this node cannot place", [](auto& in) { in.attested_key_id = "k-ghost"; },
       "invalid argument: attested_key_id k-ghost resolves as neither a registered "
       "federation_keys row, a constitutional family, nor a trust-root community known to this "
       "node"},
      {"unknown attester about itself", [](auto& in) { in.attesting_key_id = "k-nobody"; },
       "invalid argument: attested_key_id k-nobody resolves as neither a registered "
       "federation_keys row, a constitutional family, nor a trust-root community known to this "
       "node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::LocalAttestationInput in = local("refused");
    c.change(in);
    // The upsert is tried first. Had it removed or stored something before refusing, the reads
    // after the loop would find the row.
    EXPECT_EQ(refusal_of([&] { this->dir().attestation_upsert_local(in); }).what(), c.text);
    EXPECT_EQ(refusal_of([&] { this->dir().attestation_insert_local(in); }).what(), c.text);
  }
  EXPECT_EQ(this->dir().get_attestation("refused"), std::nullopt);
  EXPECT_THAT(this->local_ids(), IsEmpty());
  if constexpr (TypeParam::kAttestationFeed) {
    EXPECT_THAT(this->dir().attestation_type_census(), IsEmpty());
  }
}

// A batch that mixes a known attester with an unknown one, and subjects the node places with one
// it cannot: each row is refused with the text its single write gets, at the same point, and
// only the admitted rows are stored. A subject placed for one row is placed for the next, and a
// subject refused once is refused again, whoever attests.
TYPED_TEST(LocalAttestationsOnEveryBackend, ABatchRefusesEachRowAsItsSingleWriteWould) {
  const std::string kUnplaced =
      " resolves as neither a registered federation_keys row, a constitutional family, nor a "
      "trust-root community known to this node";
  const std::string kNobodyUnplaced = "invalid argument: attested_key_id k-nobody" + kUnplaced;
  const std::string kGhostUnplaced = "invalid argument: attested_key_id k-ghost" + kUnplaced;
  const std::string kNobodyMissing =
      "invalid argument: attesting_key_id k-nobody does not exist in federation_keys";
  // The dimension comes last and has a default, so only the capacity case needs to spell it out.
  struct Case {
    const char* id;
    const char* attester;
    std::optional<std::string> attested;
    std::string refusal;  // empty: admitted
    const char* dimension = "mood";
  };
  // The order of the rows matters. The "-again" rows repeat an earlier attester and attested key
  // after others came between, so an answer remembered within the batch must stay right. k-nobody
  // about itself fails on the attested key, and k-nobody about k-a on the attester. The capacity
  // row shows that the dimension is judged before either key, since its unknown attester is not
  // mentioned.
  const std::vector<Case> cases = {
      {"b-a-self", "k-a", std::nullopt, ""},
      {"b-nobody-self", "k-nobody", std::nullopt, kNobodyUnplaced},
      {"b-a-ghost", "k-a", "k-ghost", kGhostUnplaced},
      {"b-nobody-about-a", "k-nobody", "k-a", kNobodyMissing},
      {"b-a-about-b", "k-a", "k-b", ""},
      {"b-nobody-self-again", "k-nobody", std::nullopt, kNobodyUnplaced},
      {"b-a-ghost-again", "k-a", "k-ghost", kGhostUnplaced},
      {"b-nobody-capacity", "k-nobody", std::nullopt,
       "invalid argument: capacity:* attestations are ineligible for the local tier (MRG §7.5 "
       "anti-Goodhart, AV-62): capacity is third-party-attested — federation-tier, signed, "
       "attesting_key_id != attested_key_id — got 'capacity:gpu'",
       "capacity:gpu"},
      {"b-a-self-again", "k-a", std::nullopt, ""},
  };
  const auto input_of = [](const Case& c, const std::string& id) {
    records::LocalAttestationInput in = local(id, c.dimension, c.attester);
    in.attested_key_id = c.attested;
    return in;
  };
  std::vector<records::LocalAttestationInput> batch;
  for (const Case& c : cases) batch.push_back(input_of(c, c.id));
  // There is one outcome per input, in input order, which lets the loop pair them by index. The
  // size is asserted first because a shorter vector would be read past its end.
  const std::vector<LocalWriteOutcome> outcomes = this->store_.insert_local_batch(batch);
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    if (const auto* error = std::get_if<records::FederationError>(&outcomes[i])) {
      EXPECT_EQ(std::string(error->what()), c.refusal);
    } else {
      EXPECT_EQ(c.refusal, "") << "admitted";
      EXPECT_EQ(std::get<std::string>(outcomes[i]), c.id);
    }
    // Checks the stored state against the expected outcome and not against the reported one, so a
    // row stored despite its refusal fails here.
    EXPECT_EQ(this->dir().get_attestation(c.id).has_value(), c.refusal.empty());
    // The single write of the same row, under an id of its own, answers alike.
    const records::LocalAttestationInput single = input_of(c, std::string("single-") + c.id);
    if (c.refusal.empty()) {
      EXPECT_EQ(this->dir().attestation_insert_local(single), *single.attestation_id);
    } else {
      EXPECT_EQ(refusal_of([&] { this->dir().attestation_insert_local(single); }).what(),
                c.refusal);
    }
  }
  // Three admitted rows, written once in the batch and once singly, give six. Inserts do not
  // replace, so the rows that share k-a and "mood" remain side by side.
  EXPECT_THAT(this->local_ids(),
              ElementsAre("b-a-about-b", "b-a-self", "b-a-self-again", "single-b-a-about-b",
                          "single-b-a-self", "single-b-a-self-again"));
}

// A signed input is verified as a bound hybrid over its canonical envelope against the keys the
// directory holds for the attester; a verified row keeps its signatures and content hash, and
// any failing half, or an attester without keys, stores nothing.
TYPED_TEST(LocalAttestationsOnEveryBackend, SignedInputsAreVerifiedAgainstTheAttestersKeys) {
  namespace ct = federation::crossing::testing;
  // Only the signer's record is put below. The stranger can produce signatures, but the directory
  // holds no keys to check them against.
  const ct::Signer signer("k-s", 7), stranger("k-nobody", 8);
  put(this->dir(), signer.record());
  const std::string kBadClassical =
      "hybrid-verify: crypto: Classical signature verification failed: Ed25519 "
      "(verify_hybrid_crypto)";

  // The key that signs and the attester that the row names are separate fields, so a case can sign
  // with one key and claim another. A `spoil` function runs after a full signature is in place and
  // damages one part of it.
  struct Case {
    const char* name;
    const char* type;
    const ct::Signer* by;  // whose keys sign; the attester is `attester`
    const char* attester;
    void (*spoil)(records::LocalAttestationInput&, const ct::Signer&, const base::json::Value&);
    std::string reason;  // empty: stored
  };
  const Case cases[] = {
      {"self report", "self_report", &signer, "k-s", nullptr, ""},
      {"subject-side withdraws", "withdraws", &signer, "k-s", nullptr, ""},
      {"classical half over another envelope", "self_report", &signer, "k-s",
       [](auto& in, const ct::Signer& by, const base::json::Value&) {
         // The signature comes from the right key but covers a different envelope, so the
         // classical half fails. The other half is untouched.
         in.scrub_signature_classical =
             by.sign(base::json::parse(R"({"dimension":"other"})")).classical;
       },
       kBadClassical},
      {"post-quantum half not bound to the classical one", "withdraws", &signer, "k-s",
       [](auto& in, const ct::Signer& by, const base::json::Value& envelope) {
         // The classical half stays good, so the refusal has to come from the other half. It signs
         // the right envelope with the right key, but verification also demands that it be bound
         // to the classical signature.
         in.scrub_signature_pqc = by.sign_pqc_unbound(envelope);
       },
       "hybrid-verify: crypto: PQC signature verification failed: MlDsa65 (verify_hybrid_crypto)"},
      {"classical half alone", "self_report", &signer, "k-s",
       [](auto& in, const ct::Signer&, const base::json::Value&) {
         // A self report may be stored with no signature at all, but once one half is given the
         // other is required. A half-signed row is not treated as an unsigned one.
         in.scrub_signature_pqc.reset();
       },
       "hybrid-verify: PQC signature without pubkey (or vice versa) \u2014 both required "
       "(verify_hybrid_pqc_fields_mismatch)"},
      {"signed by another key", "self_report", &stranger, "k-s", nullptr,
       kBadClassical},
      {"attester without keys", "withdraws", &stranger, "k-nobody", nullptr,
       "attesting_key_id k-nobody is not registered — no pubkeys to verify the "
       "bound-hybrid signature against"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("signed-") + c.name;
    records::LocalAttestationInput in = local(id, std::string("d-") + c.name, c.attester);
    in.attestation_type = c.type;
    // Naming the attester as a subject makes the "withdraws" cases subject-side, the kind that is
    // refused unless it is signed in full.
    in.subject_key_ids = {c.attester};
    // The signature covers this value, so it is built after the dimension has been set. A later
    // change to the envelope would make both halves fail.
    const base::json::Value envelope = codecs::envelope_core_value(in.attestation_envelope);
    const ct::HybridSignature signature = c.by->sign(envelope);
    in.scrub_signature_classical = signature.classical;
    in.scrub_signature_pqc = signature.pqc;
    if (c.spoil != nullptr) c.spoil(in, *c.by, envelope);

    if (!c.reason.empty()) {
      for (bool upsert : {true, false}) {
        // The refusal carries typed fields, so the reason is compared alone. For the attester
        // without keys it is about the signature, while the same key about itself in an unsigned
        // row is refused as an unplaced attested key. Signature verification therefore runs before
        // the keys are placed.
        const FederationError error = refusal_of([&] {
          upsert ? this->dir().attestation_upsert_local(in)
                 : this->dir().attestation_insert_local(in);
        });
        const auto* fields = error.get<records::federation_error::FederationTierUnverified>();
        // This has to be an assertion that ends the test, since a refusal of another kind gives
        // null and the next lines dereference it.
        ASSERT_NE(fields, nullptr) << error.what();
        EXPECT_EQ(fields->attestation_id, id);
        EXPECT_EQ(fields->attesting_key_id, c.attester);
        EXPECT_EQ(fields->reason, c.reason);
      }
      EXPECT_EQ(this->dir().get_attestation(id), std::nullopt);
      continue;
    }

    EXPECT_EQ(this->dir().attestation_upsert_local(in), id);
    const std::optional<records::Attestation> stored = this->dir().get_attestation(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->tier, "local");
    EXPECT_EQ(stored->scrub_signature_classical, signature.classical);
    EXPECT_EQ(stored->scrub_signature_pqc, signature.pqc);
    EXPECT_EQ(stored->scrub_key_id, "k-s");
    // A verified row stores the hash of the same canonical envelope that was signed, and its
    // post-quantum completion time equals the assertion time, because both halves were present at
    // write.
    EXPECT_EQ(stored->original_content_hash, ct::canonical_hash(envelope));
    EXPECT_EQ(stored->pqc_completed_at, stored->asserted_at);
    EXPECT_EQ(stored->persist_row_hash, codecs::attestation_row_hash(*stored));
    // The attested key falls back to k-s, which is also the only subject, so the index holds it
    // once.
    EXPECT_EQ(this->store_.subject_keys(id), std::vector<std::string>{"k-s"});
  }
  if constexpr (TypeParam::kAttestationFeed) {
    // Only the first two cases are stored, one of each type. A refused case that had been counted
    // would raise one of these numbers.
    EXPECT_THAT(this->census_types(), ElementsAre("self_report=1", "withdraws=1"));
  }
}

// The pages by id of the local tier and of every row, on every store.
template <typename Store>
class LocalAttestationPages : public LocalAttestationsOnEveryBackend<Store> {};
TYPED_TEST_SUITE(LocalAttestationPages, AllBackends);

TYPED_TEST(LocalAttestationPages, PagesCompareIdsAsText) {
  // The ids separate byte order from its likely substitutes: as numbers 9 would precede 10, and
  // under a language collation "a" would precede "B". In bytes the digits come first, then upper
  // case, then lower case, giving 10, 9, B, a.
  for (const char* id : {"9", "10", "a", "B"}) {
    this->dir().attestation_insert_local(local(id, std::string("d-") + id));
  }
  struct Case {
    std::optional<std::string_view> after;
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  // The cursor is exclusive: after "9" the page starts at "B", and after the last id it is empty.
  // A limit of 0 gives an empty page and does not mean unlimited.
  const Case cases[] = {
      {std::nullopt, 10, {"10", "9", "B", "a"}},
      {std::nullopt, 2, {"10", "9"}},
      {"9", 2, {"B", "a"}},
      {"a", 5, {}},
      {std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.after.value_or("<none>")) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(ids_of(this->dir().list_local_tier_attestations(c.after, c.limit)), c.ids);
    // These rows are all local, so the listing over every row must give the same pages as the
    // listing of the local tier.
    EXPECT_EQ(ids_of(this->dir().list_attestations_for_migration(c.after, c.limit)), c.ids);
  }
}

// Mesh entry is carried by the three directories; a crossing needs a row signed at
// write, which no shared write stores, so the shared case is the refusal of an unknown id.
template <typename Store>
class MeshEntryOnBackends : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(MeshEntryOnBackends, MeshEntryBackends);

TYPED_TEST(MeshEntryOnBackends, AnUnknownRowIsAnInvalidArgument) {
  namespace ct = federation::crossing::testing;
  const ct::Signer actor("k-actor", 1), node("k-node", 2);
  // This row is built only to supply well-formed arguments and is never stored. The id asked for
  // is "missing", and the refusal must name that id and not the row's own "a-1".
  const records::Attestation row = ct::local_row(actor, "a-1");
  const FederationError error = refusal_of([&] {
    this->dir().enter_mesh("missing", ct::truthful(row),
                           node.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02Z"));
  });
  EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
  EXPECT_STREQ(error.what(),
               "invalid argument: federation_attestations row missing does not exist");
}

// ---- Families -----------------------------------------------------------------------------------

template <typename Store>
class FamiliesOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // The same guard as in the attestation fixture: after a skip or fatal failure in the base
    // there is no backend ready to take the keys.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* id : {"k-a", "k-b", "k-c"}) put(this->dir(), admissible(id));
  }
};
TYPED_TEST_SUITE(FamiliesOnEveryBackend, AllBackends);

TYPED_TEST(FamiliesOnEveryBackend, PutFamiliesReadBackWithTheRecomputedHash) {
  struct Case {
    const char* name;
    void (*shape)(records::Family&);
  };
  // The shapes cover optional fields that are set, absent and mixed, times with six digits and
  // with one digit of fraction, members with and without a role, and an empty member list, which
  // is accepted.
  const Case cases[] = {
      {"plain", [](records::Family&) {}},
      {"every optional field",
       [](records::Family& f) {
         f.consensus_protocol = "founder_only";
         f.consensus_protocol_entrenched = true;
         f.dissolved_at = at("2026-03-01T00:00:00.123456Z");
         f.prev_head_digest = "ab12";
         f.charter_digest = "cd34";
         f.members = {member("k-a", "founder"), member("k-b", "member")};
       }},
      {"dissolved and chained, one member without a role",
       [](records::Family& f) {
         f.dissolved_at = at("2026-03-01T00:00:00.5Z");
         f.prev_head_digest = "ab12";
         f.charter_digest = "cd34";
         f.consensus_protocol_entrenched = true;
         f.members = {member("k-a", "founder"), member("k-b")};
       }},
      {"no members", [](records::Family& f) { f.members.clear(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own key, fam-0 to fam-3, because a second put of the same family key is
    // refused.
    records::Family offered = family("fam-" + std::to_string(n++), {member("k-a"), member("k-b")});
    c.shape(offered);
    this->dir().put_family_local(offered);
    records::Family expected = offered;
    // The expected family differs from the offered one only in its row hash, which the store fills
    // in. The whole-record comparison below then catches a field that was dropped or rounded.
    expected.persist_row_hash = codecs::family_row_hash(offered);
    EXPECT_EQ(this->dir().lookup_family(offered.family_key_id), expected);
  }
  EXPECT_EQ(this->dir().lookup_family("fam-unknown"), std::nullopt);
}

TYPED_TEST(FamiliesOnEveryBackend, RefusedFamiliesLeaveNoRow) {
  struct Case {
    const char* name;
    records::Family family;
    std::string kind;
    std::string text;
  };
  records::Family shouting = family("fam-bad", {member("k-a")});
  shouting.consensus_protocol = "whoever shouts loudest";
  // The protocol is judged before any member is looked up.
  records::Family malformed = family("fam-bad", {member("k-nobody")});
  // The value has the quorum form but asks for 4 out of 3. The member k-nobody would be refused as
  // well, so a text about the protocol proves which check runs first.
  malformed.consensus_protocol = "quorum:4/3";
  const Case cases[] = {
      {"protocol in no canonical shape", shouting, "federation_consensus_protocol_malformed",
       "consensus_protocol \"whoever shouts loudest\" does not parse into a canonical shape "
       "(founder_only / unanimous / majority / quorum:m/n / weighted:rubric / custom:id)"},
      {"malformed protocol, checked before members", malformed,
       "federation_consensus_protocol_malformed",
       "consensus_protocol \"quorum:4/3\" does not parse into a canonical shape (founder_only / "
       "unanimous / majority / quorum:m/n / weighted:rubric / custom:id)"},
      {"second member unregistered, the third too",
       family("fam-bad", {member("k-a"), member("k-nobody"), member("k-none")}),
       "federation_invalid_argument",
       "invalid argument: family fam-bad member k-nobody is not a registered federation_keys "
       "row (members MUST be registered keys)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of([&] { this->dir().put_family_local(c.family); });
    EXPECT_EQ(error.kind_token(), c.kind) << error.what();
    // Only the end of the message is compared, so a prefix in front of the text is allowed. The
    // kind token above pins down the type of error.
    EXPECT_THAT(error.what(), ::testing::EndsWith(c.text));
    EXPECT_EQ(this->dir().lookup_family("fam-bad"), std::nullopt);
    // k-a is a member in two of the three refused families, so a membership entry left behind by a
    // partial write would show up here.
    EXPECT_THAT(this->dir().list_families_for_member("k-a"), IsEmpty());
  }
}

TYPED_TEST(FamiliesOnEveryBackend, AFamilyNeverSupersededHasOnlyItsLiveVersion) {
  const records::Family offered = family("fam-v", {member("k-a")});
  this->dir().put_family_local(offered);
  // The chain includes the live row itself, so a family that was never superseded has one entry.
  // It is numbered 1, is marked current, and has no superseding time or authorization.
  const std::vector<records::GroupVersion> versions =
      this->dir().list_group_versions(records::Cohort::family, "fam-v");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].cohort, records::Cohort::family);
  EXPECT_EQ(versions[0].group_key_id, "fam-v");
  EXPECT_EQ(versions[0].version, 1u);
  EXPECT_TRUE(versions[0].is_current);
  EXPECT_EQ(versions[0].authorization, std::nullopt);
  EXPECT_EQ(versions[0].superseded_at, std::nullopt);
  // The snapshot is decoded and compared with the live lookup, so it has to carry the whole
  // family, including the row hash filled in at write.
  EXPECT_EQ(codecs::read_family(versions[0].snapshot), *this->dir().lookup_family("fam-v"));

  EXPECT_THAT(this->dir().list_group_versions(records::Cohort::family, "fam-unknown"), IsEmpty());
  // A family key is not a community.
  EXPECT_THAT(this->dir().list_group_versions(records::Cohort::community, "fam-v"), IsEmpty());
  // The key exists as a family, so the refusal is due to the cohort alone. An unknown key in a
  // versioned cohort gives an empty list instead of an error.
  const FederationError self =
      refusal_of([&] { this->dir().list_group_versions(records::Cohort::self, "fam-v"); });
  EXPECT_EQ(self.kind(), FederationError::Kind::InvalidArgument);
  EXPECT_STREQ(self.what(),
               "invalid argument: list_group_versions: the `self` cohort is not versioned");
}

TYPED_TEST(FamiliesOnEveryBackend, RosterSignersNeedAStoredFamily) {
  // A family written through the local door has no authority and no membership changes.
  this->dir().put_family_local(family("fam-r", {member("k-a")}));
  // A stored family without signers answers with an empty value, while an unknown key is an error.
  // Callers can therefore tell the two apart.
  EXPECT_EQ(this->dir().family_roster_signers("fam-r"), records::RosterSigners{});

  // The key is written as the caller passed it, unquoted, on every backend.
  for (const std::string key : {"fam-none", "fam \"x\""}) {
    const FederationError unknown = refusal_of([&] { this->dir().family_roster_signers(key); });
    EXPECT_EQ(unknown.kind(), FederationError::Kind::InvalidArgument);
    EXPECT_EQ(unknown.what(),
              "invalid argument: family_roster_signers names unknown family_key_id " + key);
  }
}

// The local door inserts a trusted-local family once: a second write of the key is refused,
// the same row or another, and the first row stays.
TYPED_TEST(FamiliesOnEveryBackend, ASecondPutOfOneFamilyFailsAndKeepsTheFirst) {
  const records::Family first = family("fam-1", {member("k-a")});
  this->dir().put_family_local(first);
  records::Family second = family("fam-1", {member("k-b")});
  second.family_name = "another name";
  // Even the identical row is refused, unlike a local attestation insert, which answers the id of
  // a row it already holds. A caller that retries a family write has to expect this error.
  for (const records::Family& again : {first, second}) {
    const FederationError error = refusal_of([&] { this->dir().put_family_local(again); });
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    // Only this fragment is fixed; the rest of the message is left open, so the backends may word
    // the cause differently.
    EXPECT_THAT(error.what(), ::testing::HasSubstr("insert family: "));
    ASSERT_TRUE(this->dir().lookup_family("fam-1"));
    EXPECT_EQ(this->dir().lookup_family("fam-1")->family_name, first.family_name);
  }
}

TYPED_TEST(FamiliesOnEveryBackend, MemberListingsMatchTheKeyIdExactlyInKeyOrder) {
  // The families are stored as z, m, a, so the ordered results below come from sorting by family
  // key.
  this->dir().put_family_local(family("fam-z", {member("k-a"), member("k-b")}));
  this->dir().put_family_local(family("fam-m", {member("k-b", "founder")}));
  this->dir().put_family_local(family("fam-a", {member("k-a")}));
  EXPECT_THAT(family_ids(this->dir().list_families_for_member("k-a")),
              ElementsAre("fam-a", "fam-z"));
  EXPECT_THAT(family_ids(this->dir().list_families_for_member("k-b")),
              ElementsAre("fam-m", "fam-z"));
  // Containment is by whole key id, never a prefix or a role.
  EXPECT_THAT(this->dir().list_families_for_member("k-"), IsEmpty());
  // "founder" is stored as a role in fam-m, so a search through the text of the member list would
  // match it. k-c, checked next, is a registered key in no family and gives an empty list, not an
  // error.
  EXPECT_THAT(this->dir().list_families_for_member("founder"), IsEmpty());
  EXPECT_THAT(this->dir().list_families_for_member("k-c"), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::test
