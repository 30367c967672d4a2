#pragma once

// LoRa radio arithmetic shared by the radio interfaces: bit rate, preamble, time on air (explicit
// header, payload CRC), CSMA slot, per-frame host jitter and the EU868 band rules. Unsigned
// integer arithmetic; divisions truncate unless a comment says ceiling. Pure apart from
// draw_tx_jitter, which advances the caller's state.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bravindle::interfaces {

inline constexpr std::uint32_t kLoraHwMtu = 508;

// bw * 4 * sf / (cr << sf); 0 unless bw and cr are non-zero and 1 <= sf <= 63.
std::uint64_t lora_bitrate_bps(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                               std::uint8_t coding_rate);

// Symbols filling 24 ms (6 ms above 30 kbit/s), at least 18 and at most 65,535; 18 for input
// that gives no rate.
std::uint16_t lora_preamble_symbols(std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                    std::uint32_t bandwidth);

// Whole milliseconds on air, rounded up; 0 when not computable (bw 0, sf outside 1..63).
std::uint64_t lora_airtime_ms(std::uint32_t payload_bytes, std::uint32_t bandwidth,
                              std::uint8_t spreading_factor, std::uint8_t coding_rate,
                              std::uint16_t preamble_symbols);

// 183 bytes' worth of bits per second over the airtime of a 184-byte frame; 0 when that is 0.
std::uint64_t lora_link_speed_bps(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                  std::uint8_t coding_rate, std::uint16_t preamble_symbols);

// Twelve symbols, at least 24 ms (6 ms above 30 kbit/s), at most 100 ms; 100 when not
// computable. The contention window is 15 slots.
std::uint64_t csma_slot_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                           std::uint8_t coding_rate);

// The hold after handing over an MTU-sized frame: its airtime plus the 15-slot contention window.
std::uint64_t tx_hold_mtu_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                             std::uint8_t coding_rate, std::uint16_t preamble_symbols);

// The jitter an interface advertises for its rule index (0 to 3, above 3 counts as 3).
struct TxJitterWindow {
  std::optional<std::uint64_t> tx_acquisition_frame_slots;  // rules 3 and 4 only
  std::uint64_t tx_jitter_max = 0;                          // ms: fifteen slots
  std::uint64_t tx_acquisition_max = 0;                     // ms

  bool operator==(const TxJitterWindow&) const = default;
};
TxJitterWindow tx_jitter_window(std::uint8_t jitter_arm, std::uint8_t spreading_factor,
                                std::uint8_t coding_rate, std::uint32_t bandwidth);

// Per-interface state of the host's acquisition jitter, owned by the radio's I/O task.
struct TxJitterState {
  std::uint64_t slot_ms = 0;
  std::uint64_t draw_ms = 0;
  std::uint32_t rng = 0x2545F491;  // never 0: xorshift would stay there
  bool new_frame = true;
  bool fresh = false;
};

// Milliseconds to wait before handing the next frame to the modem (0: at once). A fresh draw of
// 2 to 15 slots is made only when new_frame is set. jitter_arm 0..3 selects the rule: 0 the draw,
// 1 nothing, 2 and 3 the draw spread over whole frame times (15 or 8 frames), shifted by the
// node's frame class (0 or 1) and position (0 to 3).
std::uint64_t draw_tx_jitter(std::uint8_t jitter_arm, TxJitterState& state,
                             std::uint64_t raw_length, std::uint32_t bandwidth,
                             std::uint8_t spreading_factor, std::uint8_t coding_rate,
                             std::uint8_t frame_class, std::uint8_t frame_position);

// The first sub-band in which ERC 70-03 allows only narrow channels that the channel overlaps.
std::optional<std::string_view> eu868_narrow_band(std::uint64_t frequency, std::uint32_t bandwidth);

// Duty-cycle limit in hundredths of a percent for the frequency (0: none known); a present
// override is returned unchanged.
std::uint64_t eu868_duty_cycle(std::uint64_t frequency,
                               std::optional<std::uint64_t> override_limit);

}  // namespace bravindle::interfaces
