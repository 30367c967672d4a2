/*
 * Checks radio parameters, builds the error values for bring-up and encodes the settings of a
 * single radio. A failed check yields an enum value, which becomes readable text and, if wanted, a
 * config-mismatch error. The encoder does no checking of its own, so parameters should pass
 * validate_rnode_params() before they are turned into bytes.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "bravindle/std/framing.hpp"
#include "bravindle/std/rnode.hpp"

namespace bravindle::interfaces {

RNodeError RNodeError::serial_port(std::string detail) {
  // The text is passed twice, with and without the prefix, so that a caller can print either form.
  return RNodeError(Kind::SerialPort, "serial port error: " + detail, detail);
}

RNodeError RNodeError::not_detected() {
  return RNodeError(Kind::NotDetected, "device not detected", {});
}

RNodeError RNodeError::firmware_too_old(std::uint8_t major, std::uint8_t minor) {
  return RNodeError(Kind::FirmwareTooOld,
                    fmt::format("firmware {}.{} below minimum {}.{}", major, minor,
                                MIN_FIRMWARE.first, MIN_FIRMWARE.second),
                    {}, {major, minor});
}

RNodeError RNodeError::config_mismatch(std::string detail) {
  return RNodeError(Kind::ConfigMismatch, "radio config mismatch: " + detail, detail);
}

std::string param_error_text(RNodeParamError error) {
  switch (error) {
    case RNodeParamError::FrequencyOutOfRange:
      return "frequency out of range (137 MHz - 3 GHz)";
    case RNodeParamError::InvalidBandwidth:
      return "invalid bandwidth";
    case RNodeParamError::TxPowerOutOfRange:
      return fmt::format("TX power out of range (0-{} dBm)", MAX_TX_POWER_DBM);
    case RNodeParamError::SpreadingFactorOutOfRange:
      return "spreading factor out of range (7-12)";
    case RNodeParamError::SpreadingFactorNoCad:
      return "SF5 and SF6 have no published channel-activity-detection threshold, so the driver "
             "cannot carrier-sense at them (7-12)";
    case RNodeParamError::CodingRateOutOfRange:
      return "coding rate out of range (5-8)";
  }
  // Reached only by a value outside the listed cases; a new enumerator needs its own text above.
  return {};
}

// Returns the first failure only: 100 MHz together with SF5 reports the frequency. nullopt means
// that every check passed.
std::optional<RNodeParamError> validate_rnode_params(std::uint32_t frequency,
                                                     std::uint32_t bandwidth, std::uint8_t tx_power,
                                                     std::uint8_t sf, std::uint8_t cr) {
  constexpr std::array<std::uint32_t, 10> kBandwidths = {7'800,  10'400, 15'600,  20'800,  31'250,
                                                         41'700, 62'500, 125'000, 250'000, 500'000};
  if (frequency < 137'000'000 || frequency > 3'000'000'000U) {
    return RNodeParamError::FrequencyOutOfRange;
  }
  // The bandwidth must match exactly: 125000 passes, 125001 does not.
  if (std::find(kBandwidths.begin(), kBandwidths.end(), bandwidth) == kBandwidths.end()) {
    return RNodeParamError::InvalidBandwidth;
  }
  if (tx_power > MAX_TX_POWER_DBM) return RNodeParamError::TxPowerOutOfRange;
  // Must come before the range check, which would also catch 5 and 6 but with the less helpful
  // reason. SF6 gives SpreadingFactorNoCad, SF4 SpreadingFactorOutOfRange.
  if (sf == 5 || sf == 6) return RNodeParamError::SpreadingFactorNoCad;
  if (sf < 7 || sf > 12) return RNodeParamError::SpreadingFactorOutOfRange;
  if (cr < 5 || cr > 8) return RNodeParamError::CodingRateOutOfRange;
  return std::nullopt;
}

// No parameter error in gives no error out, so a validation result can be passed straight through.
std::optional<RNodeError> param_error_to_rnode_error(std::optional<RNodeParamError> error) {
  if (!error) return std::nullopt;
  return RNodeError::config_mismatch(param_error_text(*error));
}

std::vector<std::uint8_t> rnode_config_bytes(const RNodeRadioConfig& c) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  std::vector<std::uint8_t> frame;
  auto append = [&](std::uint8_t command, std::initializer_list<std::uint8_t> payload) {
    // One scratch buffer serves all commands; its contents are copied to the output before the
    // next call.
    kiss_encode(command, std::vector<std::uint8_t>(payload), frame);
    out.insert(out.end(), frame.begin(), frame.end());
  };
  // Most significant byte first: 125000 (0x0001E848) becomes 00 01 E8 48.
  auto be32 = [](std::uint32_t v) {
    return std::array<std::uint8_t, 4>{
        static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
        static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  const auto f = be32(c.frequency);
  const auto b = be32(c.bandwidth);
  // The radio is switched off before its parameters change and on again by the last command.
  append(CMD_RADIO_STATE, {0x00});
  append(CMD_FREQUENCY, {f[0], f[1], f[2], f[3]});
  append(CMD_BANDWIDTH, {b[0], b[1], b[2], b[3]});
  append(CMD_TXPOWER, {c.tx_power});
  append(CMD_SF, {c.spreading_factor});
  append(CMD_CR, {c.coding_rate});
  // An unset limit sends no command at all, which differs from sending 0. A value of 1000 goes out
  // as 03 E8.
  if (c.st_alock) {
    append(CMD_ST_ALOCK,
           {static_cast<std::uint8_t>(*c.st_alock >> 8), static_cast<std::uint8_t>(*c.st_alock)});
  }
  if (c.lt_alock) {
    append(CMD_LT_ALOCK,
           {static_cast<std::uint8_t>(*c.lt_alock >> 8), static_cast<std::uint8_t>(*c.lt_alock)});
  }
  append(CMD_RADIO_STATE, {0x01});
  return out;
}

}  // namespace bravindle::interfaces
