#pragma once

// Trace receipts: a node's signed statement of what it holds of one agent's traces, the bytes
// that are signed (a fixed member order, not the canonical JSON), the detached signed-object
// document over them, and GET /v1/traces/receipt with the shared rate bucket and the bound on
// concurrent signings that protect the node's signer from unauthenticated callers.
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

#include "fenra/base/instant.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::routes::traces {

struct Newest {
  std::string trace_id;
  base::Instant started_at;
  base::Instant completed_at;
  bool operator==(const Newest&) const = default;
};

struct Receipt {
  std::string agent_id_hash;
  std::uint64_t traces = 0;
  std::optional<Newest> newest;
  std::optional<std::string> asked_trace_id;
  std::optional<bool> holds_trace;
  std::optional<std::string> nonce;
  base::Instant read_at;
  bool operator==(const Receipt&) const = default;
};

// The signed bytes: compact JSON, members in their fixed order, null for no newest, absent
// optional members left out, instants as RFC 3339 UTC with 0, 3, 6 or 9 fraction digits.
std::string write_receipt(const Receipt& receipt);
// Readers by member name: unknown members ignored; a missing or mistyped required member throws
// base::Error naming it.
Receipt read_receipt(const base::json::Value& value);
Newest read_newest(const base::json::Value& value);

// The detached hybrid signature document over `bytes` with `label`, made with the engine's
// LocalSigner under this node's federation key id. Throws base::Error with the failing step's
// text ("sign_object: resolve this node's derived federation key_id: ...", "jcs (rfc 8785):
// ...", or the signer's own).
base::json::Value sign_object(const engine::EngineParts& engine, std::string_view bytes,
                              std::string_view label);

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
