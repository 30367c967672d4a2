#pragma once

// The node's health answer: memory from the control-group files (version 2, else version 1),
// CPU and I/O pressure (PSI), the degradation entries those readings keep current, the standing
// health alarms of the background detectors, the reachability of the node's store, and the
// contract declaration. An entry or alarm of severity "error" or "critical" makes the node
// degraded. Nothing here fails: an unreadable file becomes an "unavailable" reading, a store
// that does not answer an entry that says so.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::server::routes::health {

// Where the readings come from; tests point these at a tree of their own.
struct HostPaths {
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  std::filesystem::path proc_self_cgroup = "/proc/self/cgroup";
  std::filesystem::path proc_pressure = "/proc/pressure";
  std::filesystem::path own_ns = "/proc/self/ns/cgroup";
  std::filesystem::path init_ns = "/proc/1/ns/cgroup";
};

struct MemoryUnlimited {
  std::uint64_t usage_bytes;
};
struct MemoryLimited {
  std::uint64_t usage_bytes;
  std::uint64_t limit_bytes;
  double used_pct;  // one decimal
  std::string limit_source;
  bool own_level;  // the binding level is the process's own control group
};
struct MemoryUnavailable {
  std::string reason;
};
using MemoryReading = std::variant<MemoryUnlimited, MemoryLimited, MemoryUnavailable>;

struct PressureReading {
  double some_avg10 = 0;
  std::optional<double> full_avg10;
  bool host_wide = false;
};

MemoryReading read_memory(const HostPaths& paths);
// The reading or the error text.
std::variant<PressureReading, std::string> read_psi(const HostPaths& paths,
                                                    const std::string& resource);

// Keep the degradation entries current.
void apply_memory_reading(const MemoryReading& reading);
void apply_pressure_reading(const std::string& resource, const PressureReading& reading);

base::json::Value contract_declaration();

// One look at the node's store: none when it answered, else why it could not be reached.
using StoreProbe = std::function<std::optional<std::string>()>;

// A read of the store run on a worker thread of its own and waited for at most a bound, so that
// a store that hangs holds a health answer no longer than that. A read still out when the next
// look comes is waited for again rather than started twice: a hanging store holds one thread,
// never one per request. A read that ended before a look came (it outlived the look that started
// it) is older than that look: its outcome is dropped and the look reads anew. The worker is
// owned here and joined, never left running past its owner. Any thread.
class BoundedStoreRead {
 public:
  BoundedStoreRead() = default;
  BoundedStoreRead(const BoundedStoreRead&) = delete;
  BoundedStoreRead& operator=(const BoundedStoreRead&) = delete;
  // Joins the worker: a read still out is waited for to its end (the store's own time-out).
  ~BoundedStoreRead();

  // The read's error text, none when it answered, or "the store did not answer within {bound}"
  // while it is out.
  std::optional<std::string> look(const std::function<void()>& read,
                                  std::chrono::milliseconds bound);
  // Waits at most `bound` for the read still out to end and joins its worker; answers whether no
  // read is out any more.
  bool settle(std::chrono::milliseconds bound);

 private:
  void run(const std::function<void()>& read);

  std::mutex mutex_;  // guards the rest
  std::condition_variable ended_;
  std::thread worker_;  // the last read's; joinable until joined by the next look or settle
  bool out_ = false;    // the worker's read has not ended
  std::uint64_t looks_ = 0;  // the looks made
  // The last read's outcome, and the looks made when it ended: a look answers only with an
  // outcome that ended after it was made.
  std::optional<std::string> outcome_;
  std::uint64_t ended_at_look_ = 0;
};

// How long a health answer waits for the store.
inline constexpr std::chrono::milliseconds kStoreProbeTimeout{3000};
// The live engine's store, looked at through one key lookup on its directory (bounded by
// kStoreProbeTimeout); none when the process runs no engine.
std::optional<std::string> probe_live_store();
// Settles the live store's probe (BoundedStoreRead::settle): the serve's teardown calls it once
// nothing can ask for health any more, before the engine closes, so that no read runs on against
// a closing store.
bool settle_live_store_probe(std::chrono::milliseconds bound);

// The entry a store that cannot be reached stands under (severity "error": it degrades).
inline constexpr std::string_view kStoreUnreachableCode = "store.unreachable";
// What the node's own state (GET /v1/node/state) reads: its band and the signals that read red.
struct NodeStateReading {
  std::string band;
  std::vector<std::string> red_signals;
};
inline constexpr std::string_view kNodeStateRedCode = "node_state.red";
// {"data": {...}}; one evaluation at a time. A node state reading red stands among the warnings
// (code "node_state.red", severity "warning": it says what the node state says, it does not
// degrade the node). The store's probe keeps the "store.unreachable" entry current.
base::json::Value build_health_body(const HostPaths& paths = {},
                                    const std::optional<NodeStateReading>& node_state = {},
                                    const StoreProbe& store = probe_live_store);
// The /health answer: status, version, conformance, node. A store that cannot be reached makes
// the status "degraded" and adds `warnings` with its entry.
base::json::Value liveness_body(const StoreProbe& store = probe_live_store);

inline constexpr std::string_view kNodeVersion = "0.5.220";

}  // namespace fenra::server::routes::health
