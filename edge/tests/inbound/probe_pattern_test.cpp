// The probe-pattern observer: its three measurements worked by hand, the window's pruning edge,
// which senders it watches, and where its verdicts go (SQLite, PostgreSQL, the log).

#include "fenra/edge/probe_pattern.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/store/lens.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::edge {
namespace {

using records::MessageType;

constexpr std::string_view kVerdictLogged =
    "ProbePatternObserver detection verdict (FenraEdge#39); no derived-schema handle wired — "
    "verdict logged only";

base::Instant at_ms(std::int64_t ms) {
  return base::Instant::from_unix_nanos(1'700'000'000'000'000'000 + ms * 1'000'000);
}

ProbeWindow window_of(std::initializer_list<std::pair<std::int64_t, MessageType>> arrivals) {
  ProbeWindow window;
  for (const auto& [ms, type] : arrivals) {
    window.push_back({"inproc", at_ms(ms), static_cast<std::uint8_t>(type)});
  }
  return window;
}

ProbeWindow repeated(int n, std::int64_t step_ms, std::vector<MessageType> types) {
  ProbeWindow window;
  for (int i = 0; i < n; ++i) {
    window.push_back(
        {"inproc", at_ms(i * step_ms),
         static_cast<std::uint8_t>(types[static_cast<std::size_t>(i) % types.size()])});
  }
  return window;
}

TEST(ProbeMeasurements, WorkedByHand) {
  // Shape: one type gives 0; two each of five types gives ln 5.
  EXPECT_EQ(window_shape_entropy({}), 0.0);
  EXPECT_EQ(window_shape_entropy(repeated(10, 100, {MessageType::OpaqueEvent})), 0.0);
  EXPECT_NEAR(window_shape_entropy(repeated(
                  10, 100,
                  {MessageType::OpaqueEvent, MessageType::ContentFetch, MessageType::OpaqueRequest,
                   MessageType::VoteCast, MessageType::Withdraws})),
              std::log(5.0), 1e-12);

  // Timing: the gaps against an exponential law of their mean.
  struct Case {
    const char* name;
    ProbeWindow window;
    double p;
  };
  const std::vector<Case> cases = {
      {"one arrival", window_of({{0, MessageType::OpaqueEvent}}), 1.0},
      // One gap: D = 1 - (1 - 1/e) = 1/e, p = 2 e^(-2/e^2) > 1, capped.
      {"two arrivals", window_of({{0, MessageType::OpaqueEvent}, {1500, MessageType::OpaqueEvent}}),
       1.0},
      {"all in one millisecond", repeated(10, 0, {MessageType::OpaqueEvent}), 0.0},
      // Nine gaps of exactly one second: D = max |j/9 - (1 - 1/e)|, the largest at j = 1.
      {"even gaps", repeated(10, 1000, {MessageType::OpaqueEvent}),
       2.0 * std::exp(-2.0 * 9 * std::pow(1.0 - std::exp(-1.0) - 1.0 / 9, 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(window_ks_pvalue(c.window), c.p, 1e-12);
  }
  // Gaps count whole milliseconds: 0.9 ms apart is no gap at all.
  ProbeWindow sub_ms = repeated(3, 0, {MessageType::OpaqueEvent});
  sub_ms[1].arrived_at.nanos += 900'000;
  sub_ms[2].arrived_at.nanos += 2'000'000;
  EXPECT_NEAR(
      window_ks_pvalue(sub_ms),
      [] {
        // gaps of 0.9 ms and 1.1 ms count 0.000 and 0.001: mean 0.0005
        const double d = std::max(std::abs(0.5 - 0.0), std::abs(1.0 - (1.0 - std::exp(-2.0))));
        return std::min(2.0 * std::exp(-4.0 * d * d), 1.0);
      }(),
      1e-12);

  // Rate: a new subject's first count is its own z-score; the next is against the moved mean.
  ProbeRateStats stats;
  EXPECT_EQ(update_rate_zscore(stats, "k", 10.0), 10.0);
  EXPECT_DOUBLE_EQ(stats["k"].first, 2.0);
  EXPECT_DOUBLE_EQ(stats["k"].second, 0.8 + 0.2 * 64.0);
  EXPECT_DOUBLE_EQ(update_rate_zscore(stats, "k", 12.0), (12.0 - 2.0) / std::sqrt(13.6));

  // The histogram's buckets, the remainder in the last.
  std::array<double, 12> slots{};
  message_type_histogram(window_of({{0, MessageType::OpaqueRequest},
                                    {0, MessageType::OpaqueResponse},
                                    {0, MessageType::AttestationGossip},
                                    {0, MessageType::PublicKeyRegistration},
                                    {0, MessageType::ContentFetch},
                                    {0, MessageType::ContentBody},
                                    {0, MessageType::ContentMiss},
                                    {0, MessageType::OpaqueEvent},
                                    {0, MessageType::FederationAnnouncement},
                                    {0, MessageType::DeliveryAttestation},
                                    {0, MessageType::DeliveryRefusalAttestation},
                                    {0, MessageType::VoteCast},
                                    {0, MessageType::FountainHoldingClaim}}),
                         slots);
  const std::array<double, 12> want = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2};
  EXPECT_EQ(slots, want);
}

TEST(ProbeMeasurements, PruningKeepsAnEntryExactlyAtTheCutoff) {
  ProbeWindows windows;
  windows["k"] = window_of({{0, MessageType::OpaqueEvent}, {10, MessageType::OpaqueEvent}});
  // a nanosecond before the cutoff
  windows["k"][0].arrived_at =
      base::Instant::from_unix_nanos(static_cast<std::int64_t>(at_ms(0).unix_nanos()) - 1);
  prune_probe_window(windows, "k", at_ms(0));
  ASSERT_EQ(windows["k"].size(), 1u);
  prune_probe_window(windows, "k", at_ms(10));
  EXPECT_EQ(windows.at("k").size(), 1u);
  prune_probe_window(windows, "k", at_ms(11));
  EXPECT_FALSE(windows.contains("k"));  // emptied: the subject goes
}

// A directory of one scripted answer per key; it counts the lookups.
class ScriptedKeys final : public DirectoryVerifier {
 public:
  records::VerifyOutcome verify_hybrid_via_directory(
      std::span<const std::uint8_t>, std::string_view, std::string_view,
      std::optional<std::string_view>, records::HybridPolicy,
      std::optional<std::chrono::nanoseconds>) const override {
    throw std::logic_error("not used");
  }
  std::vector<AccordHolderKey> list_accord_holders() const override { return {}; }
  std::optional<std::array<std::uint8_t, 32>> lookup_public_key(
      std::string_view key_id) const override {
    ++lookups;
    if (failing) throw EdgeError::persist("lookup_public_key: down");
    if (registered.contains(std::string(key_id))) return std::array<std::uint8_t, 32>{};
    return std::nullopt;
  }
  std::set<std::string> registered;
  bool failing = false;
  mutable int lookups = 0;
};

// A store whose every write fails.
class FailingLens final : public store::LensStore {
 public:
  void put_edge_detection_event(const store::EdgeDetectionEvent&) const override {
    throw std::runtime_error("disk full");
  }
  std::vector<store::EdgeDetectionEvent> get_edge_detection_events(
      const store::EdgeEventFilter&) const override {
    return {};
  }
  void put_calibration_bundle(const store::CalibrationBundle&) const override {}
  std::optional<store::CalibrationBundle> get_current_calibration_bundle() const override {
    return std::nullopt;
  }
  std::optional<store::CalibrationBundle> get_calibration_bundle_by_version(
      std::int32_t) const override {
    return std::nullopt;
  }
  std::vector<store::read_query::RepositoryTraceRow> repository_trace_rows(
      const store::read_query::RepositoryFilter&,
      const store::read_query::CallerScope&) const override {
    return {};
  }
};

class ProbeObserver : public ::testing::Test {
 protected:
  ProbePatternObserver make(ProbePatternSettings settings = {}) {
    return ProbePatternObserver(settings, keys_, [this] { return now_; });
  }
  // `n` arrivals of `subject`, 100 ms apart, all of one type.
  void arrive(ProbePatternObserver& observer, std::string_view subject, int n,
              MessageType type = MessageType::OpaqueEvent) {
    for (int i = 0; i < n; ++i) {
      now_ = base::Instant::from_unix_nanos(static_cast<std::int64_t>(now_.unix_nanos()) +
                                            100'000'000);
      observer.observe(subject, "inproc", type);
    }
  }
  std::vector<base::log::Event> verdicts(std::string_view message = kVerdictLogged) {
    std::vector<base::log::Event> out;
    for (auto& event : quiet_.events()) {
      if (event.message == message) out.push_back(std::move(event));
    }
    return out;
  }
  static std::string field(const base::log::Event& event, std::string_view name) {
    for (const auto& f : event.fields) {
      if (f.name == name) return f.value.value_or("");
    }
    return "";
  }

  base::log::Capture quiet_;
  std::shared_ptr<ScriptedKeys> keys_ = std::make_shared<ScriptedKeys>();
  base::Instant now_ = base::Instant::from_unix_nanos(1'700'000'000'123'456'789);
};

TEST_F(ProbeObserver, OnlySendersTheDirectoryDidNotKnowAtFirstAreWatched) {
  keys_->registered = {"known"};
  ProbePatternObserver observer = make();
  arrive(observer, "known", 12);
  keys_->registered.clear();  // leaving the directory later changes nothing
  arrive(observer, "known", 12);
  EXPECT_TRUE(verdicts().empty());
  EXPECT_EQ(keys_->lookups, 1);  // asked once, then served from the classes

  // A failed first lookup makes the sender external for good.
  keys_->failing = true;
  arrive(observer, "flaky", 1);
  keys_->failing = false;
  keys_->registered = {"flaky"};
  arrive(observer, "flaky", 9);
  ASSERT_EQ(verdicts().size(), 1u);
  EXPECT_EQ(field(verdicts()[0], "subject_key_id"), "flaky");
}

TEST_F(ProbeObserver, TheTenthArrivalIsEvaluatedAndTheVerdictLogged) {
  ProbePatternObserver observer = make();
  arrive(observer, "stranger", 9);
  EXPECT_TRUE(verdicts().empty());
  arrive(observer, "stranger", 1);
  const auto logged = verdicts();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "edge::detector::verdict");
  EXPECT_EQ(logged[0].level, base::log::Level::kWarn);
  EXPECT_EQ(field(logged[0], "detector_kind"), "unconsented_external_probe");
  EXPECT_EQ(field(logged[0], "observed_at"), base::format_rfc3339(now_));  // the newest arrival
  EXPECT_EQ(field(logged[0], "message_count"), "10");
  // The first evaluation's z-score is the count itself: 10 > 3 fires even with a varied shape.
  EXPECT_EQ(field(logged[0], "rate_zscore"), "10");
  EXPECT_EQ(field(logged[0], "shape_entropy"), "0");

  // Arrivals that fall out of the window leave too few to evaluate.
  ProbePatternSettings narrow;
  narrow.window_secs = 1;
  ProbePatternObserver short_window = make(narrow);
  quiet_.clear();
  arrive(short_window, "stranger", 30);  // 100 ms apart: at most 11 in any one second
  for (const auto& event : verdicts()) EXPECT_LE(std::stoi(field(event, "message_count")), 11);
}

TEST_F(ProbeObserver, NoVerdictForTrafficThatLooksOrdinary) {
  ProbePatternSettings settings;
  settings.zscore_ceiling = 100.0;  // the first evaluation's z-score is its count
  ProbePatternObserver observer = make(settings);
  // Varied types, even one-second gaps over a window of a minute: no test fires.
  const std::vector<MessageType> types = {MessageType::OpaqueEvent, MessageType::ContentFetch,
                                          MessageType::OpaqueRequest, MessageType::VoteCast,
                                          MessageType::Withdraws};
  for (int i = 0; i < 10; ++i) {
    now_.seconds += 1;
    observer.observe("stranger", "inproc", types[static_cast<std::size_t>(i) % types.size()]);
  }
  EXPECT_TRUE(verdicts().empty());
}

TEST_F(ProbeObserver, AStoreThatFailsDropsTheVerdictWithAWarning) {
  ProbePatternObserver observer = make();
  observer.wire_derived_schema(std::make_shared<FailingLens>());
  arrive(observer, "stranger", 10);
  EXPECT_TRUE(verdicts().empty());
  const auto dropped = verdicts("put_edge_detection_event failed; verdict dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(field(dropped[0], "error"), "disk full");
  EXPECT_EQ(field(dropped[0], "subject_key_id"), "stranger");
}

// Verdicts stored in each relational store read back as the observer wrote them. The stores
// keep detection events only about keys they hold: a sender the observer counts as external
// because its first lookup failed is stored, one the store has never seen is refused and the
// verdict dropped with a warning.
class ProbeVerdictStores : public ProbeObserver,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(ProbeVerdictStores, AVerdictIsStoredAsADetectionEvent) {
  std::optional<store::postgres::test::ScratchDatabase> scratch;
  std::unique_ptr<testing::Store> sqlite_folder;
  std::shared_ptr<const store::LensStore> lens;
  std::shared_ptr<const federation::FederationDirectory> directory;
  if (std::string_view(GetParam()) == "postgres") {
    REQUIRE_SERVER();
    scratch.emplace("fenra_probe");
    auto backend = store::postgres::PostgresBackend::open(scratch->url());
    lens = backend->lens();
    directory = store::postgres::PostgresDirectory::create(backend);
  } else {
    sqlite_folder = std::make_unique<testing::Store>();
    sqlite_folder->folder = test_support::make_temp_folder("fenra-probe-");
    std::shared_ptr<store::sqlite::SqliteBackend> backend;
    {
      base::log::Capture migrations;
      backend =
          store::sqlite::open("sqlite:///" + (sqlite_folder->folder / "node.db").string(), false);
    }
    lens = backend->lens();
    directory = store::sqlite::SqliteDirectory::create(backend);
  }
  const testing::Node held = testing::make_node(61, *directory);
  keys_->failing = true;  // the observer met both senders while its directory was down
  ProbePatternObserver observer = make();
  observer.wire_derived_schema(lens);
  arrive(observer, held.key_id, 10);
  for (const auto& e : verdicts("put_edge_detection_event failed; verdict dropped")) {
    ADD_FAILURE() << field(e, "error");
  }
  EXPECT_TRUE(verdicts().empty());

  const auto events = lens->get_edge_detection_events({});
  ASSERT_EQ(events.size(), 1u);
  const store::EdgeDetectionEvent& event = events[0];
  EXPECT_EQ(event.detection_id.size(), 36u);
  EXPECT_EQ(event.detection_id[14], '4');
  EXPECT_EQ(event.tenant_id, "default");
  EXPECT_EQ(event.detector_kind, "unconsented_external_probe");
  EXPECT_EQ(event.subject_key_id, held.key_id);
  EXPECT_EQ(event.severity, "warn");
  EXPECT_EQ(event.signing_key_id, "fenra-edge::probe-pattern-observer");
  EXPECT_FALSE(event.signature_verified);
  EXPECT_TRUE(event.signature.empty());
  // The stores keep microseconds: the newest arrival's 789 ns go; the evidence keeps them.
  base::Instant micro = now_;
  micro.nanos -= micro.nanos % 1000;
  EXPECT_EQ(event.observed_at, micro);
  const auto& evidence = event.evidence.as_object();
  EXPECT_EQ(evidence.find("window_end")->as_string(), base::format_rfc3339(now_));
  EXPECT_EQ(evidence.find("message_count")->as_number().text, "10");
  const auto& features = evidence.find("features_16")->as_array();
  ASSERT_EQ(features.size(), 16u);
  EXPECT_EQ(features[11].as_number().text, "10");  // bucket 7: OpaqueEvent

  // A sender the store holds no key for: refused by the store, dropped with a warning.
  arrive(observer, "stranger", 10);
  EXPECT_EQ(verdicts("put_edge_detection_event failed; verdict dropped").size(), 1u);
  EXPECT_EQ(lens->get_edge_detection_events({}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProbeVerdictStores, ::testing::Values("sqlite", "postgres"));

// The edge creates the observer only when switched on, and a verified sender (whose key the
// directory holds) is routed without a verdict.
TEST(ProbeObserverWiring, TheEdgeCreatesItOnlyWhenSwitchedOn) {
  base::log::Capture quiet;
  auto store = testing::open_store(testing::Backend::Memory);
  auto other = testing::open_store(testing::Backend::Memory);
  const testing::Node node = testing::make_node(51, *store->directory);
  const testing::Node sender = testing::make_node(53, *other->directory);
  store->directory->put_public_key(sender.record);
  const auto build = [&](EdgeConfig config) {
    return EdgeBuilder()
        .transport(std::make_shared<testing::InProcessTransport>("inproc"))
        .config(std::move(config))
        .directory(store->directory)
        .outbound_queue(store->queue)
        .local_signer(node.signer)
        .build();
  };
  EXPECT_FALSE(build(EdgeConfig::defaults()).probe_pattern_observer());
  EdgeConfig config = EdgeConfig::defaults();
  config.probe_pattern_observer_enabled = true;
  const Edge edge = build(config);
  ASSERT_TRUE(edge.probe_pattern_observer());
  for (int i = 0; i < 12; ++i) {
    const auto bytes = build_signed_envelope(
        {sender.signer, nullptr},
        {node.key_id, MessageType::OpaqueEvent, base::json::parse(R"({"kind":1,"payload":[]})"),
         std::nullopt, std::nullopt},
        8'388'608);
    EXPECT_EQ(dispatch_frame_with_outcome(
                  edge, {bytes, "inproc", std::nullopt, std::nullopt, base::Instant::now()}),
              "received");
  }
  for (const auto& event : quiet.events()) EXPECT_NE(event.message, kVerdictLogged);

  config.probe_pattern.window_secs = kProbeWindowSecsMax + 1;
  EXPECT_THROW(build(config), EdgeError);
}

}  // namespace
}  // namespace fenra::edge
