/*
 * Claims batches of queued envelopes, sends each over one transport and writes the result back to
 * the queue. The loop hands rows to a few short-lived threads; each row goes through dispatch_one,
 * which picks the transport with the best recent success ratio, sends, and records the outcome for
 * later choices. Failures are given a next attempt time from exponential backoff with jitter. A
 * batch is finished before the next claim, so shutdown is noticed between batches.
 */
#include "fenra/edge/outbound/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <thread>

#include "fenra/base/log.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/outbound/reachability.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport.hpp"
#include "fenra/federation/outbound_queue.hpp"

namespace fenra::edge::outbound {

namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "fenra_edge::outbound";
// The largest whole-second offset an instant takes.
constexpr std::int64_t kMaxOffsetSeconds = 9223372036854775LL;

// Hands the failure and the next attempt time to the queue. Standard exceptions are logged and not
// passed on, because this runs on a slot thread, where an escaping exception would end the
// process.
void report_failed(const DispatcherInputs& inputs, const federation::OutboundRow& row,
                   std::string_view error_class, std::string_view detail,
                   std::string_view transport) {
  try {
    inputs.queue->mark_transport_failed(
        row.queue_id, error_class, detail, transport,
        backoff_next_attempt(row.attempt_count, inputs.config.settings, base::Instant::now()));
  } catch (const std::exception& e) {
    log::error(kTarget, "dispatcher: mark_transport_failed failed",
               {{"queue_id", row.queue_id}, {"error", e.what()}});
  }
}

}  // namespace

// Doubles the base per attempt, caps it, then applies the jitter as a percentage. With base 5, max
// 300 and attempt 3, 5 * 8 is 40, and jitter 88 gives 35. Jitter comes after the cap, so 112
// percent of 300 gives 336, above the maximum.
std::int64_t backoff_seconds(std::int64_t attempt_count, std::uint64_t base_seconds,
                             std::uint64_t max_seconds, std::uint64_t jitter_percent) {
  const std::uint64_t factor =
      attempt_count >= 1 ? std::uint64_t{1} << std::min<std::int64_t>(attempt_count, 20) : 1;
  std::uint64_t raw = std::numeric_limits<std::uint64_t>::max();
  // Dividing first tests for overflow without causing it; when the product would not fit, raw
  // stays at the largest value and the cap below decides.
  if (base_seconds <= std::numeric_limits<std::uint64_t>::max() / factor) {
    raw = base_seconds * factor;
  }
  const std::uint64_t capped =
      std::min<std::uint64_t>(std::min(raw, max_seconds),
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  // The product with the percentage can pass 64 bits, so it is formed in 128.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(capped) * jitter_percent / 100;
  const unsigned __int128 held =
      std::min<unsigned __int128>(scaled, static_cast<unsigned __int128>(kMaxOffsetSeconds));
  // Even a zero base waits one second, so a failing row is not due again at once.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(held));
}

// Yields a percentage from 88 to 112, both included. Reducing after each byte gives the same
// remainder as the whole 128-bit number would, without ever holding it.
std::uint64_t draw_backoff_jitter() {
  const crypto::UuidBytes uuid = crypto::random_uuid_v4_bytes();
  std::uint64_t remainder = 0;  // the 128-bit value, big-endian, mod 25
  for (const std::uint8_t byte : uuid) remainder = (remainder * 256 + byte) % 25;
  return 88 + remainder;
}

base::Instant backoff_next_attempt(std::int64_t attempt_count, const OutboundDispatchSettings& s,
                                   base::Instant now) {
  // Fractions of a second are dropped and negatives become 0: 1500 ms counts as 1, and 500 ms as
  // 0.
  const auto whole = [](std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  };
  base::Instant next = now;
  next.seconds += backoff_seconds(attempt_count, whole(s.backoff_base), whole(s.backoff_max),
                                  draw_backoff_jitter());
  return next;
}

// Index 0 is the fallback when there is no tracker, no history or no success, so callers must pass
// at least one transport. Only a strictly higher ratio replaces the best: with no data, 0.5 and
// 0.5, index 1 wins.
std::size_t choose_transport(const std::vector<std::shared_ptr<EdgeTransport>>& transports,
                             const ReachabilityTracker* reachability, std::string_view destination,
                             base::Instant now) {
  if (transports.size() <= 1 || !reachability) return 0;
  const std::vector<PeerReachability> media = reachability->peer_reachability(destination, now);
  std::size_t best = 0;
  double best_ratio = 0.0;
  for (std::size_t i = 0; i < transports.size(); ++i) {
    const std::string name = transports[i]->transport_id();
    const auto found = std::find_if(media.begin(), media.end(),
                                    [&](const PeerReachability& m) { return m.medium == name; });
    if (found == media.end()) continue;
    const std::optional<double> ratio = found->ratio();
    if (!ratio) continue;
    const double capped = std::min(*ratio, 1.0);
    if (capped > best_ratio) {
      best_ratio = capped;
      best = i;
    }
  }
  return best;
}

// Settles one claimed row: the send comes first, then the reachability record, then the queue
// mark. Several threads run this at once, so the queue, tracker, metrics and transports in inputs
// are shared between them.
void dispatch_one(const DispatcherInputs& inputs, const federation::OutboundRow& row) {
  const std::size_t chosen = choose_transport(inputs.transports, inputs.reachability.get(),
                                              row.destination_key_id, base::Instant::now());
  EdgeTransport& transport = *inputs.transports[chosen];
  const std::string name = transport.transport_id();
  const auto record = [&](ReachabilityOutcome outcome) {
    if (inputs.reachability) {
      inputs.reachability->record_reachability_attempt(row.destination_key_id, name,
                                                       std::move(outcome), base::Instant::now());
    }
  };
  SendOutcome outcome;
  try {
    outcome = transport.send(row.destination_key_id, row.envelope_bytes);
  } catch (const TransportError& e) {
    record(ReachabilityOutcome::failure(std::string(e.class_word())));
    if (inputs.metrics)
      inputs.metrics->send_failures_total.add(name + ":" + std::string(e.class_word()));
    report_failed(inputs, row, e.class_word(), e.what(), name);
    return;
  } catch (const std::exception& e) {
    // A transport that throws outside its error type is treated as an i/o failure.
    record(ReachabilityOutcome::failure("io"));
    report_failed(inputs, row, "io", e.what(), name);
    return;
  }
  if (outcome.kind == SendOutcome::Kind::Refused) {
    if (outcome.reason == "replay_detected") {
      // The peer already holds this envelope: an earlier attempt landed.
      record(ReachabilityOutcome::success());
      try {
        inputs.queue->mark_replay_resolved(row.queue_id);
      } catch (const std::exception& e) {
        log::error(kTarget, "dispatcher: mark_replay_resolved failed",
                   {{"queue_id", row.queue_id}, {"error", e.what()}});
      }
      return;
    }
    // The refusal reason serves as failure reason, metric suffix and error class alike.
    record(ReachabilityOutcome::failure(outcome.reason));
    if (inputs.metrics) inputs.metrics->send_failures_total.add(name + ":" + outcome.reason);
    report_failed(inputs, row, outcome.reason, outcome.detail, name);
    return;
  }
  // Every outcome other than Refused arrives here, so an envelope merely queued for
  // store-and-forward also counts as a success and is marked delivered.
  record(ReachabilityOutcome::success());
  if (inputs.metrics) {
    inputs.metrics->envelopes_sent_total.add(row.message_type);
    inputs.metrics->transport_bytes_out_total.add(name, row.envelope_bytes.size());
  }
  try {
    // The send cannot be taken back if this throws, so the error is only logged.
    inputs.queue->mark_transport_delivered(row.queue_id, name);
  } catch (const std::exception& e) {
    log::error(kTarget,
               outcome.kind == SendOutcome::Kind::Queued
                   ? "dispatcher: mark_transport_delivered failed (store-and-forward queued)"
                   : "dispatcher: mark_transport_delivered failed",
               {{"queue_id", row.queue_id}, {"error", e.what()}});
  }
}

void run_outbound_dispatcher(const DispatcherInputs& inputs, const ShutdownReceiver& shutdown,
                             std::stop_token stop) {
  if (inputs.transports.empty()) {
    log::warn(kTarget, "dispatcher: no transports configured; outbound loop idle");
    return;
  }
  const OutboundDispatchSettings& settings = inputs.config.settings;
  const auto claim_seconds =
      static_cast<std::int64_t>(std::max<std::int64_t>(0, settings.claim_duration.count()));
  for (;;) {
    if (shutdown.signalled() || stop.stop_requested()) break;
    std::vector<federation::OutboundRow> rows;
    try {
      rows = inputs.queue->claim_pending_outbound(settings.batch_size, claim_seconds,
                                                  inputs.config.worker_id);
    } catch (const std::exception& e) {
      // After a failed claim rows is still empty, so the loop waits out the poll interval below
      // instead of retrying in a tight circle.
      log::error(kTarget, "dispatcher: claim_pending_outbound failed", {{"error", e.what()}});
    }
    // Only an empty claim sleeps; after a full or partial batch the next claim follows directly.
    if (rows.empty()) {
      if (sleep_or_stop(shutdown, stop, settings.poll_interval)) break;
      continue;
    }
    // Up to 16 rows in flight, taken in claim order as slots free up; the batch ends before
    // the next claim.
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min(rows.size(), kDispatchInFlight);
    std::vector<std::thread> slots;
    slots.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      slots.emplace_back([&] {
        // The atomic increment gives each index to one thread, so no row is sent twice within a
        // batch. A thread ends when its index reaches the row count.
        for (std::size_t at = next++; at < rows.size(); at = next++) dispatch_one(inputs, rows[at]);
      });
    }
    // The threads hold references to rows and next, which die with this pass, and destroying an
    // unjoined thread would end the process.
    for (auto& slot : slots) slot.join();
  }
  log::info(kTarget, "dispatcher: shutdown signal received");
}

}  // namespace fenra::edge::outbound
