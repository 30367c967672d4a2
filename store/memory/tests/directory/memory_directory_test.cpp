// MemoryDirectory behaviour that only the memory backend shows: arrival and modification stamps
// under a standing clock, the consent role as stored, the local write's id and replacement
// rules, the federation-tier readers over rows seeded into the state, and the family write.

#include "fenra/store/memory/directory/memory_directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/attestation_type_census.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "directory/stamps.hpp"

namespace fenra::store::memory {
namespace {

using base::Instant;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes through the directory, or seeds the backend's state directly, and then checks both the
// public answers and the stamps, indexes and hashes kept behind them. The base fixture owns the
// clock value, the backend and the directory; put() registers a key and state() opens the
// backend's state to a callable. The local-write fixture adds a registered attester before its
// tests, while the reader tests mostly skip the write path and seed rows. Refusals are turned into
// values by refusal_of(), so a test can compare the text and then confirm that the stored data did
// not change.
constexpr Instant at(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }
constexpr Instant kNow = at(1'800'000'000);

records::KeyRecord admissible(std::string key_id) {
  records::KeyRecord record;
  record.key_id = key_id;
  // 32 bytes, the length of an Ed25519 public key, filled with the id's last character: k-1 and
  // k-2 get different keys, while ids with the same ending share one. The id must not be empty,
  // because back() needs a character.
  std::vector<std::uint8_t> bytes(32, static_cast<std::uint8_t>(key_id.back()));
  record.pubkey_ed25519_base64 = base::base64_encode(bytes);
  record.algorithm = "hybrid";
  record.identity_type = "agent";
  record.identity_ref = "ref-1";
  record.valid_from = at(1'700'000'000);
  record.registration_envelope = base::json::parse(R"({"key_id":")" + key_id + R"("})");
  record.original_content_hash = "00ff";
  record.scrub_signature_classical = "sig";
  record.scrub_key_id = key_id;
  record.scrub_timestamp = at(1'700'000'001);
  return record;
}

template <typename Body>
FederationError refusal_of(Body&& body) {
  try {
    body();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "not refused";
  return FederationError::backend("not refused");
}

// A directory over a backend whose clock stands still at kNow unless a test moves it.
class MemoryDirectoryTest : public ::testing::Test {
 protected:
  MemoryDirectoryTest() {
    MemoryBackendOptions options;
    // The lambda reads now_ at each call, so assigning now_ in a test moves the backend's clock at
    // once. It captures this, which ties the clock to the lifetime of the fixture.
    options.clock = [this] { return now_; };
    // An easily recognised depth, which the withdraws test expects to find recorded beside its
    // row.
    options.withdraws_walk_depth = 7;
    backend_ = std::make_shared<MemoryBackend>(std::move(options));
    dir_ = MemoryDirectory::create(backend_);
  }

  void put(const records::KeyRecord& record) const {
    dir_->put_public_key(records::SignedKeyRecord{record});
  }
  // Const even though a callable may change the state, because the fixture's constness does not
  // reach through the shared_ptr. The callable's result comes back as with_state returns it.
  template <class Fn>
  decltype(auto) state(Fn&& fn) const {
    return backend_->with_state(std::forward<Fn>(fn));
  }
  // at() throws when the key has no stamp, so a missing arrival fails the test rather than
  // comparing as some default instant.
  Instant arrival(const std::string& key_id) const {
    return state([&](const MemoryState& s) { return s.key_arrival_stamps.at(key_id); });
  }
  Instant attestation_stamp(const std::string& id) const {
    return state([&](const MemoryState& s) { return s.kind_stamps.at("Attestation").at(id); });
  }

  Instant now_ = kNow;
  std::shared_ptr<MemoryBackend> backend_;
  std::shared_ptr<MemoryDirectory> dir_;
};

// ---- Key records -------------------------------------------------------------------------------

TEST_F(MemoryDirectoryTest, ARePutKeepsTheFirstArrivalAndTheIndexEntry) {
  put(admissible("k-1"));
  const Instant first = arrival("k-1");
  EXPECT_EQ(first, kNow);
  // Taking begin() is enough because a single key has been put so far; the later size check
  // confirms that the second put adds no entry.
  const std::string indexed =
      state([](const MemoryState& s) { return s.signed_wire_index.begin()->second; });
  EXPECT_EQ(indexed, R"({"key_id":"k-1"})");

  // The clock moves well ahead before the repeat, so a fresh stamp would differ visibly from the
  // first one.
  now_ = at(1'900'000'000);
  put(admissible("k-1"));
  EXPECT_EQ(arrival("k-1"), first);
  EXPECT_EQ(state([](const MemoryState& s) { return s.signed_wire_index.size(); }), 1u);

  // A second key under the standing clock is stamped after the first.
  now_ = kNow;
  // The clock is back at kNow, which k-1 already holds as its stamp, so k-2 gets the next one,
  // 1,000 nanoseconds later.
  put(admissible("k-2"));
  EXPECT_EQ(arrival("k-2"), at(1'800'000'000, 1'000));

  // The same id with a different identity_ref is a conflict, not an update, and the stored row
  // keeps ref-1.
  records::KeyRecord changed = admissible("k-1");
  changed.identity_ref = "ref-2";
  EXPECT_STREQ(refusal_of([&] { put(changed); }).what(),
               "conflicts with existing row: key_id k-1 already exists with different content");
  EXPECT_EQ(dir_->lookup_public_key("k-1")->identity_ref, "ref-1");
}

TEST_F(MemoryDirectoryTest, KeyRecordIsStoredWithEnvelopeRolesAndItsOwnHash) {
  records::KeyRecord record = admissible("k-1");
  // The record's own roles come first and the envelope's are appended without duplicates: reader,
  // then writer and auditor, with the second reader dropped.
  record.roles = {"reader"};
  record.registration_envelope =
      base::json::parse(R"({"key_id":"k-1","roles":["writer","reader","auditor"]})");
  // The submitted hash is not kept; the stored one must equal the hash computed over the stored
  // row, merged roles included.
  record.persist_row_hash = "claimed";
  put(record);
  const records::KeyRecord stored = *dir_->lookup_public_key("k-1");
  EXPECT_THAT(stored.roles, ElementsAre("reader", "writer", "auditor"));
  EXPECT_EQ(stored.persist_row_hash, codecs::key_record_row_hash(stored));
  EXPECT_EQ(dir_->lookup_public_key("k-unknown"), std::nullopt);
}

TEST_F(MemoryDirectoryTest, ConsentRoleIsNormalizedAndOnlySetConsentRoleChangesIt) {
  records::KeyRecord record = admissible("k-1");
  // The token "unregistered" is accepted but stored as an absent role, which is why the lookup
  // gives nullopt.
  record.consent_role = "unregistered";
  put(record);
  EXPECT_EQ(dir_->lookup_public_key("k-1")->consent_role, std::nullopt);

  // Not covered by the row hash: a re-put differing only in the role succeeds and changes nothing.
  record.consent_role = "peer";
  put(record);
  EXPECT_EQ(dir_->lookup_public_key("k-1")->consent_role, std::nullopt);

  // The hash is remembered before the role changes, to show that setting a role leaves the row
  // hash alone.
  const std::string hash = dir_->lookup_public_key("k-1")->persist_row_hash;
  dir_->set_consent_role("k-1", "partnered");
  EXPECT_EQ(dir_->lookup_public_key("k-1")->consent_role, "partnered");
  EXPECT_EQ(dir_->lookup_public_key("k-1")->persist_row_hash, hash);
  // Later than every stamp so far, though the clock has not moved.
  const Instant modified =
      state([](const MemoryState& s) { return s.key_modification_stamps.at("k-1"); });
  EXPECT_GT(modified, arrival("k-1"));

  // Setting "unregistered" is how a role is cleared again.
  dir_->set_consent_role("k-1", "unregistered");
  EXPECT_EQ(dir_->lookup_public_key("k-1")->consent_role, std::nullopt);

  const std::string refused =
      "invalid argument: consent_role '{}' is not a recognized VR 3.4.7.2 token (expected one of: "
      "unregistered, temporary, partnered, anonymous, authorized_review, peer)";
  // An empty text is refused too, although an absent role is fine, and "Peer" shows that tokens
  // are matched by exact case.
  for (std::string role : {"", "boss", "Peer"}) {
    SCOPED_TRACE(role);
    // Each round starts from a known role, so the check after the refusal can tell that "peer"
    // survived.
    dir_->set_consent_role("k-1", "peer");
    std::string text = refused;
    // The refused token replaces the braces, so the empty role gives consent_role '' in the
    // message. The same text is expected from set_consent_role and from a key put.
    text.replace(text.find("{}"), 2, role);
    EXPECT_EQ(refusal_of([&] { dir_->set_consent_role("k-1", role); }).what(), text);
    EXPECT_EQ(dir_->lookup_public_key("k-1")->consent_role, "peer");

    records::KeyRecord other = admissible("k-2");
    other.consent_role = role;
    EXPECT_EQ(refusal_of([&] { put(other); }).what(), text);
    EXPECT_EQ(dir_->lookup_public_key("k-2"), std::nullopt);
  }

  EXPECT_STREQ(refusal_of([&] { dir_->set_consent_role("k-none", "peer"); }).what(),
               "invalid argument: set_consent_role: no federation_keys row for k-none");
}

// ---- Local attestations ------------------------------------------------------------------------

records::LocalAttestationInput local(std::string id, std::string dimension = "mood") {
  records::LocalAttestationInput in;
  in.attestation_id = std::move(id);
  in.attesting_key_id = "k-a";
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = std::move(dimension);
  return in;
}

class MemoryLocalWriteTest : public MemoryDirectoryTest {
 protected:
  void SetUp() override { put(admissible("k-a")); }
  // Ids come in list order, so a test sees both which rows remain and where they stand.
  std::vector<std::string> stored_ids() const {
    return state([](const MemoryState& s) {
      std::vector<std::string> ids;
      for (const records::Attestation& row : s.attestations) ids.push_back(row.attestation_id);
      return ids;
    });
  }
};

TEST_F(MemoryLocalWriteTest, AStoredIdIsAnsweredAndNothingChangesInBothForms) {
  // Two plain inserts of the same attester and dimension live side by side; replacement belongs to
  // the upsert form.
  dir_->attestation_insert_local(local("a-1"));
  dir_->attestation_insert_local(local("a-2"));
  const Instant stamp = attestation_stamp("a-1");
  for (bool upsert : {false, true}) {
    SCOPED_TRACE(upsert ? "upsert" : "insert");
    records::LocalAttestationInput again = local("a-1");
    // The repeat differs in content, yet the id alone decides: unlike a key record, it raises no
    // conflict and the weight is not taken over.
    again.weight = 3;
    EXPECT_EQ(
        upsert ? dir_->attestation_upsert_local(again) : dir_->attestation_insert_local(again),
        "a-1");
    // The upsert does not even remove a-2, the other row of the same dimension.
    EXPECT_THAT(stored_ids(), ElementsAre("a-1", "a-2"));
    EXPECT_EQ(dir_->get_attestation("a-1")->weight, std::nullopt);
    EXPECT_EQ(attestation_stamp("a-1"), stamp);
  }
}

TEST_F(MemoryLocalWriteTest, UpsertReplacesOnlyTheProducersLocalRowsOfTheDimension) {
  // A federation row of the same producer and dimension is never replaced.
  state([](MemoryState& s) {
    records::Attestation row;
    row.attestation_id = "fed";
    row.attesting_key_id = "k-a";
    row.attestation_envelope = base::json::parse(R"({"dimension":"mood"})");
    s.attestations.push_back(row);
  });
  dir_->attestation_insert_local(local("m-1"));
  dir_->attestation_insert_local(local("s-1", "sleep"));
  dir_->attestation_insert_local(local("m-2"));
  EXPECT_THAT(stored_ids(), ElementsAre("fed", "m-1", "s-1", "m-2"));
  // Both earlier mood rows, m-1 and m-2, go at once, the survivors keep their order, and m-3 is
  // appended at the end.
  dir_->attestation_upsert_local(local("m-3"));
  EXPECT_THAT(stored_ids(), ElementsAre("fed", "s-1", "m-3"));
}

TEST_F(MemoryLocalWriteTest, StampsSubjectsAndWithdrawsDepthAreRecorded) {
  records::LocalAttestationInput first = local("w-1");
  first.attestation_type = "withdraws";
  // The attester k-a is not among the subjects, so this withdraws row passes without a signature.
  // The subjects themselves were not registered as keys here.
  first.subject_key_ids = {"k-s", "k-t"};
  dir_->attestation_insert_local(first);
  records::LocalAttestationInput second = local("w-2", "other");
  // Sharing k-s with the first row shows that the subject index gathers ids in order of writing.
  // This row is a self_report, so no depth is recorded for it.
  second.subject_key_ids = {"k-s"};
  dir_->attestation_insert_local(second);

  // The clock stands still; the envelope carries no asserted_at, so the rows assert now.
  EXPECT_EQ(attestation_stamp("w-1"), kNow);
  EXPECT_EQ(attestation_stamp("w-2"), at(1'800'000'000, 1'000));
  state([](const MemoryState& s) {
    EXPECT_THAT(s.attestation_subjects.at("k-s"), ElementsAre("w-1", "w-2"));
    EXPECT_THAT(s.attestation_subjects.at("k-t"), ElementsAre("w-1"));
    EXPECT_EQ(s.withdraws_depths.at("w-1"), 7u);
    EXPECT_FALSE(s.withdraws_depths.contains("w-2"));
  });

  // A fresh id is a version-4 UUID.
  records::LocalAttestationInput unnamed = local("x");
  // Without an id the insert makes one and returns it, which is how a caller learns it.
  unnamed.attestation_id.reset();
  const std::string id = dir_->attestation_insert_local(unnamed);
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}"));
}

// Two things make a row a revocation here: the type withdraws, or a dimension under
// consent:state:revoked whatever the type. The cases cover both, one with a classical signature
// alone and one with no signature.
TEST_F(MemoryLocalWriteTest, SubjectSideRevocationNeedsThePostQuantumHalf) {
  struct Case {
    const char* name;
    std::string type;
    std::string dimension;
    std::optional<std::string> classical;
    std::string starts;
  };
  const Case cases[] = {
      {"withdraws, classical only", "withdraws", "mood", "c2ln",
       "invalid argument: a subject-side revocation transiting the local tier requires a "
       "bound-hybrid signature"},
      {"revoked consent under the family", "self_report", "consent:state:revoked:x", std::nullopt,
       "invalid argument: a subject-side revocation transiting the local tier requires a "
       "bound-hybrid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::LocalAttestationInput in = local("r", c.dimension);
    in.attestation_type = c.type;
    // The attester is its own subject, which makes the row subject-side and brings in the
    // signature rule.
    in.subject_key_ids = {"k-a"};
    in.scrub_signature_classical = c.classical;
    EXPECT_THAT(refusal_of([&] { dir_->attestation_insert_local(in); }).what(),
                ::testing::StartsWith(c.starts));
  }
  // Not subject-side (the attester is not a subject): stored unverified.
  records::LocalAttestationInput other = local("r-other");
  other.attestation_type = "withdraws";
  other.subject_key_ids = {"k-s"};
  EXPECT_EQ(dir_->attestation_insert_local(other), "r-other");
  // That r-other stands alone also proves that the refused rows named r were not stored.
  EXPECT_THAT(stored_ids(), ElementsAre("r-other"));
}

// ---- Attestation readers over seeded rows ------------------------------------------------------

records::Attestation row(std::string id, std::string by, std::string about, Instant asserted,
                         std::string tier = "federation", std::string type = "vouches") {
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = std::move(about);
  a.asserted_at = asserted;
  a.tier = std::move(tier);
  a.attestation_type = std::move(type);
  return a;
}

std::vector<std::string> ids_of(const std::vector<records::Attestation>& rows) {
  std::vector<std::string> ids;
  for (const records::Attestation& r : rows) ids.push_back(r.attestation_id);
  return ids;
}

// The same listing for the feed's rows, which wrap the attestation together with its admission
// instant.
std::vector<std::string> ids_of(const std::vector<records::ServedAttestation>& rows) {
  std::vector<std::string> ids;
  for (const records::ServedAttestation& r : rows) ids.push_back(r.attestation.attestation_id);
  return ids;
}

TEST_F(MemoryDirectoryTest, PerKeyReadersKeepFederationRowsLatestFirstTiesInListOrder) {
  state([](MemoryState& s) {
    // The local row is newer than the other k-a rows, so it would head both lists if the tier were
    // not filtered. tie-1 and tie-2 share an instant and keep their seeded order.
    s.attestations = {row("old", "k-a", "k-b", at(10)), row("tie-1", "k-a", "k-b", at(20)),
                      row("local", "k-a", "k-b", at(30), "local"),
                      row("tie-2", "k-a", "k-b", at(20)), row("other", "k-c", "k-d", at(40))};
  });
  EXPECT_THAT(ids_of(dir_->list_attestations_by("k-a")), ElementsAre("tie-1", "tie-2", "old"));
  EXPECT_THAT(ids_of(dir_->list_attestations_for("k-b")), ElementsAre("tie-1", "tie-2", "old"));
  // k-a makes attestations but is the subject of none, so the two readers must not mix the two
  // sides.
  EXPECT_THAT(dir_->list_attestations_for("k-a"), IsEmpty());
  // Lookup by id does not filter by tier.
  EXPECT_EQ(dir_->get_attestation("local")->tier, "local");
  EXPECT_EQ(dir_->get_attestation("none"), std::nullopt);
}

TEST_F(MemoryDirectoryTest, SinceListingOrdersByPositionAndResumesStrictlyAfterTheCursor) {
  state([](MemoryState& s) {
    records::Attestation promoted = row("promoted", "k-a", "k-b", at(1));
    // The promotion instant outranks the asserted one, which places this row at 50 rather than at
    // 1.
    promoted.promoted_at = at(50);
    // b is seeded before a at the same instant, so the expected a, b order can come only from
    // comparing ids.
    s.attestations = {row("b", "k-a", "k-b", at(20)), row("a", "k-a", "k-b", at(20)), promoted,
                      row("stamped", "k-a", "k-b", at(5)),
                      row("local", "k-a", "k-b", at(1), "local")};
    // An index stamp outranks the row's own instants.
    memory_table_upsert(s, "Attestation", "stamped", at(60));
  });
  struct Case {
    std::optional<records::FeedPosition> since;
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  // The positions are a and b at 20, promoted at 50 and stamped at 60. A cursor is an instant with
  // an id, so resuming after (20, a) still returns b from the same instant, and resuming after the
  // last row gives an empty page. A limit of 0 also gives no rows.
  const Case cases[] = {
      {std::nullopt, 10, {"a", "b", "promoted", "stamped"}},
      {std::nullopt, 2, {"a", "b"}},
      {std::nullopt, 0, {}},
      {records::FeedPosition{at(20), "a"}, 10, {"b", "promoted", "stamped"}},
      {records::FeedPosition{at(50), "promoted"}, 10, {"stamped"}},
      {records::FeedPosition{at(60), "stamped"}, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since ? c.since->second : "<none>");
    EXPECT_EQ(ids_of(dir_->list_attestations_since(c.since, c.limit)), c.ids);
  }
  EXPECT_EQ(dir_->list_attestations_since(std::nullopt, 10)[3].admitted_at, at(60));
}

TEST_F(MemoryDirectoryTest, ConsentPeersAreSortedAndDeduplicated) {
  state([](MemoryState& s) {
    // p-b is reached through both g1 and g3 but must be listed once, and p-c belongs to another
    // node.
    s.consent_peers = {{"n-1", "f", "p-b", "g1", at(1)},
                       {"n-1", "f", "p-a", "g2", at(1)},
                       {"n-1", "f", "p-b", "g3", at(1)},
                       {"n-2", "f", "p-c", "g4", at(1)}};
    // Pairs are ordered by their first part and then by their second, and p-b under h-1 collapses
    // to one pair although two rows name it.
    s.consent_peers_for = {{"h-2", "m-1", "p-a", "g1"},
                           {"h-1", "m-1", "p-b", "g2"},
                           {"h-1", "m-1", "p-b", "g3"},
                           {"h-1", "m-1", "p-a", "g4"},
                           {"h-1", "m-2", "p-z", "g5"}};
  });
  EXPECT_THAT(dir_->list_consent_peers("n-1"), ElementsAre("p-a", "p-b"));
  EXPECT_THAT(dir_->list_consent_peers("n-9"), IsEmpty());
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(dir_->list_consent_peers_for("m-1"),
              ElementsAre(P{"h-1", "p-a"}, P{"h-1", "p-b"}, P{"h-2", "p-a"}));
}

TEST_F(MemoryDirectoryTest, CensusCountsEveryTierByType) {
  EXPECT_THAT(dir_->attestation_type_census(), IsEmpty());
  state([](MemoryState& s) {
    s.attestations = {row("1", "k", "k", at(30), "federation", "vouches"),
                      row("2", "k", "k", at(10), "local", "vouches"),
                      row("3", "k", "k", at(20), "federation", "vouches"),
                      row("4", "k", "k", at(5), "local", "attests")};
  });
  // Rows are grouped by type in name order, each with its count and its earliest and latest
  // asserted instants. The three vouches rows, at 30, 10 and 20, give 3, 10 and 30, and the local
  // one supplies the earliest.
  EXPECT_THAT(dir_->attestation_type_census(),
              ElementsAre(records::AttestationTypeCensusRow{"attests", 1, at(5), at(5)},
                          records::AttestationTypeCensusRow{"vouches", 3, at(10), at(30)}));
}

// ---- Families and communities ------------------------------------------------------------------

records::Family family(std::string key_id, std::vector<std::string> members) {
  records::Family f;
  f.family_key_id = std::move(key_id);
  f.family_name = "the family";
  for (std::string& m : members) f.members.push_back({std::move(m), at(100), "member"});
  f.founded_at = at(100);
  f.consensus_protocol = "majority";
  f.persist_row_hash = "claimed";
  return f;
}

TEST_F(MemoryDirectoryTest, FamilyWriteChecksProtocolThenMembersInOrder) {
  put(admissible("k-1"));
  // This family has two faults, a malformed protocol and an unregistered member; the error names
  // the protocol, so that check runs first.
  records::Family malformed = family("f-1", {"k-missing"});
  malformed.consensus_protocol = "quorum:3/2";
  const FederationError protocol = refusal_of([&] { dir_->put_family_local(malformed); });
  EXPECT_EQ(protocol.kind_token(), "federation_consensus_protocol_malformed");

  const FederationError member = refusal_of([&] {
    // k-1 is registered while k-2 and k-3 are not, and the error names the first missing member in
    // list order.
    dir_->put_family_local(family("f-1", {"k-1", "k-2", "k-3"}));
  });
  EXPECT_STREQ(member.what(),
               "invalid argument: family f-1 member k-2 is not a registered federation_keys row "
               "(members MUST be registered keys)");
  EXPECT_EQ(dir_->lookup_family("f-1"), std::nullopt);
  // Not even an empty stamp table for families is left behind by the two refusals.
  EXPECT_EQ(state([](const MemoryState& s) { return s.kind_stamps.contains("Family"); }), false);
}

TEST_F(MemoryDirectoryTest, ASecondLocalFamilyWriteIsRefusedAndLeavesRowAndStampAsTheyWere) {
  put(admissible("k-1"));
  dir_->put_family_local(family("f-1", {"k-1"}));
  const base::Instant first_stamp =
      state([](const MemoryState& s) { return s.kind_stamps.at("Family").at("f-1"); });
  records::Family renamed = family("f-1", {"k-1"});
  renamed.family_name = "renamed";
  // An identical repeat is refused just like a renamed one, unlike a key record, whose identical
  // re-put succeeds.
  for (const records::Family& again : {family("f-1", {"k-1"}), renamed}) {
    const FederationError refused = refusal_of([&] { dir_->put_family_local(again); });
    EXPECT_EQ(refused.kind(), FederationError::Kind::Backend);
    EXPECT_STREQ(refused.what(),
                 "backend: insert family: duplicate key: federation_families row f-1 already "
                 "exists");
  }

  const records::Family stored = *dir_->lookup_family("f-1");
  EXPECT_EQ(stored.family_name, family("f-1", {"k-1"}).family_name);
  // The hash is recomputed from the stored row, so the placeholder set by family() must be gone.
  EXPECT_EQ(stored.persist_row_hash, codecs::family_row_hash(stored));
  state([&](const MemoryState& s) {
    EXPECT_EQ(s.families.size(), 1u);
    EXPECT_EQ(s.kind_stamps.at("Family").at("f-1"), first_stamp);
  });
}

TEST_F(MemoryDirectoryTest, SignedCommunityNeedsAnEnvelopeAndFillsWhatIsMissing) {
  records::Community community;
  community.community_key_id = "c-1";
  community.community_name = "c";
  state([&](MemoryState& s) {
    s.communities.emplace("c-1", community);
    // Both entries hold the same community and differ only in having an envelope, so the signed
    // lookup's empty answer comes from the missing envelope.
    s.communities.emplace("c-unsigned", community);
    s.community_signatures.emplace("c-1", GroupSignatureEnvelope{"k-auth", "c2ln", "cHE="});
  });
  EXPECT_EQ(dir_->lookup_signed_community("c-unsigned"), std::nullopt);
  EXPECT_TRUE(dir_->lookup_community("c-unsigned").has_value());
  EXPECT_EQ(dir_->lookup_signed_community("c-none"), std::nullopt);

  const records::SignedCommunity signed_community = *dir_->lookup_signed_community("c-1");
  EXPECT_EQ(signed_community.community, community);
  EXPECT_EQ(signed_community.authority_key_id, "k-auth");
  EXPECT_EQ(signed_community.scrub_signature_classical, "c2ln");
  EXPECT_EQ(signed_community.scrub_signature_pqc, "cHE=");
  // The seeded envelope has no place for a supersede proof, cosignatures or lineage, so they come
  // back absent or empty.
  EXPECT_EQ(signed_community.supersede_proof, std::nullopt);
  EXPECT_THAT(signed_community.cosignatures, IsEmpty());
  EXPECT_THAT(signed_community.lineage, IsEmpty());
}

}  // namespace
}  // namespace fenra::store::memory
