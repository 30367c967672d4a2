/*
 * Answers status requests from one process-wide snapshot and renews it in the background. A fresh
 * snapshot is returned at once; otherwise the request that wins the in_flight mark spawns
 * refresh_mesh_status, and others meanwhile get the last snapshot or a placeholder. The mark
 * passes from that request to the refresh, which stores its result before clearing it.
 */
#include "routes/operator/mesh_status.hpp"

#include <atomic>
#include <mutex>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::operator_acts {

namespace {

namespace json = base::json;

// A complete snapshot lasts 900 seconds, one with an unread part only 30, so a failed read is
// retried soon.
constexpr std::uint64_t kFreshSeconds = 900;
constexpr std::uint64_t kPartialSeconds = 30;

std::mutex slot_mutex;  // guards slot
// Call with slot_mutex held, and copy the value out before releasing it: the returned reference is
// to the shared object itself.
std::optional<MeshStatusSnapshot>& slot() {
  static std::optional<MeshStatusSnapshot> held;
  return held;
}
std::atomic<bool> in_flight{false};

// Age is cut to whole seconds and the limit is exclusive: a complete snapshot aged 899.9 seconds
// counts as 899 and is fresh, at 900 it is not.
bool fresh(const MeshStatusSnapshot& snapshot, std::chrono::steady_clock::time_point now) {
  // A caller reads `now` before taking the lock, so a refresh may store a later taken_at in
  // between. Cast to unsigned, a negative age would look huge; it counts as 0 instead.
  const auto age = now < snapshot.taken_at
                       ? std::chrono::seconds(0)
                       : std::chrono::duration_cast<std::chrono::seconds>(now - snapshot.taken_at);
  const std::uint64_t limit = snapshot.unavailable.empty() ? kFreshSeconds : kPartialSeconds;
  return static_cast<std::uint64_t>(age.count()) < limit;
}

// Goes into a reply but not into the slot. Its counts are null and its stale_after_seconds stays
// 0.
MeshStatusSnapshot placeholder(std::string why) {
  MeshStatusSnapshot out;
  out.as_of = base::Instant::now();
  out.unavailable.push_back(std::move(why));
  return out;
}

http::Response answer(const MeshStatusSnapshot& snapshot) {
  return http::Response::json(200, mesh_status_json(snapshot));
}

}  // namespace

std::optional<MeshStatusSnapshot> fresh_mesh_status_snapshot(
    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(slot_mutex);
  if (slot() && fresh(*slot(), now)) return slot();
  return std::nullopt;
}

std::optional<MeshStatusSnapshot> latest_mesh_status_snapshot() {
  std::lock_guard lock(slot_mutex);
  return slot();
}

void clear_mesh_status_snapshot() {
  std::lock_guard lock(slot_mutex);
  slot().reset();
}

void refresh_mesh_status(const MeshStatusSource& source) {
  // The mark is this refresh's from the start: cleared however the refresh ends.
  struct ClearMark {
    // As the first local it is destroyed last, after the snapshot is stored and the lock released,
    // so whoever wins the mark next finds the new snapshot.
    ~ClearMark() { in_flight.store(false, std::memory_order_release); }
  } clear_mark;
  MeshStatusSnapshot snapshot;
  try {
    const auto [keys, traces] = source.store_counts();
    snapshot.identities = keys;
    snapshot.trace_events = traces;
  } catch (const std::exception& error) {
    snapshot.unavailable.push_back(
        "identities and trace_events: the store summary could not be read (" +
        std::string(error.what()) +
        "). These are reported as null, not zero \u2014 an unread count is not an empty mesh.");
  }
  // A pinned identity wins and the derived one is then not resolved. An empty callback counts as
  // nothing pinned.
  if (auto pinned = source.pinned_key_id ? source.pinned_key_id() : std::nullopt) {
    snapshot.observer_key_id = std::move(pinned);
  } else {
    try {
      snapshot.observer_key_id = source.derived_key_id();
    } catch (const std::exception& error) {
      snapshot.unavailable.push_back("observer_key_id: could not resolve this node's key (" +
                                     std::string(error.what()) + ")");
    }
  }
  snapshot.as_of = base::Instant::now();
  snapshot.stale_after_seconds = snapshot.unavailable.empty() ? kFreshSeconds : kPartialSeconds;
  // Age is measured on the steady clock, which wall-clock changes do not move; as_of is the time
  // shown to clients.
  snapshot.taken_at = std::chrono::steady_clock::now();
  std::lock_guard lock(slot_mutex);
  slot() = std::move(snapshot);
}

std::string mesh_status_json(const MeshStatusSnapshot& snapshot) {
  const auto count = [](const std::optional<std::uint64_t>& n) {
    return n ? json::Value(*n) : json::Value();
  };
  json::Array unavailable;
  for (const std::string& why : snapshot.unavailable) unavailable.emplace_back(why);
  json::Object out;
  out.push_back("as_of", base::format_rfc3339(snapshot.as_of));
  out.push_back("stale_after_seconds", snapshot.stale_after_seconds);
  out.push_back("observer_key_id",
                snapshot.observer_key_id ? json::Value(*snapshot.observer_key_id) : json::Value());
  out.push_back("identities", count(snapshot.identities));
  out.push_back("trace_events", count(snapshot.trace_events));
  out.push_back("unavailable", json::Value(std::move(unavailable)));
  return json::write_compact(json::Value(std::move(out)));
}

http::Response get_mesh_status(const std::shared_ptr<const MeshStatusSource>& source) {
  if (auto snapshot = fresh_mesh_status_snapshot(std::chrono::steady_clock::now())) {
    return answer(*snapshot);
  }
  // The exchange returns the old value: true means another request or its refresh holds the mark,
  // so this one starts nothing.
  if (in_flight.exchange(true, std::memory_order_acq_rel)) {
    if (auto stale = latest_mesh_status_snapshot()) return answer(*stale);
    return answer(placeholder("a refresh is already in flight and no snapshot has been taken yet"));
  }
  // This request holds the mark; a refresh may have finished since the first look.
  if (auto snapshot = fresh_mesh_status_snapshot(std::chrono::steady_clock::now())) {
    // No refresh runs on this path, so the mark must be given back here or later requests could
    // not start one.
    in_flight.store(false, std::memory_order_release);
    return answer(*snapshot);
  }
  // Copied before the spawn, so the answer does not depend on how quickly the refresh finishes.
  const std::optional<MeshStatusSnapshot> stale = latest_mesh_status_snapshot();
  try {
    source->spawn([source] { refresh_mesh_status(*source); });
  } catch (const std::exception&) {
    // Nothing will run the refresh: the mark goes back so a later request can start one.
    in_flight.store(false, std::memory_order_release);
  }
  if (stale) return answer(*stale);
  return answer(placeholder("the first snapshot is being taken now"));
}

}  // namespace fenra::server::routes::operator_acts
