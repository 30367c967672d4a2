#pragma once

// What an embedding host hands the composition: its adapter configuration and the adapter's
// hooks. The lens-only node's adapter contributes nothing and succeeds at once.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/server/watch.hpp"

namespace fenra::server::adapter {

// What an adapter says of itself: its type name, and whether it is enabled.
struct AdapterStatus {
  std::string type_name;
  bool enabled = false;
  bool operator==(const AdapterStatus&) const = default;
};
// Its type name, and whether an adapter is present at all behind the node.
struct AdapterPresence {
  std::string type_name;
  bool present = false;
  bool operator==(const AdapterPresence&) const = default;
};

// The host adapter's hooks. Each may block (a Python host's run on a worker thread with the
// interpreter lock); failures are thrown. The two answers about the adapter never fail.
class HostAdapter {
 public:
  virtual ~HostAdapter() = default;
  virtual AdapterStatus adapter_status() const = 0;
  virtual AdapterPresence adapter_presence() const = 0;
  virtual void start() = 0;
  // Runs until `stop` turns true or its sender is gone (a bare node lets go of it at once).
  virtual void lifecycle(WatchReceiver stop) = 0;
  virtual void stop() = 0;
};

// The adapter of a node started without a host: enabled, yet no adapter is present; it keeps no
// state, so every call, in any order and any number of times, answers the same.
class NoopAdapter final : public HostAdapter {
 public:
  AdapterStatus adapter_status() const override { return {"noop", true}; }
  AdapterPresence adapter_presence() const override { return {"noop", false}; }
  void start() override {}
  void lifecycle(WatchReceiver stop) override { stop.release(); }
  void stop() override {}
};

struct AdapterConfig {
  std::string adapter_type = "python";
  std::vector<std::pair<std::string, std::string>> proxy_routes;  // (prefix, upstream), in order
  bool enabled = true;
  std::shared_ptr<HostAdapter> adapter;
};

// The upstream of the first proxy route whose prefix begins with "/v1/agent", else of the first
// route, trailing slashes removed; none without routes.
std::optional<std::string> agent_upstream(const AdapterConfig& config);

// FENRA_DEVICE_CLASS: "server", "laptop", "phone", "embedded", "agent" or "service"; anything
// else is "server" (with a warning when set).
std::string device_class();

// The bound on concurrent background work: a counting semaphore whose granted permits follow a
// target. Withdrawals take back only free permits; the rest follow once work releases them.
class BackgroundBound {
 public:
  explicit BackgroundBound(std::size_t target);

  bool try_acquire();
  void release();
  std::size_t granted_permits() const;
  std::size_t free_permits() const;
  void set_target(std::size_t target);
  void reconcile_permits();

 private:
  mutable std::mutex mutex_;  // guards target_, granted_, free_
  std::size_t target_;
  std::size_t granted_ = 0;
  std::size_t free_ = 0;
};

}  // namespace fenra::server::adapter
