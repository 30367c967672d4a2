/*
 * Answers a caller with a signed statement of how many traces an agent has on this node, which is
 * the newest and, if asked, whether one given trace is held. receipt_router makes one ReceiptGate
 * that its requests share. trace_receipt passes through it in a fixed order, token first and then
 * slot, and only then checks the parameters, reads the store and signs. Store and signing failures
 * come back as 503, with the failed step named in the message.
 */
#include "routes/traces/trace_receipt.hpp"

#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "fenra/base/text.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "routes/traces/query.hpp"

namespace fenra::server::routes::traces {

namespace json = base::json;
namespace rq = store::read_query;

namespace {

constexpr std::string_view kNoReadBackend =
    "this Engine has no read-capable backend (expected SQLite or PostgreSQL) \u2014 trace "
    "lookups are unavailable on this node";

// Goes through the JSON writer because messages can carry a caller's trace id or an exception's
// text.
http::Response refuse(int status, std::string_view message) {
  json::Object body;
  body.push_back("error", json::Value(message));
  return http::Response::json(status, json::write_compact(json::Value(std::move(body))));
}

// A blank parameter counts as missing: " abc " gives "abc", while three spaces give none.
std::optional<std::string> present(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string trimmed = std::string(base::trim_unicode_white(*raw));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A TraceSummary's JSON, as the stores write it: the members the receipt reads.
struct SummaryView {
  std::string trace_id;
  std::string agent_id_hash;
  base::Instant started_at;
  base::Instant completed_at;
};

SummaryView summary_view(const json::Value& value) {
  const json::Object& object = object_of(value, "TraceSummary");
  return {text_member(member(object, "trace_id"), "trace_id"),
          text_member(member(object, "agent_id_hash"), "agent_id_hash"),
          base::parse_rfc3339(text_member(member(object, "started_at"), "started_at")),
          base::parse_rfc3339(text_member(member(object, "completed_at"), "completed_at"))};
}

// Asks for a page of one summary with no cursor and takes that row as the newest, so it relies on
// the store listing newest first.
std::optional<Newest> read_newest_trace(const engine::EngineParts& engine, const rq::TraceFilter& filter) {
  const rq::CallerScope scope = rq::CallerScope::unauthenticated();
  std::string page;
  if (const auto store = engine::trace::trace_records_of(engine)) {
    page = store->list_trace_summaries(filter, std::nullopt, 1, scope);
  } else {
    throw base::Error(
        "this Engine has no read-capable backend (expected SQLite or PostgreSQL) \u2014 trace "
        "reads, and therefore capacity scoring, are unavailable on this node");
  }
  const json::Value parsed = json::parse(page);
  const json::Value* items = parsed.find("items");
  // An agent with no traces ends here, which leaves the receipt without a newest trace and is no
  // error.
  if (items == nullptr || !items->is_array() || items->as_array().empty()) return std::nullopt;
  const SummaryView first = summary_view(items->as_array().front());
  return Newest{first.trace_id, first.started_at, first.completed_at};
}

// The lookup goes by trace id alone, so the caller has to compare the agent itself.
std::optional<SummaryView> lookup_trace(const engine::EngineParts& engine,
                                        const std::string& trace_id) {
  const rq::CallerScope scope = rq::CallerScope::unauthenticated();
  const auto store = engine::trace::trace_records_of(engine);
  if (!store) throw base::Error(std::string(kNoReadBackend));
  const auto text = store->get_trace_summary(trace_id, scope);
  if (!text) return std::nullopt;
  return summary_view(json::parse(*text));
}

}  // namespace

// ---- the gate ------------------------------------------------------------------------------

ReceiptGate::ReceiptGate(Now now, std::chrono::milliseconds slot_wait)
    : now_(std::move(now)), slot_wait_(slot_wait), tokens_(kCapacity), last_refill_(now_()) {}

// Refill is worked out on demand from the time since the last call, so no timer is needed. With 0
// tokens left and 50 ms gone, 0.05 * 10 gives 0.5: the request is refused, and ceil(0.5 / 10)
// makes the wait 1 second.
std::optional<std::uint32_t> ReceiptGate::take_token() {
  std::lock_guard lock(bucket_mutex_);
  const auto now = now_();
  const double elapsed =
      now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
  last_refill_ = now;
  const double available = std::min(tokens_ + elapsed * kRefillPerSecond, kCapacity);
  if (available >= 1.0) {
    tokens_ = available - 1.0;
    return std::nullopt;
  }
  // The fraction is kept on a refusal because last_refill_ has already moved on; dropping it would
  // let a stream of refused calls hold the bucket empty.
  tokens_ = available;
  if (!(kRefillPerSecond > 0)) return 60;
  const double wait = std::ceil((1.0 - available) / kRefillPerSecond);
  return static_cast<std::uint32_t>(std::max(wait, 1.0));
}

// The predicate is tested before any waiting, so a free slot is taken even with a wait of zero.
bool ReceiptGate::acquire_slot(std::chrono::milliseconds wait) {
  std::unique_lock lock(slot_mutex_);
  if (!slot_freed_.wait_for(lock, wait, [&] { return free_slots_ > 0; })) return false;
  --free_slots_;
  return true;
}

void ReceiptGate::release_slot() {
  {
    std::lock_guard lock(slot_mutex_);
    ++free_slots_;
  }
  slot_freed_.notify_one();
}

// ---- the endpoint --------------------------------------------------------------------------

http::Response trace_receipt(const engine::EngineParts& engine, ReceiptGate& gate,
                             const http::Request& request) {
  // The query reader refuses a malformed or repeated parameter before the handler proper:
  // such a request costs no token.
  QueryParams query;
  if (auto refused = read_query(request.query, query)) return *refused;
  // The token isn't given back: a request that ends in 400 or 503 further down has still spent it.
  if (const auto retry = gate.take_token()) {
    http::Response busy = refuse(429, "receipt rate limit \u2014 try again shortly");
    busy.headers.emplace_back("retry-after", std::to_string(*retry));
    return busy;
  }
  if (!gate.acquire_slot(gate.slot_wait())) {
    http::Response busy = refuse(429, std::to_string(ReceiptGate::kMaxInFlight) +
                                          ": receipts are being signed right now \u2014 try "
                                          "again shortly");
    busy.headers.emplace_back("retry-after", "1");
    return busy;
  }
  // Gives the slot back on each way out below, exceptions included. It has to follow the
  // successful acquire, or a refused request would free a slot it didn't hold.
  struct Release {
    ReceiptGate& gate;
    ~Release() { gate.release_slot(); }
  } release{gate};

  const std::optional<std::string> agent = present(query.get("agent_id_hash"));
  if (!agent) return refuse(400, "`agent_id_hash` query parameter is required");
  const std::optional<std::string> nonce = present(query.get("nonce"));
  // Counts characters, not bytes, after trimming: 128 characters of four bytes each pass with 512
  // bytes.
  if (nonce && base::utf8_scalar_count(*nonce) > 128) {
    return refuse(400, "`nonce` is limited to 128 characters");
  }
  const std::optional<std::string> asked = present(query.get("trace_id"));

  rq::TraceFilter filter;
  filter.agent_id_hash = *agent;
  Receipt receipt;
  receipt.agent_id_hash = *agent;
  try {
    if (!engine::trace::trace_records_of(engine)) {
      throw base::Error(
          "this Engine has no read-capable backend (expected SQLite or PostgreSQL) \u2014 trace "
          "counts are unavailable on this node");
    }
    receipt.traces = static_cast<std::uint64_t>(
        engine::analytics::count_traces(engine, rq::CallerScope::unauthenticated(), filter));
  } catch (const std::exception& e) {
    return refuse(503, std::string("count traces: ") + e.what());
  }
  try {
    receipt.newest = read_newest_trace(engine, filter);
  } catch (const std::exception& e) {
    return refuse(503, std::string("newest trace: ") + e.what());
  }
  if (asked) {
    try {
      const std::optional<SummaryView> found = lookup_trace(engine, *asked);
      // A trace of another agent reads the same as one that isn't held: false.
      receipt.holds_trace = found.has_value() && found->agent_id_hash == *agent;
    } catch (const std::exception& e) {
      return refuse(503, "look up trace " + *asked + ": " + e.what());
    }
    receipt.asked_trace_id = asked;
  }
  receipt.nonce = nonce;
  receipt.read_at = base::Instant::now();
  // The signature covers these bytes, while the body's `data` is built from the same receipt by
  // receipt_value. The receipt must not change between the two calls, or the signature would cover
  // other contents than the body shows.
  const std::string signed_bytes = write_receipt(receipt);

  json::Value signature;
  try {
    signature = sign_object(engine, signed_bytes, "trace-receipt");
  } catch (const std::exception& e) {
    return refuse(503, std::string("sign the receipt: ") + e.what());
  }
  json::Object body;
  body.push_back("data", receipt_value(receipt));
  body.push_back("signature", std::move(signature));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

// The handler keeps a reference to the engine, which must outlive the router, and shares ownership
// of the gate, so its requests draw on one bucket and one set of slots.
http::Router receipt_router(const engine::EngineParts& engine) {
  auto gate = std::make_shared<ReceiptGate>();
  http::Router router;
  // Store reads and a hybrid signature per request: on the blocking pool.
  router.route(
      "/v1/traces/receipt", "GET",
      [&engine, gate](const http::Request& request) {
        return trace_receipt(engine, *gate, request);
      },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::traces
