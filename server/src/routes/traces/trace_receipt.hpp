#pragma once

// GET /v1/traces/receipt: this node's signed trace receipt (node/traces/trace_receipt_record),
// behind the shared rate bucket and the bound on concurrent signings that protect the node's
// signer from unauthenticated callers.
//
// Threads: requests run on the blocking pool; the bucket's mutex is held for its arithmetic
// only; at most four requests are past the signing slots at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/server/http/router.hpp"
#include "node/traces/trace_receipt_record.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::routes::traces {

// The endpoint's shared state: one per router.
class ReceiptGate {
 public:
  static constexpr unsigned kMaxInFlight = 4;
  static constexpr double kCapacity = 30.0;
  static constexpr double kRefillPerSecond = 10.0;
  static constexpr std::chrono::milliseconds kSlotWait{2000};

  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `now` is the bucket's clock and `slot_wait` how long a request waits for a signing slot: a
  // node keeps the defaults; a test drives the clock and shortens the wait.
  explicit ReceiptGate(Now now = &std::chrono::steady_clock::now,
                       std::chrono::milliseconds slot_wait = kSlotWait);
  // Step 1: takes a token, or answers the Retry-After seconds of the refusal.
  std::optional<std::uint32_t> take_token();
  // Step 2: a signing slot within `wait`, or false.
  bool acquire_slot(std::chrono::milliseconds wait);
  void release_slot();
  std::chrono::milliseconds slot_wait() const { return slot_wait_; }

 private:
  const Now now_;
  const std::chrono::milliseconds slot_wait_;
  std::mutex bucket_mutex_;
  double tokens_;
  std::chrono::steady_clock::time_point last_refill_;
  std::mutex slot_mutex_;
  std::condition_variable slot_freed_;
  unsigned free_slots_ = kMaxInFlight;
};

http::Response trace_receipt(const engine::EngineParts& engine, ReceiptGate& gate,
                             const http::Request& request);

// GET /v1/traces/receipt.
http::Router receipt_router(const engine::EngineParts& engine);

}  // namespace fenra::server::routes::traces
