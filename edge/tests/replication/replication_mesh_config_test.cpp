// The relief the mesh configuration plane grants replication: which rows reach the fold, how a
// fold becomes a snapshot, the 30 s cache, and the failures that fail open to the baseline.
// The fold here is a small stand-in with the plane's two guarantees (a value never means more
// flow than the baseline; the tightest root binds), so the handle's own rules are what is tested.

#include "fenra/edge/replication/mesh_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::edge::replication {
namespace {

using records::FederationError;
using Clock = std::chrono::steady_clock;

// The one wall-clock reading in these tests. The cache runs on a separate steady clock, so
// advancing that clock leaves the ages of the rows unchanged.
const base::Instant kNow = base::Instant::from_unix_nanos(1'780'000'000'000'000'000);
constexpr std::string_view kTarget = "fenra_edge::replication::mesh_config";

// The envelope is parsed as it stands, so a case can pass JSON that is not an object. Only the
// trust edges override the default type.
records::Attestation row(std::string id, std::string by, std::string about, std::string envelope,
                         std::string type = "scores") {
  records::Attestation r;
  r.attestation_id = std::move(id);
  r.attesting_key_id = std::move(by);
  r.attested_key_id = std::move(about);
  r.attestation_type = std::move(type);
  r.tier = "federation";
  r.cohort_scope = "federation";
  // 3'600'000'000'000 ns is one hour, so each row was asserted before the instant the handle takes
  // as now.
  r.asserted_at = base::Instant::from_unix_nanos(kNow.unix_nanos() - 3'600'000'000'000);
  r.attestation_envelope = base::json::parse(envelope);
  return r;
}
// The root is both the attesting and the attested key, a statement about itself. The version
// carries its own colon: page limit 5 with ":v2" gives the dimension
// "mesh_config:antientropy.page_limit:v2".
records::Attestation setting(std::string id, std::string root, std::string key,
                             std::int64_t value, std::string version = ":v1") {
  return row(std::move(id), root, root,
             R"({"dimension":"mesh_config:)" + key + version + R"(","value":)" +
                 std::to_string(value) + "}");
}

// The node trusts the roots it has an accepting edge to; each root lists its own rows, or
// fails as scripted.
class PlaneDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  // Must equal the node key that the fixture passes to the handle; with any other key
  // list_attestations_by returns no edges, and so no roots.
  std::string node = "node-key";
  std::vector<std::string> roots;
  std::map<std::string, std::vector<records::Attestation>> rows;  // by root
  // Called for its throw, before the rows are looked up. A callable that returned normally would
  // let the root's rows be served as usual.
  std::map<std::string, std::function<void()>> failing;           // by root
  // Mutable because the listing method is const. With one root it goes up by one per resolve,
  // which is how a cache hit is told from a fresh read.
  mutable int listings = 0;

  // Edges are built from the current roots on each call, in their order, so the roots the fold
  // receives can be compared with a fixed list.
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    std::vector<records::Attestation> edges;
    if (key != node) return edges;
    for (const std::string& root : roots)
      edges.push_back(row("edge-" + root, node, root, R"({"dimension":"trust:accepts:v1"})",
                          "delegates_to"));
    return edges;
  }
  std::optional<records::Attestation> get_attestation(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view) const override {
    return {};
  }
  // Echoes the ids back, so no edge is turned down by this answer.
  std::vector<std::string> trust_direction_held_among(
      const std::vector<std::string>& ids) const override {
    return ids;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    // Counted before the scripted failure, so a listing that throws is counted too.
    ++listings;
    const std::string root(key);
    if (auto f = failing.find(root); f != failing.end()) f->second();
    auto found = rows.find(root);
    return found == rows.end() ? std::vector<records::Attestation>{} : found->second;
  }
};

// Serves twice: its keys are the registered ones, and its values are the baselines for keys the
// handle does not supply. "load.nope" is absent and therefore unregistered.
const std::map<std::string, std::int64_t> kDefaults = {
    {"antientropy.round_secs", 60},      {"antientropy.page_limit", 500},
    {"feature.trace_replication", 1},    {"feature.av_streams", 1},
    {"redundancy.k_repair_symbols", 20}, {"redundancy.min_viable_symbols", 20},
    {"redundancy.target_holders", 64},   {"redundancy.min_viable_holders", 64},
};

// What the stand-in fold was handed by the last resolve.
struct FoldCall {
  std::vector<std::pair<std::string, std::int64_t>> base_values;
  std::vector<std::string> roots;
  std::vector<std::string> row_ids;
};

// Both sides share the FoldCall: the lambda keeps it alive, and the test reads it after the
// resolve.
MeshConfigPlaneRules rules(std::shared_ptr<FoldCall> seen) {
  MeshConfigPlaneRules r;
  r.is_registered_key = [](std::string_view key) { return kDefaults.contains(std::string(key)); };
  r.fold = [seen](const std::string&, const std::vector<std::pair<std::string, std::int64_t>>& base,
                  const std::vector<std::string>& roots,
                  const std::vector<records::Attestation>& rows, base::Instant) {
    *seen = {base, roots, {}};
    std::vector<MeshConfigFoldSetting> settings;
    for (const auto& [key, fallback] : kDefaults) {
      std::int64_t baseline = fallback;
      // A value from the handle replaces the default. With a base page limit of 10'000, the
      // default of 500 plays no part.
      for (const auto& [k, v] : base)
        if (k == key) baseline = v;
      std::int64_t effective = baseline;
      for (const records::Attestation& row : rows) {
        // Relies on the handle having dropped envelopes that are not objects or have no dimension,
        // since the lookup result is dereferenced directly.
        const auto& envelope = row.attestation_envelope.as_object();
        // The match covers the whole dimension, version included, so a row affects exactly one
        // key.
        if (envelope.find("dimension")->as_string() != "mesh_config:" + key + ":v1") continue;
        const std::int64_t asked = std::stoll(envelope.find("value")->as_number().text);
        // The cadence relieves upward, everything else downward.
        effective = key == "antientropy.round_secs" ? std::max(effective, asked)
                                                    : std::min(effective, asked);
      }
      // Each registered key yields a setting, with or without a row. One whose effective value
      // equals its baseline is marked as not relieved.
      settings.push_back({key, baseline, effective, effective != baseline});
    }
    for (const records::Attestation& row : rows) seen->row_ids.push_back(row.attestation_id);
    return settings;
  };
  return r;
}

class MeshConfigRelief : public ::testing::Test {
 protected:
  // The steady clock lambda reads now_ through the fixture at each call, so a test ages the cache
  // by adding to now_. The handle must not outlive the fixture.
  std::unique_ptr<ReplicationMeshConfig> handle(std::chrono::nanoseconds cadence,
                                                std::uint32_t page_limit) {
    return std::make_unique<ReplicationMeshConfig>(
        "node-key", directory_, rules(seen_), cadence, page_limit, [this] { return now_; },
        [] { return kNow; });
  }
  // Keeps only events with the handle's log target, so logging from elsewhere cannot upset the
  // exact counts.
  std::vector<base::log::Event> events_of(const base::log::Capture& capture) const {
    std::vector<base::log::Event> out;
    for (auto& e : capture.events())
      if (e.target == kTarget) out.push_back(e);
    return out;
  }

  std::shared_ptr<PlaneDirectory> directory_ = std::make_shared<PlaneDirectory>();
  std::shared_ptr<FoldCall> seen_ = std::make_shared<FoldCall>();
  Clock::time_point now_ = Clock::now();
};

TEST_F(MeshConfigRelief, TheFirstResolveLogsTheChangeAndTheCacheServesThirtySeconds) {
  directory_->roots = {"root-a"};
  const auto relief = handle(std::chrono::seconds(30), 512);
  base::log::Capture capture;
  EXPECT_EQ(relief->current_relief(), ReliefSnapshot{});
  const auto events = events_of(capture);
  ASSERT_EQ(events.size(), 1u);  // nothing relieved, but there was no snapshot before
  EXPECT_EQ(events[0].message, "mesh-config relief snapshot changed (FenraEdge#440)");
  EXPECT_EQ(directory_->listings, 1);

  directory_->rows["root-a"] = {setting("slow", "root-a", "antientropy.round_secs", 120)};
  now_ += std::chrono::seconds(10);
  // Ten seconds in, the new row is already in the directory but the cached snapshot is still
  // served, with no second listing.
  EXPECT_EQ(relief->current_relief(), ReliefSnapshot{});
  EXPECT_EQ(directory_->listings, 1);
  // 10 + 20 makes exactly 30 s, so the snapshot expires on reaching that age, not after it.
  now_ += std::chrono::seconds(20);
  EXPECT_EQ(relief->current_relief().round_cadence_secs, 120u);
  EXPECT_EQ(directory_->listings, 2);
  EXPECT_EQ(events_of(capture).size(), 2u);
  // The same snapshot again logs nothing.
  now_ += std::chrono::seconds(30);
  relief->current_relief();
  EXPECT_EQ(events_of(capture).size(), 2u);
}

// Rows are filtered before the fold, and relief is judged after it. The row asking for 64 target
// holders passes the filter, yet sets no field because 64 is already the baseline.
TEST_F(MeshConfigRelief, OnlyRelievedValuesOfRegisteredV1RowsReachTheSnapshot) {
  directory_->roots = {"root-a", "root-b"};
  // The last four rows must be dropped: wrong version, empty key, unregistered key, and a bare
  // JSON string whose text looks like a valid dimension.
  directory_->rows["root-a"] = {
      setting("slow", "root-a", "antientropy.round_secs", 120),
      setting("pages", "root-a", "antientropy.page_limit", 9'000),
      setting("trace-off", "root-a", "feature.trace_replication", 0),
      setting("v2", "root-a", "antientropy.page_limit", 5, ":v2"),
      row("empty", "root-a", "root-a", R"({"dimension":"mesh_config::v1","value":1})"),
      row("unknown", "root-a", "root-a", R"({"dimension":"mesh_config:load.nope:v1","value":1})"),
      row("no-object", "root-a", "root-a", R"("mesh_config:antientropy.page_limit:v1")"),
  };
  directory_->rows["root-b"] = {setting("baseline", "root-b", "redundancy.target_holders", 64),
                                setting("holders", "root-b", "redundancy.min_viable_holders", 8)};
  // A page limit of 4294967295 folds against a baseline of 10000.
  const ReliefSnapshot snapshot =
      handle(std::chrono::seconds(30), 4'294'967'295u)->current_relief();
  EXPECT_EQ(seen_->base_values,
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"antientropy.round_secs", 30}, {"antientropy.page_limit", 10'000}}));
  // Order matters here: rows follow the order of the roots, then the order within each root.
  EXPECT_EQ(seen_->row_ids,
            (std::vector<std::string>{"slow", "pages", "trace-off", "baseline", "holders"}));
  // Traced through the fold: max(30, 120) = 120, min(10'000, 9'000) = 9'000, min(1, 0) = 0 which
  // pauses traces, and min(64, 8) = 8.
  ReliefSnapshot expected;
  expected.round_cadence_secs = 120;
  expected.page_limit = 9'000;
  expected.trace_replication_paused = true;
  expected.min_viable_holders = 8;
  EXPECT_EQ(snapshot, expected);  // a row asking for the baseline relieves nothing

  // A cadence of zero seconds and a page limit of zero are clamped to 1.
  handle(std::chrono::milliseconds(400), 0)->current_relief();
  // 400 ms is zero whole seconds, hence the 1. A new handle starts with no snapshot, so it
  // resolves although now_ has not moved.
  EXPECT_EQ(seen_->base_values,
            (std::vector<std::pair<std::string, std::int64_t>>{{"antientropy.round_secs", 1},
                                                               {"antientropy.page_limit", 1}}));
}

TEST_F(MeshConfigRelief, AnUnlistableRootIsNamedAndAnyOtherFailureFallsBackToTheBaseline) {
  directory_->roots = {"root-a", "root-b", "root-c"};
  directory_->rows["root-a"] = {setting("slow", "root-a", "antientropy.round_secs", 120)};
  directory_->rows["root-c"] = {setting("pages", "root-c", "antientropy.page_limit", 100)};
  // An unsupported listing costs only that root: root-c comes after it and its page limit of 100
  // still applies.
  directory_->failing["root-b"] = [] { throw FederationError::unsupported("list_attestations_for"); };
  const auto relief = handle(std::chrono::seconds(30), 512);
  base::log::Capture capture;
  const ReliefSnapshot partial = relief->current_relief();
  EXPECT_EQ(partial.round_cadence_secs, 120u);
  EXPECT_EQ(partial.page_limit, 100u);
  // The unreadable root is still handed to the fold; only its rows are missing.
  EXPECT_EQ(seen_->roots, (std::vector<std::string>{"root-a", "root-b", "root-c"}));
  std::vector<base::log::Event> events = events_of(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].message,
            "mesh-config fold could not read some subscribed roots \u2014 on a restrict-only "
            "plane this node may be running under FEWER restrictions than it consented to "
            "(FenraPersist#601 / FenraEdge#440)");
  // Reads the last field, so the list of unread roots must stay last in the event.
  EXPECT_EQ(events[0].fields.back().value, "[root-b]");

  // Any other error lifts the relief in force: the baseline, and the change logged.
  directory_->failing["root-b"] = [] { throw FederationError::backend("disk gone"); };
  // Without this step the cached snapshot would be served and the new failure would not be
  // reached.
  now_ += std::chrono::seconds(30);
  capture.clear();
  // The earlier 120 and 100 are dropped, not kept as a last known good state, although root-a and
  // root-c still list their rows.
  EXPECT_EQ(relief->current_relief(), ReliefSnapshot{});
  events = events_of(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message,
            "mesh-config resolve FAILED \u2014 failing OPEN to the configured baseline (relief, "
            "not a gate: an unreadable plane must not change behavior; FenraEdge#440)");
  // The error's kind is put before its message in the logged text.
  EXPECT_EQ(events[0].fields.back().value, "backend: disk gone");
  EXPECT_EQ(events[1].message, "mesh-config relief snapshot changed (FenraEdge#440)");
}

TEST_F(MeshConfigRelief, TheBridgeReadsPagesNoLargerThanTheRelievedLimit) {
  directory_->roots = {"root-a"};
  directory_->rows["root-a"] = {setting("pages", "root-a", "antientropy.page_limit", 7)};
  const std::shared_ptr<const ReplicationMeshConfig> relief = handle(std::chrono::seconds(30), 512);
  struct Case {
    std::uint32_t page_limit;
    std::uint32_t sweep_page_rows;
    bool relieved;
    std::uint32_t expected;
  };
  // The smallest limit in force wins: min(512, 7) = 7, a sweep limit of 3 beats 7, and a
  // configured 5 is not raised to 7. Zero sweep rows sets no limit, while a page limit of zero
  // becomes 1.
  for (const Case& c : {Case{512, 0, true, 7}, Case{512, 3, true, 3}, Case{5, 0, true, 5},
                        Case{512, 0, false, 512}, Case{0, 0, false, 1}}) {
    BridgeConfig config;
    config.directory = directory_;
    config.page_limit = c.page_limit;
    config.sweep_page_rows = c.sweep_page_rows;
    if (c.relieved) config.mesh_config = relief;
    EXPECT_EQ(ReplicationBridge(config).effective_page_limit(), c.expected)
        << c.page_limit << "/" << c.sweep_page_rows << "/" << c.relieved;
  }
}

// The fold's settings to a snapshot: a field is set only from a relieved setting (the first of
// its key), values above 32 bits saturate, and a flag pauses only when relieved to 0.
TEST(ReliefOfFold, FieldsComeOnlyFromRelievedSettings) {
  // The first page limit exceeds 4'294'967'295 and saturates; the 7 after it is ignored as a
  // duplicate. Trace replication has an effective 0 but is not marked relieved, so it must not
  // pause.
  const std::vector<MeshConfigFoldSetting> settings = {
      {"antientropy.page_limit", 500, 5'000'000'000, true},
      {"antientropy.page_limit", 500, 7, true},
      {"feature.av_streams", 1, 0, true},
      {"feature.trace_replication", 1, 0, false},
      {"redundancy.k_repair_symbols", 20, 20, false},
      {"antientropy.round_secs", 60, 90, true},
  };
  ReliefSnapshot expected;
  expected.page_limit = 4'294'967'295u;
  expected.av_streams_paused = true;
  expected.round_cadence_secs = 90;
  EXPECT_EQ(relief_of(settings), expected);
  EXPECT_EQ(relief_of({}), ReliefSnapshot{});
}

}  // namespace
}  // namespace fenra::edge::replication
