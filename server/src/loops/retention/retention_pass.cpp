/*
 * Carries out one retention pass over a store reached through RetentionStore's functions, and
 * judges whether the configured disk cap is being held. retention_pass first prunes stale peer
 * announcements, then takes a census, lets evict plan and delete old traces, and measures the
 * store again if rows went. The plan's kind and the new reading decide between raising and
 * clearing a single health alarm. Failures in the census or the deletes travel as PassFailure and
 * come back as the pass's error string. engine_retention_store binds the functions to the engine's
 * backend.
 */
#include "loops/retention/retention_pass.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "node/health_alarms.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::loops::retention {

namespace {

namespace log = base::log;
using lens::EvictionKind;
using lens::EvictionPlan;
using lens::StoreCensus;

constexpr std::string_view kEvictionTarget = "fenra_lens_core::retention::eviction";
// Appears in messages only. The decision itself is made by lens::at_or_above_trigger, so this
// number has to agree with it or the alarm texts will mislead.
constexpr int kTriggerPercent = 90;

// A failure that ends the pass, its text already the pass's error.
struct PassFailure {
  // Not derived from std::exception, so handlers for that type let it pass and it reaches the
  // catch at the end of retention_pass.
  std::string text;
};

// Reads the store's summary anew on each call, so two censuses within one pass may differ while
// rows are being written.
StoreCensus take_census(const RetentionStore& store) {
  auto read = store.summary();
  if (auto* error = std::get_if<std::string>(&read)) throw PassFailure{"backend: " + *error};
  const node::node_state::StorageSummary& s = std::get<node::node_state::StorageSummary>(read);
  StoreCensus census;
  // The size of the whole database, not just of the tables a pass can delete from. The store can
  // therefore be over its cap with hardly any row left to evict.
  census.used_bytes = s.database_size_bytes;
  census.trace_rows = s.trace_events.rows;
  census.oldest_trace = s.trace_events.oldest;
  census.newest_trace = s.trace_events.newest;
  census.audit_rows = s.audit_log.rows;
  census.oldest_audit = s.audit_log.oldest;
  return census;
}

// Runs one store delete, turning its failure into the pass's error text.
template <typename F>
std::uint64_t store_delete(F&& run) {
  // std::invalid_argument is itself a std::exception, so its handler must come first or its own
  // prefix would never be used.
  try {
    return run();
  } catch (const std::invalid_argument& error) {
    throw PassFailure{std::string("invalid argument: ") + error.what()};
  } catch (const std::exception& error) {
    throw PassFailure{std::string("backend: ") + error.what()};
  }
}

// The cast widens before the multiplication. In 32 bits, 50,000 days times 86,400 is 4,320,000,000
// and would wrap; 90 days give 7,776,000 seconds.
base::Instant days_before(base::Instant now, std::uint32_t days) {
  now.seconds -= static_cast<std::int64_t>(days) * 86'400;
  return now;
}

// An unsigned sum that wrapped is smaller than either operand, which is what the test looks for.
// The largest value plus 1 wraps to 0 and is returned as the largest value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? ~std::uint64_t{0} : sum;
}

// Housekeeping apart from the configured bounds: a failure is logged and does not end the pass.
void prune_announced(const RetentionStore& store, base::Instant now) {
  try {
    // A single call with a row cap, not a loop. If more rows than the cap are stale, the remainder
    // is left for later passes.
    const std::uint64_t pruned = store.prune_announced_peers(
        days_before(now, kAnnouncedPeerStaleDays), kAnnouncedPeerPruneCap);
    if (pruned == 0) return;
    log::info(kRetentionTarget,
              "retention: pruned stale peer announcements (re-derivable; routes and keys "
              "untouched)",
              {{"announced_peers_pruned", pruned},
               {"cutoff_days", std::uint64_t{kAnnouncedPeerStaleDays}},
               {"capped_at", kAnnouncedPeerPruneCap}});
  } catch (const std::exception& error) {
    log::warn(kRetentionTarget, "retention: announced-peer prune failed \u2014 continuing",
              {{"error", error.what()}});
  }
}

struct EvictionReport {
  EvictionPlan plan;
  std::uint64_t evicted_traces = 0;
  std::uint64_t archived_audit_entries = 0;  // the archive is planned, never performed here
  std::uint64_t freed_bytes_estimate = 0;
  // The archive count stays 0 in this code, so in practice this says whether at least one trace
  // row was deleted.
  bool acted() const { return evicted_traces != 0 || archived_audit_entries != 0; }
};

// Plans from one census, deletes, and compares two further ones for the freed bytes. A failed
// delete or census throws PassFailure, and batches already deleted stay deleted.
EvictionReport evict(const RetentionStore& store, const lens::RetentionBounds& bounds,
                     base::Instant now) {
  EvictionReport report;
  report.plan = lens::lens_evict_window(take_census(store), bounds, now);
  // The baseline is read just before the deletes, separately from the census the plan was made on.
  const StoreCensus before = take_census(store);
  if (report.plan.trace_cutoff) {
    // A batch that deletes fewer than a full batch has reached every older row.
    for (;;) {
      // Deletes in batches so that no single call has to remove everything. With a batch of 1000,
      // 2500 old rows go as 1000, 1000 and 500, and the short batch ends the loop; exactly 2000
      // rows need a third call that deletes 0.
      const std::uint64_t deleted = store_delete([&] {
        return store.delete_traces_older_than(*report.plan.trace_cutoff, report.plan.batch);
      });
      report.evicted_traces += deleted;
      if (deleted < report.plan.batch) break;
    }
  }
  if (report.plan.audit_cutoff) {
    log::debug(kEvictionTarget,
               "audit_log_max_age_days configured but lens-core not built with the fenraaudit "
               "passthrough; archive_audit_range was planned but not executed this pass");
  }
  const StoreCensus after = take_census(store);
  // The store may have grown during the pass. The comparison then gives 0, where a plain unsigned
  // subtraction would wrap to a huge number.
  report.freed_bytes_estimate =
      before.used_bytes > after.used_bytes ? before.used_bytes - after.used_bytes : 0;
  return report;
}

// Gives an empty text when there is no instant, as for a store without traces.
std::string instant_text(const std::optional<base::Instant>& at) {
  return at ? base::format_rfc3339(*at) : std::string();
}

}  // namespace

// Uses binary units with one decimal: 1023 gives "1023 B" and 1536 gives "1.5 KiB". The text is
// for people and is rounded, so 1048575 reads "1024.0 KiB".
std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  // Starts below the first unit. Values under 1024 have already returned, so the loop runs at
  // least once and the index is valid when used.
  int unit = -1;
  // Stops at TiB, the last unit in the table; larger sizes just get a larger number, such as
  // "2048.0 TiB".
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// Lists only the bounds that are set, separated by commas, and returns an empty text when there
// are none. The disk bound also shows how full the store is, for example "at 50.0% of cap" when
// half the cap is used.
std::string bounds_text(const lens::RetentionBounds& bounds, std::uint64_t used_bytes) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ", ";
    out += part;
  };
  if (bounds.max_age_days) add("max_age_days=" + std::to_string(*bounds.max_age_days));
  if (bounds.max_disk_gb) {
    const std::uint64_t cap = lens::cap_bytes_of(*bounds.max_disk_gb);
    // A cap of zero bytes is shown as 0% to avoid dividing by zero.
    const double used_percent =
        cap == 0 ? 0.0 : static_cast<double>(used_bytes) / static_cast<double>(cap) * 100.0;
    char text[160];
    std::snprintf(text, sizeof text, "max_disk_gb=%llu (at %.1f%% of cap; evicts from %d%%)",
                  static_cast<unsigned long long>(*bounds.max_disk_gb), used_percent,
                  kTriggerPercent);
    add(text);
  }
  if (bounds.audit_log_max_age_days) {
    add("audit_log_max_age_days=" + std::to_string(*bounds.audit_log_max_age_days));
  }
  return out;
}

// Each function holds shared ownership of the backend, so the returned store stays usable on its
// own after the engine's parts are gone.
RetentionStore engine_retention_store(const engine::EngineParts& engine) {
  RetentionStore store;
  // The summary reads only the backends: hold them, not the engine's parts, so that a loop
  // left running past its teardown budget never reads freed parts.
  auto backends = std::make_shared<engine::EngineParts>();
  backends->backend = engine.backend;
  store.summary = [backends] { return node::node_state::storage_summary(*backends); };
  if (std::shared_ptr<store::Backend> backend = engine.backend) {
    store.prune_announced_peers = [backend](base::Instant cutoff, std::uint64_t max_rows) {
      return backend->prune_announced_peers(cutoff, max_rows);
    };
    store.delete_traces_older_than = [backend](base::Instant cutoff, std::uint64_t max_rows) {
      return backend->delete_traces_older_than(cutoff, max_rows);
    };
  } else {
    // Without a backend the deletes throw instead of reporting 0 rows, which would look like a
    // store with nothing to evict. The prune then logs its warning, and an eviction delete ends
    // the pass with "backend: no store backend".
    auto none = [](base::Instant, std::uint64_t) -> std::uint64_t {
      throw std::runtime_error("no store backend");
    };
    store.prune_announced_peers = none;
    store.delete_traces_older_than = none;
  }
  return store;
}

// Returns the summary even when the pass raised the alarm, so a caller that wants to know whether
// the cap holds must look at the alarm. The string alternative means that a reading or a delete
// failed.
std::variant<RetentionPassSummary, std::string> retention_pass(const RetentionStore& store,
                                                               const lens::RetentionBounds& bounds,
                                                               base::Instant now) {
  // Runs before the bounds are looked at, so announcements are pruned even on a node with no bound
  // configured.
  prune_announced(store, now);
  if (!bounds.any()) {
    log::info(kRetentionTarget,
              "retention pass: no enforceable bound configured (retention.max_age_days = 0, "
              "retention.max_disk_gb = 0, retention.audit_log_max_age_days = 0) \u2014 the local "
              "store is unbounded and will grow until the disk does. Legitimate for an archive "
              "node; set `retention.max_age_days` via POST /v1/config if it is not deliberate.");
    // With no bound there is no cap to miss, so an alarm left from an earlier configuration is
    // taken down.
    node::clear_health_alarm(kUnenforceableAlarm);
    return RetentionPassSummary{};
  }
  // The alarm concerns the disk cap only.
  if (!bounds.max_disk_gb) node::clear_health_alarm(kUnenforceableAlarm);
  try {
    // The state before any delete. It supplies the row counts and the percentage in the messages,
    // while the plan's own figures come from the census inside evict.
    const StoreCensus first = take_census(store);
    const EvictionReport report = evict(store, bounds, now);
    const EvictionPlan& plan = report.plan;
    const std::string text = bounds_text(bounds, first.used_bytes);
    RetentionPassSummary summary{plan.kind, plan.used_bytes, plan.cap_bytes, report.evicted_traces,
                                 report.freed_bytes_estimate};

    // Judged ahead of the other kinds and without a second reading. An age bound may still have
    // deleted traces in this pass; the summary carries that count, but the alarm is raised
    // regardless.
    if (plan.kind == EvictionKind::Unenforceable) {
      log::error(kRetentionTarget,
                 "retention BOUND EXCEEDED AND UNENFORCEABLE \u2014 the store is over its "
                 "configured disk cap and NO configured lever reaches the bytes. This policy can "
                 "delete `trace_events` and archive `audit_log`; the mass is in neither (see "
                 "evictable_rows). No future pass changes this on its own: narrow what this node "
                 "ACCEPTS (consent prefixes / replication planes) or give the node more disk. "
                 "Raising max_disk_gb silences the alarm without freeing a byte.",
                 {{"used_bytes", plan.used_bytes},
                  {"cap_bytes", plan.cap_bytes},
                  {"evictable_rows", plan.evictable_rows},
                  {"trace_rows", first.trace_rows},
                  {"audit_rows", first.audit_rows},
                  {"bounds", text}});
      node::raise_health_alarm(node::error_alarm(
          kUnenforceableAlarm,
          "the configured disk cap cannot be enforced: " + human_bytes(plan.used_bytes) + " of " +
              human_bytes(plan.cap_bytes) + " used, and only " +
              std::to_string(plan.evictable_rows) +
              " rows are reachable by any configured lever. Narrow what this node ACCEPTS "
              "(consent prefixes / replication planes) or give it more disk. Raising max_disk_gb "
              "silences this without freeing a byte."));
      return summary;
    }

    // A pass that acted is judged by a fresh reading, never by its delete counts.
    std::optional<StoreCensus> after;
    // Left empty when nothing was deleted. Below, an empty value therefore also stands for "this
    // pass removed no row".
    if (report.acted()) after = take_census(store);

    switch (plan.kind) {
      case EvictionKind::None:
        break;
      // The disk was below the trigger when planned, so any deletes came from the age bound. If
      // the fresh reading is now at or above the trigger, the alarm goes up at once instead of
      // waiting a cadence; a pass that deleted nothing is not measured again.
      case EvictionKind::UnderTrigger:
        if (after && lens::at_or_above_trigger(after->used_bytes, plan.cap_bytes)) {
          log::error(
              kRetentionTarget,
              "retention pass finished ABOVE the eviction trigger \u2014 the pre-pass "
              "reading was inside bounds and ingestion outran the pass. The next cadence "
              "will plan against the new state; this is the node saying so now rather "
              "than in an hour.",
              {{"used_bytes", after->used_bytes}, {"cap_bytes", plan.cap_bytes}, {"bounds", text}});
          node::raise_health_alarm(node::error_alarm(
              kUnenforceableAlarm,
              "the store crossed its eviction trigger DURING this pass: " +
                  human_bytes(after->used_bytes) + " of " + human_bytes(plan.cap_bytes) +
                  " used, and eviction starts at " + std::to_string(kTriggerPercent) +
                  "% of the cap. Ingestion is outrunning retention."));
          return summary;
        }
        break;
      case EvictionKind::Lever:
        // The plan had a way to free space, yet no row went. Without this case it would fall
        // through to the clearing below and be logged as a steady state.
        if (!after) {
          log::error(kRetentionTarget,
                     "retention BOUND EXCEEDED AND UNENFORCEABLE \u2014 the plan named a lever "
                     "and the pass freed NOTHING. A planned-but-inert lever reports the same "
                     "zero as a healthy sweep; it is not one. Narrow what this node ACCEPTS "
                     "(consent prefixes / replication planes) or give the node more disk.",
                     {{"used_bytes", plan.used_bytes},
                      {"cap_bytes", plan.cap_bytes},
                      {"evictable_rows", saturating_add(first.trace_rows, first.audit_rows)},
                      {"bounds", text}});
          node::raise_health_alarm(node::error_alarm(
              kUnenforceableAlarm,
              "the configured disk cap cannot be enforced: " + human_bytes(plan.used_bytes) +
                  " of " + human_bytes(plan.cap_bytes) +
                  " used. This pass PLANNED to free bytes and freed none, so no future pass "
                  "changes this on its own. Narrow what this node accepts, or give it more "
                  "disk; raising max_disk_gb silences this without freeing a byte."));
          return summary;
        }
        // Deleted rows do not prove that the disk is relieved, so the size is tested against the
        // same trigger again. Only a reading below it lets the pass go on to clear the alarm.
        if (lens::at_or_above_trigger(after->used_bytes, plan.cap_bytes)) {
          log::error(kRetentionTarget,
                     "retention acted and the store is STILL AT OR ABOVE ITS EVICTION TRIGGER "
                     "\u2014 the levers are working and are not keeping up. On SQLite a delete "
                     "need not shrink the file at all (freed pages go on the freelist), so "
                     "'evicted N rows' is not evidence the disk was relieved.",
                     {{"used_bytes", after->used_bytes},
                      {"cap_bytes", plan.cap_bytes},
                      {"evicted_traces", report.evicted_traces},
                      {"archived_audit_entries", report.archived_audit_entries},
                      {"freed_bytes_estimate", report.freed_bytes_estimate},
                      {"bounds", text}});
          node::raise_health_alarm(node::error_alarm(
              kUnenforceableAlarm,
              "the store is still at or above its eviction trigger after a pass that DID "
              "evict: " +
                  human_bytes(after->used_bytes) + " of " + human_bytes(plan.cap_bytes) +
                  " used, and eviction starts at " + std::to_string(kTriggerPercent) +
                  "% of the cap. The levers work but are not keeping up with what this node "
                  "accepts. Narrow the consent prefixes / replication planes, give the node "
                  "more disk, or VACUUM \u2014 on SQLite a delete need not shrink the file."));
          return summary;
        }
        break;
      case EvictionKind::Unenforceable:
        break;  // judged above
    }

    // Reached only by passes that found no trouble with the cap, since each alarm branch above
    // returns first. This is how an alarm from an earlier pass goes away once the store is back
    // below its trigger.
    node::clear_health_alarm(kUnenforceableAlarm);
    if (after) {
      log::info(kRetentionTarget,
                "retention pass EVICTED \u2014 rows removed from the local store per policy",
                {{"evicted_traces", report.evicted_traces},
                 {"archived_audit_entries", report.archived_audit_entries},
                 {"freed_bytes_estimate", report.freed_bytes_estimate},
                 {"trace_rows_remaining", after->trace_rows},
                 {"total_disk_bytes", after->used_bytes},
                 {"bounds", text}});
    } else {
      const std::string oldest = instant_text(first.oldest_trace);
      log::info(kRetentionTarget,
                "retention pass evicted nothing \u2014 the store is inside every configured bound "
                "(steady state, not a fault)",
                {{"trace_rows", first.trace_rows},
                 {"oldest_trace", oldest},
                 {"total_disk_bytes", first.used_bytes},
                 {"bounds", text}});
    }
    return summary;
  } catch (const PassFailure& failure) {
    // The alarm keeps the state it had when the reading or delete failed: without a verdict on the
    // cap it is neither raised nor cleared here.
    return failure.text;
  }
}

}  // namespace fenra::server::loops::retention
