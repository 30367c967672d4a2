#pragma once

// The detect / program / confirm exchange with an RNode on a freshly opened port.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "bravindle/std/device_port.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/rnode.hpp"

namespace bravindle::interfaces::detail {

// Opens a radio's serial port at 115200 baud, 8N1, no flow control, locked against other
// openers, DTR untouched, then lets the board settle (it resets when the port opens). Throws
// RNodeError::SerialPort with the open error's text.
boost::asio::awaitable<DevicePort> open_rnode_port(std::string path,
                                                   std::chrono::milliseconds settle);

// Reads and decodes KISS frames until the timeout has passed, a read times out or the stream
// ends, handing every frame to the handler; it never stops early on a wanted answer. Throws
// RNodeError::SerialPort on a read failure.
boost::asio::awaitable<void> read_rnode_responses(
    DevicePort& port, std::chrono::nanoseconds timeout,
    const std::function<void(const KissFrame&)>& handler);

// Takes one answer to the detection query into the record: the detect answer, platform, MCU and
// firmware version; other frames change nothing.
void read_detect_answer(const KissFrame& frame, RNodeDeviceInfo& info);
// Throws NotDetected without a detect answer or firmware version, FirmwareTooOld below 1.52.
void require_usable_firmware(const RNodeDeviceInfo& info);

// Detects the device, checks its firmware and the parameters, programs the radio and checks
// what it confirms. Throws RNodeError. The port stays open whatever happens; it must outlive
// the exchange. The configuration and the name are copies of the exchange's own: it runs after
// the call has returned, when a caller's temporaries are gone.
boost::asio::awaitable<RNodeDeviceInfo> configure_rnode(DevicePort& port, RNodeRadioConfig config,
                                                        std::string name);

}  // namespace bravindle::interfaces::detail
