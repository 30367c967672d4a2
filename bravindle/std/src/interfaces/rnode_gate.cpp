/*
 * Decides when the next queued frame may go to the radio. It neither sleeps nor writes: it sets
 * deadlines, and its caller waits for them and does the writing. enqueue encodes a frame and may
 * start an acquisition jitter; once that has run out, step hands out one frame, and the caller
 * reports back with write_done or write_failed. A finished write shuts the gate for the estimated
 * air and contention time, and with flow control until the device answers that it is ready as
 * well.
 */
#include "bravindle/std/rnode_gate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bravindle/std/framing.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::interfaces {

namespace {

namespace flog = fenra::base::log;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "bravindle_std::interfaces::rnode";
constexpr std::string_view kTxTrace = "bravindle_std::interfaces::rnode::tx_trace";

std::uint64_t held_since(std::optional<MonoTime> start, MonoTime now) {
  if (!start || now < *start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(now - *start).count());
}

}  // namespace

TransmitGate::TransmitGate(std::string name, GateRadio radio, TxJitterState jitter,
                           std::shared_ptr<InterfaceStatus> status)
    : name_(std::move(name)), radio_(radio), jitter_(jitter), status_(std::move(status)) {
  const auto bitrate =
      lora_bitrate_bps(radio_.bandwidth, radio_.spreading_factor, radio_.coding_rate);
  std::uint64_t ms = 2000;
  // 4,064,000 is 4,064 bits times 1,000, so the quotient is the milliseconds those bits take: 812
  // ms at 5,000 bit/s. A bitrate of 0 keeps the 2 s and avoids the division.
  if (bitrate != 0) ms = std::clamp<std::uint64_t>(4'064'000 / bitrate, 1, 2000);  // 508 bytes
  base_backoff_ = milliseconds(ms);
  backoff_ = base_backoff_;
}

const std::vector<std::uint8_t>& TransmitGate::ready_query() {
  static const std::vector<std::uint8_t> bytes = {FEND, 0x0F, 0x00, FEND};
  return bytes;
}

// Lengths beyond 32 bits saturate instead of wrapping round to a short airtime.
std::uint64_t TransmitGate::airtime_of(std::uint64_t raw_length) const {
  const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(raw_length, UINT32_MAX));
  const auto& r = radio_;
  return lora_airtime_ms(len, r.bandwidth, r.spreading_factor, r.coding_rate,
                         lora_preamble_symbols(r.spreading_factor, r.coding_rate, r.bandwidth));
}

std::uint64_t TransmitGate::jitter_for(std::uint64_t raw_length) {
  return draw_tx_jitter(radio_.jitter_arm, jitter_, raw_length, radio_.bandwidth,
                        radio_.spreading_factor, radio_.coding_rate, radio_.frame_class,
                        radio_.frame_position);
}

// Adds airtime, DIFS and the contention wait, with a floor of 50 ms. Figures reported by the
// device win over those computed from the radio settings. With a 24 ms slot and no reports, DIFS
// is 48 ms and contention 312 ms, so 100 ms of airtime gives a hold of 460 ms.
TransmitGate::Hold TransmitGate::hold_of(std::uint64_t raw_length) const {
  Hold h;
  h.airtime_ms = airtime_of(raw_length);
  const std::uint64_t slot = figures_.slot_ms.value_or(
      csma_slot_ms(radio_.bandwidth, radio_.spreading_factor, radio_.coding_rate));
  h.difs_ms = figures_.difs_ms.value_or(2 * slot);
  h.cw_ms = slot * 13;
  // A reported maximum of 15 gives 14 slots. Without the test, 0 would wrap to a huge unsigned
  // wait.
  if (figures_.cw_max) h.cw_ms = *figures_.cw_max >= 1 ? slot * (*figures_.cw_max - 1) : 0;
  h.held_ms = std::max<std::uint64_t>(h.airtime_ms + h.difs_ms + h.cw_ms, 50);
  return h;
}

void TransmitGate::enqueue(const OutgoingFrame& frame, MonoTime now) {
  SendQueueEntry entry;
  kiss_encode(0x00, frame.bytes, entry.encoded);
  entry.raw_length = frame.bytes.size();
  entry.priority = frame.high_priority;
  // The head makes room for the new frame, even if it is a priority frame.
  if (queue_.size() >= kQueueLimit) {
    const auto dropped = std::move(queue_.front());
    queue_.pop_front();
    status_->dropped_frames.fetch_add(1, std::memory_order_relaxed);
    status_->dropped_bytes.fetch_add(dropped.raw_length, std::memory_order_relaxed);
    flog::warn(kTarget, "RNODE_TX_QUEUE_DROP",
               {{"event", "RNODE_TX_QUEUE_DROP"},
                {"iface", name_},
                {"len", dropped.raw_length},
                {"depth", queue_.size()},
                {"reason", "queue_full"}});
  }
  if (entry.priority) {
    // Behind every priority frame at the head, ahead of everything else.
    std::size_t k = 0;
    while (k < queue_.size() && queue_[k].priority) ++k;
    queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(k), std::move(entry));
    flog::debug(kTarget, fmt::format("{}: send queue: {} packets (priority insert at {})", name_,
                                     queue_.size(), k));
  } else {
    queue_.push_back(std::move(entry));
  }
  // A running deadline is a jitter already drawn or the hold after a transmission; the new frame
  // waits behind it without a draw of its own.
  if (transmit_deadline_) return;
  const auto ms = jitter_for(frame.bytes.size());
  if (ms > 0) {
    clear_to_send_ = false;
    armed_jitter_ = ms;
    flog::debug(kTarget,
                fmt::format("{}: send queue: {} packets, acquisition jitter {}ms (slot {}ms)",
                            name_, queue_.size(), ms, jitter_.slot_ms));
    transmit_deadline_ = now + milliseconds(ms);
  } else {
    clear_to_send_ = true;
    flog::debug(kTarget, fmt::format("{}: send queue: {} packets (burst continuation)", name_,
                                     queue_.size()));
  }
}

// Ends either a jitter or a hold. A jitter that was waited out is taken off the draw: 300 ms drawn
// with 100 ms armed leaves 200. write_done zeroes armed_jitter_, so a hold leaves the draw
// untouched.
void TransmitGate::on_transmit_timer() {
  transmit_deadline_.reset();
  if (armed_jitter_ != 0) {
    jitter_.draw_ms = jitter_.draw_ms > armed_jitter_ ? jitter_.draw_ms - armed_jitter_ : 0;
    armed_jitter_ = 0;
  }
  clear_to_send_ = true;
}

// Opens the device's side of the gate and stops the repeated queries by clearing their deadline.
// The next frame still needs clear_to_send_ before step releases it.
void TransmitGate::on_ready_answer() {
  if (!radio_.flow_control) return;  // answers mean nothing without flow control
  device_ready_ = true;
  ready_deadline_.reset();
  backoff_ = base_backoff_;
}

// The current backoff sets this deadline and is doubled only for the one after, so a silent device
// is asked less and less often up to the cap.
void TransmitGate::ready_query_rearm(MonoTime now) {
  ready_deadline_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, milliseconds(kMaxBackoff));
}

// Comes first after 2 s of gating, then every 10 s. warned_ lets step log the release, so a
// shorter block leaves no message.
void TransmitGate::on_gated_warning_timer(MonoTime now) {
  flog::warn(kTarget, "RNODE_TX_GATED",
             {{"event", "RNODE_TX_GATED"},
              {"iface", name_},
              {"held_ms", held_since(gate_start_, now)},
              {"depth", queue_.size()}});
  warned_ = true;
  warn_deadline_ = now + std::chrono::seconds(10);
}

void TransmitGate::rehand(std::optional<SendQueueEntry> entry) {
  if (entry) pending_rehand_ = std::move(entry);
}

// Requeues a rehanded frame, updates the record of how long the device has blocked the queue, then
// releases at most one frame. That frame has left the queue, so the caller must pass it to
// write_done or write_failed.
std::optional<SendQueueEntry> TransmitGate::step(MonoTime now) {
  if (pending_rehand_) {
    const auto raw = pending_rehand_->raw_length;
    queue_.push_front(std::move(*pending_rehand_));  // ahead of the priority lane, past the limit
    pending_rehand_.reset();
    // With no deadline and no clearance, nothing else would open the gate for this frame.
    if (!transmit_deadline_ && !clear_to_send_) {
      const auto ms = jitter_for(raw);
      if (ms > 0) {
        armed_jitter_ = ms;
        transmit_deadline_ = now + milliseconds(ms);
      } else {
        clear_to_send_ = true;
      }
    }
  }

  // Gating counts only while a frame is waiting; an empty queue ends it even without a ready
  // answer.
  if (radio_.flow_control && !device_ready_ && !queue_.empty()) {
    if (!gate_start_) {
      gate_start_ = now;
      warn_deadline_ = now + std::chrono::seconds(2);
    }
  } else if (gate_start_) {
    if (warned_) {
      flog::warn(kTarget, "RNODE_TX_RELEASED",
                 {{"event", "RNODE_TX_RELEASED"},
                  {"iface", name_},
                  {"held_ms", held_since(gate_start_, now)},
                  {"depth", queue_.size()}});
    }
    gate_start_.reset();
    warn_deadline_.reset();
    warned_ = false;
  }

  if (!clear_to_send_ || (radio_.flow_control && !device_ready_)) return std::nullopt;
  if (queue_.empty()) {
    // The burst is over: the next frame begins a new one with a fresh acquisition jitter.
    jitter_.new_frame = true;
    jitter_.draw_ms = 0;
    // If clearance stayed, a frame rehanded to the idle gate would skip its jitter.
    clear_to_send_ = false;
    return std::nullopt;
  }
  auto entry = std::move(queue_.front());
  queue_.pop_front();
  return entry;
}

void TransmitGate::write_failed(SendQueueEntry entry) { queue_.push_front(std::move(entry)); }

// Books a frame that was written and flushed, and shuts the gate behind it. A true result obliges
// the caller to send a ready query and then call ready_query_written.
bool TransmitGate::write_done(SendQueueEntry entry, MonoTime now, std::uint64_t wall_ms) {
  status_->tx_bytes.fetch_add(entry.raw_length, std::memory_order_relaxed);
  flog::debug(kTarget, fmt::format("{}: TX {} bytes to serial", name_, entry.raw_length));
  flog::debug(kTxTrace, fmt::format("LORA_TX iface={} len={}", name_, entry.raw_length));
  clear_to_send_ = false;
  if (radio_.flow_control) device_ready_ = false;

  const Hold hold = hold_of(entry.raw_length);
  const std::uint64_t held = hold.held_ms;
  flog::debug(kTxTrace, fmt::format("LORA_TX_HOLD iface={} held_ms={} airtime_ms={} difs_ms={} "
                                    "cw_ms={}",
                                    name_, held, hold.airtime_ms, hold.difs_ms, hold.cw_ms));
  transmit_deadline_ = now + milliseconds(held);
  armed_jitter_ = 0;

  // The accounting compares against airtime readings taken before the transmission, so nothing is
  // entered until a first report has supplied them.
  if (figures_.channel_time_valid) {
    const std::uint64_t expected = airtime_of(entry.raw_length + 1) * 10'000;
    // Airtime as ten-thousandths of 15 s, rounded up: 300 ms gives 3,000,000 / 15,000 = 200.
    const auto rise =
        static_cast<std::uint16_t>(std::min<std::uint64_t>((expected + 14'999) / 15'000, 65'535));
    // Giving up the oldest entry as undecided keeps the ledger bounded when reports stop coming.
    if (ledger_.size() >= kLedgerLimit) {
      flog::debug(kTxTrace,
                  fmt::format("LORA_TX_ACCOUNT iface={} len={} verdict=undecided{}reason=no_chtm",
                              name_, ledger_.front().raw_length, std::string(34, ' ')));
      ledger_.pop_front();
    }
    TxAccountEntry r;
    r.frame = std::move(entry.encoded);
    r.decide_after = now + milliseconds(held);
    r.late_after = r.decide_after + std::chrono::seconds(1);
    r.raw_length = entry.raw_length;
    r.handover_t = wall_ms;
    r.hold_ms = held;
    r.st_alock = radio_.st_alock;
    r.lt_alock = radio_.lt_alock;
    r.short_before = r.short_now = figures_.airtime_short;
    r.long_before = r.long_now = figures_.airtime_long;
    r.load_now = 0;
    r.expected_delta = rise;
    r.priority = entry.priority;
    r.rehanded = entry.rehanded;
    ledger_.push_back(std::move(r));
  }
  return radio_.flow_control;
}

// Starts a fresh round: with a base of 812 ms the first repeat is due after 812 ms and the
// following wait is 1,624 ms, subject to the cap.
void TransmitGate::ready_query_written(MonoTime now) {
  backoff_ = base_backoff_;
  ready_deadline_ = now + backoff_;
  backoff_ = std::min(base_backoff_ * 2, milliseconds(kMaxBackoff));
}

// Totals are taken before the queue is cleared; the depth is read afterwards and so is logged as
// 0.
void TransmitGate::drain(std::string_view reason) {
  if (queue_.empty()) return;
  std::uint64_t bytes = 0;
  const std::size_t frames = queue_.size();
  for (const auto& e : queue_) bytes += e.raw_length;
  queue_.clear();
  status_->dropped_frames.fetch_add(frames, std::memory_order_relaxed);
  status_->dropped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  flog::warn(kTarget, "RNODE_TX_QUEUE_DROP",
             {{"event", "RNODE_TX_QUEUE_DROP"},
              {"iface", name_},
              {"frames", frames},
              {"depth", queue_.size()},
              {"reason", reason}});
}

}  // namespace bravindle::interfaces
