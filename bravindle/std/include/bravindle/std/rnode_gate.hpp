#pragma once

// The RNode transmit gate: a bounded send queue with a priority lane, the acquisition jitter
// before a burst, the transmit hold after each frame, the device's flow control and the ledger
// of sent frames awaiting the device's channel-time reports.
//
// It belongs to one I/O task and is single-threaded. It does no I/O and reads no clock: the task
// hands it the monotonic and wall-clock times, writes what it is asked to write, arms its own
// timers from the deadlines the gate exposes and calls back when one passes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bravindle/std/interface.hpp"
#include "bravindle/std/lora.hpp"

namespace bravindle::interfaces {

using MonoTime = std::chrono::steady_clock::time_point;

struct SendQueueEntry {
  std::vector<std::uint8_t> encoded;  // KISS data frame (command 0x00)
  std::uint64_t raw_length = 0;
  bool priority = false;
  bool rehanded = false;
};

struct TxAccountEntry {
  std::vector<std::uint8_t> frame;
  MonoTime decide_after;
  MonoTime late_after;
  std::uint64_t raw_length = 0;
  std::uint64_t handover_t = 0;
  std::uint64_t hold_ms = 0;
  std::uint16_t st_alock = 0;
  std::uint16_t lt_alock = 0;
  std::uint16_t short_before = 0;
  std::uint16_t short_now = 0;
  std::uint16_t long_before = 0;
  std::uint16_t long_now = 0;
  std::uint16_t load_now = 0;
  std::uint16_t expected_delta = 0;
  bool priority = false;
  bool rehanded = false;
};

// What the device has reported so far (kept up to date by the I/O task).
struct DeviceFigures {
  std::optional<std::uint64_t> slot_ms;
  std::optional<std::uint64_t> difs_ms;
  std::optional<std::uint64_t> cw_max;
  bool channel_time_valid = false;  // a valid channel-time report arrived since the task began
  std::uint16_t airtime_short = 0;
  std::uint16_t airtime_long = 0;
};

struct GateRadio {
  std::uint32_t bandwidth = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::uint8_t jitter_arm = 0;
  std::uint8_t frame_class = 0;
  std::uint8_t frame_position = 0;
  bool flow_control = false;
  std::uint16_t st_alock = 0;  // 0: none
  std::uint16_t lt_alock = 0;
};

class TransmitGate {
 public:
  static constexpr std::size_t kQueueLimit = 64;
  static constexpr std::size_t kLedgerLimit = 8;
  static constexpr std::chrono::milliseconds kMaxBackoff{2000};

  TransmitGate(std::string name, GateRadio radio, TxJitterState jitter,
               std::shared_ptr<InterfaceStatus> status);

  void enqueue(const OutgoingFrame& frame, MonoTime now);
  void on_transmit_timer();
  void on_ready_answer();
  void on_gated_warning_timer(MonoTime now);
  // The ready-query timer passed: the task writes ready_query() and flushes, then calls this.
  void ready_query_rearm(MonoTime now);
  void rehand(std::optional<SendQueueEntry> entry);

  // Gate steps 1 and 2, then the transmission check: the entry to write now, if any.
  std::optional<SendQueueEntry> step(MonoTime now);
  // The write or flush of a stepped entry failed: it goes back to the head for the drain.
  void write_failed(SendQueueEntry entry);
  // The stepped entry was written and flushed. True when a ready query must now be written and
  // flushed, after which the task calls ready_query_written().
  bool write_done(SendQueueEntry entry, MonoTime now, std::uint64_t wall_ms);
  void ready_query_written(MonoTime now);

  // drain_send_queue: drops every queued entry, counted and logged with the reason.
  void drain(std::string_view reason);

  static const std::vector<std::uint8_t>& ready_query();  // C0 0F 00 C0

  // Transmit hold of a frame of that length with the figures known now: its airtime plus DIFS
  // plus the contention window, at least 50 ms.
  struct Hold {
    std::uint64_t airtime_ms = 0;
    std::uint64_t difs_ms = 0;
    std::uint64_t cw_ms = 0;
    std::uint64_t held_ms = 0;
  };
  Hold hold_of(std::uint64_t raw_length) const;
  std::uint64_t base_backoff_ms() const { return base_backoff_.count(); }

  DeviceFigures& figures() { return figures_; }
  TxJitterState& jitter() { return jitter_; }
  const std::deque<SendQueueEntry>& queue() const { return queue_; }
  std::deque<TxAccountEntry>& ledger() { return ledger_; }
  bool clear_to_send() const { return clear_to_send_; }
  bool device_ready() const { return device_ready_; }

  std::optional<MonoTime> transmit_deadline() const { return transmit_deadline_; }
  std::optional<MonoTime> ready_query_deadline() const { return ready_deadline_; }
  std::optional<MonoTime> gated_warning_deadline() const { return warn_deadline_; }

 private:
  std::uint64_t airtime_of(std::uint64_t raw_length) const;
  std::uint64_t jitter_for(std::uint64_t raw_length);

  std::string name_;
  GateRadio radio_;
  TxJitterState jitter_;
  std::shared_ptr<InterfaceStatus> status_;
  DeviceFigures figures_;

  std::deque<SendQueueEntry> queue_;
  std::optional<SendQueueEntry> pending_rehand_;
  std::optional<MonoTime> transmit_deadline_;
  std::uint64_t armed_jitter_ = 0;
  bool clear_to_send_ = false;
  bool device_ready_ = true;
  std::chrono::milliseconds base_backoff_{2000};
  std::chrono::milliseconds backoff_{2000};
  std::optional<MonoTime> ready_deadline_;
  std::optional<MonoTime> gate_start_;
  std::optional<MonoTime> warn_deadline_;
  bool warned_ = false;
  std::deque<TxAccountEntry> ledger_;
};

}  // namespace bravindle::interfaces
