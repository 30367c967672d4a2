// Identity occurrences, their revocations and the principals behind a key, on every backend:
// the signed and the trusted-local writes and their refusals, the reads by identity, by occurrence
// and of the history, the `self` cohort's roster and removals, and which identities a key stands
// for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/verify/transport_binding.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::Cohort;
using records::FederationError;
using records::RosteredCohort;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Drives the occurrence side of the directory through its two write doors and checks what the
// reads then return. The local tests put rows with `occurrence`, revoke them with `removal`, and
// read rosters, principals and encryption keys. The signed tests build an envelope from the typed
// record, sign it, then alter one part at a time to see which check refuses it. An occurrence key
// has to be registered before a record names it, so the fixtures register theirs in `SetUp`. Tests
// that loop over cases either rebuild the store for each one or show at the end that the refusals
// left it empty.
const base::Instant kTen = at("2025-01-01T10:00:00Z");
const base::Instant kEleven = at("2025-01-01T11:00:00Z");

// Leaves the optional fields (binding, content keys, `valid_until`) unset for a test to add. The
// device class is passed on as given and the store decides whether to accept it: `phone`, `laptop`
// and `embedded` pass in these tests, `tablet` does not.
records::IdentityOccurrence occurrence(std::string identity, std::string occurrence_key,
                                       base::Instant asserted_at,
                                       std::string device_class = "phone") {
  records::IdentityOccurrence o;
  o.identity_key_id = std::move(identity);
  o.occurrence_key_id = std::move(occurrence_key);
  o.device_class = std::move(device_class);
  o.asserted_at = asserted_at;
  // The store replaces this with its own hash, so a comparison of whole rows has to copy the
  // stored value over it first.
  o.persist_row_hash = "caller's hash";
  return o;
}

// Reason and witness are the same for each removal, so two removals of one binding differ by
// `effective_at` alone.
records::RevokeSpec removal(base::Instant effective_at) {
  records::RevokeSpec revocation;
  revocation.effective_at = effective_at;
  revocation.reason = "lost";
  revocation.witness_set = {"alice"};
  return revocation;
}

template <typename Store>
class OccurrencesOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // Registering keys needs a working directory, which a skipped backend or a failed base set-up
    // may not have provided.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The first letter decides the type: alice, bob and carol become users, while phone, laptop
    // and tablet become agents. A new id starting with a, b or c would become a user too.
    for (const char* id : {"alice", "bob", "carol", "phone", "laptop", "tablet"}) {
      put(this->dir(),
          admissible(id, id[0] == 'a' || id[0] == 'b' || id[0] == 'c' ? "user" : "agent"));
    }
  }

  // Key ids on the identity's `self` roster, in the order the directory returns them, so comparing
  // the whole vector checks the order as well.
  std::vector<std::string> live(const std::string& identity) const {
    std::vector<std::string> out;
    for (const auto& m : this->dir().active_members(RosteredCohort::self, identity)) {
      out.push_back(m.key_id);
    }
    return out;
  }
};

TYPED_TEST_SUITE(OccurrencesOnBackends, AllBackends);

TYPED_TEST(OccurrencesOnBackends, LocalWritesKeepOneCurrentRowAndEveryAssertion) {
  const auto& dir = this->dir();
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kTen));
  dir.put_identity_occurrence_local(occurrence("alice", "laptop", kTen, "laptop"));
  // Bob binds the same key as alice. The current row is kept per identity and occurrence key, so
  // neither write displaces the other.
  dir.put_identity_occurrence_local(occurrence("bob", "phone", kTen));
  // A renewal with an earlier assertion still replaces the unsigned current row.
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kEleven));
  // This pair and instant were already written first, so the call turns the current row back to
  // ten but adds no further history entry.
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kTen));

  const auto alice = dir.list_identity_occurrences_for("alice");
  ASSERT_EQ(alice.size(), 2u);
  EXPECT_EQ(alice[0].occurrence_key_id, "laptop");
  EXPECT_EQ(alice[1].occurrence_key_id, "phone");
  EXPECT_EQ(alice[1].asserted_at, kTen);
  // Comparing the entire record means that an optional field filled in by the store would fail the
  // test. The row hash is copied over because the store computes it.
  records::IdentityOccurrence expected = occurrence("alice", "phone", kTen);
  expected.persist_row_hash = alice[1].persist_row_hash;
  EXPECT_EQ(alice[1], expected);
  EXPECT_EQ(alice[1].persist_row_hash.size(), 64u) << "the store recomputes the row hash";

  const auto bound = dir.list_identity_occurrences_by_occurrence_key("phone");
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].identity_key_id, "alice");
  EXPECT_EQ(bound[1].identity_key_id, "bob");

  // Chronological, then by identity; the repeated assertion at ten is kept once.
  std::vector<std::string> history;
  // Replacing the current row drops nothing from the history: four writes for phone leave three
  // entries, since alice at ten was written twice.
  for (const auto& row : dir.list_identity_occurrence_history_by_occurrence("phone")) {
    // Local writes carry no attester, which is how their history entries differ from signed ones.
    EXPECT_FALSE(row.attesting_key_id.has_value());
    history.push_back(row.identity_key_id + "@" + base::format_rfc3339(row.asserted_at));
  }
  EXPECT_THAT(history, ElementsAre("alice@2025-01-01T10:00:00Z", "bob@2025-01-01T10:00:00Z",
                                   "alice@2025-01-01T11:00:00Z"));

  // The unsigned rows exist but stay out of the signed listing. A name without rows gives empty
  // lists, not an error.
  EXPECT_THAT(dir.list_signed_identity_occurrences_for("alice"), IsEmpty());
  EXPECT_THAT(dir.list_identity_occurrences_for("nobody"), IsEmpty());
  EXPECT_THAT(dir.list_identity_occurrence_history_by_occurrence("nobody"), IsEmpty());
}

TYPED_TEST(OccurrencesOnBackends, RefusedWritesStoreNothing) {
  const auto& dir = this->dir();
  // The X25519 key is one byte short of 32 while the ML-KEM key has its full 1184 bytes, so the
  // first length alone can be the reason for the refusal.
  records::IdentityOccurrence short_key = occurrence("alice", "phone", kTen);
  short_key.encryption_pubkeys =
      records::EncryptionPubkeys{base::base64_encode(std::vector<std::uint8_t>(31, 7)),
                                 base::base64_encode(std::vector<std::uint8_t>(1184, 7))};
  // Alice is registered and the occurrence key is not one of the fixture's six, so the refusal has
  // to come from the occurrence key.
  records::IdentityOccurrenceRevocation unknown;
  unknown.identity_key_id = "alice";
  unknown.occurrence_key_id = "unregistered";
  unknown.revoked_at = kTen;
  unknown.effective_at = kTen;
  struct Case {
    const char* name;
    // The calls are kept as closures and run in the loop, so building the table writes nothing.
    std::function<void()> call;
    std::string kind;
    std::string text;  // empty: the kind alone is checked
  };
  const std::vector<Case> cases = {
      {"device class outside the set",
       [&] { dir.put_identity_occurrence_local(occurrence("alice", "phone", kTen, "tablet")); },
       "federation_device_class_rejected", ""},
      {"x25519 key one byte short", [&] { dir.put_identity_occurrence_local(short_key); },
       "federation_invalid_argument",
       "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31"},
      {"revocation of an unregistered occurrence key",
       [&] { dir.put_identity_occurrence_revocation_local(unknown); },
       "federation_invalid_argument", ""},
  };
  // The cases share one store, so a write let through by one of them would show in the empty
  // checks after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of(c.call);
    EXPECT_EQ(error.kind_token(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
  EXPECT_THAT(dir.list_identity_occurrences_for("alice"), IsEmpty());
  EXPECT_THAT(dir.list_identity_occurrence_history_by_occurrence("phone"), IsEmpty());
  EXPECT_THAT(dir.list_identity_occurrence_revocations_for("alice"), IsEmpty());
}

TYPED_TEST(OccurrencesOnBackends, ASecondLocalRevocationOfABindingIsRefused) {
  const auto& dir = this->dir();
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kTen));
  dir.revoke_member(Cohort::self, "alice", "phone", removal(kEleven));
  // The second call carries an earlier instant, so reading eleven back below shows that the stored
  // revocation was neither overwritten nor moved to ten.
  const FederationError again =
      refusal_of([&] { dir.revoke_member(Cohort::self, "alice", "phone", removal(kTen)); });
  // Looks for the record's name alone, which leaves the rest of the message free to differ.
  EXPECT_NE(std::string(again.what()).find("identity_occurrence_revocation"), std::string::npos)
      << again.what();

  const auto stored = dir.list_identity_occurrence_revocations_for("alice");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].occurrence_key_id, "phone");
  EXPECT_EQ(stored[0].effective_at, kEleven) << "the first revocation stays";
  EXPECT_EQ(stored[0].reason, std::optional<std::string>("lost"));
  EXPECT_THAT(stored[0].witness_set, ElementsAre("alice"));
  EXPECT_EQ(stored[0].persist_row_hash.size(), 64u);
  // The revocation belongs to alice's binding and must not turn up under another identity.
  EXPECT_THAT(dir.list_identity_occurrence_revocations_for("bob"), IsEmpty());
}

// Which occurrences a revocation withdraws: one at or after the assertion and not in the
// future, matched by occurrence key alone.
TYPED_TEST(OccurrencesOnBackends, TheSelfRosterLeavesOutWhatARevocationInEffectWithdraws) {
  // A day ahead of the clock, so it is worked out at run time. The fixed instants of 2025, by
  // contrast, have to lie in the past to count as in effect.
  const base::Instant tomorrow{base::Instant::now().seconds + 86400, 0};
  struct Case {
    const char* name;
    base::Instant effective_at;
    bool withdrawn;
  };
  // Against the assertion at ten, revocations at 10:00:00 and 11:00:00 withdraw the phone while
  // one at 09:59:59 does not: an assertion made after a revocation stands.
  const std::vector<Case> cases = {
      {"effective at the assertion", kTen, true},
      {"effective after the assertion", kEleven, true},
      {"effective a second before the assertion", {kTen.seconds - 1, 0}, false},
      {"effective tomorrow", tomorrow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a freshly set-up store. Without it the second case would be refused, because
    // a binding that already has a local revocation takes no other.
    this->TearDown();
    this->SetUp();
    // Fetched again after the set-up, because a reference from before the tear-down may no longer
    // be valid.
    const auto& d = this->dir();
    d.put_identity_occurrence_local(occurrence("alice", "phone", kTen));
    d.put_identity_occurrence_local(occurrence("alice", "laptop", kTen, "laptop"));
    d.revoke_member(Cohort::self, "alice", "phone", removal(c.effective_at));
    // The phone is written first yet listed second, so the expected order goes by key id rather
    // than by time of writing.
    const std::vector<std::string> expected = c.withdrawn
                                                  ? std::vector<std::string>{"laptop"}
                                                  : std::vector<std::string>{"laptop", "phone"};
    EXPECT_EQ(this->live("alice"), expected);
    // The binding's row stays stored either way.
    EXPECT_EQ(d.list_identity_occurrences_for("alice").size(), 2u);
  }
}

TYPED_TEST(OccurrencesOnBackends, AKeyStandsForItsLiveBindingsNewestFirst) {
  const auto& dir = this->dir();
  // The key bound to itself is no principal behind it.
  dir.put_identity_occurrence_local(occurrence("phone", "phone", kEleven));
  dir.put_identity_occurrence_local(occurrence("bob", "phone", kTen));
  dir.put_identity_occurrence_local(occurrence("carol", "phone", kEleven));
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kEleven));
  dir.put_identity_occurrence_local(occurrence("alice", "laptop", kTen, "laptop"));
  // Here `tablet` is a key id and `embedded` the device class; used as a class, `tablet` is
  // refused.
  dir.put_identity_occurrence_local(occurrence("bob", "tablet", kTen, "embedded"));
  // Effective at eleven, after the assertion at ten, so tablet has lost its one binding by the
  // time it is read.
  dir.revoke_member(Cohort::self, "bob", "tablet", removal(kEleven));

  // Equal instants order by identity key id; the older binding comes last.
  EXPECT_THAT(dir.principals_of("phone"), ElementsAre("alice", "carol", "bob"));
  // One answer where `principals_of` gives a list: its first entry here, and the key itself for
  // tablet below, whose list is empty.
  EXPECT_EQ(dir.principal_of("phone"), "alice");
  EXPECT_THAT(dir.principals_of("laptop"), ElementsAre("alice"));
  // A revoked binding and no binding at all leave the key acting for itself.
  EXPECT_THAT(dir.principals_of("tablet"), IsEmpty());
  EXPECT_EQ(dir.principal_of("tablet"), "tablet");
  EXPECT_EQ(dir.principal_of("alice"), "alice");

  // Alice's assertion and this removal share the instant eleven, and equality is enough to
  // withdraw. Carol at eleven and bob at ten stay, so for principals a removal counts against the
  // named identity's binding, not against the other bindings of the key.
  dir.revoke_member(Cohort::self, "alice", "phone", removal(kEleven));
  EXPECT_THAT(dir.principals_of("phone"), ElementsAre("carol", "bob"));
}

TYPED_TEST(OccurrencesOnBackends, OneBindingAnswersForAnOccurrenceKey) {
  const auto& dir = this->dir();
  // With no binding stored there is no answer; the key itself is not given instead, as
  // `principal_of` does.
  EXPECT_EQ(dir.lookup_identity_for_occurrence("phone"), std::nullopt);
  // A binding to another identity comes before the key's self-binding however recent, then the
  // latest assertion, then the smallest identity key id.
  dir.put_identity_occurrence_local(occurrence("phone", "phone", at("2025-06-01T00:00:00Z")));
  dir.put_identity_occurrence_local(occurrence("carol", "phone", kTen));
  dir.put_identity_occurrence_local(occurrence("bob", "phone", kEleven));
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kEleven));
  // The self-binding from June is the newest and still loses. Bob and alice tie at eleven, ahead
  // of carol at ten, and alice has the smaller id.
  const auto found = dir.lookup_identity_for_occurrence("phone");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->identity_key_id, "alice");
  EXPECT_EQ(found->occurrence_key_id, "phone");
  dir.put_identity_occurrence_local(occurrence("laptop", "laptop", kTen));
  // A self-binding does answer when it is the sole one, although `principals_of` leaves
  // self-bindings out.
  EXPECT_EQ(dir.lookup_identity_for_occurrence("laptop")->identity_key_id, "laptop");
}

TYPED_TEST(OccurrencesOnBackends, EncryptionKeysResolveOnlyForALiveOccurrence) {
  // Read once, so the cases measure from the same instant. The minute's margin in the second case
  // has to outlast the loop's work up to that case.
  const base::Instant now = base::Instant::now();
  const records::EncryptionPubkeys keys{base::base64_encode(std::vector<std::uint8_t>(32, 0x11)),
                                        base::base64_encode(std::vector<std::uint8_t>(1184, 0x22))};
  struct Case {
    const char* name;
    std::optional<base::Instant> valid_until;
    std::optional<base::Instant> revoked_at;  // of this occurrence
    // False leaves the keys off the record, so that nothing but their absence stops them from
    // resolving.
    bool publishes = true;
    // The expectation for phone; laptop is revoked in each case and must not resolve.
    bool resolves;
  };
  // No case sets both an end and a revocation, so each is tested by itself. With the assertion at
  // ten, a revocation at 10:00:00 ends the keys and one at 09:59:59 does not, the same boundary as
  // on the roster.
  const std::vector<Case> cases = {
      {"live, no end", std::nullopt, std::nullopt, true, true},
      {"ends in a minute", base::Instant{now.seconds + 60, 0}, std::nullopt, true, true},
      {"ended", base::Instant{now.seconds - 1, 0}, std::nullopt, true, false},
      {"revoked at its assertion", std::nullopt, kTen, true, false},
      {"revoked before its assertion", std::nullopt, base::Instant{kTen.seconds - 1, 0}, true,
       true},
      {"revocation effective tomorrow", std::nullopt, base::Instant{now.seconds + 86400, 0}, true,
       true},
      {"publishes no keys", std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->TearDown();
    this->SetUp();
    const auto& d = this->dir();
    records::IdentityOccurrence o = occurrence("alice", "phone", kTen);
    o.valid_until = c.valid_until;
    if (c.publishes) o.encryption_pubkeys = keys;
    d.put_identity_occurrence_local(o);
    records::IdentityOccurrence other = occurrence("alice", "laptop", kTen, "laptop");
    // Laptop publishes the same keys, so its empty answer below comes from its removal and not
    // from missing keys.
    other.encryption_pubkeys = keys;
    d.put_identity_occurrence_local(other);
    // A revocation of the identity's other occurrence never touches this one.
    d.revoke_member(Cohort::self, "alice", "laptop", removal(kEleven));
    if (c.revoked_at) d.revoke_member(Cohort::self, "alice", "phone", removal(*c.revoked_at));
    // Compares the pair as a whole: both public keys resolve together or nothing does.
    EXPECT_EQ(d.resolve_encryption_keys("phone"),
              c.resolves ? std::optional<records::EncryptionPubkeys>(keys) : std::nullopt);
    EXPECT_EQ(d.resolve_encryption_keys("laptop"), std::nullopt);
  }
  // A key without an occurrence gives the same empty answer as a revoked one.
  EXPECT_EQ(this->dir().resolve_encryption_keys("nobody"), std::nullopt);
}

TYPED_TEST(OccurrencesOnBackends, AMemberSitsInTheFamiliesItsRosterEntriesName) {
  const auto& dir = this->dir();
  // Bob is on both rosters and alice on one, so a lookup that returned each stored family, or
  // stopped at the first match, would fail for one of them.
  dir.put_family_local(family("fam-a", {member("alice"), member("bob")}));
  dir.put_family_local(family("fam-b", {member("bob")}));
  EXPECT_THAT(family_ids(dir.list_families_for_member_active("alice")), ElementsAre("fam-a"));
  EXPECT_THAT(family_ids(dir.list_families_for_member_active("bob")),
              ElementsAre("fam-a", "fam-b"));
  // Carol is registered but on no roster, and that gives an empty list rather than a refusal.
  EXPECT_THAT(dir.list_families_for_member_active("carol"), IsEmpty());
}

// ---- Signed occurrences: the replicated and self-published door --------------------------------

namespace signed_door {

using federation::crossing::testing::Signer;

// A content-only occurrence as its attester signs it: the envelope names every typed member,
// instants at millisecond precision.
struct Offer {
  // Holds the typed row, the envelope and the signature together; tests change one of them to make
  // the three disagree.
  records::SignedIdentityOccurrence record;

  // The order matters: typed row and attester first, then the envelope made from them, then the
  // signature over that envelope. Calling `envelope()` earlier would sign members that are not
  // filled in yet.
  Offer(const Signer& attester, std::string identity, std::string occurrence_key,
        base::Instant asserted_at, std::string device_class = "phone",
        std::optional<records::EncryptionPubkeys> keys = std::nullopt) {
    records::IdentityOccurrence& row = record.identity_occurrence;
    row.identity_key_id = std::move(identity);
    row.occurrence_key_id = std::move(occurrence_key);
    row.device_class = std::move(device_class);
    // The envelope writes the instant in milliseconds, and the store refuses a typed value that
    // differs from the signed one, so finer digits have to go first.
    row.asserted_at = federation::truncate_to_millis(asserted_at);
    // The default keys have the lengths of an X25519 and an ML-KEM-768 public key, 32 and 1184
    // bytes; their content is filler.
    row.encryption_pubkeys =
        keys ? *keys
             : records::EncryptionPubkeys{base::base64_encode(std::vector<std::uint8_t>(32, 3)),
                                          base::base64_encode(std::vector<std::uint8_t>(1184, 4))};
    // Not a member of the envelope, so the signature does not cover it, and the store puts its own
    // hash in its place.
    row.persist_row_hash = "whatever the sender claimed";
    record.attesting_key_id = attester.key_id();
    record.signed_envelope = envelope();
    sign(attester);
  }

  // Builds the members from the typed record as it stands. The content keys must be present, since
  // they are read without a check. `valid_until` and `hardware_attestation` are written as null
  // whatever the typed row holds.
  base::json::Value envelope() const {
    using base::json::Object;
    using base::json::Value;
    const records::IdentityOccurrence& row = record.identity_occurrence;
    return Value(Object{
        {"attesting_key_id", Value(record.attesting_key_id)},
        {"identity_key_id", Value(row.identity_key_id)},
        {"occurrence_key_id", Value(row.occurrence_key_id)},
        {"device_class", Value(row.device_class)},
        {"encryption_pubkeys",
         Value(Object{{"x25519_base64", Value(row.encryption_pubkeys->x25519_base64)},
                      {"ml_kem_768_base64", Value(row.encryption_pubkeys->ml_kem_768_base64)}})},
        {"asserted_at", Value(federation::format_rfc3339_millis(row.asserted_at))},
        {"valid_until", Value(nullptr)},
        {"hardware_attestation", Value(nullptr)},
    });
  }

  // Signs the envelope as it stands and does not rebuild it: after changing a typed member, assign
  // `envelope()` first, or the signature covers the old values. Both halves are overwritten, and
  // the returned reference lets a caller take `.record` at once.
  Offer& sign(const Signer& signer) {
    const federation::crossing::testing::HybridSignature signature =
        signer.sign(record.signed_envelope);
    record.signature.ed25519_signature_base64 = signature.classical;
    record.signature.mldsa65_signature_base64 = signature.pqc;
    return *this;
  }
};

const base::Instant kNine = at("2025-01-01T09:00:00Z");

template <typename Store>
class SignedOccurrencesOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // These keys sign, so each signer registers its own key record for the store to check
    // signatures against. Laptop below is named in records but signs nothing, so an `admissible`
    // key is enough for it.
    for (const Signer* signer : {&alice_, &phone_, &bob_}) {
      records::KeyRecord record = signer->record();
      // Compares addresses, not ids: the phone signer becomes an agent, the other two users.
      record.identity_type = signer == &phone_ ? "agent" : "user";
      put(this->dir(), record);
    }
    put(this->dir(), admissible("laptop"));
  }

  // Gives each assertion as text such as `2025-01-01T10:00:00Z by alice`, with `-` for a row
  // without an attester, so one comparison covers instant, signer and order.
  std::vector<std::string> history_of(const std::string& occurrence_key) const {
    std::vector<std::string> out;
    for (const auto& row :
         this->dir().list_identity_occurrence_history_by_occurrence(occurrence_key)) {
      out.push_back(base::format_rfc3339(row.asserted_at) + " by " +
                    row.attesting_key_id.value_or("-"));
    }
    return out;
  }

  Signer alice_{"alice", 1};
  // The key id is `alice-phone`, not the plain `phone` of the fixture above; the expected messages
  // and the feed cursor spell it out.
  Signer phone_{"alice-phone", 2};
  Signer bob_{"bob", 3};
};

TYPED_TEST_SUITE(SignedOccurrencesOnBackends, AllBackends);

TYPED_TEST(SignedOccurrencesOnBackends, OnlyAStrictlyLaterAssertionReplacesTheCurrentRow) {
  const auto& dir = this->dir();
  const Offer at_ten(this->alice_, "alice", "alice-phone", kTen);
  dir.put_identity_occurrence(at_ten.record);

  std::vector<records::SignedIdentityOccurrence> stored =
      dir.list_signed_identity_occurrences_for("alice");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attesting_key_id, "alice");
  // The envelope has to come back as it was signed, because a changed or dropped member would no
  // longer match the signature stored beside it.
  EXPECT_EQ(stored[0].signed_envelope, at_ten.record.signed_envelope);
  EXPECT_EQ(stored[0].signature, at_ten.record.signature);
  EXPECT_EQ(stored[0].identity_occurrence.encryption_pubkeys,
            at_ten.record.identity_occurrence.encryption_pubkeys);
  const std::string row_hash = stored[0].identity_occurrence.persist_row_hash;
  EXPECT_EQ(row_hash.size(), 64u) << "the store recomputes the row hash";

  // The stored record is indexed under the hash of its wire form, so a byte-identical re-offer
  // settles as held.
  std::string wire;
  // The wire form is made from the stored record, and its SHA-256 in hex is the lookup key.
  // Getting the same bytes back shows that the index and the row agree.
  federation::replication_policy::write_wire_form(stored[0], wire);
  const std::optional<std::vector<std::uint8_t>> indexed = dir.lookup_signed_record_by_content_hash(
      "IdentityOccurrence",
      base::hex_encode(
          crypto::sha256({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()})));
  ASSERT_TRUE(indexed.has_value());
  EXPECT_EQ(std::string(indexed->begin(), indexed->end()), wire);
  // The total is kept per kind of envelope, not per store, and other tests may have raised it, so
  // the check is on the difference.
  const std::uint64_t held_before = federation::replication_policy::already_held_total(
      federation::replication_policy::EnvelopeKind::IdentityOccurrence);
  // Offers back exactly what was read. It raises the held count by one instead of being refused as
  // a duplicate.
  dir.put_identity_occurrence(stored[0]);
  EXPECT_EQ(federation::replication_policy::already_held_total(
                federation::replication_policy::EnvelopeKind::IdentityOccurrence),
            held_before + 1);

  // Equal and earlier assertions are kept in the history only; a later one replaces the row.
  Offer same_instant(this->alice_, "alice", "alice-phone", kTen, "laptop");
  // Same instant but another device class, so the row would visibly change to `laptop` if a tie
  // were enough to replace it.
  dir.put_identity_occurrence(same_instant.record);
  dir.put_identity_occurrence(Offer(this->alice_, "alice", "alice-phone", kNine).record);
  stored = dir.list_signed_identity_occurrences_for("alice");
  ASSERT_EQ(stored.size(), 1u);
  // Ten and `phone` together show that the first write stands: the tie would have changed the
  // class, and the offer at nine the instant.
  EXPECT_EQ(stored[0].identity_occurrence.asserted_at, kTen);
  EXPECT_EQ(stored[0].identity_occurrence.device_class, "phone");

  const Offer at_eleven(this->alice_, "alice", "alice-phone", kEleven, "laptop");
  dir.put_identity_occurrence(at_eleven.record);
  stored = dir.list_signed_identity_occurrences_for("alice");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].identity_occurrence.asserted_at, kEleven);
  EXPECT_EQ(stored[0].identity_occurrence.device_class, "laptop");
  EXPECT_EQ(stored[0].signed_envelope, at_eleven.record.signed_envelope);

  // Five signed writes leave three entries, because the re-offer and the laptop record at ten add
  // none beside the first one at ten. Nine comes first though it was written fourth.
  EXPECT_THAT(this->history_of("alice-phone"),
              ElementsAre("2025-01-01T09:00:00Z by alice", "2025-01-01T10:00:00Z by alice",
                          "2025-01-01T11:00:00Z by alice"));
  // A trusted-local write never replaces a signed row.
  dir.put_identity_occurrence_local(
      occurrence("alice", "alice-phone", at("2025-01-01T12:00:00Z"), "server"));
  // The local write claims noon, later than eleven, and still leaves the current row alone without
  // raising an error.
  EXPECT_EQ(dir.list_identity_occurrences_for("alice")[0].device_class, "laptop");
}

TYPED_TEST(SignedOccurrencesOnBackends, AnActiveOccurrenceSpeaksForItsIdentity) {
  const auto& dir = this->dir();
  // Has to come first: the phone gains its right to sign for alice from this record, not from
  // being registered.
  dir.put_identity_occurrence(Offer(this->alice_, "alice", "alice-phone", kTen).record);
  // The phone, now an active occurrence of alice, vouches for her laptop; bob may not.
  const Offer laptop(this->phone_, "alice", "laptop", kTen, "laptop");
  // Bob's offer is later than the phone's. Had it been stored, the laptop record at ten could not
  // have replaced it, and the attester check at the end would fail.
  const Offer by_bob(this->bob_, "alice", "laptop", kEleven, "laptop");
  const FederationError refused = refusal_of([&] { dir.put_identity_occurrence(by_bob.record); });
  EXPECT_EQ(std::string(refused.what()),
            "scrub-signature verification failed: signed identity_occurrence: signer bob is "
            "neither identity alice nor an active occurrence of it, nor a node it owns");
  dir.put_identity_occurrence(laptop.record);
  const auto rows = dir.list_signed_identity_occurrences_for("alice");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].identity_occurrence.occurrence_key_id, "laptop");
  // The row names the phone as its attester, not the identity the phone spoke for.
  EXPECT_EQ(rows[1].attesting_key_id, "alice-phone");
}

// The feed serves what the write stored, at the position the write gave it: a later assertion
// that replaces the row is served again past a consumer's cursor; one kept in the history only
// is not.
TYPED_TEST(SignedOccurrencesOnBackends, TheFeedServesTheStoredRowAgainWhenALaterAssertionReplacesIt) {
  const auto& dir = this->dir();
  // A lower bound for the admission time. The check allows equality because both clock readings
  // can fall on the same tick.
  const base::Instant before = base::Instant::now();
  dir.put_identity_occurrence(Offer(this->alice_, "alice", "alice-phone", kTen).record);
  // An empty position reads from the beginning, and ten is well above the one row expected, so the
  // limit hides nothing.
  const std::vector<records::ServedIdentityOccurrence> first =
      dir.list_signed_identity_occurrences_since({}, 10);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].occurrence, dir.list_signed_identity_occurrences_for("alice")[0]);
  EXPECT_GE(first[0].admitted_at, before);
  // A position is the admission time plus a key that breaks ties, here identity and occurrence key
  // joined by a newline. It has to match the row's own key, or the row might be served again for
  // the same instant.
  const records::FeedPosition cursor{first[0].admitted_at, "alice\nalice-phone"};

  // Older than the current row, so the write reaches the history only and the row does not move
  // past the cursor.
  dir.put_identity_occurrence(Offer(this->alice_, "alice", "alice-phone", kNine).record);
  EXPECT_THAT(dir.list_signed_identity_occurrences_since(cursor, 10), IsEmpty());

  dir.put_identity_occurrence(Offer(this->alice_, "alice", "alice-phone", kEleven, "laptop").record);
  const std::vector<records::ServedIdentityOccurrence> again =
      dir.list_signed_identity_occurrences_since(cursor, 10);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].occurrence.identity_occurrence.device_class, "laptop");
  EXPECT_EQ(again[0].occurrence, dir.list_signed_identity_occurrences_for("alice")[0]);
  EXPECT_GE(again[0].admitted_at, first[0].admitted_at);
  // Reading from the start gives one row, not two: the replacement moved the row in the feed
  // instead of adding another.
  EXPECT_THAT(dir.list_signed_identity_occurrences_since({}, 10), SizeIs(1));
}

TYPED_TEST(SignedOccurrencesOnBackends, ARefusedOfferStoresNothing) {
  const auto& dir = this->dir();
  const Signer& alice = this->alice_;
  // Gives a new valid record on each call, so a case can spoil its copy without affecting the
  // next.
  const auto offer = [&] { return Offer(alice, "alice", "alice-phone", kTen); };
  // Changes the typed record, rebuilds the envelope and signs again. The result agrees with itself
  // and is properly signed, so a refusal has to come from the changed value.
  const auto resigned = [&](const std::function<void(Offer&)>& change) {
    Offer o = offer();
    change(o);
    o.record.signed_envelope = o.envelope();
    return o.sign(alice).record;
  };
  const std::string prefix_invalid = "invalid argument: ";
  const std::string prefix_signature = "scrub-signature verification failed: ";
  struct Case {
    const char* name;
    records::SignedIdentityOccurrence record;
    std::string kind;
    std::string text;  // empty: the kind alone is checked
  };
  records::SignedIdentityOccurrence typed_differs = offer().record;
  // The envelope still says `phone` and its signature still holds; the typed row alone was
  // changed.
  typed_differs.identity_occurrence.device_class = "laptop";
  records::SignedIdentityOccurrence classical_only = offer().record;
  // Leaves the Ed25519 half good, so a store satisfied with one half would let this record
  // through.
  classical_only.signature.mldsa65_signature_base64.reset();
  records::SignedIdentityOccurrence forged = offer().record;
  // A genuine signature by alice, but made over an envelope with class `server` and set on one
  // that says `phone`.
  forged.signature =
      resigned([](Offer& o) { o.record.identity_occurrence.device_class = "server"; }).signature;
  records::SignedIdentityOccurrence keyless = offer().record;
  // Changed after signing, so the signature no longer fits. The expected text names the missing
  // keys all the same, which puts that check ahead of the signature.
  keyless.signed_envelope.as_object().set("encryption_pubkeys", base::json::Value(nullptr));
  // The first five cases pin the exact message, the last three just the kind. Mallory's signer is
  // built but not registered, and `tablet`, known to the earlier fixture, is not registered in
  // this one.
  const std::vector<Case> cases = {
      {"typed member differs from the envelope", typed_differs, "federation_invalid_argument",
       prefix_invalid +
           "signed identity_occurrence: typed device_class diverges from the signed envelope "
           "(rejected)"},
      {"no post-quantum half", classical_only, "federation_signature_invalid",
       prefix_signature +
           "signed identity_occurrence for alice-phone carries no ML-DSA-65 signature; the plane "
           "is hybrid-only (VR 5.3.2.4.3.1)"},
      {"signature over other bytes", forged, "federation_signature_invalid",
       prefix_signature +
           "signed identity_occurrence for alice-phone not authentic (hybrid 1-of-1 over "
           "JCS(envelope) failed against the pinned key of alice)"},
      {"attester not registered", Offer(Signer("mallory", 9), "alice", "alice-phone", kTen).record,
       "federation_signature_invalid",
       prefix_signature +
           "signed identity_occurrence: attesting_key_id mallory is not a registered federation "
           "key"},
      {"neither a key exchange nor content keys", keyless, "federation_invalid_argument",
       prefix_invalid +
           "signed identity_occurrence must carry a transport_destination (occurrence-KEX #418) "
           "or encryption_pubkeys (content-only, FenraPersist#851)"},
      {"device class outside the set",
       resigned([](Offer& o) { o.record.identity_occurrence.device_class = "tablet"; }),
       "federation_device_class_rejected", ""},
      {"asserted more than five minutes ahead", resigned([](Offer& o) {
         // 330 seconds is thirty more than five minutes, a margin for the time that passes between
         // building the table and running the case.
         o.record.identity_occurrence.asserted_at =
             federation::truncate_to_millis(base::Instant{base::Instant::now().seconds + 330, 0});
       }),
       "federation_clock_skew_violation", ""},
      {"occurrence key not registered", Offer(alice, "alice", "tablet", kTen).record,
       "federation_invalid_argument", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of([&] { dir.put_identity_occurrence(c.record); });
    EXPECT_EQ(error.kind_token(), c.kind) << error.what();
    if (!c.text.empty()) EXPECT_EQ(std::string(error.what()), c.text);
  }
  EXPECT_THAT(dir.list_identity_occurrences_for("alice"), IsEmpty());
  EXPECT_THAT(dir.list_identity_occurrence_history_by_occurrence("alice-phone"), IsEmpty());
  // The unregistered key is read too, since that offer would have left its history under `tablet`
  // and not under `alice-phone`.
  EXPECT_THAT(dir.list_identity_occurrence_history_by_occurrence("tablet"), IsEmpty());
}

// An occurrence that names its Reticulum destination (the key-exchange shape), signed by its
// attester: the destination hash derives from the transport keys and the name "fenra" / "edge".
struct KeyExchangeOffer {
  records::SignedIdentityOccurrence record;

  // `reticulum_ed25519` must hold 32 bytes, because the span below reads that many without a
  // check. A test passes its own key here to make the transport key equal the signing key.
  KeyExchangeOffer(
      const Signer& attester, std::string identity, std::string occurrence_key,
      base::Instant asserted_at,
      const std::vector<std::uint8_t>& reticulum_ed25519 = std::vector<std::uint8_t>(32, 0x42)) {
    records::IdentityOccurrence& row = record.identity_occurrence;
    row.identity_key_id = std::move(identity);
    row.occurrence_key_id = std::move(occurrence_key);
    row.device_class = "agent";
    row.asserted_at = federation::truncate_to_millis(asserted_at);
    row.encryption_pubkeys =
        records::EncryptionPubkeys{base::base64_encode(std::vector<std::uint8_t>(32, 3)),
                                   base::base64_encode(std::vector<std::uint8_t>(1184, 4))};
    const std::vector<std::uint8_t> x25519(32, 0x21);
    records::OccurrenceTransportBinding binding;
    binding.reticulum_x25519_pubkey_base64 = base::base64_encode(x25519);
    binding.reticulum_ed25519_pubkey_base64 = base::base64_encode(reticulum_ed25519);
    binding.app_name = "fenra";
    binding.aspects = {"edge"};
    // Derived once the keys and the name are set, so an untouched offer carries a hash that fits
    // them. The result is dereferenced without a check, so these inputs have to yield one.
    binding.destination_hash_base64 = base::base64_encode(*verify::reticulum_destination_hash(
        binding.app_name, binding.aspects, std::span<const std::uint8_t, 32>(x25519.data(), 32),
        std::span<const std::uint8_t, 32>(reticulum_ed25519.data(), 32)));
    row.transport_binding = std::move(binding);
    row.persist_row_hash = "whatever the sender claimed";
    record.attesting_key_id = attester.key_id();
    record.signed_envelope = envelope();
    sign(attester);
  }

  // Copies the destination hash from the binding and does not derive it again, so changing
  // `app_name` alone gives a signed envelope whose hash no longer fits. The binding and the
  // content keys must be present. `valid_until` and `hardware_attestation` are left out, so a
  // typed value for either is not covered by the signature.
  base::json::Value envelope() const {
    using base::json::Array;
    using base::json::Object;
    using base::json::Value;
    const records::IdentityOccurrence& row = record.identity_occurrence;
    const records::OccurrenceTransportBinding& binding = *row.transport_binding;
    Array aspects;
    for (const std::string& aspect : binding.aspects) aspects.emplace_back(aspect);
    return Value(Object{
        {"attesting_key_id", Value(record.attesting_key_id)},
        {"identity_key_id", Value(row.identity_key_id)},
        {"occurrence_key_id", Value(row.occurrence_key_id)},
        {"transport_destination",
         Value(Object{{"reticulum_x25519_pubkey", Value(binding.reticulum_x25519_pubkey_base64)},
                      {"reticulum_ed25519_pubkey", Value(binding.reticulum_ed25519_pubkey_base64)},
                      {"destination_hash", Value(binding.destination_hash_base64)},
                      {"app_name", Value(binding.app_name)},
                      {"aspects", Value(std::move(aspects))}})},
        {"encryption_pubkeys",
         Value(Object{{"x25519_base64", Value(row.encryption_pubkeys->x25519_base64)},
                      {"ml_kem_768_base64", Value(row.encryption_pubkeys->ml_kem_768_base64)}})},
        {"device_class", Value(row.device_class)},
        {"asserted_at", Value(federation::format_rfc3339_millis(row.asserted_at))},
    });
  }

  // As with `Offer::sign`, the signature covers the envelope as it stands, so a changed record
  // needs `envelope()` assigned before this call.
  KeyExchangeOffer& sign(const Signer& signer) {
    const federation::crossing::testing::HybridSignature signature =
        signer.sign(record.signed_envelope);
    record.signature.ed25519_signature_base64 = signature.classical;
    record.signature.mldsa65_signature_base64 = signature.pqc;
    return *this;
  }
};

TYPED_TEST(SignedOccurrencesOnBackends, ANamedDestinationIsAdmittedOnlyAsAVerifiedBinding) {
  const auto& dir = this->dir();
  const Signer& alice = this->alice_;
  const auto offer = [&] { return KeyExchangeOffer(alice, "alice", "alice-phone", kTen); };
  // The typed record changed as `change` says, the envelope made from it and signed again.
  const auto resigned = [&](const std::function<void(KeyExchangeOffer&)>& change) {
    KeyExchangeOffer o = offer();
    change(o);
    o.record.signed_envelope = o.envelope();
    return o.sign(alice).record;
  };
  // Returns a reference into the record's own envelope, so an erase through it changes the record.
  // The destination has to be there, as the result of `find` is not checked.
  const auto destination_of = [](records::SignedIdentityOccurrence& record) -> base::json::Object& {
    return record.signed_envelope.as_object().find("transport_destination")->as_object();
  };
  const std::string prefix_invalid = "invalid argument: ";
  const std::string prefix_signature = "scrub-signature verification failed: ";
  // The common start of the messages for a binding that fails verification; each case adds the
  // name of the failed check.
  const std::string not_authentic =
      prefix_signature + "signed identity_occurrence for alice-phone not authentic: ";

  records::SignedIdentityOccurrence unbound = offer().record;
  // The envelope still names a destination that the typed row now lacks.
  unbound.identity_occurrence.transport_binding.reset();
  records::SignedIdentityOccurrence keyless = offer().record;
  // Erased after signing, yet the missing field is what gets reported, so the envelope's members
  // are read before its signature is checked.
  destination_of(keyless).erase("reticulum_ed25519_pubkey");
  records::SignedIdentityOccurrence other_hash = offer().record;
  // Sixteen bytes is the right length for a Reticulum destination hash, so the value is refused
  // for differing from the signed one and not for its size.
  other_hash.identity_occurrence.transport_binding->destination_hash_base64 =
      base::base64_encode(std::vector<std::uint8_t>(16, 7));
  records::SignedIdentityOccurrence classical_only = offer().record;
  // For this shape the missing half is reported as `SignatureInvalid` by the binding's
  // verification, not with the separate message the content-only shape gets.
  classical_only.signature.mldsa65_signature_base64.reset();
  records::SignedIdentityOccurrence forged = offer().record;
  // Alice's genuine signature over the envelope for eleven, set on the one for ten.
  forged.signature = resigned([](KeyExchangeOffer& o) {
                       o.record.identity_occurrence.asserted_at = kEleven;
                     }).signature;
  records::SignedIdentityOccurrence longer_lived = offer().record;
  // Set on the typed row after signing. The envelope has no `valid_until`, and an end that nobody
  // signed is refused rather than stored.
  longer_lived.identity_occurrence.valid_until = kEleven;
  records::SignedIdentityOccurrence attested = offer().record;
  attested.identity_occurrence.hardware_attestation = "AAAA";
  // Made in two steps: the envelope is built and signed by alice while the record names
  // `alice-phone`, then the outer field goes back to alice. The signature fits her key, so the
  // name inside the envelope is what does not match.
  records::SignedIdentityOccurrence other_attester =
      resigned([](KeyExchangeOffer& o) { o.record.attesting_key_id = "alice-phone"; });
  other_attester.attesting_key_id = "alice";
  // Alice's signing key, used below as a transport key. The offer derives its hash from that key,
  // so the hash fits and the reuse of the key is what gets refused.
  const std::vector<std::uint8_t> alice_key =
      base::base64_decode(alice.record().pubkey_ed25519_base64);
  // The device class and the assertion instant are stored and ordered by, so the envelope must
  // sign them: an envelope without them, or a typed value other than the signed one, is refused.
  records::SignedIdentityOccurrence other_class = offer().record;
  other_class.identity_occurrence.device_class = "server";
  // Signs again after the erase, so the signature covers the shorter envelope and the missing
  // member is the sole reason for the refusal.
  const auto without = [&](const char* member) {
    records::SignedIdentityOccurrence record = offer().record;
    record.signed_envelope.as_object().erase(member);
    const auto signature = alice.sign(record.signed_envelope);
    record.signature.ed25519_signature_base64 = signature.classical;
    record.signature.mldsa65_signature_base64 = signature.pqc;
    return record;
  };
  records::SignedIdentityOccurrence other_instant = offer().record;
  // If the typed instant were used without this check, a record signed for ten could replace a row
  // by claiming eleven.
  other_instant.identity_occurrence.asserted_at = kEleven;

  struct Case {
    const char* name;
    records::SignedIdentityOccurrence record;
    // There is no separate kind here: the start of the text, `invalid argument` or
    // `scrub-signature verification failed`, already tells the two apart.
    std::string text;
  };
  // Bob signs his own offer properly, so the last case passes verification and fails on authority:
  // an authentic signature does not make its signer speak for alice.
  const std::vector<Case> cases = {
      {"typed record without the binding", unbound,
       prefix_invalid +
           "signed identity_occurrence: typed transport_destination diverges from the signed "
           "envelope (rejected)"},
      {"destination without its Ed25519 key", keyless,
       prefix_invalid +
           "signed identity_occurrence envelope missing string field `reticulum_ed25519_pubkey`"},
      {"typed hash differs from the signed one", other_hash,
       prefix_invalid +
           "signed identity_occurrence: typed transport_destination diverges from the signed "
           "envelope (rejected)"},
      {"signed hash not derived from the keys", resigned([](KeyExchangeOffer& o) {
         o.record.identity_occurrence.transport_binding->destination_hash_base64 =
             base::base64_encode(std::vector<std::uint8_t>(16, 7));
       }),
       not_authentic + "DestinationHashMismatch"},
      {"signed name differs from the one the hash derives from", resigned([](KeyExchangeOffer& o) {
         o.record.identity_occurrence.transport_binding->app_name = "other";
       }),
       not_authentic + "DestinationHashMismatch"},
      {"transport key is the federation key",
       KeyExchangeOffer(alice, "alice", "alice-phone", kTen, alice_key).record,
       not_authentic + "KeySeparationViolation"},
      {"no post-quantum half", classical_only, not_authentic + "SignatureInvalid"},
      {"signature over other bytes", forged, not_authentic + "SignatureInvalid"},
      {"envelope names another attester", other_attester, not_authentic + "SubjectMismatch"},
      {"unsigned device class", other_class,
       prefix_invalid +
           "signed identity_occurrence: typed device_class diverges from the signed envelope "
           "(rejected)"},
      {"envelope without the device class", without("device_class"),
       prefix_invalid +
           "signed identity_occurrence envelope missing string field `device_class`"},
      {"envelope without the assertion instant", without("asserted_at"),
       prefix_invalid +
           "signed identity_occurrence envelope missing string field `asserted_at`"},
      {"typed assertion instant differs from the signed one", other_instant,
       prefix_invalid +
           "signed identity_occurrence: typed asserted_at diverges from the signed envelope "
           "(rejected)"},
      {"unsigned validity", longer_lived,
       prefix_invalid +
           "signed identity_occurrence: typed valid_until diverges from the signed envelope "
           "(rejected)"},
      {"unsigned attestation", attested,
       prefix_invalid +
           "signed identity_occurrence: typed hardware_attestation diverges from the signed "
           "envelope (rejected)"},
      {"attester not registered",
       KeyExchangeOffer(Signer("mallory", 9), "alice", "alice-phone", kTen).record,
       prefix_signature +
           "signed identity_occurrence: attesting_key_id mallory is not a registered federation "
           "key"},
      {"verified binding of a key that does not act for the identity",
       KeyExchangeOffer(this->bob_, "alice", "alice-phone", kTen).record,
       prefix_signature +
           "signed identity_occurrence: signer bob is neither identity alice nor an active "
           "occurrence of it, nor a node it owns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of([&] { dir.put_identity_occurrence(c.record); });
    EXPECT_EQ(std::string(error.what()), c.text);
  }
  // Checked before the valid offer goes in; afterwards a row left by a refusal could not be told
  // from the admitted one.
  EXPECT_THAT(dir.list_identity_occurrences_for("alice"), IsEmpty());
  EXPECT_THAT(dir.list_identity_occurrence_history_by_occurrence("alice-phone"), IsEmpty());

  // The verified binding lands with its destination, as does one without content keys.
  const KeyExchangeOffer admitted = offer();
  dir.put_identity_occurrence(admitted.record);
  std::vector<records::SignedIdentityOccurrence> stored =
      dir.list_signed_identity_occurrences_for("alice");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].identity_occurrence.transport_binding,
            admitted.record.identity_occurrence.transport_binding);
  EXPECT_EQ(stored[0].signed_envelope, admitted.record.signed_envelope);

  // Asserted at eleven, because another record at ten would not replace the row read below.
  const records::SignedIdentityOccurrence transport_only =
      resigned([](KeyExchangeOffer& o) { o.record.identity_occurrence.asserted_at = kEleven; });
  records::SignedIdentityOccurrence without_keys = transport_only;
  without_keys.identity_occurrence.encryption_pubkeys.reset();
  without_keys.signed_envelope.as_object().erase("encryption_pubkeys");
  // Signed by hand, since `resigned` rebuilds the envelope through `envelope()`, which reads the
  // content keys and cannot be used once they are reset.
  without_keys.signature = [&] {
    const auto signature = alice.sign(without_keys.signed_envelope);
    records::TransportBindingSignature out;
    out.ed25519_signature_base64 = signature.classical;
    out.mldsa65_signature_base64 = signature.pqc;
    return out;
  }();
  dir.put_identity_occurrence(without_keys);
  stored = dir.list_signed_identity_occurrences_for("alice");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].identity_occurrence.asserted_at, kEleven);
  // The replacement takes nothing over from the row at ten: that row's content keys are gone, not
  // kept.
  EXPECT_FALSE(stored[0].identity_occurrence.encryption_pubkeys.has_value());
}

TYPED_TEST(SignedOccurrencesOnBackends, AnAdmittedBindingProjectsItsRouteRowOnlyWhenTheRowChanges) {
  const auto& dir = this->dir();
  const Signer& alice = this->alice_;
  const KeyExchangeOffer at_ten(alice, "alice", "alice-phone", kTen);
  dir.put_identity_occurrence(at_ten.record);
  const records::OccurrenceTransportBinding& binding =
      *at_ten.record.identity_occurrence.transport_binding;
  std::vector<records::TransportDestination> routes =
      dir.list_transport_destinations_for("alice-phone");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].transport_kind, "reticulum");
  // The binding holds the hash in base64 and the route holds it in hex, so the test decodes and
  // encodes again to compare them.
  EXPECT_EQ(routes[0].destination,
            base::hex_encode(base::base64_decode(binding.destination_hash_base64)));
  EXPECT_EQ(routes[0].asserted_at, kTen);
  EXPECT_EQ(routes[0].transport_ed25519_pubkey_base64, binding.reticulum_ed25519_pubkey_base64);
  EXPECT_EQ(routes[0].transport_x25519_pubkey_base64, binding.reticulum_x25519_pubkey_base64);
  EXPECT_EQ(routes[0].binding_provenance, records::BindingProvenance::rooted);
  EXPECT_FALSE(routes[0].retired_at.has_value());
  // The row is indexed under the hash of its stored wire form once its route is put.
  const std::vector<records::SignedIdentityOccurrence> stored =
      dir.list_signed_identity_occurrences_for("alice");
  ASSERT_EQ(stored.size(), 1u);
  std::string wire;
  // The same lookup as for a content-only record, now with a binding in the row: projecting a
  // route must not keep the row out of the index or change the bytes found there.
  federation::replication_policy::write_wire_form(stored[0], wire);
  const std::optional<std::vector<std::uint8_t>> indexed = dir.lookup_signed_record_by_content_hash(
      "IdentityOccurrence",
      base::hex_encode(
          crypto::sha256({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()})));
  ASSERT_TRUE(indexed.has_value());
  EXPECT_EQ(std::string(indexed->begin(), indexed->end()), wire);

  // An earlier assertion changes no row and puts no route; a later one puts its route again.
  dir.put_identity_occurrence(KeyExchangeOffer(alice, "alice", "alice-phone", kNine).record);
  routes = dir.list_transport_destinations_for("alice-phone");
  // The offer at nine has the same keys and name, hence the same destination, so a route put for
  // it would show here as ten turning into nine or as a second entry.
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].asserted_at, kTen);
  dir.put_identity_occurrence(KeyExchangeOffer(alice, "alice", "alice-phone", kEleven).record);
  routes = dir.list_transport_destinations_for("alice-phone");
  // Still one route, since the destination is unchanged: the new instant replaces the old one in
  // place.
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].asserted_at, kEleven);

  // A content-only occurrence projects nothing.
  dir.put_identity_occurrence(Offer(alice, "alice", "laptop", kTen, "laptop").record);
  EXPECT_THAT(dir.list_transport_destinations_for("laptop"), IsEmpty());
}

// On the stores that hold content, a device of another identity admitted through the signed
// door receives at once what this node holds for that identity.
template <typename Store>
class SignedOccurrenceRekey : public AtRestOnBackends<Store> {
 protected:
  // Keys for the laptop, which holds the content first. The phone publishes the node's keys
  // instead, so the two devices' grants are made for different recipients.
  DeviceKeys other_;
};

TYPED_TEST_SUITE(SignedOccurrenceRekey, ContentBackends);

TYPED_TEST(SignedOccurrenceRekey, AnAdmittedDeviceReceivesItsIdentitysSelfContent) {
  const auto& dir = this->dir();
  const Signer alice("alice", 1);
  // Alice signs the offer, so her own key record is registered; the two devices sign nothing here
  // and get `admissible` ones.
  records::KeyRecord owner = alice.record();
  owner.identity_type = "user";
  put(dir, owner);
  put(dir, admissible("alice-laptop"));
  put(dir, admissible("alice-phone"));
  records::IdentityOccurrence laptop = occurrence("alice", "alice-laptop", kTen, "laptop");
  // The same published keys that the laptop's grant is made for below.
  laptop.encryption_pubkeys = this->other_.published();
  dir.put_identity_occurrence_local(laptop);

  const at_rest::Dek dek = fresh_dek();
  // The note is complete before the phone is admitted: the sealed content, its row and the
  // laptop's grant are made with the same `dek`. None of these calls names the phone.
  const auto note = this->put_sealed("a note to self", dek, "self");
  this->put_self_row(note, dek, "self");
  this->put_device_grant(note, "alice-laptop", this->other_.published(), dek, "self");

  // The phone publishes the node's keys because the test can load their private halves from the
  // blob store and open the grant with them.
  dir.put_identity_occurrence(
      Offer(alice, "alice", "alice-phone", kEleven, "phone", this->node_keys()).record);
  // The laptop's grant has to remain beside the new one; admitting a device adds a recipient and
  // replaces none.
  EXPECT_EQ(this->blobs().list_at_rest_grant_recipients(note),
            (std::vector<std::string>{"alice-laptop", "alice-phone"}));
  // Being listed is not enough: opening the grant with the private halves shows that it was
  // wrapped to the keys the phone published. The arrow needs the grant to exist, which the list
  // above has just checked.
  EXPECT_NO_THROW(at_rest::unwrap_key_grant_v2(
      this->blobs().load_content_kem_private_halves(),
      this->blobs().get_at_rest_grant(note, "alice-phone")->wrapped_dek));
}

}  // namespace signed_door

}  // namespace
}  // namespace fenra::store::test
