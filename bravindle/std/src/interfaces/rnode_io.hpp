#pragma once

// The long-running task of one RNode radio: reads the device's frames, hands radio frames to
// the node, keeps the device's figures, checks the link with a heartbeat and writes the node's
// frames through the transmit gate.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bravindle/std/device_port.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/interface.hpp"
#include "bravindle/std/lora.hpp"

namespace bravindle::interfaces::detail {

struct RNodeIoInputs {
  std::string name;
  IncomingSender incoming;
  OutgoingReceiver outgoing;
  std::shared_ptr<InterfaceStatus> status;
  std::uint32_t bandwidth = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::uint16_t st_alock = 0;  // 0: none
  std::uint16_t lt_alock = 0;
  bool flow_control = false;
  bool direct_ingress_armed = false;
  std::uint8_t jitter_arm = 0;
  TxJitterState jitter;
  std::uint8_t frame_class = 0;
  std::uint8_t frame_position = 0;
  std::chrono::milliseconds heartbeat_interval{300'000};
};

struct RNodeIoEnd {
  OutgoingReceiver outgoing;  // handed back in every case
  std::string reason;         // "serial_eof", "outgoing_closed", ...
};

// One read of a radio's port after its readiness wait: the KISS frames it completed, or the
// reason the link ended ("serial_read_error" or "serial_eof", logged as the device's
// "{name}: serial read error: {}" or "{name}: serial port EOF"). No frames and no reason when
// nothing was there after all.
struct DeviceRead {
  std::string ended;
  std::vector<KissFrame> frames;
};
DeviceRead read_device_frames(DevicePort& port, std::span<std::uint8_t> buffer,
                              KissDecoder& decoder, std::string_view name,
                              boost::system::error_code wait_error);

boost::asio::awaitable<RNodeIoEnd> run_rnode_io(DevicePort& port, RNodeIoInputs in);

// Radio off, then leave: C0 06 00 C0 C0 0A FF C0, written whole, not flushed; a failure is
// logged at debug level and otherwise ignored.
boost::asio::awaitable<void> write_goodbye(DevicePort& port, std::string_view name);

}  // namespace bravindle::interfaces::detail
