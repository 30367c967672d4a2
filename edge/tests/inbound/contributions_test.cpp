// Contributions in dispatch: the lenient read of their routing members, takedown notices (the
// fast path's resource event) and key grants as the receiving edge marks them, and the edge
// prefetch hook; the advisory chunking hint of content fetches.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "edge/tests/inbound/peer_dispatch_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/network_events.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
namespace log = base::log;
using records::MessageType;

// Fixture for the dispatch tests below. A test hands a JSON body to `deliver`, then reads what the
// dispatch logged out of `capture_`, by exact message with `lines_with` or by event name with
// `marks`. Tests with several cases clear `capture_` before each delivery, since both readers
// return everything captured since the last clear.
class Contributions : public testing::PeerDispatch {
 protected:
  void SetUp() override {
    // Several expected lines are DEBUG ones, so the level must be lowered before anything is
    // delivered. It is set through a free function and outlives the fixture, which is why
    // `TearDown` sets it again.
    log::set_level(log::Level::kDebug);
    PeerDispatch::SetUp();
  }
  void TearDown() override {
    // The capture ends while debug level is still in force. The level then goes to the fixed value
    // `kInfo`, not to whatever was set before the test.
    capture_.reset();
    log::set_level(log::Level::kInfo);
  }

  using PeerDispatch::deliver;
  // A `deliver` declared here hides the base overloads unless the using-declaration above stays.
  // This one needs the two-argument form, and the prefetch and chunking tests call the one that
  // also takes settings.
  void deliver(std::string_view body_json) {
    deliver(MessageType::ContributionSubmit, json::parse(body_json));
  }

  // The rendered events with this message.
  std::vector<std::string> lines_with(std::string_view message) const {
    // The message must match in full, while the returned text is the whole rendered event.
    // Comparing it therefore also checks level, target and fields, in the order the events were
    // captured.
    std::vector<std::string> out;
    for (const log::Event& event : capture_->events()) {
      if (event.message == message) out.push_back(log::render(event));
    }
    return out;
  }
  // Waits (bounded) for the prefetch task's line: it runs detached from the dispatch.
  std::vector<std::string> wait_for_task_lines(std::size_t count) const {
    // The steady clock keeps the limit independent of wall-clock changes. On timeout the lines
    // found so far are returned, so a missing task line shows up as a failed count in the caller
    // and not as a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    // The lines are read before the deadline is checked, so there is at least one read even on a
    // slow machine. The loop ends as soon as `count` lines exist. With a count of 2 and one line
    // present it keeps yielding until the second arrives or ten seconds pass.
    while ((lines = lines_with(kTaskLine)).size() < count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return lines;
  }

  // These three texts are compared for equality with the logged message, so they must change
  // together with the code that logs them. A stale text would find no lines, and the cases that
  // expect none would still pass.
  static constexpr std::string_view kHookLine =
      "L1-as-CDN-edge prefetch hook fired (stub at v0.20.1)";
  static constexpr std::string_view kSkipLine =
      "L1-CDN-edge enabled but external_uri/sha/base missing on this Contribution";
  static constexpr std::string_view kTaskLine =
      "L1-as-CDN-edge prefetch stub fired (full impl deferred post-v1.0); FenraEdge#52";

  // The events of this stage (those whose `event` field names a dispatch mark), rendered.
  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    for (const log::Event& event : capture_->events()) {
      for (const auto& field : event.fields) {
        // The prefix keeps out the prefetch events, whose names start with "edge.l1_cdn_edge.".
        // That is why a takedown that also fires the hook still counts as one mark. The value is
        // optional and is tested before it is dereferenced.
        if (field.name == "event" && field.value && field.value->starts_with("edge.dispatch.")) {
          out.push_back(log::render(event));
        }
      }
    }
    return out;
  }
};

// One bad named member empties the whole peek, so a readable `subject_kind` beside a numeric
// `legal_basis` is lost as well. A null member only counts as absent.
TEST(ContributionPeekRead, ReadsSixMembersLenientlyAndAllOrNothing) {
  ContributionPeek full;
  full.subject_kind = "takedown_notice";
  full.legal_basis = "ncmec";
  full.content_sha256_hex = "ab";
  full.blob_body_kind = "external";
  full.external_uri = "https://x/y";
  full.recipient_key_id = "k";
  const ContributionPeek none;
  ContributionPeek kind_only;
  kind_only.subject_kind = "takedown_notice";
  // The bodies run from valid to broken: surrounding whitespace is accepted, and a repeated
  // unknown member is harmless. A repeated named member, text after the object, a missing brace, a
  // top level that is no object and empty input each give the empty peek.
  const struct {
    const char* body;
    ContributionPeek expected;
  } cases[] = {
      {" \t\r\n{\"subject_kind\":\"takedown_notice\",\"legal_basis\":\"ncmec\","
       "\"content_sha256_hex\":\"ab\",\"blob_body_kind\":\"external\","
       "\"external_uri\":\"https://x/y\",\"recipient_key_id\":\"k\"}\n ",
       full},
      // Other members are skipped whatever they hold, repeated ones too.
      {R"({"subject_kind":"takedown_notice","x":[1,{"a":null}],"x":2.5,"legal_basis":null})",
       kind_only},
      {R"({"subject_kind":"takedown_notice","legal_basis":7})", none},
      {R"({"subject_kind":"takedown_notice","subject_kind":"key_grant"})", none},
      {R"({"subject_kind":"takedown_notice"} x)", none},
      {R"({"subject_kind":"takedown_notice")", none},
      {R"("takedown_notice")", none},
      {"12", none},
      {"", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_contribution_peek(c.body), c.expected);
  }
}

// The basis is compared exactly, so "NCMEC" and "ncmec " with a trailing space both miss. The
// subject kind must match too: "ncmec" on a key grant, or with no kind at all, gives no basis.
TEST(ContributionPeekRead, OnlyTakedownsOnTheThreeNamedBasesTakeTheFastPath) {
  const struct {
    std::optional<std::string> subject_kind;
    std::optional<std::string> legal_basis;
    std::optional<std::string_view> basis;
  } cases[] = {
      {"takedown_notice", "tvec", "tvec"},
      {"takedown_notice", "gifct_cip", "gifct_cip"},
      {"takedown_notice", "ncmec", "ncmec"},
      {"takedown_notice", "NCMEC", std::nullopt},
      {"takedown_notice", "ncmec ", std::nullopt},
      {"takedown_notice", "dmca", std::nullopt},
      {"takedown_notice", std::nullopt, std::nullopt},
      {"key_grant", "ncmec", std::nullopt},
      {std::nullopt, "ncmec", std::nullopt},
  };
  for (const auto& c : cases) {
    // The peek is filled by hand, so this checks the decision alone, apart from the JSON reading
    // tested above.
    ContributionPeek peek;
    peek.subject_kind = c.subject_kind;
    peek.legal_basis = c.legal_basis;
    SCOPED_TRACE(c.legal_basis.value_or("(absent)"));
    EXPECT_EQ(takedown_fast_path_basis(peek), c.basis);
  }
}

// The event has to arrive on its own channel and on `All`, so both subscriptions are opened before
// the first delivery. The nested `extra` member shows that unrelated content does not stop the
// fast path.
TEST_F(Contributions, AFastPathTakedownRaisesOneResourceEventOnBothChannels) {
  const auto& bus = edge_->event_bus();
  auto resource = bus->subscribe(NetworkEventChannel::ResourceEvents);
  auto all = bus->subscribe(NetworkEventChannel::All);
  // Taken before the delivery as the lower bound for the event's time. Only the `seconds` parts
  // are compared below, so an event within the same second passes.
  const auto before = base::Instant::now();
  deliver(R"({"subject_kind":"takedown_notice","legal_basis":"ncmec",)"
          R"("content_sha256_hex":"00ff","extra":{"deep":[true]}})");
  EXPECT_EQ(marks(), std::vector<std::string>{
                         "INFO fenra_edge::edge: takedown_notice fast-path triggered "
                         "(FenraEdge#52) event=edge.dispatch.takedown_fast_path sender_key_id=" +
                         peer_.key_id + " legal_basis=ncmec content_sha256_hex=00ff"});
  for (auto* channel : {&resource, &all}) {
    auto got = channel->try_receive();
    // An ASSERT, because the next line dereferences the value and must not run without one.
    ASSERT_TRUE(got.value);
    const NetworkEvent& event = *got.value;
    EXPECT_EQ(event.kind, NetworkEventKind::ResourcePressure);
    EXPECT_EQ(event.severity, NetworkEventSeverity::Warning);
    EXPECT_EQ(event.message, "ncmec");
    EXPECT_EQ(event.resource_kind, "takedown_fast_path");
    EXPECT_EQ(event.measurement, 1.0);
    EXPECT_EQ(event.unit, "count");
    EXPECT_GE(event.at.seconds, before.seconds);
    // The event type has many optional fields for other kinds of event. A resource event must
    // leave all of these empty, and a single one that is set fails the check.
    EXPECT_FALSE(event.peer_key_id || event.transport_id || event.aspect || event.identity_hash ||
                 event.app_data || event.rssi_dbm || event.snr_db || event.link_id ||
                 event.destination_hash || event.hops || event.lagged_count);
    // Finding nothing more also means both subscriptions are drained, so the second half of the
    // test reads only its own events from `resource`.
    EXPECT_FALSE(channel->try_receive().value);  // exactly one
  }

  // Without the hash the mark carries empty text and the event still goes out, also when the
  // mark itself is filtered away.
  capture_->clear();
  // At `kWarn` the INFO mark is dropped, which separates logging from the event: the "tvec" event
  // is still expected below. The level returns to debug before the "gifct_cip" delivery, whose
  // mark is compared.
  log::set_level(log::Level::kWarn);
  deliver(R"({"subject_kind":"takedown_notice","legal_basis":"tvec"})");
  log::set_level(log::Level::kDebug);
  EXPECT_TRUE(marks().empty());
  deliver(R"({"subject_kind":"takedown_notice","legal_basis":"gifct_cip"})");
  EXPECT_EQ(marks(), std::vector<std::string>{
                         "INFO fenra_edge::edge: takedown_notice fast-path triggered "
                         "(FenraEdge#52) event=edge.dispatch.takedown_fast_path sender_key_id=" +
                         peer_.key_id + " legal_basis=gifct_cip content_sha256_hex=\"\""});
  // Both events are read only after both deliveries, so they must come out in delivery order,
  // "tvec" first.
  for (const char* word : {"tvec", "gifct_cip"}) {
    auto got = resource.try_receive();
    ASSERT_TRUE(got.value);
    EXPECT_EQ(got.value->message, word);
  }
}

// Each case compares the exact marks and then expects the `All` channel to be empty. A takedown
// without a fast-path basis and a key grant are therefore logged without raising a network event.
TEST_F(Contributions, OtherNoticesAndGrantsAreOnlyLogged) {
  auto all = edge_->event_bus()->subscribe(NetworkEventChannel::All);
  const std::string standard =
      "DEBUG fenra_edge::edge: takedown_notice standard-dispatch (non-fast-path legal_basis) "
      "event=edge.dispatch.takedown_standard sender_key_id=" +
      peer_.key_id + " legal_basis=";
  const std::string grant =
      "INFO fenra_edge::edge: key_grant addressed-delivery (point-to-point; not gossiped) "
      "event=edge.dispatch.key_grant sender_key_id=" +
      peer_.key_id + " recipient_key_id=";
  // An absent basis or recipient is rendered as `""`. A basis of 1 leaves no mark at all, not even
  // the standard one, because the failed read also loses the subject kind.
  const struct {
    const char* body;
    std::vector<std::string> marks;
  } cases[] = {
      {R"({"subject_kind":"takedown_notice","legal_basis":"NCMEC"})", {standard + "NCMEC"}},
      {R"({"subject_kind":"takedown_notice","legal_basis":"dmca"})", {standard + "dmca"}},
      {R"({"subject_kind":"takedown_notice"})", {standard + "\"\""}},
      {R"({"subject_kind":"takedown_notice","legal_basis":1})", {}},
      {R"({"subject_kind":"key_grant","recipient_key_id":"r1"})",
       {grant + "r1 destination_key_id=" + node_.key_id}},
      {R"({"subject_kind":"key_grant","blob_body_kind":"external"})",
       {grant + "\"\" destination_key_id=" + node_.key_id}},
      {R"({"subject_kind":"essay","legal_basis":"ncmec"})", {}},
      {R"({"legal_basis":"ncmec"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    capture_->clear();
    deliver(c.body);
    EXPECT_EQ(marks(), c.marks);
    EXPECT_FALSE(all.try_receive().value);
  }
}

TEST_F(Contributions, ThePrefetchHookStartsItsTaskOnlyOnAServerWithTheFeature) {
  // Starts from the edge's own settings and switches on everything the hook needs. Each case then
  // departs from this in one respect, through its settings or its body, and the settings go along
  // with each delivery.
  DispatchSettings server = configured_dispatch_settings(*edge_);
  server.agent_mode = AgentMode::Server;
  server.l1_cdn_edge_enabled = true;
  server.l1_cdn_edge_external_uri_base = "https://cdn.example";
  const std::string external =
      R"({"blob_body_kind":"external","external_uri":"https://far/x","content_sha256_hex":"c0de"})";
  // Takes the settings by value, so a change made for one case does not reach `server` or the
  // other cases.
  const auto with = [](DispatchSettings settings, auto change) {
    change(settings);
    return settings;
  };
  // `fired` and `skipped` are not opposites. Both are false when mode, feature or body kind rules
  // the hook out, and `skipped` is true only when those fit but the base, URI or hash is absent.
  // An empty string counts as present, so it fires.
  const struct {
    const char* name;
    DispatchSettings settings;
    std::string body;
    bool fired;
    bool skipped;
  } cases[] = {
      {"server with the feature", server, external, true, false},
      {"proxy", with(server, [](auto& s) { s.agent_mode = AgentMode::Proxy; }), external, false,
       false},
      {"client", with(server, [](auto& s) { s.agent_mode = AgentMode::Client; }), external, false,
       false},
      {"feature off", with(server, [](auto& s) { s.l1_cdn_edge_enabled = false; }), external, false,
       false},
      {"kind in capitals", server,
       R"({"blob_body_kind":"EXTERNAL","external_uri":"u","content_sha256_hex":"c"})", false,
       false},
      {"no base", with(server, [](auto& s) { s.l1_cdn_edge_external_uri_base.reset(); }), external,
       false, true},
      {"no uri", server, R"({"blob_body_kind":"external","content_sha256_hex":"c"})", false, true},
      {"no hash", server, R"({"blob_body_kind":"external","external_uri":"u"})", false, true},
      {"empty texts count as present",
       with(server, [](auto& s) { s.l1_cdn_edge_external_uri_base = ""; }),
       R"({"blob_body_kind":"external","external_uri":"","content_sha256_hex":""})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    deliver(MessageType::ContributionSubmit, json::parse(c.body), c.settings);
    EXPECT_EQ(lines_with(kHookLine).size(), c.fired ? 1u : 0u);
    EXPECT_EQ(
        lines_with(kSkipLine),
        c.skipped
            ? std::vector<std::string>{"DEBUG fenra_edge::edge: " + std::string(kSkipLine) +
                                       " event=edge.l1_cdn_edge.prefetch_skipped_missing_fields"}
            : std::vector<std::string>{});
    // Besides checking the task, the wait keeps its late line from landing after the next case's
    // `clear()` and being counted there.
    if (c.fired) EXPECT_EQ(wait_for_task_lines(1).size(), 1u);
  }

  // A takedown held outside gets its mark and the hook; the task gets the three texts in order.
  capture_->clear();
  deliver(MessageType::ContributionSubmit,
          json::parse(R"({"subject_kind":"takedown_notice","legal_basis":"tvec",)"
                      R"("blob_body_kind":"external","external_uri":"https://far/y",)"
                      R"("content_sha256_hex":"beef"})"),
          server);
  EXPECT_EQ(marks().size(), 1u);
  EXPECT_EQ(lines_with(kHookLine),
            std::vector<std::string>{"INFO fenra_edge::edge: " + std::string(kHookLine) +
                                     " event=edge.l1_cdn_edge.prefetch_hook_fired "
                                     "external_uri=https://far/y external_sha256_hex=beef "
                                     "operator_base=https://cdn.example"});
  // The task logs under the target `fenra_edge::multimedia`, while the hook's own line comes from
  // `fenra_edge::edge`. The three texts must be the same in both.
  EXPECT_EQ(wait_for_task_lines(1),
            std::vector<std::string>{"INFO fenra_edge::multimedia: " + std::string(kTaskLine) +
                                     " event=edge.l1_cdn_edge.prefetch_stub "
                                     "external_uri=https://far/y external_sha256_hex=beef "
                                     "operator_base=https://cdn.example"});

  // A dispatch on a runtime's thread starts the task on that runtime; each contribution its own.
  capture_->clear();
  // Declared outside the `block_on` call so that it is still alive during the wait below, when the
  // tasks started on it may not have logged yet.
  engine::Runtime runtime(engine::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 4});
  runtime.block_on([&] {
    for (int i = 0; i < 2; ++i)
      deliver(MessageType::ContributionSubmit, json::parse(external), server);
  });
  EXPECT_EQ(wait_for_task_lines(2).size(), 2u);
}

// Counts its calls and hands back no bytes. The counter is atomic, so the test can read it
// whichever thread ran the handler.
class CountingHandler final : public TypedHandler {
 public:
  std::optional<std::vector<std::uint8_t>> handle(const records::EdgeEnvelope&,
                                                  HandlerContext) override {
    ++seen;
    return std::nullopt;
  }
  std::atomic<int> seen{0};
};

// The hint may add one debug line but must not change the delivery: whatever the hint or the body
// holds, the handler count rises by one per fetch.
TEST_F(Contributions, AChunkingHintOnAContentFetchIsOnlyNoted) {
  auto handler = std::make_shared<CountingHandler>();
  edge_->register_typed_handler(MessageType::ContentFetch, handler, false);
  const records::Digest32 digest = crypto::sha256(std::vector<std::uint8_t>{1, 2, 3});
  const auto fetch = [&](std::optional<records::ResponseHint> hint) {
    return codecs::content_fetch_value({digest, hint});
  };
  // Sets the member to an explicit null, whatever the codec writes for an absent hint, so that
  // both forms are covered.
  json::Value hint_null = fetch(std::nullopt);
  hint_null.as_object().set("response_hint", json::Value());
  // Only the first 8 bytes of the digest are logged, which makes 16 hex digits.
  const std::string noted =
      "DEBUG fenra_edge::edge: ContentFetch prefer_chunked hint set \u2014 advisory and ignored: "
      "responders always answer whole-file ContentBody (chunked transfer rides the "
      "BlobChunkFetch/BlobChunkBody plane) sender_key_id=" +
      peer_.key_id + " sha256=" + base::hex_encode(std::span(digest.data(), 8));
  // The flag alone decides: `{1, true}` is logged and `{1, false}` is not. The last body sets the
  // flag but has no digest, so it cannot be read as a fetch and gives no line, yet it still
  // reaches the handler.
  const struct {
    const char* name;
    json::Value body;
    bool logged;
  } cases[] = {
      {"prefer_chunked", fetch(records::ResponseHint{std::nullopt, true}), true},
      {"prefer_chunked with a ceiling of 1", fetch(records::ResponseHint{1, true}), true},
      {"not chunked", fetch(records::ResponseHint{1, false}), false},
      {"no hint", fetch(std::nullopt), false},
      {"hint null", hint_null, false},
      {"unreadable body", json::parse(R"({"response_hint":{"prefer_chunked":true}})"), false},
  };
  int reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    deliver(MessageType::ContentFetch, c.body, configured_dispatch_settings(*edge_));
    const auto lines = lines_with(
        "ContentFetch prefer_chunked hint set \u2014 advisory and ignored: responders always "
        "answer whole-file ContentBody (chunked transfer rides the BlobChunkFetch/BlobChunkBody "
        "plane)");
    EXPECT_EQ(lines, c.logged ? std::vector<std::string>{noted} : std::vector<std::string>{});
    // The count runs on across the cases, from 1 to 6. It is read without waiting, so the handler
    // must have run by the time `deliver` returns.
    EXPECT_EQ(handler->seen.load(), ++reached);  // every fetch reaches its handler
  }
}

}  // namespace
}  // namespace fenra::edge
