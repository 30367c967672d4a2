// Identity occurrences, their revocations and the principals behind a key, on every backend:
// the trusted-local writes and their refusals, the reads by identity, by occurrence and of the
// history, the `self` cohort's roster and removals, and which identities a key stands for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/roster_change.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::Cohort;
using records::FederationError;
using records::RosteredCohort;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two instants most tests assert and revoke at, one hour apart. Both lie in the past, so a
// revocation effective at either is already in effect when the test runs.
const base::Instant kTen = at("2025-01-01T10:00:00Z");
const base::Instant kEleven = at("2025-01-01T11:00:00Z");

// Builds an occurrence without an attesting key, an end of validity or encryption keys; tests set
// those fields afterwards where they need them. The row hash is a deliberate dummy, so a test can
// tell that the store replaced it.
records::IdentityOccurrence occurrence(std::string identity, std::string occurrence_key,
                                       base::Instant asserted_at,
                                       std::string device_class = "phone") {
  records::IdentityOccurrence o;
  o.identity_key_id = std::move(identity);
  o.occurrence_key_id = std::move(occurrence_key);
  o.device_class = std::move(device_class);
  o.asserted_at = asserted_at;
  o.persist_row_hash = "caller's hash";
  return o;
}

// The reason and the witness are fixed so that the revocation test can read the same values back
// from the store.
records::RevokeSpec removal(base::Instant effective_at) {
  records::RevokeSpec revocation;
  revocation.effective_at = effective_at;
  revocation.reason = "lost";
  revocation.witness_set = {"alice"};
  return revocation;
}

// Adds a set of registered keys to the directory fixture, so that identities and occurrence keys
// exist before each test binds them to one another.
template <typename Store>
class OccurrencesOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The first letter decides the kind: alice, bob and carol become "user" keys, while phone,
    // laptop and tablet become "agent" keys. A new id starting with a, b or c would silently count
    // as a user.
    for (const char* id : {"alice", "bob", "carol", "phone", "laptop", "tablet"}) {
      put(this->dir(), admissible(id, id[0] == 'a' || id[0] == 'b' || id[0] == 'c' ? "user"
                                                                                  : "agent"));
    }
  }

  // The key ids of the identity's self cohort in the order the directory returns them; callers
  // compare the whole list, so the order is checked as well.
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
  dir.put_identity_occurrence_local(occurrence("bob", "phone", kTen));
  // A renewal with an earlier assertion still replaces the unsigned current row.
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kEleven));
  // For local rows the last write wins, not the latest assertion: alice's phone goes from ten to
  // eleven and back to ten, and the current row ends at ten.
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kTen));

  // Two rows remain from alice's four writes, one for each occurrence key. They come ordered by
  // that key, so laptop precedes phone although phone was written first.
  const auto alice = dir.list_identity_occurrences_for("alice");
  ASSERT_EQ(alice.size(), 2u);
  EXPECT_EQ(alice[0].occurrence_key_id, "laptop");
  EXPECT_EQ(alice[1].occurrence_key_id, "phone");
  EXPECT_EQ(alice[1].asserted_at, kTen);
  records::IdentityOccurrence expected = occurrence("alice", "phone", kTen);
  // The hash is taken over from the stored row because its value is the store's to compute; the
  // comparison then covers the rest of the record, and the hash is checked by length alone.
  expected.persist_row_hash = alice[1].persist_row_hash;
  EXPECT_EQ(alice[1], expected);
  EXPECT_EQ(alice[1].persist_row_hash.size(), 64u) << "the store recomputes the row hash";

  // One occurrence key may be bound to several identities at once; alice's renewals left bob's
  // binding in place.
  const auto bound = dir.list_identity_occurrences_by_occurrence_key("phone");
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].identity_key_id, "alice");
  EXPECT_EQ(bound[1].identity_key_id, "bob");

  // Chronological, then by identity; the repeated assertion at ten is kept once.
  std::vector<std::string> history;
  // The history keeps assertions that the current rows have dropped: alice at eleven is still
  // listed though her current row is back at ten. Of the four writes for this key, the two
  // identical ones of alice at ten share one entry, which leaves three.
  for (const auto& row : dir.list_identity_occurrence_history_by_occurrence("phone")) {
    EXPECT_FALSE(row.attesting_key_id.has_value());
    history.push_back(row.identity_key_id + "@" + base::format_rfc3339(row.asserted_at));
  }
  EXPECT_THAT(history, ElementsAre("alice@2025-01-01T10:00:00Z", "bob@2025-01-01T10:00:00Z",
                                   "alice@2025-01-01T11:00:00Z"));

  // Local writes carry no attesting key, so the signed listing stays empty even though alice has
  // two current rows.
  EXPECT_THAT(dir.list_signed_identity_occurrences_for("alice"), IsEmpty());
  EXPECT_THAT(dir.list_identity_occurrences_for("nobody"), IsEmpty());
  EXPECT_THAT(dir.list_identity_occurrence_history_by_occurrence("nobody"), IsEmpty());
}

TYPED_TEST(OccurrencesOnBackends, RefusedWritesStoreNothing) {
  const auto& dir = this->dir();
  // Has exactly one fault, an X25519 key of 31 bytes instead of 32. The other key has the 1184
  // bytes that the encryption test further down stores successfully, so the refusal can only
  // concern the first.
  records::IdentityOccurrence short_key = occurrence("alice", "phone", kTen);
  short_key.encryption_pubkeys = records::EncryptionPubkeys{
      base::base64_encode(std::vector<std::uint8_t>(31, 7)),
      base::base64_encode(std::vector<std::uint8_t>(1184, 7))};
  // Names an occurrence key that SetUp did not register; alice herself is registered, so the
  // occurrence key is what gets refused.
  records::IdentityOccurrenceRevocation unknown;
  unknown.identity_key_id = "alice";
  unknown.occurrence_key_id = "unregistered";
  unknown.revoked_at = kTen;
  unknown.effective_at = kTen;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string kind;
    std::string text;  // empty: the kind alone is checked
  };
  // "tablet" is a registered key id but not an accepted device class. The lambdas hold references
  // to the records above and run only in the loop below.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of(c.call);
    EXPECT_EQ(error.kind_token(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
  // The checks must come before any write: neither the current row, nor the history, nor the
  // revocations may show a trace of a refused call.
  EXPECT_THAT(dir.list_identity_occurrences_for("alice"), IsEmpty());
  EXPECT_THAT(dir.list_identity_occurrence_history_by_occurrence("phone"), IsEmpty());
  EXPECT_THAT(dir.list_identity_occurrence_revocations_for("alice"), IsEmpty());
}

TYPED_TEST(OccurrencesOnBackends, ASecondLocalRevocationOfABindingIsRefused) {
  const auto& dir = this->dir();
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kTen));
  dir.revoke_member(Cohort::self, "alice", "phone", removal(kEleven));
  // The second revocation names an earlier instant, so it would have changed the stored row if it
  // had been merged or had replaced the first. It is refused whatever its instant, because the
  // binding already has one.
  const FederationError again =
      refusal_of([&] { dir.revoke_member(Cohort::self, "alice", "phone", removal(kTen)); });
  EXPECT_NE(std::string(again.what()).find("identity_occurrence_revocation"), std::string::npos)
      << again.what();

  const auto stored = dir.list_identity_occurrence_revocations_for("alice");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].occurrence_key_id, "phone");
  EXPECT_EQ(stored[0].effective_at, kEleven) << "the first revocation stays";
  EXPECT_EQ(stored[0].reason, std::optional<std::string>("lost"));
  EXPECT_THAT(stored[0].witness_set, ElementsAre("alice"));
  EXPECT_EQ(stored[0].persist_row_hash.size(), 64u);
  EXPECT_THAT(dir.list_identity_occurrence_revocations_for("bob"), IsEmpty());
}

// Which occurrences a revocation withdraws: one at or after the assertion and not in the
// future, matched by occurrence key alone.
TYPED_TEST(OccurrencesOnBackends, TheSelfRosterLeavesOutWhatARevocationInEffectWithdraws) {
  // Derived from the clock because a fixed date would sooner or later pass and turn the future
  // case into one in effect.
  const base::Instant tomorrow{base::Instant::now().seconds + 86400, 0};
  struct Case {
    const char* name;
    base::Instant effective_at;
    bool withdrawn;
  };
  // The lower bound is inclusive: effective at ten withdraws an assertion made at ten, and one
  // second earlier does not. An occurrence can therefore be asserted anew after its revocation,
  // while a revocation dated in the future has no effect until then.
  const std::vector<Case> cases = {
      {"effective at the assertion", kTen, true},
      {"effective after the assertion", kEleven, true},
      {"effective a second before the assertion", {kTen.seconds - 1, 0}, false},
      {"effective tomorrow", tomorrow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty directory, because a second local revocation of the same binding
    // would be refused. TearDown runs before SetUp so that the fixture is never set up twice in a
    // row, and the directory is fetched again only after both.
    this->TearDown();
    this->SetUp();
    const auto& d = this->dir();
    // The laptop binding is never revoked, so it must stay in the roster in each case; this
    // catches a revocation that withdraws more than its own occurrence.
    d.put_identity_occurrence_local(occurrence("alice", "phone", kTen));
    d.put_identity_occurrence_local(occurrence("alice", "laptop", kTen, "laptop"));
    d.revoke_member(Cohort::self, "alice", "phone", removal(c.effective_at));
    const std::vector<std::string> expected =
        c.withdrawn ? std::vector<std::string>{"laptop"}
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
  // Written in neither time nor name order, so the expected order below must come from the
  // directory's sorting and not from the order of insertion.
  dir.put_identity_occurrence_local(occurrence("bob", "phone", kTen));
  dir.put_identity_occurrence_local(occurrence("carol", "phone", kEleven));
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kEleven));
  dir.put_identity_occurrence_local(occurrence("alice", "laptop", kTen, "laptop"));
  dir.put_identity_occurrence_local(occurrence("bob", "tablet", kTen, "embedded"));
  // Effective at eleven, after the assertion at ten, so the tablet's only binding is withdrawn.
  dir.revoke_member(Cohort::self, "bob", "tablet", removal(kEleven));

  // Equal instants order by identity key id; the older binding comes last.
  EXPECT_THAT(dir.principals_of("phone"), ElementsAre("alice", "carol", "bob"));
  // The single principal is the first of the list: alice and carol both asserted at eleven, and
  // alice sorts first.
  EXPECT_EQ(dir.principal_of("phone"), "alice");
  EXPECT_THAT(dir.principals_of("laptop"), ElementsAre("alice"));
  // A revoked binding and no binding at all leave the key acting for itself.
  EXPECT_THAT(dir.principals_of("tablet"), IsEmpty());
  EXPECT_EQ(dir.principal_of("tablet"), "tablet");
  // An identity key that is not bound as anyone's occurrence stands for itself as well.
  EXPECT_EQ(dir.principal_of("alice"), "alice");

  // Effective at the very instant of alice's assertion, which is enough to withdraw it. Carol's
  // binding of the same key, also asserted at eleven, stays: for principals a revocation counts
  // only against the identity it names.
  dir.revoke_member(Cohort::self, "alice", "phone", removal(kEleven));
  EXPECT_THAT(dir.principals_of("phone"), ElementsAre("carol", "bob"));
}

TYPED_TEST(OccurrencesOnBackends, OneBindingAnswersForAnOccurrenceKey) {
  const auto& dir = this->dir();
  // Without a binding this lookup gives nothing, whereas principal_of falls back to the key
  // itself.
  EXPECT_EQ(dir.lookup_identity_for_occurrence("phone"), std::nullopt);
  // A binding to another identity comes before the key's self-binding however recent, then the
  // latest assertion, then the smallest identity key id.
  dir.put_identity_occurrence_local(occurrence("phone", "phone", at("2025-06-01T00:00:00Z")));
  dir.put_identity_occurrence_local(occurrence("carol", "phone", kTen));
  dir.put_identity_occurrence_local(occurrence("bob", "phone", kEleven));
  dir.put_identity_occurrence_local(occurrence("alice", "phone", kEleven));
  // Of the four candidates the self-binding of June drops out first although it is the newest,
  // then carol at ten loses to eleven, and alice wins the tie with bob by her smaller id.
  const auto found = dir.lookup_identity_for_occurrence("phone");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->identity_key_id, "alice");
  EXPECT_EQ(found->occurrence_key_id, "phone");
  // A self-binding does answer when it is the only one, unlike in principals_of, which leaves it
  // out.
  dir.put_identity_occurrence_local(occurrence("laptop", "laptop", kTen));
  EXPECT_EQ(dir.lookup_identity_for_occurrence("laptop")->identity_key_id, "laptop");
}

TYPED_TEST(OccurrencesOnBackends, EncryptionKeysResolveOnlyForALiveOccurrence) {
  // Read once, so the limits of all the cases are measured from the same instant. The case that
  // ends in a minute must reach its lookup within sixty seconds of this line.
  const base::Instant now = base::Instant::now();
  // Both keys have the raw lengths that the store accepts, 32 and 1184 bytes before base64.
  const records::EncryptionPubkeys keys{
      base::base64_encode(std::vector<std::uint8_t>(32, 0x11)),
      base::base64_encode(std::vector<std::uint8_t>(1184, 0x22))};
  struct Case {
    const char* name;
    std::optional<base::Instant> valid_until;
    std::optional<base::Instant> revoked_at;  // of this occurrence
    bool publishes = true;
    bool resolves;
  };
  // Keys resolve only if the occurrence has not ended, no revocation in effect reaches its
  // assertion, and it publishes keys. Each case that must not resolve breaks just one of these, so
  // a failure points to a single rule.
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
    // A fresh directory for each case, since both bindings are written and revoked again every
    // time.
    this->TearDown();
    this->SetUp();
    const auto& d = this->dir();
    records::IdentityOccurrence o = occurrence("alice", "phone", kTen);
    o.valid_until = c.valid_until;
    if (c.publishes) o.encryption_pubkeys = keys;
    d.put_identity_occurrence_local(o);
    // The laptop publishes the same keys and is revoked at eleven, after its assertion. Only that
    // revocation can explain why it never resolves below, even in the cases where the phone does.
    records::IdentityOccurrence other = occurrence("alice", "laptop", kTen, "laptop");
    other.encryption_pubkeys = keys;
    d.put_identity_occurrence_local(other);
    // A revocation of the identity's other occurrence never touches this one.
    d.revoke_member(Cohort::self, "alice", "laptop", removal(kEleven));
    if (c.revoked_at) d.revoke_member(Cohort::self, "alice", "phone", removal(*c.revoked_at));
    EXPECT_EQ(d.resolve_encryption_keys("phone"),
              c.resolves ? std::optional<records::EncryptionPubkeys>(keys) : std::nullopt);
    EXPECT_EQ(d.resolve_encryption_keys("laptop"), std::nullopt);
  }
  // A key with no occurrence at all gives an empty result, not an error.
  EXPECT_EQ(this->dir().resolve_encryption_keys("nobody"), std::nullopt);
}

TYPED_TEST(OccurrencesOnBackends, AMemberSitsInTheFamiliesItsRosterEntriesName) {
  const auto& dir = this->dir();
  // Bob sits in both families and alice in one, so the lookup must go by the members listed in
  // each family. Carol is a registered key that no roster names, and she gets an empty list.
  dir.put_family_local(family("fam-a", {member("alice"), member("bob")}));
  dir.put_family_local(family("fam-b", {member("bob")}));
  EXPECT_THAT(family_ids(dir.list_families_for_member_active("alice")), ElementsAre("fam-a"));
  EXPECT_THAT(family_ids(dir.list_families_for_member_active("bob")),
              ElementsAre("fam-a", "fam-b"));
  EXPECT_THAT(dir.list_families_for_member_active("carol"), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::test
