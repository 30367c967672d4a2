// The consent reads and clocks the interface provides, on every backend: the inbound delegation
// edges, the scoped stance with its retain bound, the unscoped stance, the content-class flag's refusals and
// markings, and the consent-revocation watch with its two overdue readers (a tick that finds
// a breach records it once however often it runs; the read-only reader writes nothing).
//
// Rows are laid into each store's tables as its write path stores them; admission is not under
// test here. Under faults: ticks and recording readers racing on one directory store each event
// once, and on PostgreSQL a session ended mid-tick fails the tick with its step's text while the
// next tick, on a fresh pooled connection, completes the set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/consent/consent_sla_report.hpp"
#include "fenra/records/consent_promotion_overdue.hpp"
#include "fenra/records/content_class_flag.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/scoped_stance.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"
#include "store/tests/postgres_session_end.hpp"

namespace fenra::store::test {
namespace {

using records::ConsentStance;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Time zero for the rows and clocks below. In epoch seconds it is 1772323200, the number that ends
// the expected event ids, so moving the origin means changing those ids and the dates in the event
// details too.
constexpr const char* kOrigin = "2026-03-01T00:00:00Z";

// Typed fixture for the consent reads. SetUp registers four keys that take turns as signer and as
// the key a row is about; `row` builds a statement, `lay_all` stores it without admission, and
// `after` gives clock readings on the same scale as the rows, so a case controls both the data and
// the "now" it passes in.
template <typename Store>
class ConsentReads : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // The base SetUp may have skipped the test or failed fatally, in which case there may be no
    // directory to put keys into.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* key : {"subject", "target", "a", "b"}) put(this->dir(), admissible(key));
  }

  // A row by `by` about `about`, asserted `seconds` after the origin.
  static Attestation row(std::string id, std::string by, std::string about, std::string type,
                         std::int64_t seconds, std::string envelope,
                         std::string tier = "federation") {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = std::move(by);
    a.attested_key_id = std::move(about);
    a.attestation_type = std::move(type);
    a.asserted_at = at(kOrigin);
    a.asserted_at.seconds += seconds;
    a.attestation_envelope = base::json::parse(envelope);
    a.original_content_hash = "00ff";
    a.scrub_signature_classical = "sig";
    // Taken from the row and not from `by`, whose content was moved away above. The signer and the
    // scrubbing key are thus the same in each row.
    a.scrub_key_id = a.attesting_key_id;
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "h-" + a.attestation_id;
    a.tier = std::move(tier);
    return a;
  }
  // Can be called more than once in a case, so that a test can read, add rows and read again.
  void lay_all(const std::vector<Attestation>& rows) {
    for (const Attestation& r : rows) lay(this->store_, r);
  }
  // Three local revocations more than a day old, listed r-b, r-a, r-t; the targets of r-a and
  // r-t promised deletion in 0 days and never proved it: two breaches, three overdue promotions.
  void lay_breaches() {
    constexpr const char* kRevoked = R"({"dimension":"consent:state:revoked"})";
    constexpr const char* kPromise = R"({"dimension":"consent:deletion_sla:0"})";
    // "b" makes no promise, so r-b is overdue for promotion but breaches nothing. Each promise is
    // signed by the target about itself and counts although it is asserted a few seconds after the
    // revocation.
    lay_all({
        row("r-t", "subject", "target", "scores", 0, kRevoked, "local"),
        row("r-a", "subject", "a", "scores", 1, kRevoked, "local"),
        row("r-b", "subject", "b", "scores", 2, kRevoked, "local"),
        row("sla-t", "target", "target", "scores", 3, kPromise),
        row("sla-a", "a", "a", "scores", 4, kPromise),
    });
  }
  // Moves whole seconds only; the nanos stay those of the origin, which are zero.
  static base::Instant after(std::int64_t seconds) {
    base::Instant t = at(kOrigin);
    t.seconds += seconds;
    return t;
  }
};
TYPED_TEST_SUITE(ConsentReads, AllBackends);

TYPED_TEST(ConsentReads, DelegationsToAreTheDelegatesToEdgesEndingAtTheKeyNewestFirst) {
  // Each row below the first two misses on one point: letter case, a longer type, another type,
  // the local tier, or another end key. The withdrawal that names d-old does not take it off the
  // list, since the listing returns edges and does not fold withdrawals into them.
  this->lay_all({
      this->row("d-old", "a", "target", "delegates_to", 10, R"({"duty":"moderate"})"),
      this->row("d-new", "b", "target", "delegates_to", 20, R"({"duty":"moderate"})"),
      this->row("d-case", "a", "target", "Delegates_to", 30, "{}"),
      this->row("d-longer", "a", "target", "delegates_to_v2", 31, "{}"),
      this->row("w", "a", "target", "withdraws", 32, R"({"references_attestation_id":"d-old"})"),
      this->row("d-local", "a", "target", "delegates_to", 33, "{}", "local"),
      this->row("d-other", "a", "subject", "delegates_to", 34, "{}"),
  });
  // Newest first: d-new at 20 seconds comes before d-old at 10, the reverse of the order they were
  // laid in.
  EXPECT_EQ(ids_of(this->dir().delegations_to("target")),
            (std::vector<std::string>{"d-new", "d-old"}));
  // "b" signs d-new but no edge ends at it, so a lookup that matched either end of the edge would
  // fail here.
  EXPECT_THAT(this->dir().delegations_to("b"), IsEmpty());
}

TYPED_TEST(ConsentReads, TheScopedStanceReadsTheFederationRowsAboutTheTarget) {
  const auto& dir = this->dir();
  // The arguments are the target first and the subject, who signs, second. With no row laid the
  // answer is Unspecified and carries no retain bound.
  EXPECT_EQ(dir.resolve_scoped_stance("target", "subject", "retain", std::nullopt, this->after(0)),
            (records::ScopedStance{ConsentStance::Unspecified, std::nullopt}));
  this->lay_all({
      this->row("g", "subject", "target", "consents", 0,
                R"({"dimension":"consent:state:granted","scope":["analyze","retain:1d"]})"),
      this->row("g-local", "subject", "b", "consents", 0,
                R"({"dimension":"consent:state:granted","scope":["analyze"]})", "local"),
  });
  // The scope entry "retain:1d" on a grant asserted at second 0 ends one day later, at second
  // 86'400.
  base::Instant bound = this->after(86'400);
  // The last nanosecond before the bound: 86'399 seconds and 999'999'999 nanos. With the next
  // check it pins the edge exactly, since the grant holds here and has expired at the bound
  // itself.
  base::Instant before = bound;
  before.seconds -= 1;
  before.nanos = 999'999'999;
  EXPECT_EQ(dir.resolve_scoped_stance("target", "subject", "retain", std::nullopt, before),
            (records::ScopedStance{ConsentStance::Granted, bound}));
  // The bound is exclusive, and it is still reported once the stance has expired, so a caller can
  // tell when the grant ended.
  EXPECT_EQ(dir.resolve_scoped_stance("target", "subject", "retain", std::nullopt, bound),
            (records::ScopedStance{ConsentStance::Expired, bound}));
  // The stance-only read must agree with the state of the fuller read above for the same
  // arguments.
  EXPECT_EQ(dir.resolve_scoped_consent("target", "subject", "retain", std::nullopt, bound),
            ConsentStance::Expired);
  // "analyze" carries no duration in the same grant; only "retain" has a bound to expire at.
  EXPECT_EQ(dir.resolve_scoped_consent("target", "subject", "analyze", std::nullopt, before),
            ConsentStance::Granted);
  // Swapped: the target signed nothing about the subject.
  EXPECT_EQ(dir.resolve_scoped_consent("subject", "target", "analyze", std::nullopt, before),
            ConsentStance::Unspecified);
  // The same grant at the local tier is never read.
  EXPECT_EQ(dir.resolve_scoped_consent("b", "subject", "analyze", std::nullopt, before),
            ConsentStance::Unspecified);
  // The unscoped stance names no scope; an unscoped revocation is blanket.
  EXPECT_EQ(dir.resolve_unscoped_consent("target", "subject", before), ConsentStance::Granted);
  EXPECT_EQ(dir.resolve_unscoped_consent("subject", "target", before), ConsentStance::Unspecified);
  EXPECT_EQ(dir.resolve_unscoped_consent("b", "subject", before), ConsentStance::Unspecified);
  // Laid after the reads above, which needed the grant to stand alone. It is asserted at second
  // 10, so the reads at second 20 see it as the later statement and it overrides the grant from
  // second 0.
  this->lay_all({this->row("r", "subject", "target", "consents", 10,
                           R"({"dimension":"consent:state:revoked"})")});
  EXPECT_EQ(dir.resolve_unscoped_consent("target", "subject", this->after(20)),
            ConsentStance::Revoked);
  EXPECT_EQ(dir.resolve_scoped_consent("target", "subject", "analyze", std::nullopt,
                                       this->after(20)),
            ConsentStance::Revoked);
  // Rows the caller read are folded as given.
  const std::vector<Attestation> rows = {this->row(
      "g2", "subject", "x", "consents", 0, R"({"dimension":"consent:state:granted","scope":"view"})")};
  // The row g2 is never laid and "x" is not a registered key, so the answer can come only from the
  // rows passed in. It also shows that a scope may be a single string as well as an array.
  EXPECT_EQ(dir.resolve_scoped_stance_with(rows, "x", "subject", "view", std::nullopt, before)
                .state,
            ConsentStance::Granted);
}

// Contrasts the two reads over the same rows: the unscoped one answers from consent rows whatever
// scope they list, while the scoped one needs the scope asked for to be covered.
TYPED_TEST(ConsentReads, TheUnscopedStanceFoldsEveryConsentRowOfTheSubject) {
  const auto& dir = this->dir();
  EXPECT_EQ(dir.resolve_unscoped_consent("target", "subject", this->after(0)),
            ConsentStance::Unspecified);
  this->lay_all({
      this->row("g", "subject", "target", "consents", 0,
                R"({"dimension":"consent:state:granted","scope":["analyze"]})"),
      this->row("g-local", "subject", "b", "consents", 0,
                R"({"dimension":"consent:state:granted","scope":["analyze"]})", "local"),
  });
  const base::Instant t1 = this->after(1);
  // The grant lists just "analyze", which is enough for an unscoped Granted; asking for "share" on
  // the next lines finds no statement and stays Unspecified.
  EXPECT_EQ(dir.resolve_unscoped_consent("target", "subject", t1), ConsentStance::Granted);
  EXPECT_EQ(dir.resolve_scoped_consent("target", "subject", "share", std::nullopt, t1),
            ConsentStance::Unspecified);
  EXPECT_EQ(dir.resolve_unscoped_consent("subject", "target", t1), ConsentStance::Unspecified);
  EXPECT_EQ(dir.resolve_unscoped_consent("b", "subject", t1), ConsentStance::Unspecified);

  // A revocation that lists no scope ends the grant for every scope.
  this->lay_all({this->row("r", "subject", "target", "consents", 10,
                           R"({"dimension":"consent:state:revoked"})")});
  // One second after the revocation at second 10, so it is already in force.
  const base::Instant t2 = this->after(11);
  EXPECT_EQ(dir.resolve_unscoped_consent("target", "subject", t2), ConsentStance::Revoked);
  // "share" and "retain" were never granted, yet they read Revoked and not Unspecified, because a
  // revocation without a scope speaks for scopes the grant never named.
  for (const char* scope : {"analyze", "share", "retain"}) {
    EXPECT_EQ(dir.resolve_scoped_consent("target", "subject", scope, std::nullopt, t2),
              ConsentStance::Revoked)
        << scope;
  }
}

TYPED_TEST(ConsentReads, TheContentClassFlagRefusesAStemAndNeedsTheNodeIdentity) {
  const auto& dir = this->dir();
  const base::Instant now = this->after(100);
  // Among the refused forms are the bare family prefix and a full-looking dimension with one wrong
  // capital, so the prefix is matched with its case. No node identity is set yet, which shows that
  // the form of the dimension is checked before the identity.
  for (const char* stem : {"content_class:", "content_clasS:infohazard:v1", "", "x"}) {
    const records::FederationError refused =
        refusal_of([&] { (void)dir.resolve_content_class_flag("subject", stem, now); });
    // The expected token is looked up by store type, as the same refusal need not carry the same
    // token on each backend.
    EXPECT_EQ(refused.kind_token(), refusal_kind<TypeParam>("federation_invalid_argument"));
    EXPECT_THAT(refused.what(),
                HasSubstr("resolve_content_class_flag folds ONE fully-qualified content_class:* "
                          "dimension (e.g. \"content_class:infohazard:v1\"); got " +
                          std::string(stem) + ". Folding the family stem"));
  }
  // This dimension is well formed, so the call gets past the first check and is stopped by the
  // missing node identity.
  const records::FederationError unset = refusal_of(
      [&] { (void)dir.resolve_content_class_flag("subject", "content_class:x", now); });
  EXPECT_EQ(unset.kind_token(), refusal_kind<TypeParam>("federation_node_identity_unset"));
  EXPECT_THAT(unset.what(),
              HasSubstr("resolve_content_class_flag must re-derive authority against this node's "
                        "own trust root, but this directory has no node identity"));

  // Must come after the refusal above, which depends on the identity being unset, and before the
  // fold below, which needs it.
  this->store_.backend->set_node_key_id("node-key");
  // Left without its closing brace on purpose: a mark appends "}" and the withdrawal appends its
  // "withdrawn" member first.
  constexpr const char* kDim = R"({"dimension":"content_class:infohazard:v1")";
  // b's withdrawal at second 5 is later than its own mark at second 2 but is laid before it, so
  // the outcome must follow the asserted times or the authority of the signer, not the order of
  // storage.
  this->lay_all({
      this->row("m-a", "a", "subject", "scores", 1, std::string(kDim) + "}"),
      this->row("w-b", "b", "subject", "scores", 5, std::string(kDim) + R"(,"withdrawn":true})"),
      this->row("m-b", "b", "subject", "scores", 2, std::string(kDim) + "}"),
  });
  // b holds no conferral rooted at this node: its withdrawal is refused and clears nothing.
  const records::ContentClassFlag flag =
      dir.resolve_content_class_flag("subject", "content_class:infohazard:v1", now);
  // The flag stands on a's mark. b appears only among the refused withdrawers, not among the
  // emitters, and since no withdrawal took effect `withdrawn_by` stays empty.
  EXPECT_TRUE(flag.flagged);
  EXPECT_THAT(flag.emitters, ElementsAre("a"));
  EXPECT_THAT(flag.refused_withdrawers, ElementsAre("b"));
  EXPECT_EQ(flag.withdrawn_by, std::nullopt);
}

TYPED_TEST(ConsentReads, TheWatchRecordsEachBreachOnceAndTheReadOnlyReaderWritesNothing) {
  const auto& dir = this->dir();
  const records::Duration day{86'400, 0};
  // With no rows the report equals a default-constructed one, so an idle tick is not an error.
  EXPECT_EQ(dir.watch_consent_sla(this->after(0), day), (federation::ConsentSlaSweepReport{}));

  constexpr const char* kRevoked = R"({"dimension":"consent:state:revoked"})";
  this->lay_all({
      // Local and more than a day old: overdue. Its target promised deletion in 7 days (the
      // later promise wins over 30) and never proved it.
      this->row("r-late", "subject", "target", "scores", 0, kRevoked, "local"),
      this->row("sla-30", "target", "target", "scores", 1,
                R"({"dimension":"consent:deletion_sla:30"})"),
      this->row("sla-7", "target", "target", "scores", 2,
                R"({"dimension":"consent:deletion_sla:v1:7"})"),
      // Promoted into the mesh; its target proved deletion after it.
      this->row("r-mesh", "subject", "a", "scores", 10, kRevoked),
      this->row("sla-a", "a", "a", "scores", 11, R"({"dimension":"consent:deletion_sla:0"})"),
      this->row("done-a", "a", "a", "scores", 12,
                R"({"dimension":"consent:deletion_complete:v1"})"),
      // Local but exactly one window old at `now` (below): not yet overdue.
      this->row("r-fresh", "subject", "b", "scores", 8 * 86'400 - 86'400, kRevoked, "local"),
  });
  // Day 8: r-late is 691'200 seconds old and one day past its 7-day deadline, while r-fresh,
  // asserted at day 7, is exactly 86'400 seconds old. A row is overdue only when its age exceeds
  // the window.
  const base::Instant now = this->after(8 * 86'400);

  // Read before any recording call, since the check that no event exists would prove nothing once
  // a tick has written some.
  const std::vector<records::OverdueConsentRevocation> asked =
      dir.list_consent_revocation_promotion_overdue_readonly(now, day);
  // A fatal check, because the lines after it index the first element.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].attestation_id, "r-late");
  EXPECT_EQ(asked[0].target_key_id, "target");
  EXPECT_EQ(asked[0].subject_key_id, "subject");
  EXPECT_EQ(asked[0].age_seconds, 8 * 86'400);
  EXPECT_EQ(asked[0].tier, "local");
  EXPECT_THAT(dir.list_hard_case_events(std::nullopt, std::nullopt), IsEmpty());

  const federation::ConsentSlaSweepReport report = dir.watch_consent_sla(now, day);
  // The counts are the revocations looked at (r-late, r-mesh, r-fresh), the breaches (r-late) and
  // the overdue promotions (r-late).
  EXPECT_EQ(report, (federation::ConsentSlaSweepReport{3, 1, 1}));
  // The second tick reports the same numbers although its events are already stored: the report
  // counts what the tick finds, not what it newly writes.
  EXPECT_EQ(dir.watch_consent_sla(now, day), report);
  // The recording reader returns the same rows as the read-only one; it differs by its writes.
  EXPECT_EQ(dir.list_consent_revocation_promotion_overdue(now, day), asked);

  const std::vector<records::HardCaseEvent> breaches =
      dir.list_hard_case_events("consent_sla_breach", std::nullopt);
  // Still one event after two ticks and a recording read.
  ASSERT_EQ(breaches.size(), 1u);
  // The id is made of the kind, the target and the revocation's time in epoch seconds. Nothing in
  // it depends on when the tick ran, so a repeated tick arrives at the same id.
  EXPECT_EQ(breaches[0].event_id, "consent_sla_breach:target:1772323200");
  EXPECT_EQ(breaches[0].target_key_id, "target");
  EXPECT_EQ(breaches[0].subject_key_id, "subject");
  // The deadline is the revocation time plus the promised days: 1 March plus 7 gives 8 March. A
  // fold that kept the older promise would show 30 days and a date in the last third of the month.
  EXPECT_EQ(breaches[0].detail,
            base::json::parse(R"({"deadline":"2026-03-08T00:00:00+00:00",
                "revocation_at":"2026-03-01T00:00:00+00:00","sla_days":7})"));
  // The event is stamped with the `now` passed in, not with the system clock.
  EXPECT_EQ(breaches[0].emitted_at, now);
  const std::vector<records::HardCaseEvent> overdue =
      dir.list_hard_case_events("consent_revocation_promotion_overdue", std::nullopt);
  ASSERT_EQ(overdue.size(), 1u);
  EXPECT_EQ(overdue[0].event_id, "consent_revocation_promotion_overdue:target:1772323200");
  EXPECT_EQ(overdue[0].detail, base::json::parse(R"({"promotion_window_secs":86400,
      "revocation_at":"2026-03-01T00:00:00+00:00"})"));
}

// Ids of the stored events of every kind, sorted so that the comparison does not depend on the
// listing order. Duplicates are kept, so an event stored twice would show up.
std::vector<std::string> event_ids(const federation::FederationDirectory& dir) {
  std::vector<std::string> ids;
  for (const records::HardCaseEvent& e : dir.list_hard_case_events(std::nullopt, std::nullopt)) {
    ids.push_back(e.event_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// What `lay_breaches` leads to, in the sorted order `event_ids` returns. The final digits follow
// the rows' offsets: r-t at second 0, r-a at 1 and r-b at 2. There is no breach for b, which
// promised nothing.
const std::vector<std::string> kBreachIds = {
    "consent_revocation_promotion_overdue:a:1772323201",
    "consent_revocation_promotion_overdue:b:1772323202",
    "consent_revocation_promotion_overdue:target:1772323200",
    "consent_sla_breach:a:1772323201",
    "consent_sla_breach:target:1772323200",
};

TYPED_TEST(ConsentReads, RacingTicksAndRecordingReadersStoreEachEventOnce) {
  this->lay_breaches();
  const auto& dir = this->dir();
  const records::Duration day{86'400, 0};
  const base::Instant now = this->after(2 * 86'400);
  // Two racers tick and two use the recording reader, three rounds each, so twelve calls compete
  // to write the same five events.
  constexpr int kRacers = 4;
  // Holds each thread until all four have arrived, so that the calls overlap instead of running
  // one after another as the threads start.
  std::latch start(kRacers);
  std::mutex lock;
  std::vector<std::string> errors;
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // `i` is captured by value because the loop changes it while the thread runs; the rest is
    // shared by reference and outlives the threads, which are joined below.
    racers.emplace_back([&, i] {
      start.arrive_and_wait();
      // An exception that left the thread function would end the whole process, so it is caught
      // and its text kept for the check after the join.
      try {
        for (int round = 0; round < 3; ++round) {
          if (i % 2 == 0) {
            EXPECT_EQ(dir.watch_consent_sla(now, day), (federation::ConsentSlaSweepReport{3, 2, 3}));
          } else {
            EXPECT_EQ(dir.list_consent_revocation_promotion_overdue(now, day).size(), 3u);
          }
        }
      } catch (const std::exception& error) {
        const std::lock_guard held(lock);
        errors.push_back(error.what());
      }
    });
  }
  // Joining first makes it valid to read `errors` without the lock and ensures that no write is
  // pending when the events are listed.
  for (std::thread& racer : racers) racer.join();
  EXPECT_THAT(errors, IsEmpty());
  EXPECT_EQ(event_ids(dir), kBreachIds);
}

using PostgresConsentWatchFaults = ConsentReads<PostgresStore>;

TEST_F(PostgresConsentWatchFaults, ATickWhoseSessionEndsFailsWithItsTextAndTheNextCompletesIt) {
  this->lay_breaches();
  const auto& dir = this->dir();
  const records::Duration day{86'400, 0};
  const base::Instant now = this->after(2 * 86'400);
  {
    // The session ends at the fourth insert, r-t's breach, after r-b's and r-a's events.
    const SessionEnd end(*this->store_.scratch, "hard_case_events",
                         "NEW.kind = 'consent_sla_breach' AND NEW.target_key_id = 'target'");
    try {
      (void)dir.watch_consent_sla(now, day);
      // Reached only when the tick did not throw; without it a fault that never fired would go
      // unnoticed here.
      ADD_FAILURE() << "the tick succeeded";
    } catch (const records::FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_backend") << error.what();
      EXPECT_THAT(error.what(), ::testing::StartsWith("backend: record_hard_case: "));
    }
  }
  // The three events written before the session ended stay stored, so a tick is not one
  // all-or-nothing transaction. Neither of r-t's events is there: the breach insert failed and its
  // overdue event would have come after it.
  EXPECT_EQ(event_ids(dir), (std::vector<std::string>{
                                "consent_revocation_promotion_overdue:a:1772323201",
                                "consent_revocation_promotion_overdue:b:1772323202",
                                "consent_sla_breach:a:1772323201"}));
  // The counts are full again although three of the five events were already stored; the tick adds
  // the two that were missing and leaves the others alone.
  EXPECT_EQ(dir.watch_consent_sla(now, day), (federation::ConsentSlaSweepReport{3, 2, 3}));
  EXPECT_EQ(event_ids(dir), kBreachIds);
}

}  // namespace
}  // namespace fenra::store::test
