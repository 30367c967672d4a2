#pragma once

// The RNode's status frames: radio statistics, channel-time reports and the accounting that
// matches those reports against the frames handed to the device, plus the direct-ingress test
// filter. All run on the interface's I/O task; the radio statistics are shared under the status
// record's lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bravindle/std/interface.hpp"
#include "bravindle/std/rnode_gate.hpp"

namespace bravindle::interfaces {

struct ChtmReport {
  std::uint16_t airtime_short = 0;  // hundredths of a percent
  std::uint16_t airtime_long = 0;
  std::uint16_t channel_load_short = 0;
  std::uint16_t channel_load_long = 0;
  std::optional<std::int16_t> level_first;  // byte 8 - 157
  std::optional<std::int16_t> noise_floor;  // byte 9 - 157
  std::optional<std::int16_t> level_third;  // byte 10 - 157, absent for 0xFF

  bool operator==(const ChtmReport&) const = default;
};

// None for a payload of fewer than 8 bytes; the levels need at least 11.
std::optional<ChtmReport> parse_chtm(std::span<const std::uint8_t> payload);

// Records a status frame (0x23 RSSI, 0x24 SNR, 0x25 channel time, 0x27 battery, 0x29
// temperature) in the radio statistics. False for any other command; a short payload changes
// nothing but still counts as handled.
bool apply_status_frame(std::string_view name, InterfaceStatus& status, std::uint8_t command,
                        std::span<const std::uint8_t> payload);

// Settles ledger records, oldest first, against a channel-time report. Returns a frame the
// device never keyed, to be handed over once more; a frame never keyed twice is dropped.
std::optional<SendQueueEntry> account_chtm(std::string_view name, InterfaceStatus& status,
                                           std::deque<TxAccountEntry>& ledger,
                                           const ChtmReport& report, MonoTime now,
                                           std::uint64_t wall_ms);

// " rssi={}" and " snr={}" for the figures known, or empty.
std::string format_rx_radio_suffix(const InterfaceStatus& status);

// True (drop) only when armed and the payload's second byte is 0; counted and logged.
bool direct_ingress_drop(bool armed, std::string_view name, std::span<const std::uint8_t> payload,
                           InterfaceStatus& status);
void direct_ingress_filter_armed(bool armed, std::string_view name);

}  // namespace bravindle::interfaces
