#include "interfaces/rnode_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <future>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "bravindle/std/device_port.hpp"
#include "bravindle/std/framing.hpp"
#include "io_fixture.hpp"
#include "rnode_simulator.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::RNodeSimulator;

Bytes kiss(std::uint8_t command, Bytes payload) {
  Bytes out;
  kiss_encode(command, payload, out);
  return out;
}

const Bytes kGoodbye = {0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0};

bool ends_with(const Bytes& all, const Bytes& tail) {
  return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - tail.size());
}

// One radio: a simulated device, the node's channel ends and the running task.
struct Radio {
  explicit Radio(boost::asio::io_context& io, std::string name, RNodeSimulator::Behaviour b = {},
                 bool flow_control = false, std::chrono::milliseconds heartbeat = 300s)
      : sim(b), port(DevicePort::adopt(io, sim.take_host_fd())) {
    auto pair = make_channel_pair(8);
    incoming = std::move(pair.incoming_rx);
    outgoing = std::move(pair.outgoing_tx);
    detail::RNodeIoInputs in;
    in.name = std::move(name);
    in.incoming = std::move(pair.incoming_tx);
    in.outgoing = std::move(pair.outgoing_rx);
    in.status = status;
    in.bandwidth = 125'000;
    in.spreading_factor = 7;
    in.coding_rate = 5;
    in.flow_control = flow_control;
    in.jitter_arm = 1;  // the host adds no acquisition jitter: only holds space the frames
    in.jitter.slot_ms = 24;
    in.heartbeat_interval = heartbeat;
    result = boost::asio::co_spawn(io, detail::run_rnode_io(port, std::move(in)),
                                   boost::asio::use_future);
  }
  std::string reason(std::chrono::milliseconds timeout = 3s) {
    if (result.wait_for(timeout) != std::future_status::ready) return "(still running)";
    return result.get().reason;
  }
  // Whether the device's received bytes end with the tail within the timeout (a short one
  // where the tail must not come: the window it has to show up in).
  bool received_ends_with(const Bytes& tail, std::chrono::milliseconds timeout = 1s) {
    return fenra::test_support::eventually([&] { return ends_with(sim.received(), tail); },
                                           timeout);
  }
  // Waits until the device has seen `count` frames with the command (or, where they must not
  // come, for the window they have to show up in).
  std::vector<KissFrame> await_frames(std::uint8_t command, std::size_t count,
                                      std::chrono::milliseconds timeout = 3s) {
    std::vector<KissFrame> got;
    fenra::test_support::eventually(
        [&] {
          got.clear();
          for (auto& f : sim.frames()) {
            if (f.command == command) got.push_back(f);
          }
          return got.size() >= count;
        },
        timeout);
    return got;
  }

  RNodeSimulator sim;
  DevicePort port;
  std::shared_ptr<InterfaceStatus> status = std::make_shared<InterfaceStatus>();
  IncomingReceiver incoming;
  OutgoingSender outgoing;
  std::future<detail::RNodeIoEnd> result;
};

class RNodeIoTest : public testing::IoFixture {
 protected:
  RNodeIoTest() = default;
};

TEST_F(RNodeIoTest, CarriesFramesBothWaysWithHeartbeatAndStatus) {
  Radio r(io_, "rnode0", {}, false, 150ms);
  r.sim.send(kiss(0x23, {100}));
  r.sim.send(kiss(0x24, {0x1D}));
  Bytes data = kiss(0x00, {0x01, 0xC0, 0xDB, 0x02});
  r.sim.send(Bytes(data.begin(), data.begin() + 3));  // a read that ends inside a frame
  std::this_thread::sleep_for(20ms);                  // read alone before the rest is written
  r.sim.send(Bytes(data.begin() + 3, data.end()));
  r.sim.send(kiss(0x00, {}));  // an empty radio frame is handed on as one
  EXPECT_EQ(r.incoming.recv_for(2s), std::optional<Bytes>(Bytes{0x01, 0xC0, 0xDB, 0x02}));
  EXPECT_EQ(r.incoming.recv_for(2s), std::optional<Bytes>(Bytes{}));
  EXPECT_EQ(r.status->rx_bytes.load(), 4u);
  EXPECT_FALSE(lines_with("rnode0: RX 4 bytes from radio rssi=-57 snr=7.25").empty());

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(r.outgoing.try_send(OutgoingFrame{Bytes(10, 0x41), false}), SendStatus::Sent);
  ASSERT_EQ(r.outgoing.try_send(OutgoingFrame{Bytes(10, 0x42), false}), SendStatus::Sent);
  const auto sent = r.await_frames(0x00, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, Bytes(10, 0x41));
  EXPECT_EQ(sent[1].payload, Bytes(10, 0x42));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 418ms);  // the hold after the first
  EXPECT_EQ(r.status->tx_bytes.load(), 20u);

  ASSERT_FALSE(r.await_frames(CMD_DETECT, 1).empty());  // heartbeat, answered by the device
  ASSERT_TRUE(wait_for_line("rnode0: heartbeat OK"));
  EXPECT_TRUE(r.await_frames(CMD_READY, 1, 50ms).empty());  // no flow control, no queries

  r.outgoing.reset();  // the node gives the interface up
  EXPECT_EQ(r.reason(), "outgoing_closed");
  EXPECT_TRUE(r.received_ends_with(kGoodbye));
}

TEST_F(RNodeIoTest, FlowControlWaitsForTheDeviceAndDrainsOnAnError) {
  RNodeSimulator::Behaviour quiet;
  quiet.answers_ready = false;
  Radio r(io_, "rnode1", quiet, true);
  for (std::uint8_t t = 1; t <= 3; ++t) {
    ASSERT_EQ(r.outgoing.try_send(OutgoingFrame{Bytes(5, t), false}), SendStatus::Sent);
  }
  ASSERT_EQ(r.await_frames(0x00, 1).size(), 1u);
  ASSERT_EQ(r.await_frames(CMD_READY, 1).size(), 1u);  // written right after the frame
  // Past the airtime hold after the first frame (some 420 ms, on the task's own clock): a gate
  // that did not wait for the ready answer would have let the second go by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(r.await_frames(0x00, 2, 10ms).size(), 1u);  // the others wait for a ready answer
  r.sim.send(kiss(CMD_READY, {}));
  ASSERT_TRUE(wait_for_line("rnode1: CMD_READY answer: queue full"));
  r.sim.send(kiss(CMD_READY, {0x01}));
  ASSERT_EQ(r.await_frames(0x00, 2).size(), 2u);
  r.sim.send(kiss(0x90, {0x02}));
  EXPECT_EQ(r.reason(), "error_txfailed");
  EXPECT_EQ(r.status->dropped_frames.load(), 1u);  // the third frame, drained
  EXPECT_EQ(r.status->dropped_bytes.load(), 5u);
  EXPECT_FALSE(r.received_ends_with(kGoodbye, 100ms));
  EXPECT_FALSE(lines_with("rnode1: TX failed").empty());
}

TEST_F(RNodeIoTest, EndReasons) {
  struct Case {
    std::string name;
    Bytes from_device;  // empty: the device closes the link
    std::string reason;
    bool goodbye;
  };
  const std::vector<Case> cases = {
      {"reset", kiss(0x55, {0xF8}), "device_reset", false},
      {"initradio", kiss(0x90, {0x01}), "error_initradio", false},
      {"modem", kiss(0x90, {0x06}), "error_modem_timeout", false},
      {"eof", {}, "serial_eof", false},
  };
  std::vector<std::unique_ptr<Radio>> radios;
  for (const auto& c : cases) {
    radios.push_back(std::make_unique<Radio>(io_, c.name));
    // Frames that change nothing come first; the task must still be running after them.
    for (const auto& harmless :
         {kiss(0x55, {0x01}), kiss(0x55, {}), kiss(0x90, {0x04}), kiss(0x90, {}),
          kiss(0x90, {0x77}), kiss(0x08, {0x46}), kiss(0x28, {1, 2}), kiss(0x26, Bytes(11, 1))}) {
      radios.back()->sim.send(harmless);
    }
  }
  // The last of them, the CSMA figures, is logged once handled.
  for (const auto& c : cases)
    ASSERT_TRUE(wait_for_line("CSMA_PHY_RAW iface=" + c.name + " payload_len=11")) << c.name;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(radios[i]->result.wait_for(0ms), std::future_status::timeout) << cases[i].name;
    if (cases[i].from_device.empty()) {
      ::shutdown(radios[i]->sim.device_fd(), SHUT_WR);
    } else {
      radios[i]->sim.send(cases[i].from_device);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(radios[i]->reason(), cases[i].reason) << cases[i].name;
    EXPECT_EQ(radios[i]->received_ends_with(kGoodbye, 100ms), cases[i].goodbye) << cases[i].name;
  }
  EXPECT_FALSE(lines_with("reset: unknown device error 0x77").empty());
  EXPECT_FALSE(lines_with("reset: CMD_ERROR with empty payload").empty());
  EXPECT_FALSE(lines_with("reset: unhandled cmd 0x28").empty());
  EXPECT_TRUE(lines_with("reset: heartbeat OK").empty());  // none was outstanding
  EXPECT_FALSE(lines_with("CSMA_PHY_RAW iface=reset payload_len=11").empty());
  EXPECT_TRUE(lines_with("CSMA_PHY iface=reset").empty());

  // The node drops its receiving end: the next radio frame cannot be delivered.
  Radio gone(io_, "gone");
  gone.incoming.reset();
  gone.sim.send(kiss(0x00, {9}));
  EXPECT_EQ(gone.reason(), "incoming_closed");
  EXPECT_TRUE(gone.received_ends_with(kGoodbye));
}

TEST_F(RNodeIoTest, DeviceFiguresShapeTheHoldAndChannelTimeFillsTheLedger) {
  Radio r(io_, "rnode2");
  // Slot 1 ms, DIFS 2 ms, then a report with slot 0 that must not erase them.
  r.sim.send(kiss(0x26, {0x04, 0x00, 0, 0, 0, 24, 0, 28, 0, 1, 0, 2}));
  r.sim.send(kiss(0x26, {0x04, 0x00, 0, 0, 0, 24, 0, 28, 0, 0, 0, 0}));
  r.sim.send(kiss(0x28, {0, 1, 1}));  // contention window maximum 1: no window
  r.sim.send(kiss(0x25, {0, 100, 0, 50, 0, 0, 0, 0}));
  ASSERT_TRUE(wait_for_line("CSMA_STAT iface=rnode2 cw_band=0 cw_min=1 cw_max=1"));
  ASSERT_TRUE(wait_for_line("LORA_CHTM iface=rnode2 airtime_short=1.00"));
  EXPECT_FALSE(lines_with("CSMA_PHY iface=rnode2 symbol_time_ms=1.024 symbol_rate=0 "
                          "preamble_symbols=24 preamble_time_ms=28 csma_slot_time_ms=1 "
                          "csma_difs_ms=2")
                   .empty());
  ASSERT_EQ(r.outgoing.try_send(OutgoingFrame{Bytes(10, 1), false}), SendStatus::Sent);
  ASSERT_TRUE(
      wait_for_line("LORA_TX_HOLD iface=rnode2 held_ms=60 airtime_ms=58 difs_ms=2 cw_ms=0"));
  // The device keys it: the next report's short-term airtime rose.
  r.sim.send(kiss(0x25, {0, 101, 0, 50, 0, 0, 0, 0}));
  ASSERT_TRUE(wait_for_line("LORA_TX_ACCOUNT iface=rnode2 len=10 verdict=keyed"));
  r.outgoing.reset();
  EXPECT_EQ(r.reason(), "outgoing_closed");
}

}  // namespace
}  // namespace bravindle::interfaces
