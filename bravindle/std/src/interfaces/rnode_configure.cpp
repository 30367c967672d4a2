#include "rnode_configure.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "async_wait.hpp"
#include "bravindle/std/duration_text.hpp"
#include "bravindle/std/lora.hpp"
#include "device_port_io.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::interfaces::detail {

namespace {

namespace flog = fenra::base::log;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "bravindle_std::interfaces::rnode";
constexpr std::size_t kReadChunk = 256;

// Detect, firmware version, platform and MCU queries; neighbouring frames share one FEND.
constexpr std::array<std::uint8_t, 13> kDetectQuery = {
    0xC0,         CMD_DETECT, DETECT_REQ, 0xC0,    CMD_FW_VERSION, 0x00, 0xC0,
    CMD_PLATFORM, 0x00,       0xC0,       CMD_MCU, 0x00,           0xC0};

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out + "]";
}

std::uint32_t be32(const std::vector<std::uint8_t>& p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

struct Confirmed {
  std::optional<std::uint32_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> tx_power;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::uint8_t> radio_state;
};

template <class Op>
asio::awaitable<void> on_port(Op op) {
  try {
    co_await op();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    throw RNodeError::serial_port(e.code().message());
  }
}

}  // namespace

asio::awaitable<DevicePort> open_rnode_port(std::string path, std::chrono::milliseconds settle) {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  std::optional<DevicePort> port;
  try {
    port.emplace(DevicePort::open_serial(io, path, SerialLineSettings{}));
  } catch (const std::system_error& e) {
    throw RNodeError::serial_port(e.code().message());
  }
  if (!co_await sleep_for(settle))
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*port);
}

asio::awaitable<void> read_rnode_responses(DevicePort& port, std::chrono::nanoseconds timeout,
                                           const std::function<void(const KissFrame&)>& handler) {
  KissDecoder decoder(kLoraHwMtu);
  std::array<std::uint8_t, kReadChunk> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto remaining =
        deadline > now ? std::chrono::nanoseconds(deadline - now) : std::chrono::nanoseconds(0);
    if (remaining == std::chrono::nanoseconds(0)) co_return;
    std::optional<std::size_t> n;
    co_await on_port(
        [&]() -> asio::awaitable<void> { n = co_await read_some_for(port, buffer, remaining); });
    if (!n) {
      flog::debug(kTarget, fmt::format("rnode read timeout ({} remaining)",
                                       debug_duration_exact(remaining)));
      co_return;
    }
    if (*n == 0) co_return;
    const auto got = std::span<const std::uint8_t>(buffer).first(*n);
    flog::info(kTarget, fmt::format("rnode read {} bytes: {}", *n,
                                    hex_list(got.first(std::min<std::size_t>(*n, 32)))));
    for (const auto& frame : decoder.feed(got)) {
      flog::debug(kTarget, fmt::format("rnode KISS frame: cmd=0x{:02x} len={}", frame.command,
                                       frame.payload.size()));
      handler(frame);
    }
  }
}

void read_detect_answer(const KissFrame& f, RNodeDeviceInfo& info) {
  const auto first = f.payload.empty() ? std::nullopt : std::optional(f.payload[0]);
  switch (f.command) {
    case CMD_DETECT:
      if (first == DETECT_RESP) info.detected = true;
      break;
    case CMD_PLATFORM:
      info.platform = first;
      break;
    case CMD_MCU:
      info.mcu = first;
      break;
    case CMD_FW_VERSION:
      info.firmware = f.payload.size() >= 2 ? std::optional(std::pair(f.payload[0], f.payload[1]))
                                            : std::nullopt;
      break;
    default:
      break;
  }
}

void require_usable_firmware(const RNodeDeviceInfo& info) {
  if (!info.detected || !info.firmware) throw RNodeError::not_detected();
  const auto [major, minor] = *info.firmware;
  if (major == 0 || (major == 1 && minor < MIN_FIRMWARE.second)) {
    throw RNodeError::firmware_too_old(major, minor);
  }
}

asio::awaitable<RNodeDeviceInfo> configure_rnode(DevicePort& port, RNodeRadioConfig config,
                                                 std::string name) {
  RNodeDeviceInfo info;
  co_await on_port([&]() -> asio::awaitable<void> { co_await write_all(port, kDetectQuery); });
  co_await read_rnode_responses(port, config.waits.detect_window,
                                [&](const KissFrame& f) { read_detect_answer(f, info); });
  require_usable_firmware(info);
  if (auto err = param_error_to_rnode_error(
          validate_rnode_params(config.frequency, config.bandwidth, config.tx_power,
                                config.spreading_factor, config.coding_rate))) {
    throw *err;
  }

  const auto bytes = rnode_config_bytes(config);
  flog::info(kTarget, fmt::format("rnode: sending {} config bytes", bytes.size()));
  co_await on_port([&]() -> asio::awaitable<void> {
    co_await write_all(port, bytes);
    co_await flush(port);
  });
  flog::info(kTarget, "rnode: config sent and flushed");
  if (!co_await sleep_for(config.waits.config_settle))
    throw boost::system::system_error(asio::error::operation_aborted);

  Confirmed got;
  co_await read_rnode_responses(port, config.waits.confirm_window, [&](const KissFrame& f) {
    const auto& p = f.payload;
    switch (f.command) {
      case CMD_FREQUENCY:
        if (p.size() >= 4) got.frequency = be32(p);
        break;
      case CMD_BANDWIDTH:
        if (p.size() >= 4) got.bandwidth = be32(p);
        break;
      case CMD_TXPOWER:
        if (!p.empty()) got.tx_power = p[0];
        break;
      case CMD_SF:
        if (!p.empty()) got.spreading_factor = p[0];
        break;
      case CMD_CR:
        if (!p.empty()) got.coding_rate = p[0];
        break;
      case CMD_RADIO_STATE:
        if (!p.empty()) got.radio_state = p[0];
        break;
      default:
        break;
    }
  });

  const std::pair<bool, std::string_view> missing[] = {
      {got.frequency.has_value(), "frequency"},
      {got.bandwidth.has_value(), "bandwidth"},
      {got.tx_power.has_value(), "tx_power"},
      {got.spreading_factor.has_value(), "spreading factor"},
      {got.coding_rate.has_value(), "coding rate"},
      {got.radio_state.has_value(), "radio_state"}};
  for (const auto& [present, what] : missing) {
    if (!present) flog::debug(kTarget, fmt::format("{}: no {} confirmation received", name, what));
  }

  if (got.frequency) {
    const auto diff = *got.frequency > config.frequency ? *got.frequency - config.frequency
                                                        : config.frequency - *got.frequency;
    if (diff > 100) {
      throw RNodeError::config_mismatch(
          fmt::format("frequency: requested {} Hz, got {} Hz", config.frequency, *got.frequency));
    }
  }
  if (got.bandwidth && *got.bandwidth != config.bandwidth) {
    throw RNodeError::config_mismatch(
        fmt::format("bandwidth: requested {} Hz, got {} Hz", config.bandwidth, *got.bandwidth));
  }
  if (got.tx_power && *got.tx_power != config.tx_power) {
    if (*got.tx_power < config.tx_power && config.tx_power_is_default) {
      flog::info(kTarget,
                 fmt::format("{}: board maximum is {} dBm, below the {} dBm default request; "
                             "using {} dBm",
                             name, *got.tx_power, config.tx_power, *got.tx_power));
    } else {
      throw RNodeError::config_mismatch(
          fmt::format("tx_power: requested {} dBm, got {} dBm", config.tx_power, *got.tx_power));
    }
  }
  if (got.spreading_factor && *got.spreading_factor != config.spreading_factor) {
    throw RNodeError::config_mismatch(
        fmt::format("sf: requested {}, got {}", config.spreading_factor, *got.spreading_factor));
  }
  if (got.coding_rate && *got.coding_rate != config.coding_rate) {
    throw RNodeError::config_mismatch(
        fmt::format("cr: requested {}, got {}", config.coding_rate, *got.coding_rate));
  }
  if (got.radio_state && *got.radio_state == 0) {
    throw RNodeError::config_mismatch("radio did not turn on");
  }
  if (!co_await sleep_for(config.waits.after_confirm))
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return info;
}

}  // namespace bravindle::interfaces::detail
