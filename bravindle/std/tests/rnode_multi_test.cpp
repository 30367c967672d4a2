/*
 * Tests the multi-vport radio interface at three levels against a simulated device whose thread
 * records the bytes and frames it reads. The first tests configure a device or call the framing
 * and queue functions directly. The next run the I/O task by itself, with the test holding the
 * node's end of each channel. The last go through the builder and its reconnecting supervisor over
 * a pseudo-terminal. Device, task and test run concurrently, so tests poll or wait for a log line
 * before they check recorded frames or counters.
 */
#include "interfaces/rnode_multi.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "bravindle/std/device_port.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/rnode_interface.hpp"
#include "driven_pacer.hpp"
#include "fenra/testing/eventually.hpp"
#include "io_fixture.hpp"
#include "pty_pair.hpp"
#include "rnode_simulator.hpp"

namespace bravindle::interfaces {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using detail::MultiFrame;
using detail::MultiReceiver;
using detail::MultiSender;
using detail::VportEntry;
using testing::RNodeSimulator;

// Must equal the number of frames in the opening query, since after_detection cuts exactly this
// many from the front of the record.
constexpr std::size_t kDetectFrames = 5;  // detect, firmware, platform, MCU, interface list

// A vport at 869.525 MHz, SF 7, CR 5; 500 kHz keeps the transmit hold short (about 0.4 s).
VportEntry vport(std::string name, std::uint8_t number, IncomingSender incoming = {}) {
  // The two airtime limits stay unset here, and configuration then sends six commands for the
  // vport. A test that wants them sets st_alock or lt_alock on the result.
  VportEntry v;
  v.name = std::move(name);
  v.vport = number;
  v.incoming = std::move(incoming);
  // Each call makes a fresh status, so two vports count apart, while copies of one entry share its
  // counters through the pointer.
  v.status = std::make_shared<InterfaceStatus>();
  v.frequency = 869'525'000;
  v.bandwidth = 500'000;
  v.tx_power = 14;
  v.spreading_factor = 7;
  v.coding_rate = 5;
  return v;
}

Bytes kiss(std::uint8_t command, Bytes payload) {
  Bytes out;
  kiss_encode(command, payload, out);
  return out;
}
// Written without escaping, so v must be neither 0xC0 nor 0xDB; the tests use small vport numbers.
Bytes select(std::uint8_t v) { return {FEND, detail::CMD_SEL_INT, v, FEND}; }
// Lets a select and the data behind it go out in one send.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The frames the device received after the detection query, as (command, payload).
std::vector<KissFrame> after_detection(const RNodeSimulator& sim) {
  // This is a copy taken at one moment while the device thread may still be adding frames, so
  // callers poll until the size they expect is reached.
  auto frames = sim.frames();
  // With five frames or fewer there is nothing past the query, and the iterator arithmetic below
  // would run beyond the end.
  if (frames.size() <= kDetectFrames) return {};
  return {frames.begin() + kDetectFrames, frames.end()};
}

// Data frames as the device saw them: the vport selected before each and its payload.
std::vector<std::pair<std::uint8_t, Bytes>> data_written(const RNodeSimulator& sim) {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  // 0xFF marks data that came before any select. The scan restarts from the first recorded frame
  // on each call, so a selection made long ago still counts.
  std::uint8_t selected = 0xFF;
  for (const auto& f : sim.frames()) {
    // A selection holds for all data frames up to the next select, as it does on the device:
    // select 1, data, data gives two entries for vport 1.
    if (f.command == detail::CMD_SEL_INT && !f.payload.empty()) selected = f.payload[0];
    if (f.command == CMD_DATA) out.emplace_back(selected, f.payload);
  }
  return out;
}

class MultiTest : public testing::IoFixture {
 protected:
  // Runs the configuration against the simulated device; the error's text or "".
  std::string configure(RNodeSimulator& sim, std::vector<VportEntry> vports,
                        detail::MultiDeviceInfo* info = nullptr) {
    // The host descriptor can be taken once, after which the simulator holds -1, so each call
    // needs a simulator of its own.
    DevicePort port = DevicePort::adopt(io_, sim.take_host_fd());
    auto done = asio::co_spawn(
        io_, detail::configure_multi(port, vports, "multi", testing::simulated_bringup()),
        asio::use_future);
    // get() blocks this thread, so io_ has to be running on another one. It also keeps port and
    // vports in scope until the coroutine has finished. Errors other than RNodeError pass through
    // and fail the test.
    try {
      auto got = done.get();
      if (info) *info = got;
    } catch (const RNodeError& e) {
      return e.what();
    }
    return {};
  }
};

// A fault in any vport must leave the device untouched: with a good first entry and a bad second,
// the expected number of frames after detection is still 0.
TEST_F(MultiTest, ConfigurationChecksEveryVportBeforeProgrammingThemInOneWrite) {
  const auto with_locks = [](VportEntry v) {
    v.st_alock = 1500;
    v.lt_alock = 1000;
    return v;
  };
  auto bad_rate = vport("b", 1);
  bad_rate.coding_rate = 9;
  struct Case {
    std::string label;
    // Without a value the simulator leaves the interface-list request unanswered.
    std::optional<Bytes> interface_list;
    std::vector<VportEntry> vports;
    std::string error;
    std::size_t chip_types;
    std::size_t frames_after_detection;  // select + command frames programmed
  };
  // Each parameter costs two frames, a select and its command, so two vports with six parameters
  // give 2 * 2 * 6 = 24, and one vport with both limits gives 2 * 8 = 16. The list holds two bytes
  // per interface: four bytes report two vports, numbered 0 and 1, so vport 2 is refused. A fifth
  // byte has no partner and adds nothing.
  const Case cases[] = {
      {"two reported, vports 0 and 1",
       Bytes{0, 0xA1, 1, 0xA2},
       {vport("a", 0), vport("b", 1)},
       "",
       2,
       2 * 2 * 6},
      {"two reported, vport 2",
       Bytes{0, 0xA1, 1, 0xA2},
       {vport("a", 0), vport("c", 2)},
       "radio config mismatch: vport 2 for c does not exist on device (2 vports reported)",
       0,
       0},
      {"no list answered: any vport passes", std::nullopt, {vport("z", 9)}, "", 0, 2 * 6},
      {"odd last byte ignored", Bytes{0, 0xA1, 1, 0xA2, 2}, {vport("a", 0)}, "", 2, 2 * 6},
      {"bad coding rate names its vport",
       Bytes{0, 0xA1, 1, 0xA2},
       {vport("a", 0), bad_rate},
       "radio config mismatch: b: coding rate out of range (5-8)",
       0,
       0},
      {"airtime limits add two commands",
       Bytes{0, 0xA1},
       {with_locks(vport("a", 0))},
       "",
       1,
       2 * 8},
      {"no vports", Bytes{0, 0xA1}, {}, "", 1, 0},
  };
  for (const auto& c : cases) {
    RNodeSimulator::Behaviour behaviour;
    behaviour.interface_list = c.interface_list;
    // The device echoes no radio parameter, and configuration must succeed all the same.
    behaviour.confirms = false;
    RNodeSimulator sim(behaviour);
    detail::MultiDeviceInfo info;
    EXPECT_EQ(configure(sim, c.vports, &info), c.error) << c.label;
    // The device thread may still be reading when configure returns, so the count is polled.
    EXPECT_TRUE(fenra::test_support::eventually(
        [&] { return after_detection(sim).size() == c.frames_after_detection; }, 2s))
        << c.label << ": " << after_detection(sim).size();
    // On an error configure leaves info as it was, so the checks below apply to successful cases
    // alone.
    if (!c.error.empty()) continue;
    EXPECT_EQ(info.chip_types.size(), c.chip_types) << c.label;
    EXPECT_TRUE(info.info.detected) << c.label;
    EXPECT_EQ(lines_with(fmt::format("multi: multi-vport configured ({} vports, device reported "
                                     "{} chip types)",
                                     c.vports.size(), c.chip_types))
                  .size(),
              1u)
        << c.label;
    // The next case expects exactly one matching line, so it starts from an empty log.
    capture_.clear();
  }
}

TEST_F(MultiTest, ParametersGoToEachVportBehindItsOwnSelect) {
  RNodeSimulator::Behaviour behaviour;
  behaviour.interface_list = Bytes{0, 0xA1, 1, 0xA2};
  behaviour.confirms = false;
  RNodeSimulator sim(behaviour);
  auto b = vport("b", 1);
  // Two different bytes make the byte order visible: 0x0102 has to go out as 0x01, 0x02.
  b.lt_alock = 0x0102;
  ASSERT_EQ(configure(sim, {vport("a", 0), b}), "");
  // Numbers go out with the high byte first: 869,525,000 is 0x33D3E608 and 500,000 is 0x0007A120.
  // The radio state comes last for each vport, after its other parameters. Vport 0 has six
  // commands and vport 1 has seven, so 13 pairs make 26 frames.
  const std::vector<std::pair<std::uint8_t, Bytes>> expect = {
      {0x1F, {0}}, {CMD_FREQUENCY, {0x33, 0xD3, 0xE6, 0x08}},
      {0x1F, {0}}, {CMD_BANDWIDTH, {0x00, 0x07, 0xA1, 0x20}},
      {0x1F, {0}}, {CMD_TXPOWER, {14}},
      {0x1F, {0}}, {CMD_SF, {7}},
      {0x1F, {0}}, {CMD_CR, {5}},
      {0x1F, {0}}, {CMD_RADIO_STATE, {1}},
      {0x1F, {1}}, {CMD_FREQUENCY, {0x33, 0xD3, 0xE6, 0x08}},
      {0x1F, {1}}, {CMD_BANDWIDTH, {0x00, 0x07, 0xA1, 0x20}},
      {0x1F, {1}}, {CMD_TXPOWER, {14}},
      {0x1F, {1}}, {CMD_SF, {7}},
      {0x1F, {1}}, {CMD_CR, {5}},
      {0x1F, {1}}, {CMD_LT_ALOCK, {0x01, 0x02}},
      {0x1F, {1}}, {CMD_RADIO_STATE, {1}}};
  // An ASSERT, because the loop below indexes expect by the positions in got and relies on equal
  // sizes.
  ASSERT_TRUE(fenra::test_support::eventually(
      [&] { return after_detection(sim).size() == expect.size(); }, 2s));
  const auto got = after_detection(sim);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].command, expect[i].first) << i;
    EXPECT_EQ(got[i].payload, expect[i].second) << i;
  }
  // The query the device was sent first, byte for byte.
  const Bytes query = {0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48,
                       0x00, 0xC0, 0x49, 0x00, 0xC0, 0x71, 0x00, 0xC0};
  const auto received = sim.received();
  ASSERT_GE(received.size(), query.size());
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 16), query);
}

TEST(VportDataFrame, SelectsTheVportThenCarriesTheEscapedBytes) {
  // 0xC0 becomes 0xDB 0xDC and 0xDB becomes 0xDB 0xDD, so the three payload bytes travel as five.
  // The select keeps its own closing delimiter in front of the data frame's opening one.
  EXPECT_EQ(detail::vport_data_frame(2, Bytes{0x01, 0xC0, 0xDB}),
            (Bytes{0xC0, 0x1F, 0x02, 0xC0, 0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}));
}

TEST(VportQueue, DeregistrationAndFlushCountOnTheFramesOwnVport) {
  fenra::base::log::set_level(fenra::base::log::Level::kTrace);
  fenra::base::log::Capture capture;
  // The second entry has position 1 but vport number 3, which shows where the code uses one and
  // where the other.
  std::vector<VportEntry> vports = {vport("m[a]", 0), vport("m[b]", 3)};
  // The first member is a position in vports, not a vport number. Position 1 owns 'bb' and 'd', so
  // deregistering it drops two frames and three bytes.
  detail::MultiTxQueue queue = {{0, {'a'}}, {1, {'b', 'b'}}, {0, {'c'}}, {1, {'d'}}};
  std::vector<bool> dead(2, false);
  detail::deregister_vport("m", vports, queue, dead, 1);
  // The first call has marked position 1 in dead; the repeat must add neither to the counters nor
  // to the events.
  detail::deregister_vport("m", vports, queue, dead, 1);  // once only
  EXPECT_EQ(queue, (detail::MultiTxQueue{{0, {'a'}}, {0, {'c'}}})) << "the others keep their order";
  EXPECT_EQ(vports[1].status->dropped_frames.load(), 2u);
  EXPECT_EQ(vports[1].status->dropped_bytes.load(), 3u);
  EXPECT_EQ(vports[0].status->dropped_frames.load(), 0u);

  detail::MultiTxQueue empty;
  detail::flush_multi_tx_queue("m", vports, empty, "serial_eof");  // nothing, not even a line
  detail::flush_multi_tx_queue("m", vports, queue, "serial_eof");
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(vports[0].status->dropped_frames.load(), 2u);
  EXPECT_EQ(vports[0].status->dropped_bytes.load(), 2u);
  using Fields = std::vector<fenra::base::log::EventField>;
  std::vector<Fields> events;
  for (const auto& e : capture.events()) {
    if (e.message == "RNODE_VPORT_DEREGISTERED" || e.message == "RNODE_TX_QUEUE_DROP") {
      events.push_back(e.fields);
    }
  }
  // The vport field carries the number 3, not position 1. The empty flush adds no event, so
  // exactly two are expected, and depth 0 is the queue's length after the flush.
  const std::vector<Fields> expect = {{{"event", "RNODE_VPORT_DEREGISTERED"},
                                       {"iface", "m"},
                                       {"vport_iface", "m[b]"},
                                       {"vport", "3"},
                                       {"frames", "2"},
                                       {"reason", "incoming_closed"}},
                                      {{"event", "RNODE_TX_QUEUE_DROP"},
                                       {"iface", "m"},
                                       {"frames", "2"},
                                       {"depth", "0"},
                                       {"reason", "serial_eof"}}};
  EXPECT_EQ(events, expect);
  // The checks above are all EXPECT, which carry on after a failure, so the level is put back even
  // when one fails.
  fenra::base::log::set_level(fenra::base::log::Level::kInfo);
}

// The I/O task run directly against a simulated device, with two vports whose node sides the
// test holds.
class MultiIoTest : public MultiTest {
 protected:
  explicit MultiIoTest(RNodeSimulator::Behaviour behaviour = {}) : sim_(behaviour) {
    // Position and vport number are the same here. The sending end goes into the entry and the
    // receiving end stays with the test, which plays the node.
    for (std::uint8_t i = 0; i < 2; ++i) {
      auto [tx, rx] = make_channel<Frame>(4);
      vports_.push_back(vport(i == 0 ? "m[a]" : "m[b]", i, std::move(tx)));
      node_.push_back(std::move(rx));
    }
    auto [tx, rx] = make_channel<MultiFrame>(16);
    shared_tx_ = std::move(tx);
    shared_rx_ = std::move(rx);
    port_.emplace(DevicePort::adopt(io_, sim_.take_host_fd()));
  }
  // Called once per test. The simulator has been neither queried nor configured, so the frames it
  // records come from the I/O task alone. The task works on members of this fixture, which
  // therefore have to outlive it.
  void start(bool flow_control) {
    map_ = detail::vport_index(vports_);
    ended_ = asio::co_spawn(
        io_, detail::multi_io_task("m", vports_, map_, *port_, shared_rx_, flow_control),
        asio::use_future);
  }
  // Position is an index into vports_. try_send does not wait, so this suits a few frames; a test
  // that sends more than the channel's 16 uses send_blocking.
  void send(std::size_t position, Bytes bytes) {
    ASSERT_EQ(shared_tx_.try_send(MultiFrame{std::move(bytes), position}), SendStatus::Sent);
  }
  // Waits at most 10 s, so a stuck task fails the test instead of hanging it. get() uses up the
  // future, so call this once per test; the destructor then finds it invalid and skips its wait.
  std::string reason() {
    if (ended_.wait_for(10s) != std::future_status::ready) return "still running";
    return ended_.get();
  }
  ~MultiIoTest() override {
    // Dropping the sender closes the shared channel, which ends a task still running. The wait
    // must come here, before the members the task works on are destroyed.
    shared_tx_.reset();
    if (ended_.valid()) (void)ended_.wait_for(10s);
  }

  // Declared first and so destroyed last: the simulated device outlives the port connected to it.
  RNodeSimulator sim_;
  std::vector<VportEntry> vports_;
  std::vector<IncomingReceiver> node_;
  detail::VportMap map_;
  MultiSender shared_tx_;
  MultiReceiver shared_rx_;
  std::optional<DevicePort> port_;
  std::future<std::string> ended_;
};

TEST_F(MultiIoTest, FramesAreRoutedPerVportBothWays) {
  start(false);
  // Before any select the device speaks for vport 0; a select holds across reads.
  sim_.send(kiss(CMD_DATA, {'a'}));
  // The select sent here also covers the next send, which has none, so 'b' and 'c' both reach
  // vport 1.
  sim_.send(join({select(1), kiss(CMD_DATA, {'b'})}));
  sim_.send(kiss(CMD_DATA, {'c'}));
  sim_.send(join({select(7), kiss(CMD_DATA, {'x', 'x'})}));
  EXPECT_EQ(node_[0].recv_for(3s), std::optional<Frame>(Frame{'a'}));
  EXPECT_EQ(node_[1].recv_for(3s), std::optional<Frame>(Frame{'b'}));
  EXPECT_EQ(node_[1].recv_for(3s), std::optional<Frame>(Frame{'c'}));
  // The frame for vport 7 was sent last, so once it is reported the earlier ones have been
  // handled. Its two bytes count on neither vport: the totals stay at 1 for 'a' and 2 for 'b' and
  // 'c'.
  EXPECT_TRUE(wait_for_line("m: RX data for unknown vport 7 (dropped)"));
  EXPECT_EQ(vports_[0].status->rx_bytes.load(), 1u);
  EXPECT_EQ(vports_[1].status->rx_bytes.load(), 2u);

  // Vport 1 goes first to show that frames leave in the order they were sent, not by vport number.
  send(1, {'y', 'y', 'y'});
  send(0, {'z'});
  ASSERT_TRUE(fenra::test_support::eventually([&] { return data_written(sim_).size() == 2; }, 5s));
  const std::vector<std::pair<std::uint8_t, Bytes>> expect = {{1, {'y', 'y', 'y'}}, {0, {'z'}}};
  EXPECT_EQ(data_written(sim_), expect);
  EXPECT_EQ(vports_[1].status->tx_bytes.load(), 3u);
  EXPECT_EQ(vports_[0].status->tx_bytes.load(), 1u);
  // Each frame held the next back by its airtime, DIFS (2 slots) and 13 slots of 24 ms.
  const auto holds = lines_with("LORA_TX_HOLD iface=m[b] held_ms=");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_NE(holds[0].find("difs_ms=48 cw_ms=312"), std::string::npos) << holds[0];
  for (const auto& f : sim_.frames()) EXPECT_NE(f.command, CMD_READY) << "no flow control";

  shared_tx_.reset();
  EXPECT_EQ(reason(), "outgoing_closed");
}

TEST_F(MultiIoTest, DeviceEndsAndErrorsAsTheirCodesSay) {
  start(false);
  // Neither an unknown error code, an empty error frame nor a reset other than 0xF8 ends it.
  sim_.send(join({kiss(0x90, {0x03}), kiss(0x90, {}), kiss(0x55, {0x00})}));
  EXPECT_TRUE(wait_for_line("m: device error 0x03"));
  sim_.send(kiss(0x55, {0xF8}));
  EXPECT_EQ(reason(), "device_reset");
  // The ending reason does not say which reset frame caused it; this line shows it was the one
  // carrying 0xF8.
  EXPECT_EQ(lines_with("m: device reset (0xF8)").size(), 1u);
}

// The simulator leaves ready queries unanswered, so frames stay queued until the test itself sends
// a READY. That lets a test fill and inspect the queue without racing the device.
class MultiIoFlowTest : public MultiIoTest {
 protected:
  // Static because it runs to build the base class's argument, before this object's base exists.
  static RNodeSimulator::Behaviour silent_ready() {
    RNodeSimulator::Behaviour b;
    b.answers_ready = false;
    return b;
  }
  MultiIoFlowTest() : MultiIoTest(silent_ready()) {}
};

TEST_F(MultiIoFlowTest, AVportWhoseNodeSideWentAwayIsDeregisteredWithItsOwnDrops) {
  start(true);
  // The first frame leaves; the device never reports ready, so the rest wait in the queue.
  send(0, {'1'});
  // Once '1' is on the device the task is waiting for a READY, so what is sent from here on stays
  // queued.
  ASSERT_TRUE(fenra::test_support::eventually([&] { return data_written(sim_).size() == 1; }, 5s));
  send(1, {'A', 'A'});
  send(0, {'2'});
  send(1, {'B', 'B', 'B'});
  send(0, {'3'});
  // An empty channel means the task has taken the frames over. The queue is now AA, 2, BBB, 3.
  ASSERT_TRUE(fenra::test_support::eventually([&] { return shared_tx_.queued() == 0; }, 5s))
      << "the task has queued every frame";

  node_[1] = IncomingReceiver{};  // the node lets go of vport 1
  // Noticed only when a frame for it is to be delivered.
  sim_.send(join({select(1), kiss(CMD_DATA, {'r'})}));
  ASSERT_TRUE(wait_for_line("RNODE_VPORT_DEREGISTERED"));
  // AA and BBB make two frames and five bytes. The received frame 'r', which revealed the missing
  // receiver, is not in the count.
  EXPECT_EQ(vports_[1].status->dropped_frames.load(), 2u);
  EXPECT_EQ(vports_[1].status->dropped_bytes.load(), 5u);
  EXPECT_EQ(vports_[0].status->dropped_frames.load(), 0u);
  const auto events = capture_.events();
  const auto it = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "RNODE_VPORT_DEREGISTERED";
  });
  ASSERT_NE(it, events.end());
  const std::vector<fenra::base::log::EventField> fields = {{"event", "RNODE_VPORT_DEREGISTERED"},
                                                            {"iface", "m"},
                                                            {"vport_iface", "m[b]"},
                                                            {"vport", "1"},
                                                            {"frames", "2"},
                                                            {"reason", "incoming_closed"}};
  EXPECT_EQ(it->fields, fields);

  // A later frame for it, or one more received, is dropped without being counted.
  send(1, {'C'});
  EXPECT_TRUE(wait_for_line("m: dropping TX on deregistered vport 1"));
  // No select is needed: the device's last one, for vport 1, still holds.
  sim_.send(kiss(CMD_DATA, {'s'}));
  EXPECT_TRUE(wait_for_line("m: RX for deregistered vport 1 -> m[b] (dropped)"));

  // Ready again: vport 0's frames follow in their order. A READY of 0x00 changes nothing.
  sim_.send(kiss(CMD_READY, {0x00}));
  // One READY releases one frame: '2' goes out and '3' stays queued, which the last part of the
  // test relies on.
  sim_.send(kiss(CMD_READY, {0x01}));
  ASSERT_TRUE(fenra::test_support::eventually([&] { return data_written(sim_).size() == 2; }, 5s));
  EXPECT_EQ(data_written(sim_)[1], (std::pair<std::uint8_t, Bytes>{0, {'2'}}));

  // The last vport gone ends the task; its queued frame is counted on it.
  node_[0] = IncomingReceiver{};
  sim_.send(join({select(0), kiss(CMD_DATA, {'t'})}));
  EXPECT_EQ(reason(), "last_vport");
  EXPECT_EQ(lines_with("m: last vport shut down, ending io task").size(), 1u);
  // The one frame is '3'. Vport 1 stays at two, which confirms that the late 'C' was not counted.
  EXPECT_EQ(vports_[0].status->dropped_frames.load(), 1u);
  EXPECT_EQ(vports_[1].status->dropped_frames.load(), 2u);
}

TEST_F(MultiIoFlowTest, TheSixtyFifthQueuedFrameDropsTheOldestOnItsOwnVport) {
  start(true);
  send(0, {'0'});
  ASSERT_TRUE(fenra::test_support::eventually([&] { return data_written(sim_).size() == 1; }, 5s));
  // 64 frames fill the queue while the device is not ready: the first for vport 1, the rest 0.
  for (int i = 0; i < 65; ++i) {
    // The channel holds 16 frames, so this has to block until the task moves some into its queue.
    ASSERT_EQ(shared_tx_.send_blocking(MultiFrame{Bytes(i == 0 ? 3 : 1, 'q'), i == 0 ? 1u : 0u}),
              SendStatus::Sent);
  }
  ASSERT_TRUE(wait_for_line("RNODE_TX_QUEUE_DROP"));
  EXPECT_EQ(vports_[1].status->dropped_frames.load(), 1u);
  EXPECT_EQ(vports_[1].status->dropped_bytes.load(), 3u);
  EXPECT_EQ(vports_[0].status->dropped_frames.load(), 0u);
  const auto events = capture_.events();
  const auto it = std::find_if(events.begin(), events.end(),
                               [](const auto& e) { return e.message == "RNODE_TX_QUEUE_DROP"; });
  ASSERT_NE(it, events.end());
  // Depth 63 is the length with the oldest frame gone and the new one not yet added; len is the
  // size of the dropped frame.
  const std::vector<fenra::base::log::EventField> fields = {{"event", "RNODE_TX_QUEUE_DROP"},
                                                            {"iface", "m"},
                                                            {"len", "3"},
                                                            {"depth", "63"},
                                                            {"reason", "queue_full"}};
  EXPECT_EQ(it->fields, fields);
}

TEST_F(MultiIoFlowTest, TheReadyQueryRepeatsUntilTheDeviceHasRoom) {
  start(true);
  // Counts the ready queries since the simulator started, so the total can grow but not shrink.
  const auto queries = [&] {
    const auto frames = sim_.frames();
    return std::count_if(frames.begin(), frames.end(),
                         [](const auto& f) { return f.command == CMD_READY; });
  };
  send(0, {'1'});
  send(0, {'2'});
  // One query follows the frame at once, the next after the base backoff (4,064,000 / 21,875
  // bit/s = 185 ms), then after twice and four times that; a full queue changes nothing.
  ASSERT_TRUE(fenra::test_support::eventually([&] { return queries() >= 1; }, 5s));
  sim_.send(kiss(CMD_READY, {0x00}));
  // With a base of 185 ms the third query comes about 185 + 370 = 555 ms after the first, well
  // inside the limit.
  ASSERT_TRUE(fenra::test_support::eventually([&] { return queries() >= 3; }, 5s));
  // The answer 0x00 has released nothing, so '2' is still waiting after three queries.
  EXPECT_EQ(data_written(sim_).size(), 1u);
  sim_.send(kiss(CMD_READY, {0x01}));
  ASSERT_TRUE(fenra::test_support::eventually([&] { return data_written(sim_).size() == 2; }, 5s));
}

// The supervisor and the builder over a pseudo-terminal, its pauses on a driven clock.
class MultiSupervisorTest : public testing::IoFixture {
 protected:
  RNodeMultiBuildRequest request(const std::string& port) {
    RNodeMultiBuildRequest r;
    r.name = "rnode_multi_3";
    r.port = port;
    r.bringup = testing::simulated_bringup();
    // A reconnect pause lasts until the test advances the clock, so no test sits through the real
    // five seconds.
    r.bringup.retry_pacer = clock_.pacer();
    for (std::uint8_t i = 0; i < 2; ++i) {
      RNodeVportRequest v;
      v.name = i == 0 ? "rnode_multi_3[a]" : "rnode_multi_3[b]";
      // Gives the ids 3 and 7, distinct from the vport numbers 0 and 1, so a notification carrying
      // the wrong one would show.
      v.interface_id = 3 + 4 * i;
      v.vport = i;
      v.frequency = 869'525'000;
      v.bandwidth = 500'000;
      v.tx_power = 14;
      v.spreading_factor = 7;
      v.coding_rate = 5;
      r.vports.push_back(v);
    }
    return r;
  }
  testing::DrivenPacer clock_;
};

TEST_F(MultiSupervisorTest, ReconnectsEveryFiveSecondsAndNotifiesEachVport) {
  testing::PtyPair pty;
  RNodeSimulator::Behaviour behaviour;
  behaviour.interface_list = Bytes{0, 0xA1, 1, 0xA2};
  // The simulator closes the descriptor it is given, so it gets a duplicate and pty.master stays
  // open.
  RNodeSimulator sim(behaviour, ::dup(pty.master));
  auto [notify_tx, notify_rx] = make_channel<InterfaceId>(8);
  auto r = request(pty.path);
  r.reconnect = std::move(notify_tx);
  auto handles = build_rnode_multi_interface(io_, std::move(r));
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_TRUE(wait_for_line(
      "rnode_multi_3: multi-vport configured (2 vports, device reported 2 chip types)"));
  ASSERT_TRUE(
      fenra::test_support::eventually([&] { return handles[1].status->online.load(); }, 3s));
  // Sent through the second handle without naming a vport; the device must see vport 1 selected
  // before the data.
  ASSERT_EQ(handles[1].outgoing.send_blocking(OutgoingFrame{{'h', 'i'}, false}), SendStatus::Sent);
  ASSERT_TRUE(fenra::test_support::eventually([&] { return data_written(sim).size() == 1; }, 5s));
  EXPECT_EQ(data_written(sim)[0], (std::pair<std::uint8_t, Bytes>{1, {'h', 'i'}}));
  EXPECT_FALSE(notify_rx.recv_for(0ms).has_value()) << "the first configuration notifies nothing";

  sim.send(kiss(0x55, {0xF8}));
  ASSERT_TRUE(wait_for_line("rnode_multi_3: disconnected"));
  // The supervisor must have asked for its pause before advance() is called to end it.
  ASSERT_TRUE(clock_.wait_for_pauses(1));
  EXPECT_FALSE(handles[0].status->online.load());
  ::ioctl(pty.slave, TIOCNXCL);  // the closed port's exclusive claim
  // Without this the wait below would match the line left by the first configuration.
  capture_.clear();
  clock_.advance();
  ASSERT_TRUE(wait_for_line("rnode_multi_3: multi-vport configured"));
  // Each vport is notified under its own interface id, in the order of the request.
  EXPECT_EQ(notify_rx.recv_for(3s), std::optional<InterfaceId>(3));
  EXPECT_EQ(notify_rx.recv_for(3s), std::optional<InterfaceId>(7));

  // The node lets go of both vports: the run ends and the supervisor stops without a pause.
  handles.clear();
  ASSERT_TRUE(wait_for_line("rnode_multi_3: all vports shut down, stopping reconnect"));
  // The one pause is the one after the device reset. Stopping once the vports are gone asked for
  // none.
  EXPECT_EQ(clock_.asked(), std::vector<std::chrono::milliseconds>{5000ms});
}

TEST_F(MultiSupervisorTest, APortThatCannotOpenIsRetriedUntilEveryVportIsGone) {
  // The builder returns its handles although the port does not exist; the failure appears in the
  // log and is retried.
  auto handles = build_rnode_multi_interface(io_, request("/nonexistent/tty"));
  ASSERT_TRUE(clock_.wait_for_pauses(1));
  ASSERT_TRUE(wait_for_line("rnode_multi_3: configuration failed: No such file or directory"));
  clock_.advance();
  ASSERT_TRUE(clock_.wait_for_pauses(2));
  EXPECT_EQ(lines_with("rnode_multi_3: configuration failed:").size(), 2u);
  // The supervisor is inside its second pause here, so the clock has to move once more before it
  // notices that the vports are gone.
  handles.clear();
  clock_.advance();
  ASSERT_TRUE(wait_for_line("rnode_multi_3: all vports shut down, stopping reconnect"));
  // Still two pauses: after the second one it stopped instead of going on to a third.
  EXPECT_EQ(clock_.asked(), (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
}

}  // namespace
}  // namespace bravindle::interfaces
