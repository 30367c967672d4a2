#pragma once

// RNode radios: the radio parameters of one interface, their check, the errors of the host
// protocol exchange and the bytes that program a radio. The exchange itself runs on the
// interface's task (src/interfaces/rnode_configure.hpp). Log target:
// bravindle_std::interfaces::rnode.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"

namespace bravindle::interfaces {

inline constexpr std::uint8_t MAX_TX_POWER_DBM = 37;
inline constexpr std::pair<std::uint8_t, std::uint8_t> MIN_FIRMWARE = {1, 52};

// Host-protocol command bytes.
inline constexpr std::uint8_t CMD_DATA = 0x00;
inline constexpr std::uint8_t CMD_FREQUENCY = 0x01;
inline constexpr std::uint8_t CMD_BANDWIDTH = 0x02;
inline constexpr std::uint8_t CMD_TXPOWER = 0x03;
inline constexpr std::uint8_t CMD_SF = 0x04;
inline constexpr std::uint8_t CMD_CR = 0x05;
inline constexpr std::uint8_t CMD_RADIO_STATE = 0x06;
inline constexpr std::uint8_t CMD_DETECT = 0x08;
inline constexpr std::uint8_t CMD_ST_ALOCK = 0x0B;
inline constexpr std::uint8_t CMD_LT_ALOCK = 0x0C;
inline constexpr std::uint8_t CMD_READY = 0x0F;
inline constexpr std::uint8_t CMD_PLATFORM = 0x48;
inline constexpr std::uint8_t CMD_MCU = 0x49;
inline constexpr std::uint8_t CMD_FW_VERSION = 0x50;
inline constexpr std::uint8_t DETECT_REQ = 0x73;
inline constexpr std::uint8_t DETECT_RESP = 0x46;

// The fixed waits of a radio's bring-up: the settle after its serial port opens (boards reset
// then), the window the detect answers are read in, the pause after the configuration is
// written, the window its confirmations are read in, and the pause before the radio is used.
// Hosts run the defaults; tests shorten them.
struct RNodeBringupWaits {
  std::chrono::milliseconds serial_settle{2000};
  std::chrono::milliseconds detect_window{200};
  std::chrono::milliseconds config_settle{250};
  std::chrono::milliseconds confirm_window{2000};
  std::chrono::milliseconds after_confirm{300};
  // The pause between two connection attempts. A pacer, when set, is handed each pause and
  // calls back once it has passed (from any thread); without one the runtime's timer runs it.
  std::chrono::milliseconds retry{5000};
  std::function<void(std::chrono::milliseconds, std::function<void()>)> retry_pacer;
};

struct RNodeRadioConfig {
  std::optional<std::uint16_t> st_alock;  // hundredths of a percent
  std::optional<std::uint16_t> lt_alock;
  std::uint32_t frequency = 0;  // Hz
  std::uint32_t bandwidth = 0;  // Hz
  bool tx_power_is_default = false;
  std::uint8_t tx_power = 0;  // dBm
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;  // N of 4/N
  bool flow_control = false;
  bool test_drop_direct_ingress = false;
  std::uint8_t jitter_arm = 0;  // rules 1..4 stored as 0..3
  RNodeBringupWaits waits;
};

struct RNodeDeviceInfo {
  bool detected = false;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> firmware;  // major, minor
  std::optional<std::uint8_t> platform;
  std::optional<std::uint8_t> mcu;

  bool operator==(const RNodeDeviceInfo&) const = default;
};

class RNodeError : public fenra::base::Error {
 public:
  enum class Kind : std::uint8_t { SerialPort, NotDetected, FirmwareTooOld, ConfigMismatch };

  static RNodeError serial_port(std::string detail);
  static RNodeError not_detected();
  static RNodeError firmware_too_old(std::uint8_t major, std::uint8_t minor);
  static RNodeError config_mismatch(std::string detail);

  Kind kind() const noexcept { return kind_; }
  // SerialPort and ConfigMismatch: the carried text.
  const std::string& detail() const noexcept { return detail_; }
  std::pair<std::uint8_t, std::uint8_t> reported_firmware() const noexcept { return firmware_; }

 private:
  RNodeError(Kind kind, std::string message, std::string detail,
             std::pair<std::uint8_t, std::uint8_t> firmware = {})
      : Error(std::move(message)), kind_(kind), detail_(std::move(detail)), firmware_(firmware) {}

  Kind kind_;
  std::string detail_;
  std::pair<std::uint8_t, std::uint8_t> firmware_;
};

enum class RNodeParamError : std::uint8_t {
  FrequencyOutOfRange = 0,
  InvalidBandwidth = 1,
  TxPowerOutOfRange = 2,
  SpreadingFactorOutOfRange = 3,
  SpreadingFactorNoCad = 4,
  CodingRateOutOfRange = 5,
};
// Travels as one byte where a result crosses a boundary: the code, or this for success.
inline constexpr std::uint8_t kNoParamError = 0xFF;

std::string param_error_text(RNodeParamError error);

std::optional<RNodeParamError> validate_rnode_params(std::uint32_t frequency,
                                                     std::uint32_t bandwidth, std::uint8_t tx_power,
                                                     std::uint8_t spreading_factor,
                                                     std::uint8_t coding_rate);

std::optional<RNodeError> param_error_to_rnode_error(std::optional<RNodeParamError> error);

// The KISS frames that program the radio: off, frequency, bandwidth, TX power, SF, CR, the
// airtime locks that are present, on.
std::vector<std::uint8_t> rnode_config_bytes(const RNodeRadioConfig& config);

}  // namespace bravindle::interfaces
