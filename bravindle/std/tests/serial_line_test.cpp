/*
 * Drives the serial and KISS interface tasks over pseudo-terminals, with the test playing both the
 * board on the line and the node behind the channels. Tests of plain functions come first:
 * bring-up decision, pricing window, TNC configuration bytes and radio block layout. A task test
 * then starts a task through SerialTaskTest and follows it by bytes on the line, frames in the
 * channels, shared status counters and captured log lines. BoardSimulator answers configuration
 * and query frames from its own thread. Where long waits matter, a DrivenPacer set before the
 * start replaces real time.
 */
#include "bravindle/std/serial_line.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bravindle/std/framing.hpp"
#include "bravindle/std/lora.hpp"
#include "driven_pacer.hpp"
#include "fenra/testing/eventually.hpp"
#include "io_fixture.hpp"
#include "pty_pair.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::PtyPair;

// The spreading factor is the one field that varies, so two profiles from here differ exactly when
// their factors do. The others are frequency, bandwidth, preamble 18 and coding rate 5.
RadioProfile profile(std::uint8_t sf) { return RadioProfile{869525000, 125000, 18, sf, 5, {}}; }

TEST(RadioBringup, DecidesFromWhatTheBoardAnswered) {
  const RadioProfile requested = profile(9);
  const std::string req_text =
      "requested_freq=869525000 requested_bw=125000 requested_sf=9 requested_cr=5 "
      "requested_preamble=18";
  struct Case {
    std::string label;
    RadioExchangeResult result;
    RadioBringup bringup;
    std::optional<std::uint8_t> used_sf;  // none: refused
    std::string text_start;               // warning or refusal, "" for none
  };
  // Transmit power and airtime limits lie outside the comparison, so a board running with these
  // values still counts as running the requested profile.
  RadioProfile other_power = requested;
  other_power.tx_power = 2;
  other_power.airtime_limit_long = 100;
  // A reported profile outweighs the code beside it: 0 and 3 both come up as requested when the
  // profile matches, and so does 1 when just power and limit differ. Without a profile the code
  // decides: 2 comes up on the acknowledgement, 4 is refused and 5 is a dead radio.
  const std::vector<Case> cases = {
      {"same profile", {0, requested}, RadioBringup::Requested, 9, ""},
      {"same profile, code 3", {3, requested}, RadioBringup::Requested, 9, ""},
      {"only power and limit differ", {1, other_power}, RadioBringup::Requested, 9, ""},
      {"differs",
       {1, profile(10)},
       RadioBringup::Running,
       10,
       "RADIO_BRINGUP iface=serial_0 outcome=running-differs " + req_text +
           " running_freq=869525000 running_bw=125000 running_sf=10 running_cr=5 "
           "running_preamble=18 (the board did not adopt the config"},
      {"ack only", {2, std::nullopt}, RadioBringup::Requested, 9, ""},
      {"silent",
       {4, std::nullopt},
       RadioBringup::Refused,
       std::nullopt,
       "RADIO_BRINGUP iface=serial_0 outcome=refused config_frame=legacy-radio-config "
       "config_attempts=3 config_wait_ms=2000 query_frame=0x07 query_wait_ms=2000 " +
           req_text + " (the board answered neither frame"},
      {"dead radio",
       {5, std::nullopt},
       RadioBringup::DeadRadio,
       std::nullopt,
       "RADIO_BRINGUP iface=serial_0 outcome=dead-radio lora=off query_frame=0x07 "
       "query_answer=radio-not-running query_wait_ms=2000 " +
           req_text + " (the board answered the radio query"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(radio_bringup(c.result, requested), c.bringup) << c.label;
    const auto d = radio_bringup_outcome(c.result, requested, "serial_0");
    // The outcome carries either a profile to run on or a refusal. A differing board wins over the
    // request: with 10 running and 9 asked for, the profile used has 10, and a warning says so.
    if (c.used_sf) {
      ASSERT_TRUE(d.profile.has_value()) << c.label;
      EXPECT_EQ(d.profile->spreading_factor, *c.used_sf) << c.label;
      EXPECT_FALSE(d.refusal.has_value()) << c.label;
      if (c.text_start.empty()) {
        EXPECT_FALSE(d.warning.has_value()) << c.label;
      } else {
        ASSERT_TRUE(d.warning.has_value()) << c.label;
        EXPECT_EQ(d.warning->rfind(c.text_start, 0), 0u) << *d.warning;
      }
    } else {
      EXPECT_FALSE(d.profile.has_value()) << c.label;
      ASSERT_TRUE(d.refusal.has_value()) << c.label;
      EXPECT_EQ(d.refusal->rfind(c.text_start, 0), 0u) << *d.refusal;
    }
  }
  EXPECT_EQ(media_flags_text("board", 1, 0), "board_lora=1 board_ble=0");
}

TEST(AirtimePricing, WindowFollowsTheProfileInUse) {
  AirtimePricing pricing;
  pricing.reference_len = 564;
  update_pricing(pricing, profile(10));
  const auto a = lora_airtime_ms(564, 125000, 10, 5, 18);
  // The window is sized by the airtime of a reference_len frame, one airtime below zero and two
  // above. An airtime of 0 would let the checks below pass on an empty window.
  ASSERT_GT(a, 0u);
  EXPECT_EQ(pricing.spreading_factor, 10);
  EXPECT_EQ(pricing.window_lo_ms, -static_cast<std::int64_t>(a));
  EXPECT_EQ(pricing.window_hi_ms, 2 * a);
  // A spreading factor of 0 has no airtime, and the window falls back to 0..0 instead of keeping
  // the bounds of the earlier profile.
  RadioProfile unusable = profile(0);
  update_pricing(pricing, unusable);
  EXPECT_EQ(pricing.window_lo_ms, 0);
  EXPECT_EQ(pricing.window_hi_ms, 0u);
}

TEST(LowLatency, ReportsTheCommandsFailureText) {
  // /dev/null is no terminal: stty fails, and its complaint comes back trimmed.
  const std::string text = set_low_latency("/dev/null").value_or("");
  EXPECT_EQ(text.rfind("stty exited with exit status: 1: stty: ", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  // Without stty on the search path the command cannot start at all.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  // PATH belongs to the whole process, so it is put back straight after the call, before anything
  // is checked.
  const auto missing = set_low_latency("/dev/null");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(missing, std::optional<std::string>("stty not runnable: No such file or directory"));
}

TEST(KissTncConfig, ValuesAreScaledClampedAndEscaped) {
  KissSettings s;
  // Times are sent in units of ten: 3000 becomes 300 and is clamped to 0xFF, and 5 becomes 0.
  // Persistence is not scaled, so 300 is just clamped. Five commands of four bytes give the 20
  // bytes that the KISS task tests read first.
  s.preamble = 3000;
  s.slottime = 5;
  s.persistence = 300;
  EXPECT_EQ(kiss_tnc_config_bytes(s),
            (Bytes{0xC0, 0x01, 0xFF, 0xC0, 0xC0, 0x04, 0x02, 0xC0, 0xC0, 0x02,
                   0xFF, 0xC0, 0xC0, 0x03, 0x00, 0xC0, 0xC0, 0x0F, 0x01, 0xC0}));
  s = KissSettings{};
  // 192 is 0xC0, the frame delimiter, and must go out as 0xDB 0xDC. The persistence frame starts
  // at offset 8, after two four-byte frames, and grows to five bytes.
  s.persistence = 192;
  const auto escaped = kiss_tnc_config_bytes(s);
  EXPECT_EQ(Bytes(escaped.begin() + 8, escaped.begin() + 13),
            (Bytes{0xC0, 0x02, 0xDB, 0xDC, 0xC0}));
}

TEST(RadioBlock, WrittenWholeAndReadFromShortReports) {
  RadioProfile p = profile(9);
  p.tx_power = -3;
  p.airtime_limit_long = 0x0102;
  const auto block = radio_block(p);
  // Numbers are big-endian: 0x33D3E608 is 869525000. The power at index 10 is a signed byte, so -3
  // is 0xFD.
  ASSERT_EQ(block.size(), 19u);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 4), (Bytes{0x33, 0xD3, 0xE6, 0x08}));  // 869525000
  EXPECT_EQ(block[10], 0xFD);
  EXPECT_EQ(parse_radio_block(block), std::optional<RadioProfile>(p));

  // Thirteen bytes reach to the end of the preamble. What follows reads as 0, with
  // airtime_limit_present false to mark the limit as unreported. Twelve bytes are too short for a
  // profile.
  const auto short_report = parse_radio_block(std::span(block).first(13));
  ASSERT_TRUE(short_report.has_value());
  EXPECT_EQ(short_report->preamble, 18);
  EXPECT_EQ(short_report->csma, 0);
  EXPECT_EQ(short_report->airtime_limit_long, 0);
  EXPECT_FALSE(short_report->airtime_limit_present);
  EXPECT_TRUE(same_profile(*short_report, p));  // power and limits are not compared

  EXPECT_FALSE(parse_radio_block(std::span(block).first(12)).has_value());
  Bytes bad_cr = block;
  // Index 9 holds the coding rate. One value out of range voids the whole block, so the caller
  // gets no half-valid profile.
  bad_cr[9] = 9;
  EXPECT_FALSE(parse_radio_block(bad_cr).has_value());
}

// A BNode board on the far end of a pty: acknowledges configuration frames when told to and
// answers the radio query with a scripted frame.
class BoardSimulator {
 public:
  // The default acknowledgement is three bytes; a test can pass another reply to see it rejected.
  // The pty is held by reference and must outlive the simulator, so tests declare it first.
  BoardSimulator(const PtyPair& pty, bool acks, std::optional<Bytes> query_answer,
                 Bytes ack = {0xA4, 0xA4, 0x01})
      : pty_(pty),
        acks_(acks),
        answer_(std::move(query_answer)),
        ack_(std::move(ack)),
        thread_([this] { run(); }) {}
  // run looks at stop_ after each read, which waits up to 20 ms, so the join is short. Joining
  // here keeps the thread from touching members that are about to go.
  ~BoardSimulator() {
    stop_ = true;
    thread_.join();
  }
  int configs() const { return configs_; }

 private:
  void reply(const Bytes& payload) {
    Bytes out;
    hdlc_encode(payload, out);
    pty_.write(out);
  }
  void run() {
    HdlcDecoder decoder(600, 600);
    while (!stop_) {
      const auto bytes = pty_.read(1, 20ms);
      for (const auto& item : decoder.feed(bytes)) {
        const auto& f = item.frame;
        // A configuration frame is recognised by its two-byte prefix plus the length of the
        // 19-byte radio block, 21 in all; the block's content is not checked. The query has to
        // match byte for byte, and without a scripted answer it is met with silence.
        if (f.size() == 21 && f[0] == 0xA4 && f[1] == 0xA4) {
          ++configs_;
          if (acks_) reply(ack_);
        } else if (f == Bytes{0xA4, 0xA5, 0x07, 0x00, 0x00} && answer_) {
          reply(*answer_);
        }
      }
    }
  }
  const PtyPair& pty_;
  bool acks_;
  std::optional<Bytes> answer_;
  Bytes ack_;
  std::atomic<bool> stop_{false};
  std::atomic<int> configs_{0};
  // Declared last, because members are initialised in declaration order and run uses the ones
  // above as soon as the thread starts.
  std::thread thread_;
};

// Wraps a payload as a typed board frame: prefix, type, a zero byte and the length. The length is
// a single byte, so a payload may have at most 255 bytes.
Bytes typed(std::uint8_t type, const Bytes& payload) {
  Bytes out = {0xA4, 0xA5, type, 0x00, static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class SerialTaskTest : public testing::IoFixture {
 protected:
  // The test must keep this alive while the task is meant to run: letting go of either channel end
  // stops the task.
  struct Running {
    ChannelPair node;  // node ends: incoming_rx, outgoing_tx
    std::shared_ptr<InterfaceStatus> status;
  };
  // Builds the parameters for one serial task and spawns it on io_. The pacer is copied here, so
  // pacer_ has to be set before the call.
  Running start_serial(const std::string& path, bool armed,
                       std::optional<RadioProfile> radio = std::nullopt,
                       std::shared_ptr<AirtimePricing> pricing = nullptr,
                       std::chrono::milliseconds radio_answer_wait = kRadioAnswerWait) {
    auto channels = make_channel_pair(8);
    auto status = std::make_shared<InterfaceStatus>(false);
    SerialTaskParams p;
    p.name = "serial_0";
    p.port = path;
    p.direct_ingress_armed = armed;
    p.radio = std::move(radio);
    p.pricing = std::move(pricing);
    p.radio_answer_wait = radio_answer_wait;
    p.pacer = pacer_;
    // The task's ends are moved out of the pair, which leaves the caller with the node's ends
    // alone; status stays shared, so counters can be read while the task runs.
    p.incoming = std::move(channels.incoming_tx);
    p.outgoing = std::move(channels.outgoing_rx);
    p.status = status;
    spawn_serial_interface(io_, std::move(p));
    return {std::move(channels), status};
  }
  Running start_kiss(const std::string& path, bool flow_control,
                     std::optional<Bytes> ax25_header = std::nullopt,
                     std::optional<NotifySender> reconnect = std::nullopt) {
    auto channels = make_channel_pair(8);
    auto status = std::make_shared<InterfaceStatus>(false);
    KissTaskParams p;
    p.settings.name = "kiss_0";
    p.settings.port = path;
    p.settings.flow_control = flow_control;
    p.settings.ax25_header = std::move(ax25_header);
    // The id a reconnect notice carries; the reopening test expects this 6.
    p.id = 6;
    p.reconnect = std::move(reconnect);
    p.pacer = pacer_;
    p.incoming = std::move(channels.incoming_tx);
    p.outgoing = std::move(channels.outgoing_rx);
    p.status = status;
    spawn_kiss_interface(io_, std::move(p));
    return {std::move(channels), status};
  }
  // Set to run the serial task's waits on a driven clock.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> pacer_;
};

TEST_F(SerialTaskTest, ArmedFilterDropsDirectFramesAndCountsThem) {
  PtyPair board;
  auto run = start_serial(board.path, true);
  ASSERT_TRUE(wait_for_line("Serial interface serial_0 online on " + board.path));
  EXPECT_TRUE(run.status->online.load());
  EXPECT_EQ(lines_with("DIRECT_INGRESS_FILTER armed iface=serial_0").size(), 1u);
  EXPECT_EQ(lines_with("could not set low_latency on " + board.path).size(), 1u);
  // hop count 0 (dropped), a 1-byte frame and hop count 1 (both passed)
  board.write({0x7E, 0x00, 0x00, 0xAA, 0x7E, 0x7E, 0x05, 0x7E, 0x7E, 0x00, 0x01, 0xBB, 0x7E});
  // Frames arrive in order, so receiving 0x05 first shows that the direct frame before it was
  // dropped. Received bytes are 1 + 3 = 4; the three dropped ones are left out.
  EXPECT_EQ(*run.node.incoming_rx.recv_for(3000ms), (Bytes{0x05}));
  EXPECT_EQ(*run.node.incoming_rx.recv_for(3000ms), (Bytes{0x00, 0x01, 0xBB}));
  EXPECT_EQ(run.status->direct_ingress_drops.load(), 1u);
  EXPECT_EQ(run.status->rx_bytes.load(), 4u);
}

TEST_F(SerialTaskTest, HdlcLineRulesSilenceOversizeAndCountedBytes) {
  PtyPair board;
  auto run = start_serial(board.path, false);
  ASSERT_TRUE(wait_for_line("online on"));
  board.write({0x7E, 0x01});  // then silence: the partial frame is abandoned
  ASSERT_TRUE(wait_for_line("Serial serial_0: frame timeout, discarding partial frame"));
  Bytes oversize = {0x7E};
  oversize.insert(oversize.end(), 565, 0x11);
  oversize.push_back(0x7E);
  board.write(oversize);
  board.write({0x02, 0x03, 0x7E});  // the closing flag of the oversize frame opened this one
  EXPECT_EQ(run.node.incoming_rx.recv_for(3000ms), std::optional<Bytes>(Bytes{0x02, 0x03}));
  EXPECT_EQ(lines_with("Serial serial_0: frame exceeds HW_MTU, discarded").size(), 1u);
  EXPECT_EQ(run.status->rx_bytes.load(), 2u);

  ASSERT_EQ(run.node.outgoing_tx.send_blocking(OutgoingFrame{{0x7E, 0x7D}, false}),
            SendStatus::Sent);
  // Both payload bytes are special: 0x7E goes out as 0x7D 0x5E and 0x7D as 0x7D 0x5D. With the two
  // flags that makes six bytes.
  EXPECT_EQ(board.read(6, 3000ms), (Bytes{0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}));
  EXPECT_EQ(run.status->tx_bytes.load(), 6u);  // framing and escapes included
}

TEST_F(SerialTaskTest, RadioBringupFollowsWhatTheBoardReports) {
  const RadioProfile requested = profile(9);
  // The board's answers are waited for this long, not the hosts' 2 s: far longer than the
  // simulated board takes to answer, and what the refusals name.
  constexpr auto kWait = 500ms;
  struct Case {
    std::string label;
    bool acks;
    std::optional<Bytes> answer;
    bool comes_up;
    std::string line;  // a line the bring-up logs ("" for none in particular)
  };
  // Type 0x84 carries a radio report, 0x82 a refusal that names the query 0x07 and a reason: 0x08
  // means a dead radio, while 0x01 leads to a plain refusal when nothing was acknowledged. An
  // acknowledgement is enough to come up even if the report is absent or unreadable.
  const std::vector<Case> cases = {
      {"same profile", true, typed(0x84, radio_block(requested)), true, ""},
      {"other spreading factor", true, typed(0x84, radio_block(profile(10))), true,
       "outcome=running-differs"},
      {"ack without report", true, std::nullopt, true, "coming up on the requested profile"},
      {"not a block", true, typed(0x84, Bytes(12, 0)), true,
       "radio report payload is not a radio config block"},
      {"dead radio", true, typed(0x82, {0x07, 0x08}), false, "outcome=dead-radio"},
      {"other refusal after no ack", false, typed(0x82, {0x07, 0x01}), false, "outcome=refused"},
  };
  for (const auto& c : cases) {
    // Lines of the previous case would otherwise satisfy the waits below.
    capture_.clear();
    PtyPair board;
    BoardSimulator sim(board, c.acks, c.answer);
    auto pricing = std::make_shared<AirtimePricing>();
    pricing->reference_len = 564;
    auto run = start_serial(board.path, false, requested, pricing, kWait);
    if (c.comes_up) {
      ASSERT_TRUE(wait_for_line("Serial serial_0: radio config ACK received")) << c.label;
      // The I/O loop runs once the bring-up is done.
      const auto deadline = std::chrono::steady_clock::now() + 4s;
      // The window stays 0 until the task prices its profile, so a non-zero bound marks the end of
      // the bring-up.
      while (pricing->window_hi_ms == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(run.status->online.load()) << c.label;
      std::lock_guard lock(pricing->mutex);
      EXPECT_EQ(pricing->spreading_factor, c.label == "other spreading factor" ? 10 : 9) << c.label;
    } else {
      // Without acknowledgement this takes three configuration waits and one query wait, 4 x 500
      // ms = 2 s, well inside the 12 s. The short sleep then gives an unwanted reconnect line time
      // to appear: a refusal is final.
      ASSERT_TRUE(wait_for_line("RADIO_BRINGUP iface=serial_0 " + c.line, 12s)) << c.label;
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(run.status->online.load()) << c.label;
      EXPECT_TRUE(lines_with("reconnecting in").empty()) << c.label;
      EXPECT_FALSE(lines_with("query_wait_ms=500 ").empty()) << c.label;
    }
    if (!c.line.empty()) EXPECT_FALSE(lines_with(c.line).empty()) << c.label;
    if (c.line.empty()) EXPECT_TRUE(lines_with("RADIO_BRINGUP").empty()) << c.label;
    // An acknowledged configuration is sent once; without acknowledgement all three attempts are
    // used.
    EXPECT_EQ(sim.configs(), c.acks ? 1 : 3) << c.label;
  }
}

TEST_F(SerialTaskTest, AnOpenFailureIsRetriedAfterFiveSeconds) {
  // The task's pauses end when the test calls advance, so no real seconds pass and the log can be
  // examined in the middle of a wait.
  testing::DrivenPacer clock;
  pacer_ = clock.pacer();
  auto run = start_serial("/nonexistent/tty", false);
  ASSERT_TRUE(wait_for_line("Serial interface serial_0: open /nonexistent/tty failed: "));
  ASSERT_TRUE(wait_for_line("Serial interface serial_0: reconnecting in 5s"));
  EXPECT_FALSE(run.status->online.load());
  ASSERT_TRUE(clock.wait_for_pauses(1));
  EXPECT_EQ(lines_with("open /nonexistent/tty failed").size(), 1u) << "nothing before the pause";
  clock.advance();
  // A second pause begins after the second open has failed, so the count of 2 is settled by now.
  // Both pauses are 5 s: the delay does not grow between them.
  ASSERT_TRUE(clock.wait_for_pauses(2));
  EXPECT_EQ(lines_with("open /nonexistent/tty failed").size(), 2u);
  EXPECT_EQ(clock.asked(), (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
}

TEST_F(SerialTaskTest, ThreeConfigurationAttemptsTwoSecondsApartThenTheQuery) {
  // The board answers every configuration frame with four bytes, which are no acknowledgement,
  // and never answers the query: the interface is refused.
  testing::DrivenPacer clock;
  pacer_ = clock.pacer();
  PtyPair board;
  BoardSimulator sim(board, true, std::nullopt, Bytes{0xA4, 0xA4, 0x01, 0x02});
  auto run = start_serial(board.path, false, profile(9));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(clock.wait_for_pauses(static_cast<std::size_t>(attempt))) << attempt;
    ASSERT_TRUE(
        wait_for_line(fmt::format("Serial serial_0: sending radio config (attempt {}/3): "
                                  "freq=869525000 sf=9 bw=125000 cr=5 txp=0",
                                  attempt)));
    // The simulator counts on its own thread, so the number is polled. The timeout line has to be
    // missing until advance ends the wait.
    EXPECT_TRUE(fenra::test_support::eventually([&] { return sim.configs() == attempt; }, 3s));
    EXPECT_TRUE(lines_with(fmt::format("config ACK timeout (attempt {})", attempt)).empty())
        << "the wait is still running";
    clock.advance();
    ASSERT_TRUE(wait_for_line(fmt::format("config ACK timeout (attempt {})", attempt)));
  }
  ASSERT_TRUE(clock.wait_for_pauses(4));  // the report wait
  EXPECT_EQ(lines_with("radio config not acknowledged after 3 attempts").size(), 1u);
  clock.advance();
  ASSERT_TRUE(wait_for_line("Serial serial_0: no radio report within 2s of the radio query"));
  ASSERT_TRUE(wait_for_line("RADIO_BRINGUP iface=serial_0 outcome=refused"));
  EXPECT_FALSE(lines_with("config_wait_ms=2000 query_frame=0x07 query_wait_ms=2000 ").empty());
  EXPECT_TRUE(fenra::test_support::eventually([&] { return !run.status->online.load(); }, 3s));
  EXPECT_EQ(sim.configs(), 3);
  EXPECT_TRUE(lines_with("reconnecting in").empty());
  // Three configuration waits and one report wait, all of 2 s.
  EXPECT_EQ(clock.asked(), std::vector<std::chrono::milliseconds>(4, 2000ms));
}

TEST_F(SerialTaskTest, ANodeThatLetsGoOfEitherEndStopsTheTask) {
  // The node drops its handle one end at a time: whichever goes first, the task does not reopen
  // the port. A reopen would, five seconds on, reconfigure whatever board then sits at that path.
  struct Case {
    bool kiss;
    bool incoming_first;
  };
  for (const auto& c : {Case{false, true}, Case{false, false}, Case{true, false}}) {
    capture_.clear();
    const std::string who = c.kiss ? "KISS interface kiss_0" : "Serial interface serial_0";
    // Held by pointer so that a case can take the port away while the task runs.
    auto board = std::make_unique<PtyPair>();
    auto run = c.kiss ? start_kiss(board->path, false) : start_serial(board->path, false);
    ASSERT_TRUE(wait_for_line("online on")) << who;
    if (c.incoming_first) {
      run.node.incoming_rx.reset();  // the node's event loop ends
      board.reset();                 // and the board goes away
    } else {
      run.node.outgoing_tx.reset();  // the node will never send again; the board stays
      ASSERT_TRUE(wait_for_line(who + " outgoing channel closed")) << who;
    }
    // The port-lost line appears on the way out too, so the shutdown line and the absence of a
    // reconnecting line are what show that the task ended.
    ASSERT_TRUE(wait_for_line(who + ": port lost, will reconnect")) << who;
    ASSERT_TRUE(wait_for_line(who + ": event loop shut down")) << who;
    EXPECT_TRUE(lines_with("reconnecting in").empty()) << who << " " << c.incoming_first;
    EXPECT_FALSE(run.status->online.load()) << who;
  }
}

TEST_F(SerialTaskTest, KissFlowControlHoldsFramesUntilTheTncIsReady) {
  PtyPair tnc;
  auto run = start_kiss(tnc.path, true);
  ASSERT_EQ(tnc.read(20, 3000ms).size(), 20u);  // the configuration frames
  for (std::uint8_t b : {0x01, 0x02}) {
    ASSERT_EQ(run.node.outgoing_tx.send_blocking(OutgoingFrame{{b}, false}), SendStatus::Sent);
  }
  EXPECT_EQ(tnc.read(4, 3000ms), (Bytes{0xC0, 0x00, 0x01, 0xC0}));
  EXPECT_TRUE(tnc.read(1, 300ms).empty());  // held until READY
  // The first frame is READY and releases the held 0x02. The second has command 0x10, which is
  // logged and skipped.
  tnc.write({0xC0, 0x0F, 0x01, 0xC0, 0xC0, 0x10, 0x55, 0xC0});
  EXPECT_EQ(tnc.read(4, 3000ms), (Bytes{0xC0, 0x00, 0x02, 0xC0}));
  ASSERT_TRUE(wait_for_line("KISS interface kiss_0: ignoring non-data cmd 0x10"));
  // KISS counts payload bytes, 1 + 1, whereas the serial task counts what goes out on the line.
  EXPECT_EQ(run.status->tx_bytes.load(), 2u);
}

}  // namespace
}  // namespace bravindle::interfaces

namespace bravindle::interfaces {
namespace {

Bytes kiss_data(const Bytes& payload) {
  Bytes out;
  kiss_encode(0x00, payload, out);
  return out;
}

TEST_F(SerialTaskTest, Ax25KissAddsAndStripsTheSixteenByteHeader) {
  PtyPair tnc;
  Bytes header(16, 0x40);
  header[15] = 0xC0;  // an address byte that needs escaping on the line
  auto run = start_kiss(tnc.path, false, header);
  ASSERT_EQ(tnc.read(20, 3000ms).size(), 20u);  // the configuration frames
  const Bytes frame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(run.node.outgoing_tx.send_blocking(OutgoingFrame{frame, false}), SendStatus::Sent);
  // The header goes in front before escaping, so its 0xC0 becomes two bytes: 26 + 1, plus 3 for
  // delimiters and command, makes 30 on the line.
  const Bytes line = kiss_data(prepend_header(header, frame));
  EXPECT_EQ(tnc.read(line.size(), 3000ms), line);
  EXPECT_EQ(run.status->tx_bytes.load(), 10u);  // the frame alone
  EXPECT_TRUE(wait_for_line("KISS interface kiss_0 TX 10 bytes"));

  // Sixteen bytes are all header: dropped. Seventeen deliver the last one.
  tnc.write(kiss_data(Bytes(16, 0x11)));
  Bytes seventeen(16, 0x11);
  seventeen.push_back(0x99);
  tnc.write(kiss_data(seventeen));
  EXPECT_EQ(run.node.incoming_rx.recv_for(3000ms), std::optional<Frame>(Frame{0x99}));
  EXPECT_EQ(run.status->rx_bytes.load(), 1u);
}

TEST_F(SerialTaskTest, KissQueueOfSixtyFourShedsTheOldestWhileTheTncIsBusy) {
  PtyPair tnc;
  auto run = start_kiss(tnc.path, true);
  ASSERT_EQ(tnc.read(20, 3000ms).size(), 20u);
  // The first frame makes the TNC busy. From then on the task must keep taking frames from its
  // channel into its own queue, or the channel's eight places would fill and block the sends
  // below.
  ASSERT_EQ(run.node.outgoing_tx.send_blocking(OutgoingFrame{{0xF0}, false}), SendStatus::Sent);
  EXPECT_EQ(tnc.read(4, 3000ms), kiss_data({0xF0}));  // then the TNC is busy
  for (std::uint8_t i = 0; i < 65; ++i) {
    ASSERT_EQ(run.node.outgoing_tx.send_blocking(OutgoingFrame{{i}, false}), SendStatus::Sent);
  }
  ASSERT_TRUE(wait_for_line("KISS interface kiss_0: send queue full, dropping oldest"));
  // An empty channel means the task has taken all 65 frames: 65 into 64 places sheds exactly one,
  // frame 0.
  EXPECT_TRUE(
      fenra::test_support::eventually([&] { return run.node.outgoing_tx.queued() == 0; }, 3s));
  EXPECT_EQ(lines_with("send queue full").size(), 1u);
  tnc.write({0xC0, 0x0F, 0x01, 0xC0});
  EXPECT_EQ(tnc.read(4, 3000ms), kiss_data({0x01})) << "frame 0 gave way";
}

TEST_F(SerialTaskTest, KissReopensAfterALossAndAnnouncesTheReconnect) {
  // The port is reached through a link the test moves from one pseudo-terminal to the next.
  testing::DrivenPacer clock;
  pacer_ = clock.pacer();
  // The process id keeps runs side by side apart, and a link left over from an earlier run is
  // removed because creating one over it would fail.
  const std::string link = ::testing::TempDir() + "kiss_reopen_" + std::to_string(::getpid());
  PtyPair first, second;
  std::filesystem::remove(link);
  std::filesystem::create_symlink(first.path, link);
  auto [notify_tx, notify_rx] = make_channel<InterfaceId>(4);
  auto run = start_kiss(link, false, std::nullopt, std::move(notify_tx));
  ASSERT_EQ(first.read(20, 3000ms).size(), 20u);
  EXPECT_FALSE(notify_rx.recv_for(0ms).has_value()) << "the first opening announces nothing";
  ::close(std::exchange(first.master, -1));  // the adapter is unplugged
  ASSERT_TRUE(wait_for_line("KISS interface kiss_0: port lost, will reconnect"));
  ASSERT_TRUE(wait_for_line("KISS interface kiss_0: reconnecting in 5s"));
  ASSERT_TRUE(clock.wait_for_pauses(1));
  // The link is moved while the pause is held, so the reopen after advance finds the second
  // terminal.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(second.path, link);
  clock.advance();
  EXPECT_EQ(second.read(20, 3000ms).size(), 20u) << "configured again";
  EXPECT_EQ(notify_rx.recv_for(3s), std::optional<InterfaceId>(6));
  EXPECT_EQ(lines_with("KISS interface kiss_0 online on " + link).size(), 2u);
  EXPECT_EQ(clock.asked(), std::vector<std::chrono::milliseconds>{5000ms});
  std::filesystem::remove(link);
}

}  // namespace
}  // namespace bravindle::interfaces
