/*
 * Checks the radio settings, the LoRa timing arithmetic and the configuration exchange with an
 * RNode, from plain functions up to a whole device session. The parameter and timing tests compare
 * tables of inputs with figures worked out by hand. The exchange tests spawn
 * detail::configure_rnode as a coroutine on the fixture's io context, with an RNodeSimulator at
 * the far end of the descriptor, and a future carries the device info or the RNodeError back to
 * the test. What the simulator received and what was logged then show how far the exchange got.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <future>
#include <string>
#include <variant>

#include "bravindle/std/device_port.hpp"
#include "bravindle/std/lora.hpp"
#include "bravindle/std/rnode.hpp"
#include "interfaces/device_port_io.hpp"
#include "interfaces/rnode_configure.hpp"
#include "io_fixture.hpp"
#include "rnode_simulator.hpp"

namespace bravindle::interfaces {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::RNodeSimulator;
using P = RNodeParamError;

// A row gives the first rule its values break, or nullopt when they pass. Both frequency limits
// are inclusive: 137,000,000 and 3,000,000,000 Hz pass, and one hertz beyond either fails.
TEST(RNodeParams, ValidationOrderAndTexts) {
  struct Case {
    std::uint32_t f, bw;
    std::uint8_t tx, sf, cr;
    std::optional<P> want;
  };
  const std::vector<Case> cases = {
      {868'100'000, 125'000, 17, 7, 5, std::nullopt},
      {137'000'000, 7'800, 0, 12, 8, std::nullopt},
      {3'000'000'000U, 500'000, 37, 7, 5, std::nullopt},
      {136'999'999, 125'000, 17, 7, 5, P::FrequencyOutOfRange},
      {3'000'000'001U, 125'000, 17, 7, 5, P::FrequencyOutOfRange},
      {868'100'000, 125'001, 17, 7, 5, P::InvalidBandwidth},
      {868'100'000, 125'000, 38, 4, 9, P::TxPowerOutOfRange},  // before SF and CR
      {868'100'000, 125'000, 17, 6, 5, P::SpreadingFactorNoCad},
      {868'100'000, 125'000, 17, 5, 5, P::SpreadingFactorNoCad},
      {868'100'000, 125'000, 17, 4, 5, P::SpreadingFactorOutOfRange},
      {868'100'000, 125'000, 17, 13, 5, P::SpreadingFactorOutOfRange},
      {868'100'000, 125'000, 17, 7, 4, P::CodingRateOutOfRange},
      {868'100'000, 125'000, 17, 7, 9, P::CodingRateOutOfRange},
  };
  for (const auto& c : cases) {
    // The int casts make the message print numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(validate_rnode_params(c.f, c.bw, c.tx, c.sf, c.cr), c.want)
        << c.f << " " << c.bw << " " << int(c.tx) << " " << int(c.sf) << " " << int(c.cr);
  }
  EXPECT_EQ(param_error_text(P::TxPowerOutOfRange), "TX power out of range (0-37 dBm)");
  EXPECT_FALSE(param_error_to_rnode_error(std::nullopt));
  const auto err = param_error_to_rnode_error(P::SpreadingFactorOutOfRange);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), RNodeError::Kind::ConfigMismatch);
  // The RNodeError text is the kind's prefix followed by the parameter's own text.
  EXPECT_STREQ(err->what(), "radio config mismatch: spreading factor out of range (7-12)");
}

TEST(RNodeParams, ConfigurationBytes) {
  RNodeRadioConfig c;
  c.frequency = 868'100'000;
  c.bandwidth = 125'000;
  c.tx_power = 17;
  c.spreading_factor = 7;
  c.coding_rate = 5;
  // One frame per setting, each between its own pair of C0 bytes: a command byte, then the value
  // with the high byte first. 868,100,000 is 33 BE 27 A0 and 125,000 is 00 01 E8 48. The radio
  // state command 06 comes first with 00 and last with 01, so the settings change while the radio
  // is off.
  const Bytes plain = {0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x01, 0x33, 0xBE, 0x27, 0xA0, 0xC0, 0xC0,
                       0x02, 0x00, 0x01, 0xE8, 0x48, 0xC0, 0xC0, 0x03, 0x11, 0xC0, 0xC0, 0x04,
                       0x07, 0xC0, 0xC0, 0x05, 0x05, 0xC0, 0xC0, 0x06, 0x01, 0xC0};
  EXPECT_EQ(rnode_config_bytes(c), plain);
  // The low byte equals the frame delimiter C0, so it goes out as DB DC.
  c.st_alock = 0x00C0;  // needs escaping: one byte longer
  c.lt_alock = 0x0102;
  // Drops the last four bytes, the frame that turns the radio on, because the two lock frames
  // belong before it. The result is 34 - 4 + 15 = 45 bytes.
  Bytes locked(plain.begin(), plain.end() - 4);
  for (std::uint8_t b :
       {0xC0, 0x0B, 0x00, 0xDB, 0xDC, 0xC0, 0xC0, 0x0C, 0x01, 0x02, 0xC0, 0xC0, 0x06, 0x01, 0xC0}) {
    locked.push_back(b);
  }
  EXPECT_EQ(rnode_config_bytes(c), locked);
}

// Ts is the symbol time in microseconds, 2^sf / bw: 128 / 125,000 s gives 1024. The preamble part
// for npre 24 is (4 * 24 + 17) / 4 = 28.25 symbols, or 28,928 us. The last three rows have a zero
// bandwidth or a spreading factor of 0 or 64, for which the airtime is 0.
TEST(LoraTiming, FiguresWorkedByHand) {
  struct Case {
    std::uint32_t len, bw;
    std::uint8_t sf, cr;
    std::uint16_t npre;
    std::uint64_t ms;  // ceil((payload symbols * Ts + Ts * (4 npre + 17) / 4) / 1000)
  };
  const std::vector<Case> cases = {
      {10, 125'000, 7, 5, 24, 58},        // Ts 1024, 28 symbols, 28672 + 28928 us
      {508, 125'000, 7, 5, 24, 785},      // 738 symbols, 755712 + 28928 us
      {184, 125'000, 7, 5, 24, 314},      // 278 symbols, 284672 + 28928 us
      {10, 125'000, 7, 8, 24, 70},        // 40 symbols, 40960 + 28928 us
      {10, 125'000, 7, 4, 24, 58},        // coding rates below 5 count as 5
      {1, 500'000, 7, 5, 94, 29},         // Ts 256, 13 symbols, 3328 + 25152 us
      {0, 125'000, 11, 5, 18, 496},       // DE: 8 symbols exactly, 131072 + 364544 us
      {508, 125'000, 12, 5, 18, 17'703},  // DE, divisor 40: 518 symbols, 16973824 + 729088 us
      {10, 0, 7, 5, 24, 0},
      {10, 125'000, 0, 5, 24, 0},
      {10, 125'000, 64, 5, 24, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lora_airtime_ms(c.len, c.bw, c.sf, c.cr, c.npre), c.ms)
        << c.len << " B, bw " << c.bw << " sf " << int(c.sf) << " cr " << int(c.cr);
  }
  // 7 bits * 125,000 / 128 symbols a second * 4/5 is 5468.75, and the fraction is cut off.
  EXPECT_EQ(lora_bitrate_bps(125'000, 7, 5), 5'468u);
  EXPECT_EQ(lora_bitrate_bps(0, 7, 5), 0u);
  // The target time divided by the symbol time, rounded up, and never below 18: 24,000 us / 1024
  // us is 23.4, so 24 symbols.
  EXPECT_EQ(lora_preamble_symbols(7, 5, 125'000), 24);   // ceil(23.4)
  EXPECT_EQ(lora_preamble_symbols(7, 5, 500'000), 94);   // 21875 bps: still 24 ms, ceil(93.75)
  EXPECT_EQ(lora_preamble_symbols(6, 5, 500'000), 47);   // 37500 bps: 6 ms, ceil(46.9)
  EXPECT_EQ(lora_preamble_symbols(12, 5, 125'000), 18);  // 1 symbol raised to 18
  // A coding rate of 0, a spreading factor of 13 and a zero bandwidth all fall back to the minimum
  // of 18.
  EXPECT_EQ(lora_preamble_symbols(7, 0, 125'000), 18);
  EXPECT_EQ(lora_preamble_symbols(13, 5, 125'000), 18);
  EXPECT_EQ(lora_preamble_symbols(7, 5, 0), 18);
  // The divisor 314 is the airtime in ms of the 184-byte row above, and 1,464,000 equals 183 * 8 *
  // 1000. The result is truncated.
  EXPECT_EQ(lora_link_speed_bps(125'000, 7, 5, 24), 4'662u);  // 1464000 / 314
  EXPECT_EQ(lora_link_speed_bps(0, 7, 5, 24), 0u);
  EXPECT_EQ(csma_slot_ms(125'000, 7, 5), 24u);    // twelve symbols 12 ms, floor 24
  EXPECT_EQ(csma_slot_ms(125'000, 12, 5), 100u);  // twelve symbols 393 ms, capped
  EXPECT_EQ(csma_slot_ms(500'000, 6, 5), 6u);     // above 30 kbit/s the floor is 6
  // Without a bandwidth there is no symbol time, and the slot takes its largest value.
  EXPECT_EQ(csma_slot_ms(0, 7, 5), 100u);
}

TEST(LoraTiming, MtuHoldAndAdvertisedJitterWindow) {
  // 785 ms is the airtime of 508 bytes from the table above, and 360 is 15 slots of 24 ms. The
  // next line adds 15 slots of 100 ms instead.
  EXPECT_EQ(tx_hold_mtu_ms(125'000, 7, 5, 24), 785u + 360);
  EXPECT_EQ(tx_hold_mtu_ms(125'000, 12, 5, 18), 17'703u + 1500);
  struct Case {
    std::uint8_t arm, sf, cr;
    std::uint32_t bw;
    TxJitterWindow want;
  };
  // Indexes 0 and 1 name no frame count and end at 15 slots. The others span 15 or 8 airtimes of
  // 785 ms. With bandwidth 0 the airtime is 0 and the slot 100 ms, so the last figure stays at 15
  // * 100 = 1500.
  const std::vector<Case> cases = {
      {0, 7, 5, 125'000, {std::nullopt, 360, 360}},
      {1, 7, 5, 125'000, {std::nullopt, 360, 360}},
      {2, 7, 5, 125'000, {15, 360, 15 * 785}},
      {3, 7, 5, 125'000, {8, 360, 8 * 785}},
      {7, 7, 5, 125'000, {8, 360, 8 * 785}},  // any index above 3 is rule 4
      {0, 7, 5, 0, {std::nullopt, 1500, 1500}},
      {2, 7, 5, 0, {15, 1500, 1500}},
      {3, 7, 5, 0, {8, 1500, 1500}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tx_jitter_window(c.arm, c.sf, c.cr, c.bw), c.want) << int(c.arm) << " " << c.bw;
  }
}

TEST(LoraTiming, AcquisitionJitterRules) {
  TxJitterState s;
  s.slot_ms = 24;
  // The draw is random, so its limits are checked over many rounds: whole slots of 24 ms, from 2
  // (48 ms) to 15 (360 ms). Setting new_frame asks for a new draw, and `fresh` tells whether the
  // last call made one.
  for (int i = 0; i < 200; ++i) {
    s.new_frame = true;
    const auto ms = draw_tx_jitter(0, s, 10, 125'000, 7, 5, 0, 0);
    ASSERT_TRUE(s.fresh);
    ASSERT_EQ(ms % 24, 0u);
    ASSERT_GE(ms, 48u);
    ASSERT_LE(ms, 360u);
    // Without new_frame the burst keeps its draw.
    ASSERT_EQ(draw_tx_jitter(0, s, 10, 125'000, 7, 5, 0, 0), ms);
    ASSERT_FALSE(s.fresh);
    // Rule 3: whole frame times of v = max(slot, airtime 58), between two slots and 15 frames.
    const auto spread = draw_tx_jitter(2, s, 10, 125'000, 7, 5, 1, 2);
    ASSERT_GE(spread, 48u);
    ASSERT_LE(spread, 15u * 58);
  }
  // Keeps the calls below from drawing again, so they work on the draw_ms set by hand and their
  // results are exact.
  s.new_frame = false;
  s.draw_ms = 48;  // two slots: w = 0
  // 3 * 58 - 45 = 129 ms.
  EXPECT_EQ(draw_tx_jitter(2, s, 10, 125'000, 7, 5, 1, 3), 3u * 58 - 3 * 15);
  s.draw_ms = 48 + 24 * 3;  // w = 3, rule 4 over 8 frames: C = 4, 58 * (0 + 6 + 2)
  EXPECT_EQ(draw_tx_jitter(3, s, 10, 125'000, 7, 5, 0, 0), 8u * 58);
  s.draw_ms = 120;
  // Index 1 waits for nothing and also wipes the stored 120 ms, so a later call finds no draw left
  // over.
  EXPECT_EQ(draw_tx_jitter(1, s, 10, 125'000, 7, 5, 0, 0), 0u);
  EXPECT_EQ(s.draw_ms, 0u);
}

TEST(LoraTiming, Eu868Bands) {
  struct Band {
    std::uint64_t f;
    std::uint32_t bw;
    std::optional<std::string_view> want;
  };
  // A signal covers f - bw/2 to f + bw/2, with the half in whole hertz, and overlaps a band only
  // if it reaches past the band's edge. 868,650,000 with 125,000 covers 868,587,500 to 868,712,500
  // and so overlaps the 868.6 MHz band.
  const std::vector<Band> bands = {
      {868'650'000, 125'000, "868.6-868.7 MHz"},
      {869'525'000, 250'000, std::nullopt},        // 869.4 to 869.65 MHz lies between the bands
      {869'300'000, 200'000, "869.2-869.25 MHz"},  // several overlapped: the lowest is named
      {868'100'000, 125'000, std::nullopt},
      {10, 125'000, std::nullopt},  // the low end stops at 0
      // Edges that touch do not overlap; one hertz further in does.
      {868'537'500, 125'000, std::nullopt},       // upper edge 868.6 MHz exactly
      {868'537'501, 125'000, "868.6-868.7 MHz"},  // 868,600,001
      {868'537'500, 125'001, std::nullopt},       // half of 125,001 is 62,500
      {868'762'500, 125'000, std::nullopt},       // lower edge 868.7 MHz exactly
      {868'762'499, 125'000, "868.6-868.7 MHz"},  // 868,699,999
      {869'137'500, 125'000, std::nullopt},       // upper edge 869.2 MHz exactly
      {869'250'000, 0, std::nullopt},             // a point on the edge of two bands
      {869'250'001, 0, "869.25-869.3 MHz"},
      {869'762'500, 125'000, std::nullopt},  // lower edge 869.7 MHz exactly
      {869'762'499, 125'000, "869.65-869.7 MHz"},
  };
  for (const auto& b : bands) {
    EXPECT_EQ(eu868_narrow_band(b.f, b.bw), b.want) << b.f << " Hz, " << b.bw << " Hz";
  }
  struct Case {
    std::uint64_t f;
    std::optional<std::uint64_t> over;
    std::uint64_t want;
  };
  // Only the centre frequency decides here, as no bandwidth is passed. The upper edge of a range
  // lies outside it: 434,789,999 gives 1000 and one hertz more gives 0. A given override replaces
  // the table's figure, as 250 does for the 100 at 868.1 MHz.
  for (const Case& c : std::vector<Case>{{868'650'000, {}, 0},
                                         {869'525'000, {}, 1000},
                                         {868'100'000, {}, 100},
                                         {863'000'000, {}, 10},
                                         {434'789'999, {}, 1000},
                                         {434'790'000, {}, 0},
                                         {869'999'999, {}, 100},
                                         {868'100'000, 250, 250}}) {
    EXPECT_EQ(eu868_duty_cycle(c.f, c.over), c.want) << c.f;
  }
}

// Settings that pass validation by default, so an exchange case changes only what it is about.
// `tx_default` marks the power as a default and not an explicit request, which decides whether a
// lower answer from the board is accepted.
RNodeRadioConfig radio(std::uint8_t tx = 17, bool tx_default = false, std::uint8_t sf = 7) {
  RNodeRadioConfig c;
  c.frequency = 868'100'000;
  c.bandwidth = 125'000;
  c.tx_power = tx;
  c.tx_power_is_default = tx_default;
  c.spreading_factor = sf;
  c.coding_rate = 5;
  return c;
}

// Adds nothing to the base fixture, which supplies `io_` and `lines_with`. The tests block on
// futures in their own thread, so the context has to be run by another one.
class RNodeExchangeTest : public testing::IoFixture {
 protected:
  RNodeExchangeTest() = default;
};

TEST_F(RNodeExchangeTest, AgainstTheSimulator) {
  using B = RNodeSimulator::Behaviour;
  using K = RNodeError::Kind;
  struct Case {
    std::string name;
    B device;
    RNodeRadioConfig config;
    std::optional<K> kind;  // none: success
    std::string text;
  };
  // Applies a change to a default Behaviour, so a row names only what its device does differently.
  auto with = [](auto change) {
    B b;
    change(b);
    return b;
  };
  // The only configuration with airtime locks, and so the only one of 45 bytes; the count of that
  // log line below relies on it.
  RNodeRadioConfig locked = radio();
  locked.st_alock = 0x00C0;
  locked.lt_alock = 0x0102;
  // The rows sit on both sides of each limit. A frequency answer may be off by 100 Hz, but 101
  // fails in either direction. A power answer below the request passes only if the request was a
  // default, and one above it fails even then. A device that reports no firmware counts as not
  // detected, even if it answers the detect query. Missing confirmations, in "quiet", are no
  // error.
  std::vector<Case> cases = {
      {"ok", B{}, locked, {}, ""},
      {"fw2",
       with([](B& b) {
         b.firmware = {{2, 0}};
       }),
       radio(),
       {},
       ""},
      {"nofw", with([](B& b) { b.firmware.reset(); }), radio(), K::NotDetected,
       "device not detected"},
      {"silent", with([](B& b) {
         b.answers_detect = false;
         b.firmware.reset();
       }),
       radio(), K::NotDetected, "device not detected"},
      {"old", with([](B& b) {
         b.firmware = {{1, 51}};
       }),
       radio(), K::FirmwareTooOld, "firmware 1.51 below minimum 1.52"},
      {"zero", with([](B& b) {
         b.firmware = {{0, 99}};
       }),
       radio(), K::FirmwareTooOld, "firmware 0.99 below minimum 1.52"},
      {"sf6", B{}, radio(17, false, 6), K::ConfigMismatch,
       "radio config mismatch: SF5 and SF6 have no published channel-activity-detection "
       "threshold, so the driver cannot carrier-sense at them (7-12)"},
      {"f100", with([](B& b) { b.frequency_offset = 100; }), radio(), {}, ""},
      {"f101", with([](B& b) { b.frequency_offset = 101; }), radio(), K::ConfigMismatch,
       "radio config mismatch: frequency: requested 868100000 Hz, got 868100101 Hz"},
      {"fminus101", with([](B& b) { b.frequency_offset = -101; }), radio(), K::ConfigMismatch,
       "radio config mismatch: frequency: requested 868100000 Hz, got 868099899 Hz"},
      {"txdefault", with([](B& b) { b.max_tx_power = 17; }), radio(22, true), {}, ""},
      {"txexplicit", with([](B& b) { b.max_tx_power = 17; }), radio(22, false), K::ConfigMismatch,
       "radio config mismatch: tx_power: requested 22 dBm, got 17 dBm"},
      {"txabove", with([](B& b) { b.tx_power_reply = 25; }), radio(22, true), K::ConfigMismatch,
       "radio config mismatch: tx_power: requested 22 dBm, got 25 dBm"},
      {"off", with([](B& b) { b.radio_on_reply = 0; }), radio(), K::ConfigMismatch,
       "radio config mismatch: radio did not turn on"},
      {"quiet", with([](B& b) { b.confirms = false; }), radio(), {}, ""},
  };

  // Every exchange runs at once on the context, each against a device of its own.
  struct Run {
    // The running coroutine uses the port by reference. Behind unique_ptr it keeps its address
    // when the Run is moved into the vector and when the vector grows.
    std::unique_ptr<RNodeSimulator> sim;
    std::unique_ptr<DevicePort> port;
    std::future<RNodeDeviceInfo> result;
  };
  std::vector<Run> runs;
  for (auto& c : cases) {
    Run r;
    r.sim = std::make_unique<RNodeSimulator>(c.device);
    r.port = std::make_unique<DevicePort>(DevicePort::adopt(io_, r.sim->take_host_fd()));
    // Only starts the exchange. Results are collected in a later loop, so a device that stays
    // silent delays the others by nothing.
    r.result = boost::asio::co_spawn(io_, detail::configure_rnode(*r.port, c.config, c.name),
                                     boost::asio::use_future);
    runs.push_back(std::move(r));
  }
  // Four queries in one write. A single C0 ends one and begins the next, unlike the configuration
  // frames, which have a delimiter at each end.
  const Bytes detect = {0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0,
                        0x48, 0x00, 0xC0, 0x49, 0x00, 0xC0};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (!c.kind) {
      const auto info = runs[i].result.get();
      EXPECT_TRUE(info.detected);
      EXPECT_EQ(info.platform, std::optional<std::uint8_t>(0x80));
      EXPECT_EQ(info.mcu, std::optional<std::uint8_t>(0x81));
      // The host must send the detect bytes and then the configuration, with nothing before,
      // between or after them.
      Bytes sent = detect;
      const auto program = rnode_config_bytes(c.config);
      sent.insert(sent.end(), program.begin(), program.end());
      EXPECT_EQ(runs[i].sim->received(), sent);
      continue;
    }
    try {
      // get() rethrows in this thread the exception that ended the coroutine.
      runs[i].result.get();
      ADD_FAILURE() << "no error";
    } catch (const RNodeError& e) {
      EXPECT_EQ(e.kind(), *c.kind);
      EXPECT_EQ(e.what(), c.text);
      // A mismatch is normally found in the device's answers, after programming. "sf6" is the
      // exception: validation refuses it once the device is detected, before any configuration
      // byte goes out.
      if (e.kind() != K::ConfigMismatch || c.name == "sf6") {
        EXPECT_EQ(runs[i].sim->received(), detect);  // nothing programmed
      }
      if (e.kind() == K::FirmwareTooOld) {
        // `second` is the minor version: 51 from 1.51, 99 from 0.99.
        EXPECT_EQ(e.reported_firmware().second, c.name == "old" ? 51 : 99);
      }
    }
  }
  EXPECT_EQ(lines_with("rnode: sending 45 config bytes").size(), 1u);
  EXPECT_EQ(lines_with("txdefault: board maximum is 17 dBm, below the 22 dBm default request; "
                       "using 17 dBm")
                .size(),
            1u);
  // One line for each of frequency, bandwidth, power, spreading factor, coding rate and radio
  // state.
  EXPECT_EQ(lines_with("quiet: no ").size(), 6u);
  EXPECT_EQ(lines_with("quiet: no radio_state confirmation received").size(), 1u);
  EXPECT_TRUE(lines_with("ok: no ").empty());
  EXPECT_FALSE(lines_with(" bytes: [c0, 08, 46, c0").empty());  // "rnode read {} bytes: [..]"
}

TEST_F(RNodeExchangeTest, PortFailuresAreSerialPortErrors) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);  // the device went away before the host spoke
  DevicePort port = DevicePort::adopt(io_, fds[0]);
  auto result = boost::asio::co_spawn(io_, detail::configure_rnode(port, radio(), "gone"),
                                      boost::asio::use_future);
  try {
    result.get();
    ADD_FAILURE() << "no error";
  } catch (const RNodeError& e) {
    EXPECT_EQ(e.kind(), RNodeError::Kind::SerialPort);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("serial port error: ", 0), 0u) << e.what();
  }
  // configure_rnode has the port by reference and leaves it open even when it fails.
  EXPECT_TRUE(port.is_open());  // closing is the caller's business
}

TEST_F(RNodeExchangeTest, OverASerialDeviceOpenedByPath) {
  int master = -1, slave = -1;
  char path[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, path, nullptr, nullptr), 0);
  // Raw mode has to be set before any bytes flow, or the terminal would echo some and translate
  // others, which would corrupt the frames.
  termios raw{};
  ASSERT_EQ(::tcgetattr(master, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &raw), 0);
  RNodeSimulator sim({}, master);
  SerialLineSettings line;  // 115200 8N1
  // Opened while the test still holds `slave`, so the terminal is never without an open slave
  // side; on Linux, reads from the master would then fail with EIO.
  DevicePort port = DevicePort::open_serial(io_, path, line);
  ::close(slave);  // the port holds its own descriptor
  termios applied{};
  // Reads the settings back from the port's own descriptor, so they are the ones in force and not
  // just the ones asked for.
  ASSERT_EQ(::tcgetattr(port.impl().stream.native_handle(), &applied), 0);
  EXPECT_EQ(::cfgetospeed(&applied), static_cast<speed_t>(B115200));
  EXPECT_EQ(applied.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(applied.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  if (::geteuid() != 0) {  // root passes the exclusive lock
    // A second open of the same path must fail while the first port holds it.
    EXPECT_THROW(DevicePort::open_serial(io_, path, line), std::system_error);
  }
  auto result = boost::asio::co_spawn(io_, detail::configure_rnode(port, radio(), "pty"),
                                      boost::asio::use_future);
  const auto info = result.get();
  // 1.52 is exactly the minimum version, so the limit itself is accepted.
  EXPECT_EQ(info.firmware, (std::optional<std::pair<std::uint8_t, std::uint8_t>>({1, 52})));
  // Turning the radio on is the last thing the device hears.
  EXPECT_EQ(sim.frames().back(), (KissFrame{CMD_RADIO_STATE, {0x01}}));
  EXPECT_THROW(DevicePort::open_serial(io_, "/nonexistent/tty", line), std::system_error);
}

}  // namespace
}  // namespace bravindle::interfaces
