// The texts and debug forms by which replication reports one apply, one round and a round's
// failure; rounds that fail each way report the failure (never a success); and the
// determinism check of the per-record projection.

#include <gtest/gtest.h>

#include <atomic>

#include "edge/tests/replication_test_support.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/replication/projection_check.hpp"
#include "fenra/edge/replication/round_errors.hpp"

namespace fenra::edge::replication {
namespace {

using namespace std::chrono_literals;
using federation::admission::Projection;

// Pins the strings replication uses to report errors and outcomes, then runs single rounds that
// must fail and checks what they report. The first two tests are tables of a produced string
// beside the wanted one. The round tests build a fresh fixture over an in-memory store, script its
// transport, run one round through the scheduler's static entry point, and read the outcome from
// the collected results, the captured log, the backoff and the gate. The last test gives the
// projection check one stable and one changing function.
struct Text {
  std::string shown;
  std::string want;
};

// Each error has a display text, which gains a prefix per layer, and a debug form, which nests
// constructor names. An i/o error "reset" shows as "transport-level i/o error: reset", gains
// "transport: " once a round wraps it, and debugs as Transport(Io("reset")).
TEST(ReplicationRoundErrors, DisplayAndDebugForms) {
  const RoundError io = RoundError::transport(TransportError::io("reset"));
  const RoundError decode = RoundError::protocol(FrameError::decode("eof"));
  const RoundError version = RoundError::protocol(FrameError::unknown_version(3));
  // An unknown version is hexadecimal in the display text but decimal in the debug form: 255 gives
  // 0xff and UnknownVersion(255). Debug strings are quoted with inner quotes and newlines escaped,
  // so each stays on one line.
  const Text cases[] = {
      {FrameError::unknown_version(3).what(), "unknown replication wire-protocol version: 0x3"},
      {FrameError::unknown_version(255).what(), "unknown replication wire-protocol version: 0xff"},
      {FrameError::decode("eof").what(), "replication message decode failed: eof"},
      {frame_error_debug(FrameError::unknown_version(255)), "UnknownVersion(255)"},
      {frame_error_debug(FrameError::decode("a \"b\"\n")), R"(Decode("a \"b\"\n"))"},
      {io.what(), "transport: transport-level i/o error: reset"},
      {io.transport_text(), "transport-level i/o error: reset"},
      {io.debug_text(), R"(Transport(Io("reset")))"},
      {decode.what(), "replication protocol decode: replication message decode failed: eof"},
      {decode.debug_text(), R"(Protocol(Decode("eof")))"},
      {version.debug_text(), "Protocol(UnknownVersion(3))"},
      {RoundError::unexpected_message().what(), "unexpected message in current session state"},
      {RoundError::unexpected_message().debug_text(), "UnexpectedMessage"},
      {RoundError::no_round_in_progress().what(),
       "no round in progress — late or mis-routed inbound message"},
      {RoundError::no_round_in_progress().debug_text(), "NoRoundInProgress"},
      {RoundError::refused_send("rate_limited", "HTTP 429").what(),
       "transport: destination unreachable: reject rate_limited: HTTP 429"},
      {CoordinatorError::timeout().debug_text(), "Timeout"},
      {CoordinatorError::inbound_closed().debug_text(), "InboundClosed"},
      {CoordinatorError::coordinator(RoundError::unexpected_message()).debug_text(),
       "Coordinator(UnexpectedMessage)"},
      {CoordinatorError::coordinator(io).debug_text(), R"(Coordinator(Transport(Io("reset"))))"},
      {RoundStateError{RoundStateError::Kind::NoInitiator}.debug_text(), "NoInitiator"},
      {RoundStateError{RoundStateError::Kind::NoRoundInFlight}.debug_text(), "NoRoundInFlight"},
      {RoundStateError{RoundStateError::Kind::RoundMismatch, 7, 9}.debug_text(),
       "RoundMismatch { expected: 7, got: 9 }"},
      // The transport errors a round wraps, in their own debug forms.
      {TransportError::timeout("30s").debug_text(), "Timeout(30s)"},
      {TransportError::unreachable("x").debug_text(), R"(Unreachable("x"))"},
      {TransportError::config("bad").debug_text(), R"(Config("bad"))"},
      {TransportError::body_too_large(9, 8).debug_text(), "BodyTooLarge { actual: 9, limit: 8 }"},
      {TransportError::peer_blackholed("[1, 2]", "Some(\"spam\")", "None").debug_text(),
       R"(PeerBlackholed { identity_hash: [1, 2], reason: Some("spam"), until: None })"},
      {TransportError::no_route_to_peer("k", "d", false, {"a", "b"}).debug_text(),
       R"(NoRouteToPeer { key_id: "k", target_dest: "d", has_path: false, paths: "a, b" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.want);
  EXPECT_TRUE(
      RoundError::transport(TransportError::no_route_to_peer("k", "d", false, {})).no_route());
  // An unreachable destination counts as no route just like a missing path, while an i/o error
  // does not. The text is no guide: a refused send also reads "destination unreachable", yet its
  // no_route() is false.
  EXPECT_TRUE(RoundError::transport(TransportError::unreachable("x")).no_route());
  EXPECT_FALSE(io.no_route());
  // The peer refused the frame: it is reachable, so no backoff.
  EXPECT_FALSE(RoundError::refused_send("rate_limited", "HTTP 429").no_route());
}

// The flag in Refused picks the retry word: true prints Terminal, false prints Transient. A report
// whose staleness is left at its default prints InSync, and the missing count appears only in the
// BoundedBy form.
TEST(ReplicationRoundErrors, ApplyOutcomeAndRoundReportDebugForms) {
  const Text cases[] = {
      {debug_text(ApplyOutcome{Applied{}}), "Admitted"},
      {debug_text(ApplyOutcome{Duplicate{}}), "Duplicate"},
      {debug_text(ApplyOutcome{Refused{"signer \"k\" unknown", true}}),
       R"(Refused { reason: "signer \"k\" unknown", retry: Terminal })"},
      {debug_text(ApplyOutcome{Refused{"later", false}}),
       R"(Refused { reason: "later", retry: Transient })"},
      {debug_text(ApplyOutcome{Undecodable{"missing field `key_id`"}}),
       R"(Deserialize("missing field `key_id`"))"},
      {debug_text(RoundReport{EnvelopeKind::identity_occurrence, 1, 2, {}}),
       "RoundReport { kind: IdentityOccurrence, admitted: 1, refused: 2, staleness: InSync }"},
      {debug_text(SyncStaleness{SyncStaleness::Kind::BoundedBy, 3}), "BoundedBy { missing: 3 }"},
      {debug_text(SyncStaleness{SyncStaleness::Kind::Unknown, 0}), "Unknown"},
      {debug_text(std::optional<SealedContentWiring>{}), "None"},
      {debug_text(std::optional<SealedContentWiring>{{true, true, false}}),
       "Some(SealedContentWiring { engine: true, pull_sink: true, revocations: false })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.want);
}

// Sends fail as the test says; `on_send` runs first with the coordinator.
class ScriptedTransport final : public EdgeTransport {
 public:
  std::string transport_id() const override { return "scripted"; }
  void listen(InboundSender, std::stop_token) override {}
  // The order of the checks matters: the send is counted first, so failed sends count too, and
  // refuse wins over fail_io when both are set. A refusal is a returned outcome, while an i/o
  // failure is thrown. With neither set the frame is accepted and no reply ever comes.
  SendOutcome send(std::string_view, std::span<const std::uint8_t>) override {
    sends.fetch_add(1);
    // Calling an empty std::function throws std::bad_function_call, so a test that sets no hook
    // must skip the call.
    if (on_send) on_send();
    if (refuse) return {SendOutcome::Kind::Refused, "rate_limited", "HTTP 429"};
    if (fail_io) throw TransportError::io("reset");
    return {};
  }
  std::function<void()> on_send;
  bool refuse = false;
  bool fail_io = false;
  std::atomic<int> sends{0};
};

// Member order matters here: members initialize in declaration order, and the bridge's initializer
// reads the directory out of store.
struct RoundFixture {
  std::unique_ptr<edge::testing::Store> store =
      edge::testing::open_store(edge::testing::Backend::Memory);
  std::shared_ptr<ReplicationBridge> bridge =
      std::make_shared<ReplicationBridge>(BridgeConfig{.directory = store->directory});
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  // Coordinators made here share the fixture's transport and bridge, so flags set on the transport
  // reach a coordinator that already exists.
  std::shared_ptr<RoundCoordinator> coordinator(EnvelopeKind kind = EnvelopeKind::family) {
    return std::make_shared<RoundCoordinator>("peer-a", kind, SessionRole::Initiator, transport,
                                              bridge);
  }
  std::vector<RoundResult> results;
  std::shared_ptr<NoRouteBackoff> backoff = NoRouteBackoff::create();
  RoundGate gate{4};
  // Runs one round on the calling thread, with an hour's cadence and a 50 ms reply timeout, so a
  // silent peer costs a test about 50 ms. The callback has filled results by the time this
  // returns.
  bool run(RoundCoordinator& c) {
    return Scheduler::run_round(c, {4, 1h, 50ms}, gate, *backoff,
                                [&](const RoundResult& r) { results.push_back(r); });
  }
};

// Gives the first field of that name. An absent field gives nullopt, which stays distinct from a
// field with an empty value.
std::optional<std::string> field(const base::log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

// Compares the whole message, not a part of it, so a changed word in a log line makes the count
// drop to zero.
std::vector<base::log::Event> events_with(const base::log::Capture& capture,
                                          std::string_view message) {
  std::vector<base::log::Event> out;
  for (auto& e : capture.events())
    if (e.message == message) out.push_back(e);
  return out;
}

TEST(ReplicationRoundErrors, ARoundThatFailsReportsItsErrorNotASuccess) {
  struct Case {
    std::string name;
    // Runs before the round starts, and gets the coordinator as well because one case has to close
    // its inbox.
    std::function<void(RoundFixture&, RoundCoordinator&)> arrange;
    RoundResult::Kind result;
    std::string text;  // the failed report's text
    std::string warn;  // the round's WARN line
  };
  const std::vector<Case> cases = {
      {"transport failure", [](RoundFixture& f, RoundCoordinator&) { f.transport->fail_io = true; },
       RoundResult::Kind::Failed, "transport: transport-level i/o error: reset",
       "coordinator error during round"},
      {"refused send", [](RoundFixture& f, RoundCoordinator&) { f.transport->refuse = true; },
       RoundResult::Kind::Failed,
       "transport: destination unreachable: reject rate_limited: HTTP 429",
       "coordinator error during round"},
      {"inbox closed",
       [](RoundFixture& f, RoundCoordinator& c) {
         // Closes the inbox from inside the send, after the round has begun and before it waits
         // for a reply. The wait then finds a closed channel and fails at once instead of timing
         // out.
         f.transport->on_send = [&c] { c.finish_round(); };
       },
       RoundResult::Kind::Failed, "inbound channel closed",
       "inbound channel closed; cannot complete round"},
      {"silent peer", [](RoundFixture&, RoundCoordinator&) {}, RoundResult::Kind::NoReply, "",
       "round timed out waiting for peer reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps transport flags, results and backoff state from reaching the
    // next one.
    RoundFixture f;
    auto coordinator = f.coordinator();
    c.arrange(f, *coordinator);
    base::log::Capture capture;
    // The return value is true even though each of these rounds fails, so it must not be read as
    // success. The outcome is in the RoundResult.
    EXPECT_TRUE(f.run(*coordinator));
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0].result, c.result);
    EXPECT_FALSE(f.results[0].report.has_value());
    EXPECT_EQ(f.results[0].text, c.text);
    const auto warned = events_with(capture, c.warn);
    ASSERT_EQ(warned.size(), 1u);
    // Just the two transport failures are checked for an error field, which must equal the display
    // text in the report. For the other two the message itself names the cause.
    if (c.result == RoundResult::Kind::Failed && c.text != "inbound channel closed") {
      EXPECT_EQ(field(warned[0], "error"), c.text);
    }
    // None of these is a missing route: the peer's planes are not held.
    EXPECT_TRUE(f.backoff->backoff_snapshot().empty());
    // The permit must come back on each failure path; a leaked one would leave the gate of four
    // with fewer rounds for good.
    EXPECT_EQ(f.gate.in_flight.load(), 0u);
  }
}

// The ordinary round logs its error in display form, but the recovery line carries the debug form,
// so the same i/o failure reads Coordinator(Transport(Io("reset"))) here.
TEST(ReplicationRoundErrors, AFailedSignerRecoveryLogsTheDriverErrorInDebugForm) {
  struct Case {
    bool fail_io;
    std::string error;
  };
  for (const Case& c :
       {Case{false, "Timeout"}, Case{true, R"(Coordinator(Transport(Io("reset"))))"}}) {
    SCOPED_TRACE(c.error);
    RoundFixture f;
    f.transport->fail_io = c.fail_io;
    auto coordinator = f.coordinator(EnvelopeKind::key);
    // This note makes the next key round toward peer-a begin with a recovery pull. It has to come
    // before the run and name the coordinator's own peer and plane.
    f.bridge->note_missing_signer(EnvelopeKind::key, "signer-1", std::string("peer-a"));
    base::log::Capture capture;
    EXPECT_TRUE(f.run(*coordinator));
    const auto warned =
        events_with(capture,
                    "signer-recovery round failed; running ordinary anti-entropy this tick instead "
                    "(RUZ-SIGNER-RECOVERY D6)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(field(warned[0], "error"), c.error);
    // The ordinary round still ran: the recovery pull, then the round's summary.
    EXPECT_EQ(f.transport->sends.load(), 2);
    ASSERT_EQ(f.results.size(), 1u);
    // The ordinary round meets the same silent or failing transport as the recovery did, so it
    // ends in NoReply or Failed.
    EXPECT_NE(f.results[0].result, RoundResult::Kind::Completed);
  }
}

// The check evaluates the projection twice and compares the answers. Agreement gives nullopt and
// logs nothing; a difference gives the violation text and logs it.
TEST(ReplicationRoundErrors, TheProjectionCheckCatchesAProjectionThatChanges) {
  base::log::Capture capture;
  EXPECT_EQ(check_row_projection_determinism("trust:example:v1"), std::nullopt);
  EXPECT_EQ(check_projection_determinism("r", [] { return Projection::CapabilityInfraServe; }),
            std::nullopt);
  EXPECT_TRUE(capture.events().empty());

  // The answers differ between the first call and the second, and the text names them in that
  // order. The array holds just two, so a third call would read past its end.
  const Projection answers[] = {Projection::Cohort, Projection::CapabilityInfraServe};
  int call = 0;
  const auto violation =
      check_projection_determinism("trust:example:v1", [&] { return answers[call++]; });
  EXPECT_EQ(call, 2);
  EXPECT_EQ(violation,
            "per-record projection for trust:example:v1 is non-deterministic (Cohort "
            "vs Capability(InfraServe))");
  const auto events = capture.events();
  // One violation logs one WARN line, and its message is the returned text unchanged.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].message, *violation);
}

}  // namespace
}  // namespace fenra::edge::replication
