// The outbound queue doors (see queue_methods.hpp). Each call opens the queue over the
// engine's backend; the queue itself holds no state, so nothing is kept between calls, and
// exclusion between claimers is the store's (the SQLite writer lock, PostgreSQL row locks).

#include "persist/queue_methods.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/outbound_words.hpp"

namespace fenra::py::persist_engine {

namespace {

// Builds the error without throwing it; each caller writes the throw itself, which lets the
// compiler see that the path ends there.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// The shared pointer returned here is a temporary in the calls below; it lives to the end of the
// full expression, which covers the queue method called through it.
std::shared_ptr<federation::OutboundQueue> queue_of(const engine::EngineHandle& h) {
  return h.parts().backend->outbound_queue();
}

// An RFC 3339 date-time with an offset, as written (no lenient spellings); "{what} parse:
// {reason}" otherwise.
base::Instant instant_argument(const std::string& text, std::string_view what) {
  // Only the parser's own error is translated. `what` is the argument's name as the caller knows
  // it, so a bad retry time reads "next_attempt_after_rfc3339 parse: ..." followed by the parser's
  // reason.
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError& e) {
    throw invalid(std::string(what) + " parse: " + e.what());
  }
}

// The listing's lower bound: RFC 3339 as instant_argument reads it, whose zone may also be
// spelled UTC in any case (read as Z).
base::Instant listing_bound(const std::string& text) {
  constexpr std::string_view kUtc = "utc";
  // The length test comes first because the comparison steps back three characters from the end.
  // It is strict, so a bare "UTC" is left to the strict parser. Or-ing with 0x20 folds ASCII
  // capitals to lower case ('U' 0x55 becomes 'u' 0x75), so "UTC", "utc" and "Utc" all match.
  const bool utc_zone =
      text.size() > kUtc.size() &&
      std::equal(kUtc.begin(), kUtc.end(), text.end() - kUtc.size(),
                 [](char want, char got) { return want == (got | 0x20); });
  if (!utc_zone) return instant_argument(text, "enqueued_after_rfc3339");
  // "2024-05-01T00:00:00UTC" is parsed as "2024-05-01T00:00:00Z". Only the suffix is swapped, and
  // the strict parser still judges everything before it.
  return instant_argument(text.substr(0, text.size() - kUtc.size()) + "Z",
                          "enqueued_after_rfc3339");
}

// An unknown word is an error rather than an absent filter, so a misspelt status cannot widen a
// listing to every state.
records::OutboundStatus status_argument(const std::string& word) {
  if (const auto status = store::parse_outbound_status(word)) return *status;
  throw invalid("unknown status: " + word);
}

records::Sha256Digest digest_argument(const std::vector<std::uint8_t>& bytes,
                                      std::string_view what) {
  // The copy below does no bounds check of its own, so this test is what keeps it inside the fixed
  // array. The digest is raw bytes, not hex: a 64-character hex spelling is refused with "must be
  // 32 bytes, got 64".
  if (bytes.size() != 32) {
    throw invalid(std::string(what) + " must be 32 bytes, got " + std::to_string(bytes.size()));
  }
  records::Sha256Digest digest{};
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

}  // namespace

// The digest and the first due time are converted first, so a bad one throws before the queue is
// opened and no row is written; with both bad, the digest is the one reported. The remaining
// values are passed on as given: body_size_bytes is not compared with the envelope's length here,
// and an absent ack_timeout_seconds stays absent.
std::string enqueue_outbound(engine::EngineHandle& h, const std::string& sender_key_id,
                             const std::string& destination_key_id, const std::string& message_type,
                             const std::string& edge_schema_version,
                             const std::vector<std::uint8_t>& envelope_bytes,
                             const std::vector<std::uint8_t>& body_sha256,
                             std::int32_t body_size_bytes, bool requires_ack,
                             std::int32_t max_attempts, std::int64_t ttl_seconds,
                             const std::string& initial_next_attempt_after_rfc3339,
                             const std::optional<std::int64_t>& ack_timeout_seconds) {
  records::outbound_queue_op::EnqueueOutbound args;
  args.body_sha256 = digest_argument(body_sha256, "body_sha256");
  args.initial_next_attempt_after =
      instant_argument(initial_next_attempt_after_rfc3339, "initial_next_attempt_after_rfc3339");
  args.sender_key_id = sender_key_id;
  args.destination_key_id = destination_key_id;
  args.message_type = message_type;
  args.edge_schema_version = edge_schema_version;
  args.envelope_bytes = envelope_bytes;
  args.body_size_bytes = body_size_bytes;
  args.requires_ack = requires_ack;
  args.ack_timeout_seconds = ack_timeout_seconds;
  args.max_attempts = max_attempts;
  args.ttl_seconds = ttl_seconds;
  return queue_of(h)->enqueue_outbound(args);
}

// The batch size and lease length are handed on unchecked. A claimer that dies leaves its rows
// leased until sweep_expired_claims finds the lease lapsed.
std::vector<federation::OutboundRow> claim_pending_outbound(engine::EngineHandle& h,
                                                            std::int64_t batch_size,
                                                            std::int64_t claim_duration_seconds,
                                                            const std::string& claimed_by) {
  return queue_of(h)->claim_pending_outbound(batch_size, claim_duration_seconds, claimed_by);
}

std::optional<federation::OutboundRow> outbound_status(engine::EngineHandle& h,
                                                       const std::string& queue_id) {
  return queue_of(h)->outbound_status(queue_id);
}

void mark_transport_delivered(engine::EngineHandle& h, const std::string& queue_id,
                              const std::string& transport) {
  queue_of(h)->mark_transport_delivered(queue_id, transport);
}

federation::FailureOutcome mark_transport_failed(engine::EngineHandle& h,
                                                 const std::string& queue_id,
                                                 const std::string& error_class,
                                                 const std::string& error_detail,
                                                 const std::string& transport,
                                                 const std::string& next_attempt_after_rfc3339) {
  // Parsed before the queue is opened, so a malformed retry time throws with the row unchanged and
  // the failed attempt not recorded.
  const base::Instant next =
      instant_argument(next_attempt_after_rfc3339, "next_attempt_after_rfc3339");
  return queue_of(h)->mark_transport_failed(queue_id, error_class, error_detail, transport, next);
}

// The acknowledgement's bytes are not inspected here; the caller names the row itself, for
// instance one found through match_ack_to_outbound.
void mark_ack_received(engine::EngineHandle& h, const std::string& queue_id,
                       const std::vector<std::uint8_t>& ack_envelope_bytes) {
  queue_of(h)->mark_ack_received(queue_id, ack_envelope_bytes);
}

std::optional<federation::OutboundRow> match_ack_to_outbound(
    engine::EngineHandle& h, const std::vector<std::uint8_t>& in_reply_to_sha256) {
  // This takes the same 32 raw bytes that enqueue_outbound was given as body_sha256, and goes
  // through the same length check.
  const records::Sha256Digest digest = digest_argument(in_reply_to_sha256, "in_reply_to_sha256");
  return queue_of(h)->match_ack_to_outbound(digest);
}

// Like the two sweeps below, this takes no cutoff from the caller: which rows are overdue is
// decided behind the queue, and the call does nothing until someone makes it.
std::int64_t sweep_expired_claims(engine::EngineHandle& h) {
  return queue_of(h)->sweep_expired_claims();
}

std::int64_t sweep_ttl_expired(engine::EngineHandle& h) { return queue_of(h)->sweep_ttl_expired(); }

std::int64_t sweep_ack_timeouts(engine::EngineHandle& h) {
  return queue_of(h)->sweep_ack_timeouts();
}

std::vector<federation::OutboundRow> list_outbound(
    engine::EngineHandle& h, std::int64_t limit, const std::optional<std::string>& status,
    const std::optional<std::string>& destination_key_id,
    const std::optional<std::string>& sender_key_id, const std::optional<std::string>& message_type,
    const std::optional<std::string>& enqueued_after_rfc3339) {
  // Each absent argument leaves its filter field empty. The status is converted before the time,
  // so when both are bad the status error is the one raised. The limit is no part of the filter
  // and is passed on unchecked.
  records::OutboundFilter filter;
  if (status) filter.status = status_argument(*status);
  if (enqueued_after_rfc3339) filter.enqueued_after = listing_bound(*enqueued_after_rfc3339);
  filter.destination_key_id = destination_key_id;
  filter.sender_key_id = sender_key_id;
  filter.message_type = message_type;
  return queue_of(h)->list_outbound(filter, limit);
}

// Nothing is returned, so a cancel that changed no row looks the same as one that did; a caller
// who needs to know must read the row with outbound_status.
void cancel_outbound(engine::EngineHandle& h, const std::string& queue_id) {
  queue_of(h)->cancel_outbound(queue_id);
}

// Unlike the cancel, a replay of a row in the wrong state is refused, and with no return value
// that refusal can only arrive as an exception.
void replay_abandoned(engine::EngineHandle& h, const std::string& queue_id) {
  queue_of(h)->replay_abandoned(queue_id);
}

void mark_replay_resolved(engine::EngineHandle& h, const std::string& queue_id) {
  queue_of(h)->mark_replay_resolved(queue_id);
}

}  // namespace fenra::py::persist_engine
