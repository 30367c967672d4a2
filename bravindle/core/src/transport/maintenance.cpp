// The engine's timed upkeep. The engine owns no timer: the node's tick runs this pass first,
// with the core locked, and everything the pass decides leaves as send actions and transport
// events that the tick drains afterwards.
//
// Phases that change the table they walk collect the keys first, in key order, so the events
// they queue come out in ascending destination order.

#include <algorithm>
#include <set>

#include "bravindle/core/transport.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// Expires old state from the engine's tables and queues the events and path requests that follow
// from it. One pass reads the clock and runs its phases in a fixed order: paths go first, then
// reverse entries, receipts and links, and only afterwards the state that is kept because a path
// or known destination exists. The announce cache is culled after those tables have shrunk, so it
// is judged by what remains. Periodic table reports close the pass and keep their own timestamps
// in the engine.
constexpr std::uint64_t kReverseEntryLifetimeMs = 480'000;
constexpr std::uint64_t kConcludedReceiptGraceMs = 30'000;
constexpr std::uint64_t kLocalClientDestLifetimeMs = 21'600'000;
constexpr std::uint64_t kKnownDozizozLifetimeMs = 2'592'000'000;
constexpr std::uint64_t kPathRequestWindowMs = 20'000;
constexpr std::uint64_t kPathTableReportMs = 10'000;
constexpr std::uint64_t kIdleLinkMs = 900'000;
constexpr std::uint64_t kPathEntriesReportMs = 300'000;

// Gives zero when the stamp lies ahead of now, where plain unsigned subtraction would wrap to a
// huge age and expire a fresh entry.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void expire_paths(TransportEngine& engine, std::uint64_t now) {
  std::vector<DestinationHash> lost;
  for (const auto& [d, entry] : engine.path_table.entries()) {
    // The comparison is strict, so a path whose expiry equals now survives this pass.
    if (entry.second.expires < now) lost.push_back(d);
  }
  for (const auto& d : lost) {
    engine.path_table.remove(d);
    engine.event_queue.emplace_back(PathLost{d});
  }
}

void expire_receipts(TransportEngine& engine, std::uint64_t now) {
  std::vector<Hash16> failed;
  // Receipts already pushed out of the table are reported as failed first, ahead of the timeouts
  // found below.
  for (const Receipt& r : engine.culled_receipts) failed.push_back(truncated_hash(r.packet_hash));
  engine.culled_receipts.clear();
  // The flag tells whether removal must be reported: true for a receipt that timed out, false for
  // one that had already concluded.
  std::vector<std::pair<Hash16, bool>> gone;
  for (const auto& [key, entry] : engine.receipts.entries()) {
    const Receipt& r = entry.second;
    const std::uint64_t age = elapsed(now, r.sent_at);
    if (!r.concluded && age > r.timeout_ms) {
      gone.emplace_back(key, true);
    } else if (r.concluded &&
               age > detail::saturating_add(r.timeout_ms, kConcludedReceiptGraceMs)) {
      gone.emplace_back(key, false);
    }
  }
  for (const auto& [key, report] : gone) {
    // Copied before the removal, since the packet hash is still needed once the entry is gone.
    const Receipt r = *engine.receipts.get(key);
    engine.receipts.remove(key);
    if (report) failed.push_back(truncated_hash(r.packet_hash));
  }
  for (const auto& h : failed) engine.event_queue.emplace_back(DeliveryFailed{h});
}

void expire_dependent_tables(TransportEngine& engine) {
  const std::uint64_t cull = engine.now_ms();
  engine.local_client_known_dests.remove_if([&](const DestinationHash&, std::uint64_t seen) {
    return elapsed(cull, seen) >= kLocalClientDestLifetimeMs;
  });
  std::vector<DestinationHash> old_dozizozs;
  for (const auto& [d, entry] : engine.known_dozizozs.entries()) {
    if (elapsed(cull, entry.second.received_at) >= kKnownDozizozLifetimeMs)
      old_dozizozs.push_back(d);
  }
  for (const auto& d : old_dozizozs) {
    engine.known_dozizozs.remove(d);
    // The callback is optional and runs only after the in-memory entry has been removed.
    if (engine.forget_stored_dozizoz) engine.forget_stored_dozizoz(d);
  }
  engine.discovery_path_requests.remove_if(
      [&](const DestinationHash&, const PendingPathRequest& r) { return r.deadline <= cull; });
  engine.path_requests.remove_if([&](const DestinationHash&, std::uint64_t sent) {
    return elapsed(cull, sent) >= kPathRequestWindowMs;
  });
}

// Keeps a cached announce while its destination has a path, is local, is known from a local
// client, or is marked as retained (mark 1). Everything else is dropped, whatever its age.
void cull_announce_cache(TransportEngine& engine) {
  std::set<DestinationHash> keep;
  for (const Hash16& own : engine.local_destinations) keep.insert(DestinationHash{own});
  for (const auto& [d, entry] : engine.local_client_known_dests.entries()) keep.insert(d);
  engine.announce_cache.remove_if([&](const DestinationHash& d, const std::vector<std::uint8_t>&) {
    if (engine.path_table.contains(d) || keep.contains(d)) return false;
    const KnownDestUse* use = engine.known_dest_use.get(d);
    return use == nullptr || use->mark != 1;
  });
}

void reevaluate_bursts(TransportEngine& engine) {
  std::vector<InterfaceId> ids;
  // The ids are copied first so that the calls below never run while burst_states is being
  // iterated.
  for (const auto& [id, state] : engine.burst_states) ids.push_back(id);
  for (const InterfaceId id : ids) {
    const auto control = engine.ingress_control.find(id);
    // An interface with no entry in ingress_control is treated as controlled; only an explicit
    // false skips it.
    if (control != engine.ingress_control.end() && !control->second) continue;
    should_ingress_limit(engine, id);
    path_request_burst_active(engine, id);
  }
}

}  // namespace

// Removes validated links idle for over 15 minutes and unvalidated ones past their proof deadline.
// Only the unvalidated ones go on to the second loop, where a missing proof is taken as a reason
// to look for a new path.
void expire_link_table(TransportEngine& engine, std::uint64_t now) {
  std::vector<std::pair<LinkId, LinkEntry>> gone;
  for (const auto& [id, entry] : engine.link_table.entries()) {
    const LinkEntry& l = entry.second;
    const bool expired =
        l.validated ? elapsed(now, l.timestamp) > kIdleLinkMs : now > l.proof_timeout;
    if (expired) gone.emplace_back(id, l);
  }
  for (const auto& [id, l] : gone) engine.link_table.remove(id);
  const bool transport = engine.settings.enable_transport;
  for (const auto& [id, l] : gone) {
    if (l.validated) continue;
    const DestinationHash& d = l.destination_hash;
    const std::uint64_t* asked = engine.path_requests.get(d);
    // A path request sent within the last 20 seconds suppresses another one, except when no path
    // is known at all.
    const bool recent = asked != nullptr && elapsed(now, *asked) < kPathRequestWindowMs;
    const PathEntry* path = engine.path_table.get(d);
    bool distrust = false;
    bool request = false;
    // Three outcomes: with no path, or a request that arrived with 0 hops, a path is requested;
    // with 1 hop on either side the present path is also distrusted; otherwise, say 2 hops taken
    // and 3 on the path, nothing happens.
    if (path == nullptr || (!recent && l.hops == 0)) {
      request = true;
    } else if (!recent && (path->hops == 1 || l.hops == 1)) {
      distrust = request = true;
    }
    if (distrust && transport) engine.path_states.insert(d, 1);
    if (!request) continue;
    // Without transport the old path is dropped before asking for a new one, and PathLost is
    // queued only if there was a path to remove.
    if (!transport && engine.path_table.remove(d)) engine.event_queue.emplace_back(PathLost{d});
    const auto sent = request_path(engine, d, std::nullopt, own_path_request_tag(now, d));
    if (!sent.ok() && trace::enabled(Level::kDebug)) {
      const std::string e = sent.error().display();
      fenra::base::log::debug(trace::kTransport, "path request failed (best-effort)", {{"e", e}});
    }
  }
}

void transport_maintenance(TransportEngine& engine) {
  const std::uint64_t now = engine.now_ms();
  expire_paths(engine, now);
  // Every write of a reverse entry stamps it with the engine's monotonic now, so stamps never
  // fall along the table's write order: the expired entries are the oldest written ones.
  engine.reverse_table.remove_oldest_while([&](const Hash16&, const ReverseEntry& e) {
    return elapsed(now, e.timestamp) > kReverseEntryLifetimeMs;
  });
  expire_receipts(engine, now);
  emit_announce(engine, now);
  release_announce_queues(engine, now);
  expire_link_table(engine, now);
  // States of paths removed earlier in this pass go too, so a later path to the same destination
  // does not inherit them.
  engine.path_states.remove_if(
      [&](const DestinationHash& d, std::uint8_t) { return !engine.path_table.contains(d); });
  expire_dependent_tables(engine);
  cull_announce_cache(engine);
  std::erase_if(engine.pending_local_path_requests,
                [&](const auto& kv) { return kv.second.deadline <= now; });
  reevaluate_bursts(engine);
  release_held_announces(engine);
  dump_path_table(engine, now);
}

void dump_path_table(TransportEngine& engine, std::uint64_t now) {
  if (elapsed(now, engine.last_path_table_dump_ms) < kPathTableReportMs) return;
  // Stamped even when debug logging is off, because the stamp also paces the drop summary at the
  // end.
  engine.last_path_table_dump_ms = now;
  const bool debug = trace::enabled(Level::kDebug);
  if (debug) {
    trace::event(Level::kDebug, trace::kTransport, "PATH_TABLE",
                 {{"size", engine.path_table.size()}});
  }
  // Tested only on passes that get beyond the 10-second check above, so the full listing always
  // accompanies a size report.
  if (engine.settings.path_entries_dump &&
      elapsed(now, engine.last_path_entries_dump_ms) >= kPathEntriesReportMs) {
    engine.last_path_entries_dump_ms = now;
    if (debug) {
      for (const auto& [d, entry] : engine.path_table.entries()) {
        const PathEntry& p = entry.second;
        const std::string dst = trace::dst(d);
        const std::string iface = trace::iface(engine, p.interface);
        const std::string next = p.next_hop ? to_hex(*p.next_hop) : "None";
        // The arguments of elapsed are swapped on purpose to give the time left, which is zero for
        // a path already past its expiry.
        trace::event(Level::kDebug, trace::kTransport, "PATH_TABLE_ENTRY",
                     {{"dst", dst},
                      {"hops", static_cast<unsigned>(p.hops)},
                      {"iface", iface},
                      {"next_hop", next},
                      {"expires_in_ms", elapsed(p.expires, now)}});
      }
    }
  }
  emit_drop_summary(engine);
}

}  // namespace bravindle
