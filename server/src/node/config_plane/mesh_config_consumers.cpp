// The folded mesh configuration and what follows it while the node serves.

#include "node/config_plane/mesh_config_consumers.hpp"

#include <algorithm>

#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/adapter.hpp"

namespace fenra::server::node::config_plane {

namespace {

namespace log = base::log;
// Keeps a shared fold of the mesh configuration current and makes the background concurrency
// ceiling follow it. One blocking task reads the plane periodically, folds it and publishes to
// FoldedMeshConfig when the settings differ. A second task waits on that channel's version and
// passes a changed ceiling to the BackgroundBound. The channel's mutex guards the fold and version
// together, and both tasks end through the stop receiver.
constexpr std::size_t kServeFidelity = 6;
constexpr std::size_t kTracePlane = 8;
constexpr std::size_t kLoadCeiling = 11;
constexpr std::size_t kDefaultCeiling = 64;

// Returns a pointer into `fold`, or null when the key has no setting; the fold must outlive its
// use.
const MeshConfigSetting* setting_of(const MeshConfigFold& fold, std::size_t key) {
  const auto it = std::find_if(fold.settings.begin(), fold.settings.end(),
                               [&](const MeshConfigSetting& s) { return s.key == key; });
  return it == fold.settings.end() ? nullptr : &*it;
}

std::string effective_text(const MeshConfigFold& fold, std::size_t key) {
  const MeshConfigSetting* s = setting_of(fold, key);
  return s == nullptr ? std::string("unknown") : std::to_string(s->effective);
}

// Decides whether a refresh is worth publishing. Settings are compared by position, so a different
// order counts as a change. Two failed reads are equal, so a lasting outage does not wake waiters
// on each period.
bool same_settings(const std::optional<MeshConfigFold>& a, const std::optional<MeshConfigFold>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->settings.size() != b->settings.size() || a->unreadable_roots != b->unreadable_roots)
    return false;
  for (std::size_t i = 0; i < a->settings.size(); ++i) {
    const MeshConfigSetting& l = a->settings[i];
    const MeshConfigSetting& r = b->settings[i];
    if (l.key != r.key || l.effective != r.effective || l.relieved != r.relieved) return false;
  }
  return true;
}

// The future signals that the body has ended, not that it succeeded: a std::exception is logged
// and the future still completes normally. The body is not restarted after such an error. `what`
// is kept as a bare pointer, so it must outlive the task, as the string literals passed here do.
template <typename Body>
std::shared_future<void> spawn_until_stopped(engine::Runtime& runtime, Body body,
                                             const char* what) {
  auto promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = promise->get_future().share();
  runtime.spawn_blocking([promise, body = std::move(body), what]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      log::error(kMeshConfigTarget, std::string(what) + " ended with error", {{"error", e.what()}});
    }
    promise->set_value();
  });
  return done;
}

}  // namespace

// A read that failed outright gives nullopt, while a partial one is logged as a warning and its
// fold is still returned for use.
std::optional<MeshConfigFold> fold_mesh_config(const MeshConfigReading& reading,
                                               std::string_view label) {
  const std::string text(label);
  if (const auto* error = std::get_if<std::string>(&reading)) {
    log::warn(kMeshConfigTarget, text + ": the mesh configuration could not be read",
              {{"error", *error}});
    return std::nullopt;
  }
  const MeshConfigPlane& plane = std::get<MeshConfigPlane>(reading);
  const MeshConfigFold& fold = plane.fold;
  if (!fold.unreadable_roots.empty()) {
    std::string roots;
    for (const std::string& root : fold.unreadable_roots) {
      if (!roots.empty()) roots += ',';
      roots += root;
    }
    log::warn(kMeshConfigTarget, text + ": partial read \u2014 some trust roots were unreadable",
              {{"unreadable_roots", roots},
               {"serve_fidelity", effective_text(fold, kServeFidelity)},
               {"trace_plane", effective_text(fold, kTracePlane)}});
  } else {
    log::info(kMeshConfigTarget, text,
              {{"serve_fidelity", effective_text(fold, kServeFidelity)},
               {"trace_plane", effective_text(fold, kTracePlane)},
               {"readings", static_cast<std::uint64_t>(plane.rows.size())}});
  }
  return fold;
}

// The fold and its version change under one lock, so a waiter that sees the new version finds a
// fold at least that new. Notifying after the lock is released lets woken threads take it at once.
void FoldedMeshConfig::publish(std::optional<MeshConfigFold> fold) {
  {
    std::lock_guard lock(mutex_);
    fold_ = std::move(fold);
    ++version_;
  }
  changed_.notify_all();
}

std::optional<MeshConfigFold> FoldedMeshConfig::latest() const {
  std::lock_guard lock(mutex_);
  return fold_;
}

std::uint64_t FoldedMeshConfig::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// Returns at once if the version already differs from `seen`, so a publish made before the call
// still counts. On timeout the result equals `seen`, which is how callers recognise that nothing
// changed. Several publishes may be seen as one step.
std::uint64_t FoldedMeshConfig::wait_past(std::uint64_t seen,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
  return version_;
}

std::size_t load_ceiling_permits(const std::optional<MeshConfigFold>& fold) {
  if (!fold) return kDefaultCeiling;
  const MeshConfigSetting* s = setting_of(*fold, kLoadCeiling);
  if (s == nullptr) return kDefaultCeiling;
  // Clamping happens while the value is still signed: -5 becomes 1, where casting first would give
  // a huge size. Likewise 0 becomes 1 and 9000 becomes 4096.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(s->effective, 1, 4096));
}

std::shared_future<void> spawn_mesh_config_consumer(engine::Runtime& runtime,
                                                    std::shared_ptr<FoldedMeshConfig> channel,
                                                    std::function<MeshConfigReading()> read,
                                                    WatchReceiver stop,
                                                    std::chrono::milliseconds period) {
  return spawn_until_stopped(
      runtime,
      [channel = std::move(channel), read = std::move(read), stop = std::move(stop), period] {
        // The wait comes before the read, so the first refresh happens one period after the start.
        // A stop raised during a read takes effect only once that read and any publish are done.
        while (!stop.wait_for_true(period)) {
          // With the sender gone nobody could raise the stop any more, so the task ends instead of
          // polling on.
          if (stop.sender_gone()) return;
          std::optional<MeshConfigFold> fold = fold_mesh_config(read(), "mesh-config consumer refreshed");
          // A failed read is published too, as an empty fold, which sends the load ceiling back to
          // its default of 64.
          if (!same_settings(fold, channel->latest())) channel->publish(std::move(fold));
        }
      },
      "mesh-config consumer");
}

// Returns the new ceiling for the caller to keep as its next `current`, or nullopt when nothing
// moved. The target is set before reconciling so that the permits are adjusted to the new figure.
std::optional<std::size_t> follow_load_ceiling(adapter::BackgroundBound& bound,
                                               const std::optional<MeshConfigFold>& fold,
                                               std::size_t current) {
  const std::size_t target = load_ceiling_permits(fold);
  if (target == current) return std::nullopt;
  bound.set_target(target);
  bound.reconcile_permits();
  const MeshConfigSetting* s = fold ? setting_of(*fold, kLoadCeiling) : nullptr;
  log::info("fenra_server::compose", "background concurrency ceiling changed (load.ceiling)",
            {{"from", static_cast<std::uint64_t>(current)},
             {"to", static_cast<std::uint64_t>(target)},
             {"relieved", s != nullptr && s->relieved}});
  return target;
}

// Nothing is applied on entry, so the bound should already stand at the ceiling that the channel's
// fold gives.
std::shared_future<void> watch_load_ceiling(engine::Runtime& runtime,
                                            std::shared_ptr<adapter::BackgroundBound> bound,
                                            std::shared_ptr<FoldedMeshConfig> channel,
                                            WatchReceiver stop) {
  return spawn_until_stopped(
      runtime,
      [bound = std::move(bound), channel = std::move(channel), stop = std::move(stop)] {
        std::size_t current = load_ceiling_permits(channel->latest());
        std::uint64_t seen = channel->version();
        while (!stop.value() && !stop.sender_gone()) {
          // The 100 ms limit bounds how long a stop can go unnoticed and also paces the
          // reconciling done while nothing changes.
          const std::uint64_t now = channel->wait_past(seen, std::chrono::milliseconds(100));
          if (now == seen) {
            // Permits held by running work when the ceiling dropped come back here.
            bound->reconcile_permits();
            continue;
          }
          // The version is recorded before the fold is fetched. If another publish lands in
          // between, the newer fold is used now and the next wait returns at once, finding the
          // target already equal to `current`.
          seen = now;
          if (auto moved = follow_load_ceiling(*bound, channel->latest(), current)) current = *moved;
        }
      },
      "load.ceiling watcher");
}

}  // namespace fenra::server::node::config_plane
