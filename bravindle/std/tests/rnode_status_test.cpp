/*
 * Checks how a radio board's reports turn into interface state and into verdicts on sent frames.
 * The first tests feed raw bytes to the channel-time parser and to the status-frame handler, which
 * gathers readings in one InterfaceStatus across calls. The ledger tests hand account_chtm records
 * of sent frames with a later channel-time report, and expect a record to be keyed, kept, handed
 * back for another transmission or dropped. Verdicts are read from status counters and captured
 * log lines, so log text is pinned too.
 */
#include "bravindle/std/rnode_status.hpp"

#include <gtest/gtest.h>

#include "fenra/base/log.hpp"

namespace bravindle::interfaces {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace flog = fenra::base::log;

MonoTime at(std::int64_t ms) { return MonoTime(std::chrono::milliseconds(ms)); }

TEST(RNodeStatus, ChannelTimePayloadLengths) {
  // Four big-endian 16-bit fields: 0x27 0x10 is 10,000 and 0x00 0x05 is 5. Seven bytes cut the
  // last field in half and yield no report.
  const Bytes eight = {0x01, 0x02, 0x00, 0x10, 0x27, 0x10, 0x00, 0x05};
  auto r = parse_chtm(eight);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->airtime_short, 0x0102);
  EXPECT_EQ(r->airtime_long, 0x10);
  EXPECT_EQ(r->channel_load_short, 10'000);
  EXPECT_EQ(r->channel_load_long, 5);
  EXPECT_FALSE(r->level_first);
  EXPECT_FALSE(parse_chtm(std::span(eight).first(7)));
  Bytes ten = eight;
  // Ten bytes already hold two level bytes, yet the noise floor stays empty until there are
  // eleven.
  ten.insert(ten.end(), {100, 60});
  EXPECT_FALSE(parse_chtm(ten)->noise_floor);
  Bytes eleven = ten;
  eleven.push_back(0xFF);
  // A level is the byte minus 157: 100 gives -57 and 60 gives -97. 0xFF in the third place means
  // no level, whereas 57 there gives -100.
  r = parse_chtm(eleven);
  EXPECT_EQ(r->level_first, std::optional<std::int16_t>(-57));
  EXPECT_EQ(r->noise_floor, std::optional<std::int16_t>(-97));
  EXPECT_FALSE(r->level_third);
  eleven.back() = 57;
  EXPECT_EQ(parse_chtm(eleven)->level_third, std::optional<std::int16_t>(-100));
}

TEST(RNodeStatus, StatusFramesFillTheRadioStatistics) {
  InterfaceStatus s;
  EXPECT_EQ(format_rx_radio_suffix(s), "");
  EXPECT_TRUE(apply_status_frame("r", s, 0x23, Bytes{100}));
  EXPECT_EQ(format_rx_radio_suffix(s), " rssi=-57");
  EXPECT_TRUE(apply_status_frame("r", s, 0x24, Bytes{0xE3}));  // -29 * 0.25
  EXPECT_EQ(format_rx_radio_suffix(s), " rssi=-57 snr=-7.25");
  EXPECT_TRUE(apply_status_frame("r", s, 0x27, Bytes{7, 80}));
  EXPECT_EQ(s.radio.battery_state, std::optional<std::uint8_t>(0));
  EXPECT_EQ(s.radio.battery_percent, std::optional<std::uint8_t>(80));
  // Temperature is the byte minus 120, so 145 is 25. The bytes 89 and 211 would be -31 and 91,
  // which are out of range, and the first of them must clear the 25 already stored.
  EXPECT_TRUE(apply_status_frame("r", s, 0x29, Bytes{145}));
  EXPECT_EQ(s.radio.temperature, std::optional<int>(25));
  for (std::uint8_t bad : {89, 211}) {
    apply_status_frame("r", s, 0x29, Bytes{bad});
    EXPECT_FALSE(s.radio.temperature) << int(bad);
  }
  EXPECT_TRUE(apply_status_frame("r", s, 0x25, Bytes{0x00, 0x64}));  // short: handled, no change
  EXPECT_FALSE(s.radio.airtime_short);
  // 150 is in hundredths, hence 1.5; the tenth byte is 60, and 60 - 157 is the noise floor of -97.
  EXPECT_TRUE(apply_status_frame("r", s, 0x25, Bytes{0, 150, 0, 10, 0, 0, 0, 0, 0, 60, 0}));
  EXPECT_EQ(s.radio.airtime_short, std::optional<double>(1.5));
  EXPECT_EQ(s.radio.noise_floor, std::optional<int>(-97));
  EXPECT_FALSE(apply_status_frame("r", s, 0x26, Bytes{1}));

  // A drop needs the filter armed, at least two bytes and a second byte of 0. Frames that pass
  // leave the counter alone.
  EXPECT_FALSE(direct_ingress_drop(false, "r", Bytes{1, 0}, s));
  EXPECT_FALSE(direct_ingress_drop(true, "r", Bytes{1, 1}, s));
  EXPECT_FALSE(direct_ingress_drop(true, "r", Bytes{0}, s));
  EXPECT_TRUE(direct_ingress_drop(true, "r", Bytes{1, 0, 5}, s));
  EXPECT_EQ(s.direct_ingress_drops.load(), 1u);
}

// Builds a record whose before and now readings agree, so the report given to account_chtm alone
// decides whether airtime rose. A quiet channel is judged from 400 ms on; tag sits at frame[2] to
// tell records apart.
TxAccountEntry record(std::uint8_t tag, std::uint16_t short_before, bool rehanded = false) {
  TxAccountEntry r;
  r.frame = {0xC0, 0x00, tag, 0xC0};
  r.raw_length = 1;
  r.hold_ms = 400;
  r.decide_after = at(400);
  r.late_after = at(1400);
  r.handover_t = 77;
  r.short_before = short_before;
  r.short_now = short_before;
  r.long_before = 50;
  r.long_now = 50;
  r.expected_delta = 39;
  r.rehanded = rehanded;
  return r;
}

TEST(RNodeStatus, LedgerAccountingVerdicts) {
  flog::set_level(flog::Level::kTrace);
  struct Case {
    std::string name;
    std::function<void(TxAccountEntry&)> change;
    ChtmReport report;
    std::int64_t now;
    std::string reason;  // "" when the record stays without a log; "rehand" when returned
  };
  // Reports start with short and long airtime and are held against the record's 100 and 50: 90 is
  // a fall, 51 a long-term rise. A lock counts once airtime has reached it, and a lock of 0 is no
  // lock. The last five cases walk the time limits: 399 is too early, 400 and 1400 hand the frame
  // back, 1401 is late even with a rise or a lock.
  const std::vector<Case> cases = {
      {"not computable",
       [](auto& r) { r.expected_delta = 0; },
       {100, 50, 0, 0},
       100,
       "airtime_not_computable"},
      {"bin rotation", [](auto&) {}, {90, 50, 0, 0}, 100, "bin_rotation"},
      {"long rose", [](auto&) {}, {100, 51, 0, 0}, 100, "longterm_rose"},
      {"short lock", [](auto& r) { r.st_alock = 100; }, {100, 50, 0, 0}, 100, "st_airtime_lock"},
      {"no short lock at 0", [](auto& r) { r.st_alock = 0; }, {100, 50, 0, 0}, 100, ""},
      {"long lock", [](auto& r) { r.lt_alock = 50; }, {100, 50, 0, 0}, 100, "lt_airtime_lock"},
      {"channel full",
       [](auto& r) { r.hold_ms = 60'000; },
       {100, 50, 10'000, 0},
       100,
       "medium_busy"},
      {"busy as long as the hold", [](auto&) {}, {100, 50, 634, 0}, 100, "medium_busy"},
      {"quiet before the decision", [](auto&) {}, {100, 50, 0, 0}, 399, ""},
      {"quiet after the decision", [](auto&) {}, {100, 50, 0, 0}, 400, "rehand"},
      {"quiet at the late instant itself", [](auto&) {}, {100, 50, 0, 0}, 1400, "rehand"},
      {"a rise reported too late", [](auto&) {}, {101, 50, 0, 0}, 1401, "chtm_late"},
      {"a lock reported too late",
       [](auto& r) { r.st_alock = 100; },
       {100, 50, 0, 0},
       1401,
       "chtm_late"},
  };
  for (const auto& c : cases) {
    flog::Capture capture;
    InterfaceStatus status;
    std::deque<TxAccountEntry> ledger;
    ledger.push_back(record(1, 100));
    c.change(ledger.front());
    const auto back = account_chtm("r", status, ledger, c.report, at(c.now), 999);
    const auto lines = capture.lines();
    if (c.reason == "chtm_late") {
      // Past its late instant a frame is neither keyed nor handed over again: it is dropped.
      EXPECT_FALSE(back) << c.name;
      EXPECT_TRUE(ledger.empty()) << c.name;
      EXPECT_EQ(status.tx_unaccounted.load(), 0u) << c.name;
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0],
                "DEBUG bravindle_std::interfaces::rnode::tx_trace: LORA_TX_ACCOUNT iface=r len=1 "
                "verdict=undecided reason=chtm_late");
      continue;
    }
    if (c.reason == "rehand") {
      // The returned frame is marked rehanded, which is how a second failure is recognised later.
      ASSERT_TRUE(back) << c.name;
      EXPECT_TRUE(back->rehanded);
      EXPECT_EQ(back->encoded, (Bytes{0xC0, 0x00, 1, 0xC0}));
      EXPECT_TRUE(ledger.empty());
      EXPECT_EQ(status.tx_unaccounted.load(), 1u);
      continue;
    }
    EXPECT_FALSE(back) << c.name;
    // An undecided record stays in the ledger for a later report, and the latest channel load is
    // noted in it.
    ASSERT_EQ(ledger.size(), 1u) << c.name;
    EXPECT_EQ(ledger.front().load_now, c.report.channel_load_short);
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find("verdict=undecided reason=" + c.reason), std::string::npos)
          << c.name << ": " << lines[0];
    }
  }
  flog::set_level(flog::Level::kInfo);
}

TEST(RNodeStatus, LedgerKeysLateRecordsAndDropsASecondFailure) {
  flog::set_level(flog::Level::kTrace);
  flog::Capture capture;
  InterfaceStatus status;
  std::deque<TxAccountEntry> ledger;
  ledger.push_back(record(1, 100));
  ledger.push_back(record(2, 100));
  ledger.push_back(record(3, 101));
  // One rise keys both records sent before it; the third, sent after, is still undecided.
  EXPECT_FALSE(account_chtm("r", status, ledger, {101, 50, 0, 0}, at(100), 0));
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger.front().frame[2], 3);

  ledger.front().late_after = at(50);  // a report too late to attribute
  EXPECT_FALSE(account_chtm("r", status, ledger, {101, 50, 0, 0}, at(100), 0));
  EXPECT_TRUE(ledger.empty());

  // Already rehanded once: a quiet report at 500, past the decision at 400 and before 1400, now
  // drops the frame instead of returning it. The dropped bytes count raw_length, 1, and not the
  // four encoded bytes.
  ledger.push_back(record(4, 100, true));
  EXPECT_FALSE(account_chtm("r", status, ledger, {100, 50, 0, 0}, at(500), 0));
  EXPECT_TRUE(ledger.empty());
  EXPECT_EQ(status.tx_unaccounted.load(), 1u);
  EXPECT_EQ(status.dropped_frames.load(), 1u);
  EXPECT_EQ(status.dropped_bytes.load(), 1u);
  // One capture spans the phases above, so the totals are two keyed, one late and one given up.
  int keyed = 0, late = 0, twice = 0;
  for (const auto& e : capture.events()) {
    keyed += e.message == "LORA_TX_ACCOUNT iface=r len=1 verdict=keyed";
    late += e.message == "LORA_TX_ACCOUNT iface=r len=1 verdict=undecided reason=chtm_late";
    for (const auto& f : e.fields)
      twice += f.value == std::optional<std::string>("unaccounted_twice");
  }
  EXPECT_EQ(keyed, 2);
  EXPECT_EQ(late, 1);
  EXPECT_EQ(twice, 1);
  flog::set_level(flog::Level::kInfo);
}

}  // namespace
}  // namespace bravindle::interfaces
