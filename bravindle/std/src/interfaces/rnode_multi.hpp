#pragma once

// A multi-radio RNode: one device on one serial port carrying several radios, each addressed by
// a vport number and each an interface of its own towards the node. The device is configured for
// all its vports in one write; one I/O task then routes received frames to the vport the device
// selected and writes every vport's frames through one queue and one transmit hold.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bravindle/std/device_port.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/interface.hpp"
#include "bravindle/std/rnode.hpp"

namespace bravindle::interfaces::detail {

inline constexpr std::uint8_t CMD_SEL_INT = 0x1F;
inline constexpr std::uint8_t CMD_INTERFACES = 0x71;

struct VportEntry {
  std::string name;
  IncomingSender incoming;  // the node closing it means the vport is no longer wanted
  std::shared_ptr<InterfaceStatus> status;
  InterfaceId interface_id = 0;
  std::optional<std::uint16_t> st_alock;  // hundredths of a percent
  std::optional<std::uint16_t> lt_alock;
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t tx_power = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  bool outgoing = true;
  std::uint8_t vport = 0;
};

// One frame of a vport's outgoing queue, tagged with the vport's position in the list.
struct MultiFrame {
  std::vector<std::uint8_t> bytes;
  std::size_t position = 0;
};
using MultiSender = Sender<MultiFrame>;
using MultiReceiver = Receiver<MultiFrame>;

// vport number -> position in the list; a later duplicate number replaces an earlier one.
using VportMap = std::unordered_map<std::uint8_t, std::size_t>;
VportMap vport_index(const std::vector<VportEntry>& vports);

struct MultiDeviceInfo {
  RNodeDeviceInfo info;
  std::vector<std::uint8_t> chip_types;  // one per vport the device has, as reported
};

// Takes one of the device's answers to the detection query into the record: the detect answer,
// platform, MCU, firmware version and the interface list (one chip type per pair of bytes).
void read_multi_detect_frame(const KissFrame& frame, MultiDeviceInfo& out);

// The select frame for the vport, then the data frame carrying the bytes.
std::vector<std::uint8_t> vport_data_frame(std::uint8_t vport, std::span<const std::uint8_t> bytes);

// Detects the device, learns its vports, checks every configured vport and programs them all
// in one write. Throws RNodeError.
boost::asio::awaitable<MultiDeviceInfo> configure_multi(DevicePort& port,
                                                        const std::vector<VportEntry>& vports,
                                                        std::string name, RNodeBringupWaits waits);

// The device's transmit queue: (vport position, frame bytes), oldest first.
using MultiTxQueue = std::deque<std::pair<std::size_t, std::vector<std::uint8_t>>>;

// Marks the vport dead and drops its queued frames, counted on that vport; once per vport.
void deregister_vport(std::string_view name, const std::vector<VportEntry>& vports,
                      MultiTxQueue& queue, std::vector<bool>& dead, std::size_t position);

// Empties the queue, each frame counted as dropped on its own vport.
void flush_multi_tx_queue(std::string_view name, const std::vector<VportEntry>& vports,
                          MultiTxQueue& queue, std::string_view reason);

// Runs until the link or the device fails, the shared outgoing queue closes or the last live
// vport goes; returns the reason word ("" when no vport was alive at start).
boost::asio::awaitable<std::string> multi_io_task(std::string name, std::vector<VportEntry>& vports,
                                                  const VportMap& map, DevicePort& port,
                                                  MultiReceiver& outgoing, bool flow_control);

struct MultiSupervisorInputs {
  std::string name;
  std::string port;
  std::vector<VportEntry> vports;
  std::optional<NotifySender> reconnect;
  bool flow_control = false;
  RNodeBringupWaits waits;
  MultiReceiver outgoing;
};

// Opens, configures and runs the device, again after every loss, until every vport is shut down.
boost::asio::awaitable<void> run_multi_supervisor(MultiSupervisorInputs in);

// Moves one vport's outgoing frames into the shared queue, in order, until either side closes.
boost::asio::awaitable<void> forward_vport_frames(std::size_t position, OutgoingReceiver vport_rx,
                                                  MultiSender shared);

}  // namespace bravindle::interfaces::detail
