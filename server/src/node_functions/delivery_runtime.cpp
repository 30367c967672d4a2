#include <atomic>
#include <memory>
#include <mutex>

#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/node_functions.hpp"
#include "fenra/server/serve.hpp"

namespace fenra::server::node_functions {

namespace {

constexpr std::string_view kTarget = "fenra_server::federation_delivery";

// Written once, under the mutex, by the first start that succeeds; read without it afterwards
// through the atomic pointer. The runtime is never destroyed: signing and bearer checks of any
// thread may block on it until the process ends.
struct DeliverySlot {
  std::mutex mutex;
  std::unique_ptr<engine::Runtime> runtime;
  std::atomic<engine::Runtime*> published{nullptr};
  std::uint64_t rooted = 0;
};

DeliverySlot& slot() {
  static DeliverySlot* const instance = new DeliverySlot;  // outlives every static destructor
  return *instance;
}

}  // namespace

engine::Runtime* delivery_runtime() { return slot().published.load(std::memory_order_acquire); }

std::uint64_t start_delivery(const std::optional<std::uint32_t>& cadence_seconds,
                             bool announce_logger) {
  DeliverySlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.runtime) {
    base::log::info(kTarget, "federation delivery already started in this process \u2014 no-op");
    return s.rooted;
  }
  if (!engine::EngineHandle::current()) {
    throw NodeError(
        "federation delivery: no in-process persist Engine (current_rust_engine() is None) "
        "\u2014 call after the embedded engine is initialized");
  }
  std::unique_ptr<engine::Runtime> runtime;
  try {
    runtime = std::make_unique<engine::Runtime>(serve_runtime_options("fenra-fed-delivery"));
  } catch (const std::exception& e) {
    throw NodeError::context("build federation-delivery runtime", e);
  }
  // No canonical delivery target is known to this build's directory, so none is rooted and no
  // trace leaves through this runtime; it serves the signing and bearer functions that wait on
  // it. Said loudly, so that a host does not read the start as traces flowing.
  s.rooted = 0;
  base::log::warn(kTarget,
                  "federation delivery runtime started \u2014 no canonical delivery target is "
                  "rooted, so no trace is delivered from this process",
                  {{"cadence_seconds", cadence_seconds ? std::to_string(*cadence_seconds)
                                                       : std::string("default")},
                   {"announce_logger", announce_logger ? "true" : "false"},
                   {"rooted", std::to_string(s.rooted)}});
  s.runtime = std::move(runtime);
  s.published.store(s.runtime.get(), std::memory_order_release);
  return s.rooted;
}

}  // namespace fenra::server::node_functions
