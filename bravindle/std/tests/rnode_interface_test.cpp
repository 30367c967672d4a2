/*
 * Checks the figures a radio interface derives from its settings, then runs whole interfaces
 * against simulated modems. The first tests call plain functions with tables of inputs and
 * expected results. The fixture tests build interfaces whose opener hands over a simulator's
 * descriptor, then push frames through the handle's outgoing and incoming ends and read the device
 * side from the simulator. The radio work runs apart from the test body, so tests wait on the
 * connected signal, captured log lines or polled status before they assert. The supervisor tests
 * also replace the pause between connection attempts with a clock they advance by hand.
 */
#include "bravindle/std/rnode_interface.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bravindle/std/node_start.hpp"
#include "driven_pacer.hpp"
#include "fenra/testing/eventually.hpp"
#include "io_fixture.hpp"
#include "rnode_simulator.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::RNodeSimulator;

TEST(RNodeFigures, DerivedOnceFromTheRadioParameters) {
  struct Case {
    std::uint32_t bw;
    std::uint8_t sf;
    std::uint8_t cr;
    // cw covers DIFS as well as the contention window: with a 24 ms slot that is 48 + 312 = 360
    // ms. hold is the airtime of a full-size frame plus that sum.
    std::uint64_t bitrate, slot, cw, hold;
    // An empty value leaves the figure unchecked, except in the zero-bandwidth row, where its
    // absence is itself required.
    std::optional<std::uint64_t> link_speed;
  };
  // Second row worked through: 7 bits × 125000 / 2^7 symbols per second × 4/5 coding gives
  // 5468.75, cut to 5468 bit/s. Its airtime of 785 ms plus 360 ms makes the hold of 1145 ms. With
  // no bandwidth the airtime counts as 0, so the hold is just the 1500 ms wait.
  const std::vector<Case> cases = {
      {0, 7, 5, 0, 100, 1500, 1500, std::nullopt},  // nothing computable; still built
      {125'000, 7, 5, 5468, 24, 360, 1145, 4662},
      {125'000, 12, 5, 292, 100, 1500, 19'203, std::nullopt},
      {500'000, 7, 5, 21'875, 24, 360, 575, std::nullopt},  // still at most 30 kbit/s: base 24
  };
  for (const auto& c : cases) {
    RNodeBuildRequest r;
    r.name = "rnode_0";
    r.bandwidth = c.bw;
    r.spreading_factor = c.sf;
    r.coding_rate = c.cr;
    const auto f = rnode_figures(r);
    EXPECT_EQ(f.bitrate, c.bitrate) << c.sf;
    EXPECT_EQ(f.slot_ms, c.slot) << c.sf;
    EXPECT_EQ(f.cw_ms, c.cw) << c.sf;
    EXPECT_EQ(f.tx_hold_mtu_ms, c.hold) << c.sf;
    if (c.link_speed) EXPECT_EQ(f.link_speed, c.link_speed) << c.sf;
    if (c.bw == 0) EXPECT_FALSE(f.link_speed.has_value());
  }
}

// An explicit power is returned unchanged and at most draws a warning; only an absent one is
// derived, as the lower of the 22 dBm board maximum and the sub-band limit. Both the value and the
// exact log output are compared, since the log tells the operator which rule applied.
TEST(EffectiveTxPower, ExplicitValuesStandAndAbsentOnesFollowTheSubBand) {
  using fenra::base::log::Level;
  struct Case {
    std::optional<std::int8_t> configured;
    std::uint64_t hz;
    std::int8_t power;
    std::optional<Level> level;  // none: nothing logged
    std::string message;
  };
  const auto unknown = [](std::uint64_t hz) {
    return "no ERP limit known for " + std::to_string(hz) + " Hz; using board maximum 22 dBm";
  };
  // The edge rows pin half-open ranges: 433'050'000 Hz still derives 10 dBm, while 434'790'000 Hz
  // already counts as unknown and falls back to 22 dBm. At 869'525'000 Hz the limit is 27 dBm,
  // above the board maximum, so an absent value gives 22, an explicit 27 passes silently and 28 is
  // warned about. At 915'000'000 Hz there is no limit to exceed, so an explicit 30 logs nothing.
  const std::vector<Case> cases = {
      {std::nullopt, 868'100'000, 14, Level::kInfo,
       "no txpower configured, using 14 dBm (board max 22 dBm, capped by ERC 70-03 for 868.1 MHz)"},
      {std::nullopt, 433'920'000, 10, Level::kInfo,
       "no txpower configured, using 10 dBm (board max 22 dBm, capped by ERC 70-03 for 433.92 "
       "MHz)"},
      {std::nullopt, 869'525'000, 22, Level::kInfo,
       "no txpower configured, using board maximum 22 dBm"},
      {std::nullopt, 915'000'000, 22, Level::kWarn, unknown(915'000'000)},
      {std::nullopt, 868'650'000, 22, Level::kWarn, unknown(868'650'000)},
      {std::int8_t{20}, 868'100'000, 20, Level::kWarn,
       "txpower 20 dBm exceeds the derived ERP limit 14 dBm for 868100000 Hz; honouring the "
       "explicit value"},
      {std::int8_t{14}, 868'100'000, 14, std::nullopt, ""},
      {std::int8_t{27}, 869'525'000, 27, std::nullopt, ""},
      {std::int8_t{28}, 869'525'000, 28, Level::kWarn,
       "txpower 28 dBm exceeds the derived ERP limit 27 dBm for 869525000 Hz; honouring the "
       "explicit value"},
      {std::int8_t{30}, 915'000'000, 30, std::nullopt, ""},
      {std::int8_t{-5}, 868'100'000, -5, std::nullopt, ""},
      // Both bounds of each sub-band are inside it.
      {std::nullopt, 434'789'999, 10, Level::kInfo,
       "no txpower configured, using 10 dBm (board max 22 dBm, capped by ERC 70-03 for "
       "434.789999 MHz)"},
      {std::nullopt, 434'790'000, 22, Level::kWarn, unknown(434'790'000)},
      {std::nullopt, 433'050'000, 10, Level::kInfo,
       "no txpower configured, using 10 dBm (board max 22 dBm, capped by ERC 70-03 for 433.05 "
       "MHz)"},
      {std::nullopt, 433'049'999, 22, Level::kWarn, unknown(433'049'999)},
      {std::nullopt, 869'999'999, 14, Level::kInfo,
       "no txpower configured, using 14 dBm (board max 22 dBm, capped by ERC 70-03 for "
       "869.999999 MHz)"},
      {std::nullopt, 870'000'000, 22, Level::kWarn, unknown(870'000'000)},
  };
  for (const Case& c : cases) {
    // A new capture for each row keeps the events of earlier rows out of the count below.
    fenra::base::log::Capture capture;
    EXPECT_EQ(effective_tx_power(c.configured, c.hz), c.power) << c.hz;
    const auto events = capture.events();
    if (!c.level) {
      // The streamed message is evaluated only when the expectation fails, that is when there is
      // an event, so front() is not reached on an empty list.
      EXPECT_TRUE(events.empty()) << c.hz << ": " << events.front().message;
      continue;
    }
    // Fatal on purpose: the next two lines index the first event.
    ASSERT_EQ(events.size(), 1u) << c.hz;
    EXPECT_EQ(events[0].level, *c.level) << c.hz;
    EXPECT_EQ(events[0].message, c.message);
  }
}

TEST(LoraFrameSlot, StablePerIdentityAndNameAndSpreadAcrossIdentities) {
  std::array<std::uint8_t, 16> a{};
  std::array<std::uint8_t, 16> b{};
  b[0] = 1;
  EXPECT_EQ(lora_frame_slot(a, "rnode_0"), lora_frame_slot(a, "rnode_0"));
  std::set<std::pair<std::uint8_t, std::uint8_t>> seen;
  // Changing one byte yields 64 distinct identities under the same interface name. The bounds
  // allow 2 × 4 = 8 pairs, so a set of 8 proves that each one turned up.
  for (std::uint8_t i = 0; i < 64; ++i) {
    b[1] = i;
    const auto slot = lora_frame_slot(b, "rnode_0");
    EXPECT_LT(slot.first, 2);
    EXPECT_LT(slot.second, 4);
    seen.insert(slot);
  }
  EXPECT_EQ(seen.size(), 8u);  // every class and position is reachable
}

class RNodeStartTest : public testing::IoFixture {
 protected:
  // Builds the context that start_interfaces needs. The id counter is shared through ctx_, so ids
  // run on across several starts within one test.
  RNodeStartTest() {
    ctx_.runtime = &io_;
    ctx_.ids = std::make_shared<InterfaceIdCounter>();
    auto [tx, rx] = make_channel<InterfaceHandle>(4);
    ctx_.registrations = std::move(tx);
    registrations_ = std::move(rx);
    ctx_.core = std::make_shared<NodeCore>();
  }
  PendingRNodeChannel radio(RNodeSimulator& sim) {
    PendingRNodeChannel p;
    // The opener holds the simulator by reference, so the simulator must outlive any interface
    // that may still call it; the tests declare it before the handles. A negative descriptor
    // becomes an error text, which is how an opener reports a failed attempt.
    p.opener = [&sim]() -> std::variant<int, std::string> {
      const int fd = sim.take_host_fd();
      if (fd < 0) return std::string("channel already taken");
      return fd;
    };
    p.frequency = 869'525'000;
    p.bandwidth = 125'000;
    p.spreading_factor = 7;
    p.coding_rate = 5;
    p.tx_power = 14;
    return p;
  }
  // The build request of a channel radio with the pending radio's parameters.
  static RNodeBuildRequest channel_request(const std::string& name,
                                           const PendingRNodeChannel& pending) {
    RNodeBuildRequest r;
    r.name = name;
    r.bandwidth = pending.bandwidth;
    r.frequency = pending.frequency;
    r.spreading_factor = pending.spreading_factor;
    r.coding_rate = pending.coding_rate;
    r.tx_power = pending.tx_power;
    return r;
  }

  InterfaceBuildContext ctx_;
  AutoInterfaceRegistry autos_;
  // Held for the whole test so that the registration channel keeps its receiving end.
  Receiver<InterfaceHandle> registrations_;
};

TEST_F(RNodeStartTest, QueuedChannelRadiosTakeConsecutiveIdsAndCarryFrames) {
  RNodeSimulator first({}), second({});
  NodeStartSettings settings;
  // Uses up ids 0, 1 and 2, so the two radios must get 3 and 4. This shows that names and ids come
  // from the shared counter and not from the position in the queue.
  for (int i = 0; i < 3; ++i) (void)ctx_.ids->take();
  settings.pending_rnodes.push_back(radio(first));
  settings.pending_rnodes.push_back(radio(second));
  auto handles = start_interfaces(settings, ctx_, autos_);
  EXPECT_TRUE(settings.pending_rnodes.empty());
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].name, "rnode_channel_3");
  EXPECT_EQ(handles[1].name, "rnode_channel_4");
  EXPECT_EQ(handles[1].id, 4u);
  EXPECT_EQ(handles[0].kind, kKindRNode);
  EXPECT_EQ(handles[0].hw_mtu, std::optional<std::size_t>(508));
  EXPECT_EQ(handles[0].bitrate, 5468u);
  ASSERT_TRUE(handles[0].radio.has_value());
  EXPECT_EQ(handles[0].radio->tx_hold_mtu_ms, 1145u);
  EXPECT_EQ(lines_with("rnode_channel_3: channel-backed RNode (freq=869525000 Hz, sf=7, bw=125000 "
                       "Hz, cr=5, txp=14 dBm, jitter_arm=1)")
                .size(),
            1u);
  // Frames and status are checked only after this signal, because start_interfaces returns handles
  // before the device has been configured.
  ASSERT_TRUE(handles[0].connected->wait_for(5000ms));
  EXPECT_TRUE(
      wait_for_line("rnode_channel_3: configured (FW 1.52, freq=869525000 Hz, bw=125000 "
                    "Hz, sf=7, cr=5, txp=14 dBm)"));
  EXPECT_TRUE(handles[0].status->online.load());

  ASSERT_EQ(handles[0].outgoing.send_blocking(OutgoingFrame{{0x42, 0x43}, false}),
            SendStatus::Sent);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool sent = false;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    // The simulator records every frame it receives, configuration commands included, so the data
    // frame is searched for and not expected at a fixed place.
    for (const auto& f : first.frames()) sent |= f == KissFrame{CMD_DATA, {0x42, 0x43}};
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sent);
  // Raw KISS: 0xC0 delimits the frame and 0x00 marks it as data, so only 0x51 0x01 may reach the
  // incoming end.
  first.send({0xC0, 0x00, 0x51, 0x01, 0xC0});
  const auto in = handles[0].incoming.recv_for(3000ms);
  EXPECT_EQ(in, std::optional<Bytes>(Bytes{0x51, 0x01}));
}

// Two radios of one node; the first goes silent (it stops reading and answers nothing, the
// heartbeat included) while the node keeps handing it frames. Its send queue, not the node and
// not the other radio, takes the load: with flow control the frames wait behind the unanswered
// ready query and the wait is warned; beyond 64 waiting frames the oldest are dropped and
// counted. The second radio carries frames both ways all along. When the silent device finally
// leaves the link, its interface is reported down (offline, "disconnected").
TEST_F(RNodeStartTest, ASilentModemHoldsUpOnlyItsOwnInterface) {
  ctx_.rnode_bringup = testing::simulated_bringup();
  for (const bool flow_control : {false, true}) {
    SCOPED_TRACE(flow_control ? "flow control" : "no flow control");
    // Without this, drop or gating lines logged in the first pass would satisfy the waits of the
    // second.
    capture_.clear();
    RNodeSimulator silent({}), healthy({});
    NodeStartSettings settings;
    settings.pending_rnodes.push_back(radio(silent));
    settings.pending_rnodes.back().flow_control = flow_control;
    settings.pending_rnodes.push_back(radio(healthy));
    auto handles = start_interfaces(settings, ctx_, autos_);
    ASSERT_EQ(handles.size(), 2u);
    for (auto& h : handles) ASSERT_TRUE(h.connected->wait_for(5000ms));
    // Ids keep counting over both passes, so the name is taken from the handle and not written
    // out.
    const std::string name = handles[0].name;
    auto& quiet = handles[0];
    auto& carrier = handles[1];

    // One frame crosses the healthy radio each way; `tag` tells the frames apart.
    std::uint8_t tag = 0;
    // The healthy device's frame list keeps growing, so a fresh tag is needed to prove that this
    // very frame arrived. It is called seven times per pass, so the tag stays far below 0xC0 and
    // 0xDB and can go into the raw KISS frame without escaping.
    const auto crosses = [&] {
      ++tag;
      if (carrier.outgoing.send_blocking(OutgoingFrame{{0x42, tag}, false}) != SendStatus::Sent)
        return false;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      bool out = false;
      while (!out && std::chrono::steady_clock::now() < deadline) {
        for (const auto& f : healthy.frames()) out |= f == KissFrame{CMD_DATA, {0x42, tag}};
        if (!out) std::this_thread::sleep_for(10ms);
      }
      healthy.send({0xC0, 0x00, 0x51, tag, 0xC0});
      return out && carrier.incoming.recv_for(3000ms) == std::optional<Bytes>(Bytes{0x51, tag});
    };
    ASSERT_TRUE(crosses());

    silent.go_silent();
    std::size_t handed = 0;
    for (int i = 0; i < 400; ++i) {
      Bytes frame(200, static_cast<std::uint8_t>(i));
      // A refused frame is simply not counted, so the loop goes on whatever the silent radio does.
      // The count shows afterwards how many frames its task took over.
      handed += quiet.outgoing.try_send(OutgoingFrame{std::move(frame), false}) == SendStatus::Sent;
      // Probes the other radio after 100, 200, 300 and 400 frames, while the load is still
      // building up and not just at the end.
      if (i % 100 == 99) {
        EXPECT_TRUE(crosses()) << "after " << i + 1 << " frames for the silent radio";
      }
    }
    EXPECT_GT(handed, 128u) << "the silent radio's task still takes the node's frames";
    ASSERT_TRUE(wait_for_line("RNODE_TX_QUEUE_DROP"));
    EXPECT_GT(quiet.status->dropped_frames.load(), 0u);
    if (flow_control) {
      EXPECT_TRUE(wait_for_line("RNODE_TX_GATED", 5000ms)) << "the wait for the ready answer";
    }
    EXPECT_TRUE(quiet.status->online.load()) << "silence alone does not take the radio down";
    EXPECT_TRUE(crosses());

    silent.unplug();
    EXPECT_TRUE(wait_for_line(name + ": disconnected"));
    // The status is polled for a while because the log line and the offline flag need not appear
    // at the same instant.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (quiet.status->online.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(quiet.status->online.load());
    EXPECT_TRUE(crosses()) << "the other radio outlives the one that left";
  }
}

TEST_F(RNodeStartTest, DetachEndsTheRadioTaskWhereverItStands) {
  RNodeSimulator sim({});
  auto pending = radio(sim);
  auto r = channel_request("rnode_channel_9", pending);
  auto [detach_tx, detach_rx] = make_detach_signal();
  auto h = build_rnode_channel_interface(io_, std::move(r), pending.opener, std::move(detach_rx));
  ASSERT_TRUE(h.connected->wait_for(5000ms));
  EXPECT_TRUE(h.status->online.load());
  detach_tx.reset();  // dropping the sender counts as a request
  // Closing of the incoming end is the sign that the task has finished, so it is awaited before
  // the status and the log are judged. A requested detach must not be logged as a lost connection.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!h.incoming.closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(h.incoming.closed());  // the task and its ends are gone
  EXPECT_FALSE(h.status->online.load());
  EXPECT_TRUE(lines_with("rnode_channel_9: disconnected").empty());
}

TEST_F(RNodeStartTest, AnInvalidJitterRuleFailsTheStart) {
  RNodeSimulator sim({});
  NodeStartSettings settings;
  settings.pending_rnodes.push_back(radio(sim));
  ::setenv("BRAVINDLE_JITTER_ARM", "5", 1);
  // A missing or different exception is recorded without leaving the test, so the variable is
  // still removed below and cannot affect later tests in this process.
  EXPECT_THROW((void)start_interfaces(settings, ctx_, autos_), NodeStartError);
  ::unsetenv("BRAVINDLE_JITTER_ARM");
}

TEST_F(RNodeStartTest, SerialRadioThatCannotOpenStopsOnceTheNodeIsGone) {
  RNodeBuildRequest r;
  r.name = "rnode_0";
  r.port = "/nonexistent/tty";
  r.bandwidth = 125'000;
  r.spreading_factor = 7;
  r.coding_rate = 5;
  {
    // The handle lives only to the end of this block. Dropping it is what must end the retries:
    // the first open fails because the path does not exist, and the task then has to notice that
    // nobody holds the interface.
    auto handle = build_rnode_interface(io_, std::move(r));
    EXPECT_FALSE(handle.status->online.load());
  }  // the node drops the interface at once
  EXPECT_TRUE(
      wait_for_line("rnode_0: configuration failed: serial port error: No such file or "
                    "directory"));
  EXPECT_TRUE(wait_for_line("rnode_0: event loop shut down, stopping reconnect"));
  // The parts add up to the hold, 785 + 48 + 312 = 1145 ms, and jitter_max is the last two, 360
  // ms. The figures come from the request alone, so they are logged although the port never opens.
  EXPECT_EQ(lines_with("rnode_0: bitrate=5468 bps, tx_hold(mtu)=1145ms (airtime 785ms + DIFS 48ms "
                       "+ cw 312ms), jitter_max=360ms (DIFS + contention window), jitter_arm=1")
                .size(),
            1u);
}

TEST_F(RNodeStartTest, ARadioWhoseNodeStopsSendingIsNotReopened) {
  RNodeSimulator sim({});
  auto pending = radio(sim);
  std::atomic<int> opens = 0;
  // Wraps the real opener to count attempts. The counter is atomic because the opener may run on
  // another thread than the test's, and it is declared before the handle because the wrapper
  // refers to it.
  RNodeChannelOpener counted = [&opens, inner = pending.opener]() {
    ++opens;
    return inner();
  };
  auto r = channel_request("rnode_channel_8", pending);
  auto h = build_rnode_channel_interface(io_, std::move(r), counted);
  ASSERT_TRUE(h.connected->wait_for(5000ms));

  // Only the sending end goes, while the rest of the handle and the device stay. The task must
  // take this as the node leaving, not as a link failure to recover from, hence exactly one open
  // below.
  h.outgoing.reset();  // the node lets go of the sending end first; the radio stays
  ASSERT_TRUE(wait_for_line("rnode_channel_8: disconnected"));
  ASSERT_TRUE(wait_for_line("rnode_channel_8: event loop shut down, stopping reconnect"));
  EXPECT_EQ(opens.load(), 1);
  EXPECT_TRUE(lines_with("rnode_channel_8: configuration failed").empty());
}

}  // namespace
}  // namespace bravindle::interfaces

namespace bravindle::interfaces {
namespace {

// A channel radio whose every connection attempt gets a fresh simulated device; the pauses
// between attempts run on a clock the test drives.
class RNodeSupervisorTest : public testing::IoFixture {
 protected:
  RNodeBuildRequest request() {
    RNodeBuildRequest r;
    r.name = "rnode_channel_4";
    r.interface_id = 4;
    r.frequency = 869'525'000;
    r.bandwidth = 125'000;
    r.spreading_factor = 7;
    r.coding_rate = 5;
    r.tx_power = 14;
    r.bringup = testing::simulated_bringup();
    // Pauses between attempts now end only when the test advances clock_, so a five-second retry
    // costs no real time and the requested lengths can be compared.
    r.bringup.retry_pacer = clock_.pacer();
    return r;
  }
  // Each call adds a new simulator, since a descriptor can be taken from one only once; older
  // devices stay in the list. The lock is needed because the radio's task calls this while the
  // test body may be in unplug_latest.
  RNodeChannelOpener opener() {
    return [this]() -> std::variant<int, std::string> {
      std::lock_guard lock(mutex_);
      if (refuse_) return std::string("no radio attached");
      devices_.push_back(std::make_unique<RNodeSimulator>(RNodeSimulator::Behaviour{}));
      return devices_.back()->take_host_fd();
    };
  }
  // Needs at least one device, so call it only after a connection has been made.
  void unplug_latest() {
    std::lock_guard lock(mutex_);
    devices_.back()->unplug();
  }

  testing::DrivenPacer clock_;
  std::mutex mutex_;  // guards devices_ and refuse_
  std::vector<std::unique_ptr<RNodeSimulator>> devices_;
  bool refuse_ = false;
};

TEST_F(RNodeSupervisorTest, EveryConfigurationAfterTheFirstAnnouncesTheInterface) {
  auto [notify_tx, notify_rx] = make_channel<InterfaceId>(4);
  auto r = request();
  r.reconnect = std::move(notify_tx);
  auto h = build_rnode_channel_interface(io_, std::move(r), opener());
  // The expected maximum is asked from the function itself, so the log line is checked against the
  // same computation and not a copied number.
  const auto window = tx_jitter_window(0, 7, 5, 125'000);
  EXPECT_TRUE(
      wait_for_line(fmt::format("rnode_channel_4: bitrate=5468 bps, tx_hold(mtu)=1145ms "
                                "(airtime 785ms + DIFS 48ms + cw 312ms), jitter_max={}ms "
                                "(DIFS + contention window), jitter_arm=1",
                                window.tx_jitter_max)))
      << (lines_with("bitrate=").empty() ? "" : lines_with("bitrate=")[0]);
  ASSERT_TRUE(h.connected->wait_for(5000ms));
  EXPECT_TRUE(
      wait_for_line("rnode_channel_4: configured (FW 1.52, freq=869525000 Hz, bw=125000 "
                    "Hz, sf=7, cr=5, txp=14 dBm)"));
  EXPECT_FALSE(notify_rx.recv_for(0ms).has_value()) << "the first configuration notifies nothing";
  for (std::size_t loss = 1; loss <= 2; ++loss) {
    unplug_latest();
    // The task reaches its pause only after handling the loss, so the offline flag and the
    // disconnected line can be checked at once, without polling.
    ASSERT_TRUE(clock_.wait_for_pauses(loss));
    EXPECT_FALSE(h.status->online.load());
    EXPECT_EQ(lines_with("rnode_channel_4: disconnected").size(), loss);
    clock_.advance();
    // Each reconfiguration sends the interface's own id, 4, exactly once; the check after the loop
    // finds nothing left over.
    EXPECT_EQ(notify_rx.recv_for(5s), std::optional<InterfaceId>(4)) << loss;
    // Polled because the announcement may be received before the status is seen to turn online.
    EXPECT_TRUE(fenra::test_support::eventually([&] { return h.status->online.load(); }, 3s));
  }
  EXPECT_FALSE(notify_rx.recv_for(0ms).has_value());
  EXPECT_EQ(clock_.asked(), (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
}

TEST_F(RNodeSupervisorTest, FailedAttemptsRepeatEveryFiveSecondsUntilDetached) {
  // Set without the lock, which is fine only because no interface exists yet that could call the
  // opener.
  refuse_ = true;
  auto [detach_tx, detach_rx] = make_detach_signal();
  auto r = request();
  r.bandwidth = 0;  // no figure is computable
  auto h = build_rnode_channel_interface(io_, std::move(r), opener(), std::move(detach_rx));
  ASSERT_TRUE(clock_.wait_for_pauses(1));
  // Without a bandwidth the airtime is 0 and the slot falls back to 100 ms, so the hold is 200 +
  // 1300 = 1500 ms.
  EXPECT_EQ(lines_with("rnode_channel_4: bitrate=0 bps, tx_hold(mtu)=1500ms (airtime 0ms + DIFS "
                       "200ms + cw 1300ms), jitter_max=1500ms (DIFS + contention window), "
                       "jitter_arm=1")
                .size(),
            1u);
  // Ends the first pause. The second attempt fails in the same way and pauses again, which gives
  // the two failure lines expected next.
  clock_.advance();
  ASSERT_TRUE(clock_.wait_for_pauses(2));
  EXPECT_EQ(
      lines_with("rnode_channel_4: configuration failed: serial port error: no radio attached")
          .size(),
      2u);
  // Detached while it pauses: the task ends at once, without the clock moving on.
  detach_tx.reset();
  EXPECT_TRUE(fenra::test_support::eventually([&] { return h.incoming.closed(); }, 3s));
  // Still two entries: the detach ended the second pause and no third attempt followed.
  EXPECT_EQ(clock_.asked(), (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
}

}  // namespace
}  // namespace bravindle::interfaces
