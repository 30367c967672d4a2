#pragma once

// Interfaces on a serial line: the HDLC-framed serial board (with an optional LoRa radio the
// host configures at bring-up) and the KISS terminal node controller, plain or with AX.25
// addressing. Each runs one supervising task on the node runtime that reopens the port five
// seconds after a loss until the node's end of the incoming channel is gone.
// Log targets: bravindle_std::interfaces::serial and bravindle_std::interfaces::kiss.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bravindle/std/device_port.hpp"
#include "bravindle/std/interface.hpp"

namespace boost::asio {
class io_context;
}

namespace bravindle::interfaces {

inline constexpr std::size_t kSerialHwMtu = 564;

// A board's radio profile. Two profiles are the same profile when frequency, bandwidth,
// preamble, spreading factor and coding rate agree; the further settings are carried along.
struct RadioProfile {
  std::uint32_t frequency = 0;  // Hz
  std::uint32_t bandwidth = 0;  // Hz
  std::uint16_t preamble = 0;   // symbols
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::int8_t tx_power = 0;  // dBm
  std::uint8_t csma = 1;
  std::uint8_t reserved_byte = 0;
  std::uint16_t reserved_word = 0;
  std::uint16_t airtime_limit_long = 0;  // hundredths of a percent
  bool airtime_limit_present = true;

  bool operator==(const RadioProfile&) const = default;
};
bool same_profile(const RadioProfile& a, const RadioProfile& b);

// The 19-byte radio config block, and its reading from a report of 13 to 19 bytes (fields that
// do not fit whole read as 0); none for any other length, a spreading factor outside 5..12 or a
// coding rate outside 5..8.
std::vector<std::uint8_t> radio_block(const RadioProfile& profile);
std::optional<RadioProfile> parse_radio_block(std::span<const std::uint8_t> payload);

// What one frame from the board says to the radio query: nothing (the wait goes on), a refusal
// of the query with its reason code, or a radio report with its block (none when the payload is
// not a radio config block).
struct BoardAnswer {
  enum class Kind : std::uint8_t { None, Refusal, Report } kind = Kind::None;
  std::uint8_t reason = 0;
  std::optional<RadioProfile> report;
};
BoardAnswer board_query_answer(std::span<const std::uint8_t> frame);

// What the board answered to the radio exchange: a running profile (codes 0, 1, 3), only the
// configuration acknowledgement (2), nothing (4), or a refusal to name a running profile (5).
struct RadioExchangeResult {
  std::uint8_t outcome = 4;
  std::optional<RadioProfile> running;
};

// How a bring-up ends: on a profile the board reports that is not the requested one, on the
// requested one (reported as asked, or acknowledged with no report), or not at all (nothing
// answered, or the board says its radio is not running).
enum class RadioBringup : std::uint8_t { Running, Requested, Refused, DeadRadio };
RadioBringup radio_bringup(const RadioExchangeResult& result, const RadioProfile& requested);

// The profile to use and an optional warning, or the refusal text.
struct BringupDecision {
  std::optional<RadioProfile> profile;
  std::optional<std::string> warning;
  std::optional<std::string> refusal;
};
// How long the bring-up waits for the board's answer: to each of the three configuration
// frames, and to the radio query.
inline constexpr std::chrono::milliseconds kRadioAnswerWait{2000};
// A refusal names the wait the exchange ran with.
BringupDecision radio_bringup_outcome(const RadioExchangeResult& result,
                                      const RadioProfile& requested, std::string_view name,
                                      std::chrono::milliseconds answer_wait = kRadioAnswerWait);

std::string profile_text(std::string_view prefix, const RadioProfile& profile);
std::string media_flags_text(std::string_view prefix, std::uint8_t lora, std::uint8_t ble);

// Shared with the interface's readers under `mutex`.
struct AirtimePricing {
  std::mutex mutex;
  std::uint32_t reference_len = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::uint16_t preamble = 0;
  std::int64_t window_lo_ms = 0;
  std::uint64_t window_hi_ms = 0;
};
void update_pricing(AirtimePricing& pricing, const RadioProfile& profile);

// Runs `stty -F <path> low_latency` (the path as one argument, no shell). The error text, if any.
std::optional<std::string> set_low_latency(const std::string& path);

struct SerialTaskParams {
  std::string name;
  InterfaceId id = 0;
  std::string port;
  SerialLineSettings line;
  std::optional<RadioProfile> radio;  // the profile to offer the board at every opening
  std::shared_ptr<AirtimePricing> pricing;
  std::optional<NotifySender> reconnect;
  bool direct_ingress_armed = false;
  IncomingSender incoming;
  OutgoingReceiver outgoing;
  std::shared_ptr<InterfaceStatus> status;
  std::chrono::milliseconds radio_answer_wait = kRadioAnswerWait;
  // Runs the answer waits and the pause between attempts when set: handed each wait, it calls
  // back once the wait has passed (from any thread). Without one the runtime's timer runs them.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> pacer;
};
void spawn_serial_interface(boost::asio::io_context& io, SerialTaskParams params);

struct KissSettings {
  std::string name;
  std::string port;
  std::optional<std::vector<std::uint8_t>> ax25_header;  // 16 bytes for AX25KISSInterface
  SerialLineSettings line;
  std::uint32_t preamble = 350;  // ms
  std::uint32_t txtail = 20;     // ms
  std::uint32_t persistence = 64;
  std::uint32_t slottime = 20;  // ms
  bool flow_control = false;
};

// The five frames written at every opening: TXDELAY, TXTAIL, P, SLOTTIME, then READY 1.
std::vector<std::uint8_t> kiss_tnc_config_bytes(const KissSettings& settings);

// The AX.25 header, then the payload.
std::vector<std::uint8_t> prepend_header(std::span<const std::uint8_t> header,
                                         std::span<const std::uint8_t> payload);

struct KissTaskParams {
  KissSettings settings;
  InterfaceId id = 0;
  std::optional<NotifySender> reconnect;
  IncomingSender incoming;
  OutgoingReceiver outgoing;
  std::shared_ptr<InterfaceStatus> status;
  // Runs the pause between attempts when set, as SerialTaskParams::pacer.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> pacer;
};
void spawn_kiss_interface(boost::asio::io_context& io, KissTaskParams params);

}  // namespace bravindle::interfaces
