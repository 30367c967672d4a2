/*
 * Turns status frames from an RNode radio into stored statistics and judges from them whether
 * frames handed to the radio went on air. One path scales the reported figures and keeps them in
 * InterfaceStatus under the radio mutex; the other parses the same airtime report into raw counts
 * and compares them with a ledger of handed-over frames, oldest first. A frame that shows no trace
 * of being sent is returned once for another try and counted as dropped the second time. The
 * totals are relaxed atomics and need no lock.
 */
#include "bravindle/std/rnode_status.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fenra/base/log.hpp"

namespace bravindle::interfaces {

namespace {

namespace flog = fenra::base::log;

constexpr std::string_view kTarget = "bravindle_std::interfaces::rnode";
constexpr std::string_view kTxTrace = "bravindle_std::interfaces::rnode::tx_trace";

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

void undecided(std::string_view name, const TxAccountEntry& r, std::string_view reason) {
  flog::debug(kTxTrace, fmt::format("LORA_TX_ACCOUNT iface={} len={} verdict=undecided reason={}",
                                    name, r.raw_length, reason));
}

}  // namespace

// The four airtime and load figures stay in hundredths of a percent here, so 1234 means 12.34 %.
// Fewer than eight bytes give no report; the three level bytes are read only when at least eleven
// are present.
std::optional<ChtmReport> parse_chtm(std::span<const std::uint8_t> p) {
  if (p.size() < 8) return std::nullopt;
  ChtmReport r;
  r.airtime_short = be16(p, 0);
  r.airtime_long = be16(p, 2);
  r.channel_load_short = be16(p, 4);
  r.channel_load_long = be16(p, 6);
  if (p.size() >= 11) {
    r.level_first = static_cast<std::int16_t>(p[8] - 157);
    r.noise_floor = static_cast<std::int16_t>(p[9] - 157);
    // Levels are sent with an offset of 157, so byte 57 becomes -100. In the third level 0xFF
    // stands for no value and leaves the field unset.
    if (p[10] != 0xFF) r.level_third = static_cast<std::int16_t>(p[10] - 157);
  }
  return r;
}

// True means the command belongs here, even when its payload is too short to use; such a frame
// leaves the earlier values in place. False tells the caller that nothing was handled.
bool apply_status_frame(std::string_view name, InterfaceStatus& status, std::uint8_t command,
                        std::span<const std::uint8_t> p) {
  std::lock_guard lock(status.radio_mutex);
  RadioStats& s = status.radio;
  switch (command) {
    case 0x23:
      if (!p.empty()) s.last_rssi = int{p[0]} - 157;
      return true;
    case 0x24:
      // The byte is a signed count of quarter steps: 0xF6 is -10 and gives -2.5.
      if (!p.empty()) s.last_snr = static_cast<std::int8_t>(p[0]) * 0.25;
      return true;
    case 0x25: {
      if (p.size() < 8) return true;
      s.airtime_short = be16(p, 0) / 100.0;
      s.airtime_long = be16(p, 2) / 100.0;
      s.channel_load_short = be16(p, 4) / 100.0;
      s.channel_load_long = be16(p, 6) / 100.0;
      if (p.size() >= 11) s.noise_floor = int{p[9]} - 157;
      flog::debug(kTxTrace,
                  fmt::format("LORA_CHTM iface={} airtime_short={:.2f} airtime_long={:.2f} "
                              "channel_load_short={:.2f} channel_load_long={:.2f}",
                              name, *s.airtime_short, *s.airtime_long, *s.channel_load_short,
                              *s.channel_load_long));
      return true;
    }
    case 0x27:
      if (p.size() >= 2) {
        // States of 4 and above are stored as 0.
        s.battery_state = p[0] < 4 ? p[0] : 0;
        s.battery_percent = p[1];
      }
      return true;
    case 0x29:
      if (!p.empty()) {
        // Only -30 to +90 degrees are believed.
        if (p[0] >= 90 && p[0] <= 210) {
          s.temperature = int{p[0]} - 120;
        } else {
          // An implausible reading clears the old temperature instead of leaving a stale one.
          // Within range, byte 145 gives 25 degrees.
          s.temperature.reset();
        }
      }
      return true;
    default:
      return false;
  }
}

// Judges ledger records against one report and returns an entry only if that frame is to be sent
// again. The loop moves on past expired and keyed records, so one report can settle several; any
// other verdict ends the call.
std::optional<SendQueueEntry> account_chtm(std::string_view name, InterfaceStatus& status,
                                           std::deque<TxAccountEntry>& ledger,
                                           const ChtmReport& report, MonoTime now,
                                           std::uint64_t wall_ms) {
  while (!ledger.empty()) {
    TxAccountEntry r = std::move(ledger.front());
    ledger.pop_front();
    // A report after this deadline can prove nothing about the frame, so the record leaves the
    // ledger without a verdict.
    if (now > r.late_after) {
      undecided(name, r, "chtm_late");
      continue;
    }
    r.short_now = report.airtime_short;
    r.long_now = report.airtime_long;
    r.load_now = report.channel_load_short;
    const std::uint64_t short_now = r.short_now;  // widened for the busy-channel product
    const std::uint64_t load_now = r.load_now;
    std::string_view reason;
    // The order matters: each branch after the rise test looks for an explanation of why the
    // short-term figure did not rise. Only a record that no branch explains counts as unaccounted.
    if (r.expected_delta == 0) {
      reason = "airtime_not_computable";
    } else if (r.short_now > r.short_before) {
      flog::debug(kTxTrace,
                  fmt::format("LORA_TX_ACCOUNT iface={} len={} verdict=keyed", name, r.raw_length));
      continue;
    } else if (r.short_now < r.short_before) {
      reason = "bin_rotation";
    } else if (r.long_now > r.long_before) {
      reason = "longterm_rose";
    } else if (r.st_alock != 0 && r.short_now >= r.st_alock) {
      reason = "st_airtime_lock";
    } else if (r.lt_alock != 0 && r.long_now >= r.lt_alock) {
      reason = "lt_airtime_lock";
    } else if (load_now >= 10'000 ||
               r.hold_ms <= ((load_now > short_now ? load_now - short_now : 0) * 7'500) / 10'000) {
      // The hold time is measured against 7500 scaled by the load not caused by this radio. With
      // load 4000 and own airtime 1000 the bound is 3000 * 7500 / 10000 = 2250, so a hold of 2250
      // or less is excused. The clamp to zero keeps the unsigned subtraction from wrapping.
      reason = "medium_busy";
    } else if (now < r.decide_after) {
      ledger.push_front(std::move(r));  // too early to tell
      return std::nullopt;
    }
    if (!reason.empty()) {
      undecided(name, r, reason);
      // The record goes back to the front, so the order holds and a later report can settle or
      // expire it.
      ledger.push_front(std::move(r));
      return std::nullopt;
    }
    status.tx_unaccounted.fetch_add(1, std::memory_order_relaxed);
    flog::warn(kTxTrace,
               fmt::format("LORA_TX_UNACCOUNTED iface={} len={} handover_t={} chtm_t={} "
                           "expected_delta={:.2f}",
                           name, r.raw_length, r.handover_t, wall_ms, r.expected_delta / 100.0));
    if (r.rehanded) {
      status.dropped_frames.fetch_add(1, std::memory_order_relaxed);
      status.dropped_bytes.fetch_add(r.raw_length, std::memory_order_relaxed);
      flog::warn(kTarget, "RNODE_TX_QUEUE_DROP",
                 {{"event", "RNODE_TX_QUEUE_DROP"},
                  {"iface", name},
                  {"len", r.raw_length},
                  {"depth", ledger.size()},
                  {"reason", "unaccounted_twice"}});
      return std::nullopt;
    }
    flog::warn(kTxTrace, fmt::format("LORA_TX_REHAND iface={} len={} handover_t={}", name,
                                     r.raw_length, r.handover_t));
    SendQueueEntry again;
    // The record is already off the ledger, so its bytes can be moved out. The rehanded flag has
    // to reach the next ledger record, or a second loss would not end in the drop above.
    again.encoded = std::move(r.frame);
    again.raw_length = r.raw_length;
    again.priority = r.priority;
    again.rehanded = true;
    return again;
  }
  return std::nullopt;
}

// Each part starts with a space so the result can be appended directly to a log line; it is empty
// while neither value is known.
std::string format_rx_radio_suffix(const InterfaceStatus& status) {
  std::lock_guard lock(status.radio_mutex);
  std::string out;
  if (status.radio.last_rssi) out += fmt::format(" rssi={}", *status.radio.last_rssi);
  if (status.radio.last_snr) out += fmt::format(" snr={}", *status.radio.last_snr);
  return out;
}

// True tells the caller to discard the payload. Payloads under two bytes pass, as does any whose
// second byte is not zero.
bool direct_ingress_drop(bool armed, std::string_view name, std::span<const std::uint8_t> payload,
                           InterfaceStatus& status) {
  if (!armed || payload.size() < 2 || payload[1] != 0) return false;
  const auto total = status.direct_ingress_drops.fetch_add(1, std::memory_order_relaxed) + 1;
  flog::debug(kTarget, fmt::format("DIRECT_INGRESS_DROP iface={} len={} total={}", name,
                                   payload.size(), total));
  return true;
}

void direct_ingress_filter_armed(bool armed, std::string_view name) {
  if (armed) flog::info(kTarget, fmt::format("DIRECT_INGRESS_FILTER armed iface={}", name));
}

}  // namespace bravindle::interfaces
