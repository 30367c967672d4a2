/*
 * Gathers the readings behind the operator view and hands them to build_operator_view.
 * compose_operator_view fixes one instant first, then fills each input either with data or with a
 * text saying why there is none. The node-state fold and the ingest window both work from that
 * instant, so they describe the same moment. Two process-wide holders sit beside it: a weak slot
 * for the mounted route's ingest ledger, and a shared set of replication tallies.
 */
#include "node/node_state/compose_view.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "fenra/edge/edge.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/replication/apply.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/server/node_state.hpp"
#include "node/node_state/operator_view.hpp"
#include "node/node_state/storage_summary.hpp"
#include "node/traces/ingest_ledger.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::node::node_state {

namespace json = base::json;

namespace {

constexpr std::size_t kTopSigners = 5;

std::map<std::string, std::uint64_t> plain(const edge::LabelCounts& counts) {
  std::map<std::string, std::uint64_t> out;
  for (auto& [label, count] : counts.snapshot()) out.emplace(label, count);
  return out;
}

// Without a backend there is no declared id; the fold then runs with no self key and its trust
// root reads `no_self_key`.
std::optional<std::string> declared_self_key_id(const engine::EngineParts& engine) {
  if (engine.backend) return engine.backend->self_key_id();
  return std::nullopt;
}

}  // namespace

// Prunes before counting, so entries that prune drops at `now` reach none of the counts. The
// ledger's mutex is held until the return, which keeps the window counts and the running totals
// consistent with each other.
IngestRefusalSnapshot snapshot_ingest_refusals(routes::traces::IngestRefusals& ledger, base::Instant now) {
  std::lock_guard lock(ledger.mutex);
  const base::Instant window_start = ledger.prune(now);
  IngestRefusalSnapshot out;
  std::map<std::string, std::uint64_t> by_signer;
  for (const routes::traces::IngestRefusals::Entry& entry : ledger.refusals) {
    ++out.by_kind[entry.kind];
    if (entry.signer_key_id) {
      ++by_signer[*entry.signer_key_id];
    } else {
      // A refusal with no signer still counts in its kind and in the window total, but adds
      // nothing to the distinct signers.
      ++out.unattributed_in_window;
    }
  }
  // Taken before the list is cut: with 12 signers this says 12 while `top_signers` holds five.
  out.distinct_signers = by_signer.size();
  std::vector<std::pair<std::string, std::uint64_t>> ranked(by_signer.begin(), by_signer.end());
  // The map yields signers in key order and the stable sort keeps that order among ties: a=3, b=3,
  // c=7 becomes c, a, b.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > kTopSigners) ranked.resize(kTopSigners);
  out.top_signers = std::move(ranked);
  out.refusals_in_window = ledger.refusals.size();
  out.accepted_total = ledger.accepted_total;
  out.refused_total = ledger.refused_total;
  out.observed_since = ledger.observed_since;
  out.window_seconds = routes::traces::IngestRefusals::kWindowSeconds;
  // The flag clears by itself once `cap_at` is older than the start of the window.
  out.window_truncated = ledger.cap_at.has_value() && *ledger.cap_at >= window_start;
  out.readable = true;
  return out;
}

CarriageSnapshot carriage_snapshot(const edge::EdgeMetrics& metrics,
                                   const edge::replication::ReplicationMetrics* replication) {
  CarriageSnapshot out;
  out.withholds_by_reason = plain(metrics.withholds_by_reason);
  for (edge::RecentWithhold& entry : metrics.recent_withholds.snapshot()) {
    out.recent_withholds.push_back(
        CarriageSnapshot::RecentWithhold{std::string(edge::withhold_reason_word(entry.reason)),
                                         std::move(entry.peer_key_id), std::move(entry.detail)});
  }
  out.replication_inbound_backpressure_drops =
      metrics.replication_inbound_backpressure_drops.load();
  // A null `replication` leaves these maps as they were constructed; the edge's own counters above
  // are filled either way.
  if (replication != nullptr) {
    out.replication_envelopes_served_total = plain(replication->replication_envelopes_served_total);
    out.replication_round_outcomes_total = plain(replication->replication_round_outcomes_total);
    out.replication_applied_total = plain(replication->replication_applied_total);
    out.replication_duplicate_total = plain(replication->replication_duplicate_total);
    out.apply_refusals_by_kind = plain(replication->apply_refusals_by_kind);
    out.key_apply_refusals_by_reason = plain(replication->key_apply_refusals_by_reason);
  }
  return out;
}

json::Value compose_operator_view(const ComposeSources& sources, const ComposeQuery& query) {
  OperatorViewInputs in;
  in.now = query.now.value_or(base::Instant::now());

  std::optional<std::variant<StorageSummary, std::string>> summary;
  if (sources.engine == nullptr) {
    // The same text goes into the summary, so the trace corpus and store inputs are also derived
    // from it.
    in.node = std::string("no in-process persist Engine");
    summary.emplace(std::string("no in-process persist Engine"));
  } else {
    const engine::EngineParts& engine = *sources.engine;
    NodeStateQuery fold;
    fold.now = in.now;
    fold.root_key_id = query.root_key_id;
    fold.sla_seconds = query.sla_seconds.value_or(kDefaultConsentSlaSeconds);
    try {
      // An id in the query wins over the declared one. The lookup sits inside the try, so a
      // standard exception from it becomes the node reading's text.
      fold.self_key_id = query.self_key_id ? query.self_key_id : declared_self_key_id(engine);
      if (!engine.services.directory) throw base::Error("the engine holds no directory");
      in.node = resolve_node_state(*engine.services.directory, fold);
    } catch (const std::exception& error) {
      in.node = std::string(error.what());
    }
    summary.emplace(storage_summary(engine));
  }
  in.trace_corpus = trace_corpus_aggregate(*summary);
  in.store = store_footprint(*summary);

  // A default-constructed `carriage` holds a null edge pointer. It fails this test and the text
  // test, and ends at kNoLiveEdgeNote.
  if (const auto* edge = std::get_if<std::shared_ptr<const edge::Edge>>(&sources.carriage);
      edge != nullptr && *edge) {
    in.carriage = carriage_snapshot((*edge)->metrics(), sources.replication.get());
  } else if (const auto* note = std::get_if<std::string>(&sources.carriage)) {
    in.carriage = *note;
  } else {
    in.carriage = std::string(kNoLiveEdgeNote);
  }
  if (sources.ingest) in.ingest = snapshot_ingest_refusals(*sources.ingest, in.now);
  return build_operator_view(in);
}

}  // namespace fenra::server::node::node_state

namespace fenra::server::node::node_state {

namespace {
std::mutex g_ingest_mutex;
std::weak_ptr<routes::traces::IngestRefusals> g_ingest;  // guarded by g_ingest_mutex
}  // namespace

void publish_ingest_ledger(std::weak_ptr<routes::traces::IngestRefusals> ledger) {
  std::lock_guard lock(g_ingest_mutex);
  g_ingest = std::move(ledger);
}

// Null when nothing was published or the ledger has since gone. Otherwise the returned pointer
// keeps the ledger alive while the caller reads it.
std::shared_ptr<routes::traces::IngestRefusals> published_ingest_ledger() {
  std::lock_guard lock(g_ingest_mutex);
  return g_ingest.lock();
}

}  // namespace fenra::server::node::node_state

namespace fenra::server::node::node_state {

std::shared_ptr<edge::replication::ReplicationMetrics> process_replication_metrics() {
  // A function-local static is initialised once even when threads race here, so callers share one
  // object.
  static const auto metrics = std::make_shared<edge::replication::ReplicationMetrics>();
  return metrics;
}

}  // namespace fenra::server::node::node_state
