// The outbound-queue capsule: one OutboundQueueOp in, the matching OutboundQueue operation run
// on the engine's own backend, one OutboundQueueOpResult out. Each task holds its own reference
// to the backend and takes the backend's queue when it runs, so a task may outlive the capsule
// that built it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capsules/capsule_task.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/outbound_queue_op.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::engine::capsules {

namespace {

namespace json = base::json;
namespace q = records::outbound_queue_op;

// ---- the result's JSON: the words are the capitalised variant names, not the column words ---

std::string_view status_word(records::OutboundStatus status) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a status is added.
  switch (status) {
    case records::OutboundStatus::Pending:
      return "Pending";
    case records::OutboundStatus::Sending:
      return "Sending";
    case records::OutboundStatus::AwaitingAck:
      return "AwaitingAck";
    case records::OutboundStatus::Delivered:
      return "Delivered";
    case records::OutboundStatus::Abandoned:
      return "Abandoned";
  }
  // Reached only by a value outside the listed enumerators, which is then written as "Pending".
  return "Pending";
}

// Same shape as status_word, but a value outside the enumerators comes out as "OperatorCancel".
std::string_view reason_word(federation::AbandonedReason reason) {
  switch (reason) {
    case federation::AbandonedReason::TtlExpired:
      return "TtlExpired";
    case federation::AbandonedReason::MaxAttempts:
      return "MaxAttempts";
    case federation::AbandonedReason::OperatorCancel:
      return "OperatorCancel";
  }
  return "OperatorCancel";
}

// Bytes travel as a JSON array of numbers, not as hex or base64 text: the two bytes 0x00 0xff
// become [0,255]. Empty input gives an empty array.
json::Value bytes_value(std::span<const std::uint8_t> bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.emplace_back(static_cast<std::int64_t>(b));
  return out;
}

// An absent time becomes null instead of being left out, so the row keeps its key either way.
json::Value instant_value(const std::optional<base::Instant>& at) {
  if (!at) return nullptr;
  return base::format_rfc3339(*at);
}

json::Value text_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Writes all 28 keys for each row, whatever its state; optional columns that hold nothing still
// get their key. The reserve above the pushes matches that number, so adding a column means
// changing both.
json::Value row_value(const federation::OutboundRow& r) {
  json::Object o;
  o.reserve(28);
  o.push_back("queue_id", r.queue_id);
  o.push_back("sender_key_id", r.sender_key_id);
  o.push_back("destination_key_id", r.destination_key_id);
  o.push_back("message_type", r.message_type);
  o.push_back("edge_schema_version", r.edge_schema_version);
  o.push_back("envelope_bytes", bytes_value(r.envelope_bytes));
  o.push_back("body_sha256", bytes_value(r.body_sha256));
  o.push_back("body_size_bytes", static_cast<std::int64_t>(r.body_size_bytes));
  o.push_back("status", status_word(r.status));
  o.push_back("enqueued_at", base::format_rfc3339(r.enqueued_at));
  o.push_back("next_attempt_after", base::format_rfc3339(r.next_attempt_after));
  o.push_back("last_attempt_at", instant_value(r.last_attempt_at));
  o.push_back("transport_delivered_at", instant_value(r.transport_delivered_at));
  o.push_back("delivered_at", instant_value(r.delivered_at));
  o.push_back("abandoned_at", instant_value(r.abandoned_at));
  // Both arms are spelled as json::Value to give the conditional a single type; the reason goes
  // through reason_word only when there is one.
  o.push_back("abandoned_reason",
              r.abandoned_reason ? json::Value(reason_word(*r.abandoned_reason)) : json::Value());
  o.push_back("attempt_count", static_cast<std::int64_t>(r.attempt_count));
  o.push_back("max_attempts", static_cast<std::int64_t>(r.max_attempts));
  o.push_back("ttl_seconds", r.ttl_seconds);
  o.push_back("last_error_class", text_value(r.last_error_class));
  o.push_back("last_error_detail", text_value(r.last_error_detail));
  o.push_back("last_transport", text_value(r.last_transport));
  o.push_back("requires_ack", r.requires_ack);
  o.push_back("ack_timeout_seconds",
              r.ack_timeout_seconds ? json::Value(*r.ack_timeout_seconds) : json::Value());
  o.push_back("ack_envelope_bytes",
              r.ack_envelope_bytes ? bytes_value(*r.ack_envelope_bytes) : json::Value());
  o.push_back("ack_received_at", instant_value(r.ack_received_at));
  o.push_back("claimed_until", instant_value(r.claimed_until));
  o.push_back("claimed_by", text_value(r.claimed_by));
  return o;
}

// Wraps a payload in an object with a single key, the variant's name: tagged("Count", 3) is
// written as {"Count":3}. Payloads may be tagged themselves, which is how nested variants are
// built.
json::Value tagged(std::string name, json::Value payload) {
  json::Object o;
  o.push_back(std::move(name), std::move(payload));
  return o;
}

// Keeps the order the queue returned. No rows gives {"Rows":[]}, which is a success and not an
// error.
json::Value rows_value(const std::vector<federation::OutboundRow>& rows) {
  json::Array out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row_value(row));
  return tagged("Rows", std::move(out));
}

// A missing row is still answered under the "MaybeRow" tag, so a consumer can tell "nothing found"
// from an "Err" answer.
json::Value maybe_row_value(const std::optional<federation::OutboundRow>& row) {
  return tagged("MaybeRow", row ? row_value(*row) : json::Value());
}

// The clamp comes before the cast to unsigned: -1 is written as 0, where a bare cast would give
// 18446744073709551615.
json::Value count_value(std::int64_t n) {
  // The stores count rows they touched; never negative.
  return tagged("Count", static_cast<std::uint64_t>(n < 0 ? 0 : n));
}

// The answer of operations that return nothing: a bare JSON string, with no object around it.
const json::Value kUnit = json::Value("Unit");

// ---- dispatch --------------------------------------------------------------------------------

struct Dispatch {
  // Borrowed, not owned: complete() holds the shared_ptr for as long as the visit runs.
  federation::OutboundQueue& queue;

  // std::visit picks the overload by the operation's type, and each overload chooses the tag of
  // its answer. None of them catches: an exception from the queue passes through to complete(),
  // which turns it into an "Err".
  json::Value operator()(const q::EnqueueOutbound& o) const {
    return tagged("Enqueued", queue.enqueue_outbound(o));
  }
  json::Value operator()(const q::ClaimPendingOutbound& o) const {
    return rows_value(
        queue.claim_pending_outbound(o.batch_size, o.claim_duration_seconds, o.claimed_by));
  }
  json::Value operator()(const q::MarkTransportDelivered& o) const {
    queue.mark_transport_delivered(o.queue_id, o.transport);
    // Reached only if the queue call returned without throwing, so "Unit" means the mark went
    // through.
    return kUnit;
  }
  json::Value operator()(const q::MarkTransportFailed& o) const {
    // Two answers are possible: {"FailureOutcome":"Abandoned"}, or, for an outcome at attempt 2,
    // {"FailureOutcome":{"Retrying":{"attempt":2}}}. Any kind other than Abandoned takes the
    // second form.
    const federation::FailureOutcome outcome = queue.mark_transport_failed(
        o.queue_id, o.error_class, o.error_detail, o.transport, o.next_attempt_after);
    if (outcome.kind == federation::FailureOutcome::Kind::Abandoned) {
      return tagged("FailureOutcome", "Abandoned");
    }
    json::Object attempt;
    attempt.push_back("attempt", static_cast<std::int64_t>(outcome.attempt));
    return tagged("FailureOutcome", tagged("Retrying", std::move(attempt)));
  }
  json::Value operator()(const q::MarkReplayResolved& o) const {
    queue.mark_replay_resolved(o.queue_id);
    return kUnit;
  }
  json::Value operator()(const q::MatchAckToOutbound& o) const {
    return maybe_row_value(queue.match_ack_to_outbound(o.in_reply_to_sha256));
  }
  json::Value operator()(const q::MarkAckReceived& o) const {
    queue.mark_ack_received(o.queue_id, o.ack_envelope_bytes);
    return kUnit;
  }
  json::Value operator()(const q::SweepAckTimeouts&) const {
    return count_value(queue.sweep_ack_timeouts());
  }
  json::Value operator()(const q::SweepTtlExpired&) const {
    return count_value(queue.sweep_ttl_expired());
  }
  json::Value operator()(const q::SweepExpiredClaims&) const {
    return count_value(queue.sweep_expired_claims());
  }
  json::Value operator()(const q::OutboundStatusOf& o) const {
    return maybe_row_value(queue.outbound_status(o.queue_id));
  }
  json::Value operator()(const q::ListOutbound& o) const {
    return rows_value(queue.list_outbound(o.filter, o.limit));
  }
  json::Value operator()(const q::CancelOutbound& o) const {
    queue.cancel_outbound(o.queue_id);
    return kUnit;
  }
  json::Value operator()(const q::ReplayAbandoned& o) const {
    queue.replay_abandoned(o.queue_id);
    return kUnit;
  }
};

std::string err_text(std::string text) {
  return json::write_compact(tagged("Err", std::move(text)));
}

// Carries either a parsed operation or, as the string alternative, the text of the parse error, so
// malformed input is answered by the task like any other failure.
class OutboundTask final : public CapsuleTask {
 public:
  OutboundTask(QueueBackend backend, std::variant<records::OutboundQueueOp, std::string> parsed,
               fenra_capsule_result_fn callback, void* context)
      : CapsuleTask(callback, context), backend_(std::move(backend)), parsed_(std::move(parsed)) {}

  // Runs in three stages: parse result, queue call, serialization. A standard exception in either
  // of the last two becomes an "Err" text, and a parse failure is answered before the backend's
  // queue is touched.
  std::string complete() noexcept override {
    try {
      if (const auto* failure = std::get_if<std::string>(&parsed_)) {
        return err_text("outbound op parse failure: " + *failure);
      }
      json::Value result;
      try {
        // Taken inside the inner try so that failing to obtain the queue is also answered as
        // "Err". The local share keeps the queue alive while Dispatch refers to it.
        const std::shared_ptr<federation::OutboundQueue> queue = backend_.backend->outbound_queue();
        result = std::visit(Dispatch{*queue}, std::get<records::OutboundQueueOp>(parsed_));
      } catch (const std::exception& e) {
        // The queue's errors carry their own texts ("invalid argument: ...", "backend: ...").
        return err_text(e.what());
      }
      // Kept apart from the queue call because the operation has already run by now: an "Err" from
      // here does not mean that nothing was changed.
      try {
        return json::write_compact(result);
      } catch (const std::exception& e) {
        return err_text(std::string("outbound op result serialize failure: ") + e.what());
      }
    } catch (...) {
      std::terminate();  // only an exhausted heap gets here
    }
  }

 private:
  QueueBackend backend_;
  std::variant<records::OutboundQueueOp, std::string> parsed_;
};

// Only parses and packs; no queue operation runs here. That waits for the task's complete().
FenraTaskOpaque* outbound_build_op(void* data, const std::uint8_t* text, std::size_t length,
                                   fenra_capsule_result_fn callback, void* context) {
  try {
    // Copied, because the capsule still owns what data points to and may be dropped before the
    // task runs.
    QueueBackend backend = *static_cast<const QueueBackend*>(data);
    // A null text is read as empty input whatever length says, and goes to the parser like any
    // other.
    const std::string_view bytes(reinterpret_cast<const char*>(text), text ? length : 0);
    std::variant<records::OutboundQueueOp, std::string> parsed;
    try {
      parsed = codecs::read_outbound_queue_op(bytes);
    } catch (const std::exception& e) {
      parsed = std::string(e.what());
    }
    return CapsuleTask::box(
        new OutboundTask(std::move(backend), std::move(parsed), callback, context));
  } catch (...) {
    // An exception must not leave through this C function pointer, so whatever the parse handler
    // did not take ends the process.
    std::terminate();
  }
}

// The cast must name the very type that new_outbound_queue_handle allocated, since the void
// pointer carries no type.
void outbound_drop(void* data) { delete static_cast<QueueBackend*>(data); }

// The order of the entries matters: free_capsule_handle copies the drop pointer from byte 16 of
// the table without knowing which table it has.
constexpr FenraOpsTable kOutboundTable = {federation::capsule::OUTBOUND_QUEUE_ABI_VERSION,
                                          &outbound_build_op, &outbound_drop};

}  // namespace

const FenraOpsTable& outbound_queue_table() noexcept { return kOutboundTable; }

// The caller owns the returned handle and gives it back through free_capsule_handle, which runs
// outbound_drop on the backend copy and then deletes the handle itself.
FenraCapsuleHandle* new_outbound_queue_handle(QueueBackend backend) {
  return new FenraCapsuleHandle{new QueueBackend(std::move(backend)), &kOutboundTable};
}

}  // namespace fenra::engine::capsules
