// The consent-revocation watch and its two overdue readers over a scripted directory: the
// store calls each makes and in which order, the deletion-window and promotion edges, what a
// rerun adds (nothing), and a store failure part-way (the error unchanged, the events before it
// kept, a rerun completing the set). The hard-case table keeps one row per event id, as every
// store does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "federation/tests/support/scripted_hard_cases.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/consent/consent_sla_report.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_promotion_overdue.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"

namespace fenra::federation {
namespace {

using records::Attestation;
using records::FederationError;
using records::HardCaseEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kT0 = 1'780'000'000;  // 2026-05-28T20:26:40Z
constexpr std::int64_t kDay = 86'400;
const records::Duration kWindow{kDay, 0};

// The nanoseconds always count forward from the second, also for negative offsets: at(-kDay,
// 900'000'000) is a day before kT0 plus 0.9 seconds.
base::Instant at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return base::Instant{kT0 + seconds, nanos};
}

// By default the row is local and has no promoted_at, so age alone decides whether it is overdue;
// tests change the tier or set promoted_at to rule it out.
Attestation revocation(std::string id, std::string target, base::Instant asserted,
                       std::string tier = "local") {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = "subject";
  a.attested_key_id = std::move(target);
  a.attestation_type = "scores";
  a.asserted_at = asserted;
  a.attestation_envelope = base::json::parse(R"({"dimension":"consent:state:revoked"})");
  a.tier = std::move(tier);
  return a;
}

Attestation about(std::string target, base::Instant asserted, std::string envelope) {
  Attestation a;
  a.attestation_id = "a-" + std::to_string(asserted.seconds) + "-" + envelope;
  // Copied here because the next line moves the string away. The key attests about itself, as the
  // promises and completions in these tests do.
  a.attesting_key_id = target;
  a.attested_key_id = std::move(target);
  a.attestation_type = "scores";
  a.asserted_at = asserted;
  a.attestation_envelope = base::json::parse(envelope);
  a.tier = "federation";
  return a;
}

std::string dimension(std::string d) { return R"({"dimension":")" + d + "\"}"; }

// The revocations and the attestations about each target, as the store lists them; a hard-case
// table that ignores a known id; every call in order; and an insert that fails when asked.
class ConsentStore final : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<Attestation> revocations;
  // Keyed by the attested key; a key with no entry reads as an empty list, not as an error.
  std::map<std::string, std::vector<Attestation>> attestations;
  // Mutable, like the call log, because the directory interface writes through const methods.
  mutable testing::ScriptedHardCases hard_cases;
  mutable std::vector<std::string> calls;

  std::vector<Attestation> list_consent_revocations(
      const std::optional<base::Instant>& since) const override {
    // A lower bound is only logged, not applied, so a plain "revocations" in the log shows that
    // the caller asked for the full list.
    calls.push_back(since ? "revocations since" : "revocations");
    return revocations;
  }
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    calls.push_back("about " + std::string(key));
    const auto found = attestations.find(std::string(key));
    return found == attestations.end() ? std::vector<Attestation>{} : found->second;
  }
  void record_hard_case(const HardCaseEvent& event) const override {
    // Logged before the insert, so a write that then fails still appears as the last call.
    calls.push_back("record " + event.event_id);
    hard_cases.record(event);
  }
  // Readies the store for a second tick. The log is emptied and the table restarted, but the
  // events already stored remain, which is what lets the tests see that repeated ids add nothing.
  void rerun() {
    calls.clear();
    hard_cases.restart();
  }
};

std::vector<std::string> ids(const ConsentStore& store) { return store.hard_cases.ids(); }

// Ids hold whole seconds only, so these two fit a revocation at kT0 as well as the one 500
// nanoseconds later in the edge table.
const std::string kBreach = "consent_sla_breach:target:" + std::to_string(kT0);
const std::string kOverdue = "consent_revocation_promotion_overdue:target:" + std::to_string(kT0);

TEST(ConsentSlaWatch, DeletionWindowAndPromotionEdges) {
  struct Case {
    const char* what;
    std::vector<Attestation> about;
    base::Instant now;
    std::string tier;
    bool breach;
    bool overdue;
    // The promised days expected in the breach event; left empty where no breach is expected.
    std::optional<std::uint32_t> days = std::nullopt;
  };
  // Placed 500 nanoseconds into the second so that the cases can step a single nanosecond past it
  // without changing the second, and with it the event id.
  const base::Instant revoked = at(0, 500);
  const auto sla = [](std::int64_t at_s, const char* d) {
    return about("target", at(at_s), dimension(d));
  };
  // The deadline is the revocation plus the promised days, and a breach needs now to be later:
  // with 0 days, 501 nanoseconds is a breach and 500 is not. Which promise counts goes by its
  // asserted time, not its place in the list: at 8 days, the 30-day promise made at 3 beats the
  // 7-day one at 2, and with the times swapped the 7 days are breached. 4294967295 days are
  // 371,085,174,288,000 seconds, and that case still has to reach the promotion check and report
  // the row as overdue.
  const std::vector<Case> cases = {
      {"no promise, fresh and in the mesh", {}, at(10), "federation", false, false},
      {"a 0-day promise is breached once now is later",
       {sla(1, "consent:deletion_sla:0")}, at(0, 501), "federation", true, false, 0},
      {"a deadline equal to now is no breach",
       {sla(1, "consent:deletion_sla:0")}, revoked, "federation", false, false},
      {"a completion at the revocation instant proves nothing",
       {sla(1, "consent:deletion_sla:0"),
        about("target", revoked, dimension("consent:deletion_complete"))},
       at(5), "federation", true, false, 0},
      {"a completion a nanosecond later proves the deletion",
       {sla(1, "consent:deletion_sla:0"),
        about("target", at(0, 501), dimension("consent:deletion_complete:v1"))},
       at(5), "federation", false, false},
      {"the later promise decides: more days",
       {sla(3, "consent:deletion_sla:30"), sla(2, "consent:deletion_sla:7")},
       at(8 * kDay), "federation", false, false},
      {"the later promise decides, even when it promises fewer days",
       {sla(2, "consent:deletion_sla:30"), sla(3, "consent:deletion_sla:7")},
       at(8 * kDay), "federation", true, false, 7},
      {"a version word before the number",
       {sla(1, "consent:deletion_sla:v2:14")}, at(15 * kDay), "federation", true, false, 14},
      {"a number with a unit letter promises nothing",
       {sla(1, "consent:deletion_sla:30d")}, at(400 * kDay), "federation", false, false},
      {"envelopes that are no object or carry no text dimension are ignored",
       {sla(1, "consent:deletion_sla:0"), about("target", at(2), R"(["consent:deletion_complete"])"),
        about("target", at(3), R"({"dimension":7})"), about("target", at(4), "{}")},
       at(5), "federation", true, false, 0},
      {"a deadline past the instant range is never reached and stops nothing",
       {sla(1, "consent:deletion_sla:4294967295")}, at(2 * kDay), "local", false, true},
      {"local, unpromoted, a window and a nanosecond old", {}, at(kDay, 501), "local", false,
       true},
      {"local, unpromoted, exactly a window old", {}, at(kDay, 500), "local", false, false},
      {"breached and overdue: two events",
       {sla(1, "consent:deletion_sla:1")}, at(3 * kDay), "local", true, true, 1},
  };
  for (const Case& c : cases) {
    // A new store for each case, since the event ids are the same throughout and an earlier event
    // would hide a later one.
    ConsentStore store;
    store.revocations = {revocation("r", "target", revoked, c.tier)};
    store.attestations["target"] = c.about;
    const ConsentSlaSweepReport report = store.watch_consent_sla(c.now, kWindow);
    // The report holds the revocations read, then the breaches, then the overdue promotions.
    EXPECT_EQ(report, (ConsentSlaSweepReport{1, c.breach ? 1u : 0u, c.overdue ? 1u : 0u}))
        << c.what;
    std::vector<std::string> expected;  // in id order
    // Overdue goes first because "consent_revocation" sorts before "consent_sla".
    if (c.overdue) expected.push_back(kOverdue);
    if (c.breach) expected.push_back(kBreach);
    EXPECT_EQ(ids(store), expected) << c.what;
    // Tests whether a number of days is given, not its value, so a promise of 0 days is checked
    // too.
    if (c.breach && c.days) {
      EXPECT_EQ(store.hard_cases.events.at(kBreach).detail.find("sla_days")->as_number().text,
                std::to_string(*c.days))
          << c.what;
    }
  }
}

TEST(ConsentSlaWatch, EveryRevocationIsReadInListOrderAndARerunAddsNoRow) {
  ConsentStore store;
  store.revocations = {revocation("r-late", "target", at(0)),
                       revocation("r-mesh", "other", at(-kDay), "federation"),
                       revocation("r-promoted", "third", at(-2 * kDay))};
  // Four days old by the time of the tick and still marked local: only promoted_at keeps it from
  // being overdue.
  store.revocations[2].promoted_at = at(1);
  // Only "target" has a promise, so the other two revocations cannot be in breach.
  store.attestations["target"] = {about("target", at(1), dimension("consent:deletion_sla:0"))};
  const base::Instant now = at(2 * kDay);
  const ConsentSlaSweepReport report = store.watch_consent_sla(now, kWindow);
  // Three read, one breach, one overdue. The log below shows that both events of a revocation are
  // written, the breach first, before the attestations about the next target are read.
  EXPECT_EQ(report, (ConsentSlaSweepReport{3, 1, 1}));
  // The attestations are read for every revocation, promoted or promised or not.
  EXPECT_THAT(store.calls, ElementsAre("revocations", "about target", "record " + kBreach,
                                       "record " + kOverdue, "about other", "about third"));
  const HardCaseEvent breach = store.hard_cases.events.at(kBreach);
  EXPECT_EQ(breach.kind, "consent_sla_breach");
  EXPECT_EQ(breach.target_key_id, "target");
  EXPECT_EQ(breach.subject_key_id, "subject");
  EXPECT_EQ(breach.emitted_at, now);
  // With a promise of 0 days the deadline is the revocation instant itself.
  EXPECT_EQ(breach.detail, base::json::parse(R"({"deadline":"2026-05-28T20:26:40+00:00",
      "revocation_at":"2026-05-28T20:26:40+00:00","sla_days":0})"));

  // A later tick with a longer promise and another `now`: the same ids, stored again and
  // ignored; the first emitted_at stands.
  store.rerun();
  // The newer promise moves the deadline to one day after the revocation. At three days that is
  // still a breach, so the report is the same as before.
  store.attestations["target"].push_back(
      about("target", at(5), dimension("consent:deletion_sla:1")));
  EXPECT_EQ(store.watch_consent_sla(at(3 * kDay), kWindow), report);
  // The tick writes both events again; it is the table, not the watch, that drops the repeated
  // ids.
  EXPECT_EQ(std::count_if(store.calls.begin(), store.calls.end(),
                          [](const std::string& c) { return c.starts_with("record "); }),
            2);
  EXPECT_EQ(ids(store), (std::vector<std::string>{kOverdue, kBreach}));
  EXPECT_EQ(store.hard_cases.events.at(kBreach).emitted_at, now);
}

TEST(ConsentSlaWatch, AFailedStoreEndsTheTickAndARerunCompletesTheSet) {
  ConsentStore store;
  store.revocations = {revocation("r", "target", at(0))};
  store.attestations["target"] = {about("target", at(1), dimension("consent:deletion_sla:0"))};
  // The breach is inserted first and gets through; the second insert, the overdue event of the
  // same revocation, fails.
  store.hard_cases.fail_insert = 2;
  const FederationError error =
      testing::failure_of([&] { (void)store.watch_consent_sla(at(2 * kDay), kWindow); });
  EXPECT_EQ(error.kind_token(), "federation_backend");
  EXPECT_STREQ(error.what(), "backend: record_hard_case: connection lost");
  EXPECT_EQ(ids(store), std::vector<std::string>{kBreach});
  store.rerun();
  // The breach was stored by the failed tick and is still counted: the report tells what the tick
  // found, not how many rows it added.
  EXPECT_EQ(store.watch_consent_sla(at(2 * kDay), kWindow), (ConsentSlaSweepReport{1, 1, 1}));
  EXPECT_EQ(ids(store), (std::vector<std::string>{kOverdue, kBreach}));
}

TEST(ConsentSlaWatch, AnUnrepresentableWindowIsADayWhileTheEventShowsTheSecondsGiven) {
  ConsentStore store;
  store.revocations = {revocation("r", "target", at(0))};
  // A whole number of seconds just above the largest span that can be held, so the one-day window
  // applies: at exactly one day nothing is overdue, and one nanosecond later the row is.
  const records::Duration huge{9'223'372'036'854'776ULL, 0};
  EXPECT_EQ(store.watch_consent_sla(at(kDay), huge), (ConsentSlaSweepReport{1, 0, 0}));
  EXPECT_EQ(store.watch_consent_sla(at(kDay, 1), huge), (ConsentSlaSweepReport{1, 0, 1}));
  EXPECT_EQ(store.hard_cases.events.at(kOverdue).detail,
            base::json::parse(R"({"promotion_window_secs":9223372036854776,
                "revocation_at":"2026-05-28T20:26:40+00:00"})"));
}

// ---- The overdue readers ----------------------------------------------------------------------

TEST(PromotionOverdueReaders, TheRecordingReaderListsWhatTheReadOnlyOneDoesAndRecordsItOnce) {
  ConsentStore store;
  // 176,400.9 seconds after kT0; the ages noted below are measured from here.
  const base::Instant now = at(kDay + 90'000, 900'000'000);
  // Only three rows can be overdue. "r-future" is asserted after now, and "r-mesh", though older
  // than the rest, has already left the local tier. "r-same-second" is 90,000.8 seconds old and
  // shares its key and whole second with "r-new", so the two get the same event id.
  store.revocations = {
      revocation("r-new", "target", at(kDay, 400'000'000)),  // 90,000.5 s old
      revocation("r-same-second", "target", at(kDay, 100'000'000)),
      revocation("r-future", "x", at(3 * kDay)),
      revocation("r-mesh", "y", at(-kDay), "federation"),
      revocation("r-exact", "z", at(-kDay, 900'000'000)),  // 262,800 s old
  };
  const records::Duration exact_age{262'800, 0};

  // No revocation is older than the window: the one exactly as old is not overdue.
  const std::vector<records::OverdueConsentRevocation> asked =
      store.list_consent_revocation_promotion_overdue_readonly(now, exact_age);
  // One listing and nothing else: unlike the watch, this reader needs no attestations about the
  // targets.
  EXPECT_THAT(store.calls, ElementsAre("revocations"));
  EXPECT_THAT(store.hard_cases.events, IsEmpty());
  EXPECT_THAT(asked, IsEmpty());

  const records::Duration window{1, 500'000'000};
  const std::vector<records::OverdueConsentRevocation> rows =
      store.list_consent_revocation_promotion_overdue_readonly(now, window);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].attestation_id, "r-new");
  // 90,000.5 seconds, cut to whole seconds.
  EXPECT_EQ(rows[0].age_seconds, 90'000);
  EXPECT_EQ(rows[1].attestation_id, "r-same-second");
  EXPECT_EQ(rows[2].attestation_id, "r-exact");
  EXPECT_THAT(store.hard_cases.events, IsEmpty());

  store.rerun();
  // The recording reader must return the same rows in the same order, including both revocations
  // that share an event.
  EXPECT_EQ(store.list_consent_revocation_promotion_overdue(now, window), rows);
  // Two revocations of one key within one second share one event; each is still listed.
  const std::string same = "consent_revocation_promotion_overdue:target:" +
                           std::to_string(kT0 + kDay);
  const std::string exact = "consent_revocation_promotion_overdue:z:" + std::to_string(kT0 - kDay);
  EXPECT_THAT(store.calls, ElementsAre("revocations", "record " + same, "record " + same,
                                       "record " + exact));
  // Three writes leave two rows. The first one for the shared id stands, so the detail below shows
  // the .400 of "r-new" and not the .100 of "r-same-second", and the window of 1.5 seconds appears
  // as 1.
  EXPECT_EQ(ids(store), (std::vector<std::string>{same, exact}));
  // The SLA's whole seconds, as given.
  EXPECT_EQ(store.hard_cases.events.at(same).detail,
            base::json::parse(R"({"promotion_window_secs":1,
                "revocation_at":"2026-05-29T20:26:40.400+00:00"})"));
  EXPECT_EQ(store.hard_cases.events.at(same).emitted_at, now);

  // A rerun stores the same events again and adds no row.
  store.rerun();
  EXPECT_EQ(store.list_consent_revocation_promotion_overdue(now, window), rows);
  // One listing and three writes, as in the first run: the reader does not look up what is already
  // stored.
  EXPECT_EQ(store.calls.size(), 4u);
  EXPECT_EQ(store.hard_cases.events.size(), 2u);
}

TEST(PromotionOverdueReaders, AFailedInsertReturnsNoRowsAndKeepsTheEventsBeforeIt) {
  ConsentStore store;
  store.revocations = {revocation("r1", "k1", at(0)), revocation("r2", "k2", at(0)),
                       revocation("r3", "k3", at(0)), revocation("r4", "k4", at(0))};
  // The events for k1 and k2 are stored, the one for k3 fails and k4 is never tried, as the last
  // logged call shows.
  store.hard_cases.fail_insert = 3;
  EXPECT_STREQ(testing::failure_of([&] {
                 (void)store.list_consent_revocation_promotion_overdue(at(2 * kDay), kWindow);
               }).what(),
               "backend: record_hard_case: connection lost");
  EXPECT_EQ(store.calls.back(), "record consent_revocation_promotion_overdue:k3:" +
                                    std::to_string(kT0));
  EXPECT_EQ(store.hard_cases.events.size(), 2u);
  store.rerun();
  // The rerun lists all four rows, though two of their events were already stored, and adds the
  // two that were absent.
  EXPECT_EQ(store.list_consent_revocation_promotion_overdue(at(2 * kDay), kWindow).size(), 4u);
  EXPECT_EQ(store.hard_cases.events.size(), 4u);
}

TEST(PromotionOverdueReaders, AFailedListingIsReturnedUnchangedBeforeAnyWrite) {
  // Replaces only the listing, the first store call that the watch and both readers make, so the
  // failure comes before there is anything to write.
  class Refusing final : public fenra::testing::UnscriptedDirectory {
   public:
    std::vector<Attestation> list_consent_revocations(
        const std::optional<base::Instant>&) const override {
      throw FederationError::backend("list_consent_revocations not implemented for this backend");
    }
  } refusing;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { (void)refusing.watch_consent_sla(at(0), kWindow); },
           [&] { (void)refusing.list_consent_revocation_promotion_overdue(at(0), kWindow); },
           [&] {
             (void)refusing.list_consent_revocation_promotion_overdue_readonly(at(0), kWindow);
           }}) {
    // The whole message is compared, so an added prefix or a second wrapping on the way out would
    // fail here.
    EXPECT_STREQ(testing::failure_of(call).what(),
                 "backend: list_consent_revocations not implemented for this backend");
  }
}

}  // namespace
}  // namespace fenra::federation
