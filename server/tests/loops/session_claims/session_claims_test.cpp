// Session claims over a directory of plain containers: the owner "u" with its devices as
// occurrences, and a node whose pen writes each claim as a row of that directory. The tick's
// answers and writes, the loop pass's renew / re-take / lapse steps and their log, the claim's
// day-long precedence, attendance, the pen choice, and the loop's stop.

#include "node/session_claims/session_claims.hpp"
#include "loops/session_claims/claims_pass.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/server/watch.hpp"
#include "server/tests/owner_node_fixture.hpp"
#include "node/serve_marker/process_instance.hpp"
#include "node/session_claims/claims_view.hpp"
#include "server/tests/loops/session_claims/claims_doubles.hpp"

namespace fenra::server::loops::session_claims {
namespace {

namespace json = base::json;
namespace log = base::log;
using records::Attestation;
namespace decision = session_claim_decision;
using records::FederationError;

// The zero of the test clock: each claim time and pass time in the fixture tests is a whole number
// of seconds from here, so at(120) prints as 12:02:00 and at(181) as 12:03:01.
const base::Instant kT0 = base::parse_rfc3339("2026-05-01T12:00:00Z");

base::Instant at(std::int64_t seconds_after_t0) {
  return base::Instant{kT0.seconds + seconds_after_t0, 0};
}

using doubles::Devices;
using doubles::Node;

// The person "u" owns two devices and this process is the phone. The node double holds a pen for
// "phone" alone, so a test that needs a claim from the laptop puts the row into the directory
// itself with other_claims.
class SessionClaims : public ::testing::Test {
 protected:
  SessionClaims() {
    node.dir.device("u", "phone");
    node.dir.device("u", "laptop");
    // Raised so that debug events reach the capture too. The level belongs to the whole process,
    // which is why the destructor puts the old one back.
    log::set_level(log::Level::kDebug);
  }
  ~SessionClaims() override { log::set_level(level_before_); }
  ClaimHandling tick(const std::string& community, base::Instant now) {
    // The session is fixed at "s1", so the community alone tells one exchange from another in
    // these tests.
    return session_claim_tick(node, state, me, community, "s1", "self_room", now);
  }
  std::vector<log::Event> events(std::string_view message) const {
    // Matches the whole message text and keeps the order of logging, so back() is the latest such
    // event since the capture began or was last cleared.
    std::vector<log::Event> out;
    for (const log::Event& e : capture.events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  static std::optional<std::string> field(const log::Event& e, std::string_view name) {
    // A field logged without a value and a field that is absent both come back as nullopt.
    for (const auto& f : e.fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  }

  // Member initialisers run before the constructor body, so this holds the level from before the
  // body raises it.
  const log::Level level_before_ = log::level();
  log::Capture capture;
  Node node;
  SessionClaimsState state;
  Me me{"u", "phone"};
  static constexpr const char* kWritten =
      "session claim WRITTEN \u2014 this device holds the exchange while the person is here";
};

TEST_F(SessionClaims, TickClaimsOnlyWhileAttendedAndNeverRenews) {
  // Not attended: registered, nothing written, nobody acts.
  EXPECT_EQ(tick("c1", kT0).kind, ClaimHandling::Kind::Unclaimed);
  EXPECT_EQ(node.written(), 0u);
  // Comparing with a whole TrackedExchange proves the exchange was registered, since an untracked
  // one gives nullopt. The two empty members are the claim and write times, which stay unset until
  // a write succeeds.
  EXPECT_EQ(state.tracked({"c1", "s1"}), (TrackedExchange{"u", "phone", {}, {}}));
  ASSERT_EQ(events("session claim: unclaimed \u2014 nobody acts (the person is on none of their "
                   "devices that can handle this; it runs where they next are)")
                .size(),
            1u);

  // Attended: the claim is written, read back, and this device acts.
  state.mark_attended();
  EXPECT_EQ(tick("c1", kT0), (ClaimHandling{ClaimHandling::Kind::Here, {}}));
  ASSERT_EQ(node.written(), 1u);
  // The claim runs 120 s from its claim time, hence 12:02:00. The exact text also pins the set of
  // envelope keys.
  EXPECT_EQ(json::write_compact(node.dir.rows[0].attestation_envelope),
            R"({"claimed_at":"2026-05-01T12:00:00.000Z","community_id":"c1",)"
            R"("dimension":"session:claim:v1","score":1,"session_id":"s1",)"
            R"("valid_until":"2026-05-01T12:02:00.000Z"})");
  EXPECT_EQ(node.last_input->attestation_type, "scores");
  EXPECT_EQ(node.last_input->cohort_scope, "self");
  EXPECT_EQ(node.last_input->weight, 1.0);
  EXPECT_EQ(node.last_input->expires_at, at(120));
  // The input leaves the attested key unset; the pen fills it in. In this double, claim_row makes
  // the occurrence both attester and attested.
  EXPECT_EQ(node.last_input->attested_key_id, std::nullopt);
  EXPECT_EQ(state.tracked({"c1", "s1"})->last_written_at, kT0);
  EXPECT_EQ(state.tracked({"c1", "s1"})->claimed_at, kT0);
  EXPECT_EQ(node.kicks, std::vector<std::string>{"session:claim"});
  const auto written = events(kWritten);
  ASSERT_EQ(written.size(), 1u);
  // The double numbers a row by how many exist before it, so the first one is att-0.
  EXPECT_EQ(field(written[0], "attestation_id"), "att-0");
  EXPECT_EQ(field(written[0], "renewal"), "false");

  // Held: every later tick answers Here without writing.
  EXPECT_EQ(tick("c1", at(50)).kind, ClaimHandling::Kind::Here);
  EXPECT_EQ(node.written(), 1u);
  // One line for the tick at kT0 and one for the tick at 50 s: the answer is logged on each tick,
  // even when nothing is written.
  EXPECT_EQ(events("session claim: handled HERE \u2014 this device acts").size(), 2u);
}

TEST_F(SessionClaims, TickAnswersTheEarliestLiveClaimAndFailsClosed) {
  state.mark_attended();
  // Two live claims five seconds apart: the earlier wins whatever order they were written in.
  node.other_claims("laptop", "c1", at(5), at(125));
  // The phone's row is stored second but claims 0 s against the laptop's 5 s, so the phone handles
  // c1. For c2 the times are swapped while the storing order stays, so the laptop wins there.
  node.other_claims("phone", "c1", at(0), at(120));
  EXPECT_EQ(tick("c1", at(10)).kind, ClaimHandling::Kind::Here);
  node.other_claims("laptop", "c2", at(0), at(120));
  node.other_claims("phone", "c2", at(5), at(125));
  EXPECT_EQ(tick("c2", at(10)), (ClaimHandling{ClaimHandling::Kind::Elsewhere, "laptop"}));
  EXPECT_EQ(
      events("session claim: handled by occurrence laptop \u2014 this device does not act").size(),
      1u);
  // These four rows are the ones the test placed itself, so neither tick added any.
  EXPECT_EQ(node.written(), 4u);  // both held: no write

  // A failed read: nobody acts, nothing is registered or written.
  node.dir.fail.insert("laptop");
  // One unreadable device is enough to give up: the phone's rows can still be read, but an earlier
  // claim by the laptop could not be ruled out. The missing registration below sets this answer
  // apart from a plain unclaimed one.
  EXPECT_EQ(tick("c3", at(10)).kind, ClaimHandling::Kind::Unclaimed);
  EXPECT_EQ(state.tracked({"c3", "s1"}), std::nullopt);
  EXPECT_EQ(events("session claim: the handler read failed \u2014 nobody acts this tick").size(),
            1u);
  // Cleared so that the next case gets past the read and reaches the failing write.
  node.dir.fail.clear();

  // No pen for this occurrence: attended and unclaimed, the write fails and nobody acts.
  node.pens.clear();
  EXPECT_EQ(tick("c4", at(10)).kind, ClaimHandling::Kind::Unclaimed);
  const auto refused =
      events("session claim: this device is attended and could not write its claim");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(field(refused[0], "error"),
            "this process holds no pen for occurrence phone \u2014 a claim is its self-report");
  // The dereference relies on c4 being tracked: the exchange is registered although its write
  // failed, and the missing stamp shows that no claim was recorded.
  EXPECT_EQ(state.tracked({"c4", "s1"})->last_written_at, std::nullopt);
}

TEST_F(SessionClaims, PassRenewsRetakesDefersAndLetsLapse) {
  state.mark_attended();
  ASSERT_EQ(tick("c1", kT0).kind, ClaimHandling::Kind::Here);
  // Renew before expiry: held at 59 s, rewritten at 60 s with the first claim time kept.
  StepMap steps = run_session_claims_pass(node, state, at(59), {});
  // The claim written at kT0 lives until 120 s; the switch from Hold to Renew at 60 s leaves half
  // of that life as margin.
  EXPECT_EQ(steps.at({"c1", "s1"}), SessionClaimDecision{decision::Hold{}});
  EXPECT_EQ(node.written(), 1u);
  // Each pass takes the map returned by the one before, which it compares with to decide which
  // steps to log.
  steps = run_session_claims_pass(node, state, at(60), steps);
  EXPECT_EQ(steps.at({"c1", "s1"}), SessionClaimDecision{decision::Renew{}});
  ASSERT_EQ(node.written(), 2u);
  // Keeping the first claim time matters because the earliest live claim wins: a renewal stamped
  // 60 s would lose to a device that claimed at 30 s.
  EXPECT_EQ(node.claimed_at_of(1), "2026-05-01T12:00:00.000Z");
  EXPECT_EQ(node.last_input->expires_at, at(180));
  EXPECT_EQ(field(events(kWritten).back(), "renewal"), "true");
  EXPECT_EQ(state.tracked({"c1", "s1"})->last_written_at, at(60));

  // Re-take after a lapse: every claim expired, the device claims afresh.
  steps = run_session_claims_pass(node, state, at(181), steps);
  // The renewal at 60 s ran out at 180 s, so at 181 s no live claim is left and the old claim time
  // is not carried over.
  EXPECT_EQ(steps.at({"c1", "s1"}), SessionClaimDecision{decision::Claim{}});
  EXPECT_EQ(node.claimed_at_of(2), "2026-05-01T12:03:01.000Z");

  // Another device's earlier live claim: defer to it.
  node.other_claims("laptop", "c1", at(170), at(400));
  // At 250 s both claims are live, the phone's until 301 s and the laptop's until 400 s. The
  // laptop's claim time of 170 s is before the phone's 181 s, so the phone gives way although it
  // wrote first.
  steps = run_session_claims_pass(node, state, at(250), steps);
  EXPECT_EQ(steps.at({"c1", "s1"}), SessionClaimDecision{decision::Defer{"laptop"}});
  EXPECT_EQ(field(events("session claims").back(), "step"), R"(Defer { handler: "laptop" })");
}

// Each decision in the standard debug text, plain and alternate; the handler quoted and escaped.
TEST(SessionClaimDecisionText, EachDecisionPrintsInTheStandardForm) {
  // In the raw strings a backslash and the letter after it are two real characters, so the handler
  // holding a true newline must print as an escape. The alternate form puts each field of Defer on
  // an indented line with a trailing comma; decisions without fields look the same in both forms.
  const struct {
    SessionClaimDecision value;
    std::string plain;
    std::string alternate;
  } cases[] = {
      {decision::Claim{}, "Claim", "Claim"},
      {decision::Renew{}, "Renew", "Renew"},
      {decision::Hold{}, "Hold", "Hold"},
      {decision::Defer{"laptop"}, R"(Defer { handler: "laptop" })",
       "Defer {\n    handler: \"laptop\",\n}"},
      {decision::Defer{"a \"b\"\n"}, R"(Defer { handler: "a \"b\"\n" })",
       "Defer {\n    handler: \"a \\\"b\\\"\\n\",\n}"},
      {decision::Lapse{}, "Lapse", "Lapse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(debug_text(c.value), c.plain);
    EXPECT_EQ(debug_text(c.value, true), c.alternate);
  }
}

TEST_F(SessionClaims, LapseWhenUnattendedKeepsTheExchangeUntilItsClaimExpired) {
  // A state of its own, left unattended, replaces the fixture's.
  SessionClaimsState idle;                             // never attended
  idle.register_exchange({"c1", "s1"}, "u", "phone");  // registered, never written
  idle.register_exchange({"c2", "s1"}, "u", "phone");
  // Stamps the tracked exchange without adding a row to the directory, which is why the row count
  // at the end is still zero.
  idle.stamp_written({"c2", "s1"}, kT0, kT0);
  StepMap steps = run_session_claims_pass(node, idle, at(119), {});
  EXPECT_EQ(steps.at({"c1", "s1"}), SessionClaimDecision{decision::Lapse{}});
  EXPECT_EQ(steps.at({"c2", "s1"}), SessionClaimDecision{decision::Lapse{}});
  // With no claim ever written there is nothing to wait for, so this exchange is dropped in the
  // same pass that decides Lapse. The stamped one stays at 119 s and goes at exactly 120 s, the
  // moment its claim ends.
  EXPECT_EQ(idle.tracked({"c1", "s1"}), std::nullopt);
  EXPECT_TRUE(idle.tracked({"c2", "s1"}));
  run_session_claims_pass(node, idle, at(120), steps);
  EXPECT_EQ(idle.tracked({"c2", "s1"}), std::nullopt);
  EXPECT_EQ(node.written(), 0u);
}

TEST_F(SessionClaims, OneFailingExchangeDoesNotStopTheOthers) {
  node.dir.device("v", "tablet");
  state.mark_attended();
  state.register_exchange({"bad", "s1"}, "u", "phone");  // its write fails
  state.register_exchange({"good", "s1"}, "u", "phone");
  state.register_exchange({"read", "s1"}, "v", "tablet");  // its read fails
  node.refuse.insert("bad");
  // The failure is keyed by device, and the tablet belongs to "v", so the reads for the two
  // exchanges of "u" still succeed.
  node.dir.fail.insert("tablet");
  StepMap steps = run_session_claims_pass(node, state, kT0, {});
  // The map holds what was decided, not whether the write worked.
  EXPECT_EQ(steps.at({"bad", "s1"}), SessionClaimDecision{decision::Claim{}});  // despite failing
  EXPECT_EQ(steps.at({"good", "s1"}), SessionClaimDecision{decision::Claim{}});
  // A failed read leads to no decision, so the exchange has no entry at all, not even its earlier
  // step.
  EXPECT_FALSE(steps.contains({"read", "s1"}));
  // The refused emit throws before it adds a row, so the single row must be the one for "good".
  ASSERT_EQ(node.written(), 1u);
  EXPECT_EQ(node.dir.rows[0].attestation_envelope.find("community_id")->as_string(), "good");
  EXPECT_EQ(events("session claim renewal could not write").size(), 1u);
  EXPECT_EQ(events("session claim renewal: read failed this tick").size(), 1u);
  EXPECT_EQ(state.tracked({"bad", "s1"})->last_written_at, std::nullopt);
}

TEST_F(SessionClaims, StepsAreLoggedOnlyWhenTheyChange) {
  state.mark_attended();
  state.register_exchange({"c1", "s1"}, "u", "phone");
  // Returns the steps logged since the last call and then empties the whole capture, so each check
  // below sees one pass only.
  const auto logged = [&] {
    std::vector<std::string> out;
    for (const auto& e : events("session claims")) out.push_back(*field(e, "step"));
    capture.clear();
    return out;
  };
  StepMap steps = run_session_claims_pass(node, state, kT0, {});
  EXPECT_EQ(logged(), std::vector<std::string>{"Claim"});
  steps = run_session_claims_pass(node, state, at(10), steps);
  EXPECT_EQ(logged(), std::vector<std::string>{"Hold"});
  steps = run_session_claims_pass(node, state, at(20), steps);
  EXPECT_EQ(logged(), std::vector<std::string>{});
  node.dir.fail.insert("phone");
  steps = run_session_claims_pass(node, state, at(30), steps);
  EXPECT_EQ(logged(), std::vector<std::string>{});
  node.dir.fail.clear();
  // The failed pass at 30 s returned a map without this exchange, so Hold at 40 s counts as a
  // change although the last logged step was also Hold.
  steps = run_session_claims_pass(node, state, at(40), steps);
  EXPECT_EQ(logged(), std::vector<std::string>{"Hold"});  // again after the failed read
}

TEST_F(SessionClaims, RenewalKeepsTheClaimTimeForADay) {
  struct Case {
    std::int64_t renewed_at;
    const char* claimed_at;
    const char* renewal;
  };
  const Case cases[] = {
      {86'280, "2026-05-01T12:00:00.000Z", "true"},
      {86'281, "2026-05-02T11:58:01.000Z", "false"},
  };
  for (const Case& c : cases) {
    capture.clear();
    // The last argument is the earlier claim time to carry on, and nullopt as the result means
    // success. The state was not marked attended: this function writes regardless, and checking
    // attendance is left to its callers.
    ASSERT_EQ(write_session_claim(node, state, me, "c1", "s1", at(c.renewed_at), kT0),
              std::nullopt);
    EXPECT_EQ(node.claimed_at_of(node.written() - 1), c.claimed_at) << c.renewed_at;
    EXPECT_EQ(field(events(kWritten).at(0), "renewal"), c.renewal) << c.renewed_at;
  }
  // An unregistered exchange stays unregistered; a failed write stamps nothing.
  EXPECT_EQ(state.tracked({"c1", "s1"}), std::nullopt);
  node.refuse.insert("c1");
  // The pen's exception does not escape; its text becomes the return value.
  EXPECT_EQ(write_session_claim(node, state, me, "c1", "s1", kT0, std::nullopt),
            "attestation store: disk full");
}

// The rows are stored with c2 before c1, so the expected c1, c2 order comes from the view. The
// claims are listed although this device is unattended.
TEST_F(SessionClaims, ViewListsTheLiveClaimsInExchangeOrder) {
  node.other_claims("phone", "c2", at(0), at(200));  // renewed: lives past claim time + 120
  node.other_claims("laptop", "c1", at(10), at(130));
  node.other_claims("laptop", "c3", at(0), at(100));  // expired: left out
  // This row has the claim dimension but no session, claim time or end, and the view leaves it out
  // without failing.
  node.claim_row("phone", json::parse(R"({"dimension":"session:claim:v1","community_id":"c0"})"));
  // The laptop has no label here, which is why its handler_label is null.
  const DeviceLabels labels{{"phone", "Phone"}};
  auto view = session_claims_view(node, state, "u", "phone", labels, at(125));
  ASSERT_TRUE(std::holds_alternative<json::Value>(view)) << std::get<std::string>(view);
  EXPECT_EQ(
      json::write_compact(std::get<json::Value>(view)),
      R"({"attended":false,"owner_key_id":"u","sessions":[)"
      R"({"claimed_at":"2026-05-01T12:00:10.000Z","community_id":"c1","handler_label":null,)"
      R"("handler_occurrence_key_id":"laptop","live_until":"2026-05-01T12:02:10.000Z",)"
      R"("session_id":"s1","state":"Another of your devices is answering for you in this )"
      R"(exchange.","state_id":"session.state.handled_elsewhere","this_device":false},)"
      R"({"claimed_at":"2026-05-01T12:00:00.000Z","community_id":"c2","handler_label":"Phone",)"
      R"("handler_occurrence_key_id":"phone","live_until":"2026-05-01T12:02:00.000Z",)"
      R"("session_id":"s1","state":"This device is answering for you in this exchange.",)"
      R"("state_id":"session.state.handled_here","this_device":true}],)"
      R"("this_device":"phone","ttl_seconds":120})");

  node.dir.fail.insert("laptop");
  // One unreadable device turns the whole view into an error text, instead of a list that silently
  // lacks that device's claims.
  view = session_claims_view(node, state, "u", "phone", labels, at(125));
  ASSERT_TRUE(std::holds_alternative<std::string>(view));
  EXPECT_EQ(std::get<std::string>(view), "nodes_stewarded_by(u): backend: attestations down");
}

// The owner binding of the node, and a key whose attestations cannot be read.
class BoundNode : public test::OwnerDirectory {
 public:
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    if (key == "broken") throw FederationError::backend("unreadable");
    return OwnerDirectory::list_attestations_for(key);
  }
};

TEST(SessionClaimsOwner, TheFirstCandidateWithAnOwnerAnswers) {
  BoundNode directory;
  test::bind_owner(directory, "moderate");
  // "broken" throws and "stranger" has no owner, yet the search goes on to the node's key. A
  // failing candidate is passed over, so when none answers the result is nullopt, with no sign
  // that some reads failed.
  EXPECT_EQ(find_owner_among(directory, {"broken", "stranger", test::kNode}),
            (SelfOwner{test::kNode, test::kOwner}));
  EXPECT_EQ(find_owner_among(directory, {"broken", "stranger", "broken"}), std::nullopt);
}

TEST(SessionClaimsAttendance, FreshForSixHundredSeconds) {
  // One reading of the clock serves all the cases, so the boundary at 600 s is exact and does not
  // depend on how fast the test runs.
  const MonoClock::time_point now = MonoClock::now();
  EXPECT_FALSE(SessionClaimsState().is_attended(now));
  struct Case {
    std::chrono::seconds ago;
    bool attended;
  };
  for (const Case c :
       {Case{std::chrono::seconds(599), true}, Case{std::chrono::seconds(600), false},
        Case{std::chrono::seconds(-30), true}}) {
    // A fresh state for each case keeps the mark of one case from counting in the next. The case
    // of -30 s puts the mark in the future, and that counts as attended.
    SessionClaimsState state;
    state.mark_attended(now - c.ago);
    EXPECT_EQ(state.is_attended(now), c.attended) << c.ago.count();
  }
  // The other record of attendance counts too, whichever is the later.
  SessionClaimsState followed([now] { return std::optional(now - std::chrono::seconds(10)); });
  EXPECT_TRUE(followed.is_attended(now));
  // A mark 700 s old would be stale by itself; the 10 s old time from the callback is later and
  // decides.
  followed.mark_attended(now - std::chrono::seconds(700));
  EXPECT_TRUE(followed.is_attended(now));
}

TEST(SessionClaimsPen, OnlyTheOccurrencesOwnKeyWrites) {
  const std::optional<std::string> none;
  // The second argument is the node signer's key and the third the engine signer's. When both
  // match the occurrence the node signer is taken; an absent signer is skipped, and a key that
  // differs is not used as a substitute.
  EXPECT_EQ(choose_pen("k1", std::string("k1"), std::string("k1")), Pen::NodeSigner);
  EXPECT_EQ(choose_pen("k1", std::string("k2"), std::string("k1")), Pen::EngineSigner);
  EXPECT_EQ(choose_pen("k1", none, std::string("k1")), Pen::EngineSigner);
  EXPECT_EQ(choose_pen("k1", std::string("k2"), std::string("k3")), Pen::None);
  EXPECT_EQ(choose_pen("k1", none, none), Pen::None);
}

TEST(SessionClaimsLoop, StopsOnItsSignal) {
  log::Capture capture;
  Node node;
  SessionClaimsState state;
  WatchSender stop;
  // The subscription is made on this thread before the loop starts, so the receiver exists before
  // anything can be sent. The loop borrows node and state, which the join below keeps valid for as
  // long as it runs.
  std::thread loop([&, receiver = stop.subscribe()]() mutable {
    run_session_claims_loop(node, state, std::move(receiver));
  });
  // Asked to stop once it waits on the signal, between its passes.
  EXPECT_TRUE(test_support::eventually([&] { return stop.waits() > 0; }));
  const auto asked = MonoClock::now();
  stop.send(true);
  loop.join();
  // The time is measured from just before the signal, so it covers both the wake-up and the exit
  // of the loop.
  EXPECT_LT(MonoClock::now() - asked, std::chrono::seconds(2));
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) {
    // The filter drops events from other targets. No exchange is registered, so the passes add no
    // step lines between the start and stop messages.
    if (e.target == kTarget) messages.push_back(e.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "session claims loop spawned (VR 3.1.3.1): one device handles each "
                          "exchange",
                          "session claims loop stopped"}));
}

}  // namespace
}  // namespace fenra::server::loops::session_claims
