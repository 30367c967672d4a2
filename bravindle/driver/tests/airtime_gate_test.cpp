// The airtime gate of radio interfaces: the LoRa time-on-air estimate and the credit account.

#include "bravindle/driver/airtime_gate.hpp"

#include <gtest/gtest.h>

#include "../src/dispatch.hpp"

namespace bravindle::driver::test {
namespace {

// Checks AirtimeGate with fixed numbers: first the cost of a frame for given radio settings, then
// the credit that cost is taken from, and last a registered interface that puts the gate in front
// of its channel. The first two tests pass the time in by hand, while the last uses the process
// clock.
TEST(AirtimeEstimate, FollowsTheLoraFormula) {
  struct Case {
    AirtimeGate::Radio radio;
    std::uint32_t bytes;
    std::uint64_t ms;
  };
  // Costs round up to whole milliseconds: the first row is 28672 + 12544 = 41216 us, hence 42. At
  // spreading factor 12 a symbol lasts 32768 us, so 18 payload symbols and a 401408 us preamble
  // give 991.2 ms, hence 992.
  const Case cases[] = {
      {{125000, 8, 7, 5}, 10, 42},  // 28 payload symbols of 1024 us plus a 12544 us preamble
      {{0, 8, 7, 5}, 10, 0},        // no bandwidth: no estimate
      {{125000, 8, 0, 5}, 10, 0},   // no spreading factor
      {{125000, 8, 7, 3}, 10, 42},  // a coding rate below 5 counts as 5
      {{125000, 8, 12, 5}, 10, 992},
      {{125000, 8, 12, 5}, 30, 1647},  // m = 10 above SF 10; m = 12 would give 1483
  };
  for (const auto& c : cases) {
    const AirtimeGate gate(c.radio, 0, 0, 0, 0);
    EXPECT_EQ(gate.cost_ms(c.bytes), c.ms) << int(c.radio.spreading_factor);
  }
}

// The gate starts with 50 ms of credit, a floor of -10, a cap of 100 and the clock at 1000. Each
// 10-byte frame costs 42 ms.
TEST(AirtimeCredit, RefusesBelowTheFloorUntilTheCreditHasGrownBack) {
  AirtimeGate gate({125000, 8, 7, 5}, 50, -10, 100, 1000);
  EXPECT_TRUE(gate.try_spend(10, 1000));  // 50 - 42 = 8
  EXPECT_EQ(gate.credit_ms(), 8);
  EXPECT_FALSE(gate.try_spend(10, 1000)) << "8 - 42 would fall below -10";
  EXPECT_EQ(gate.credit_ms(), 8) << "a refusal leaves the gate unchanged";
  const std::uint64_t at = gate.earliest_send_ms(10, 1000);
  // Credit grows by 1 ms per ms, so the wait is 24 ms. At 1023 the credit is 31 and 31 - 42 = -11
  // is refused; at 1024 it is 32 and lands exactly on the floor, which is allowed.
  EXPECT_EQ(at, 1000 + (42 - 10 - 8));
  EXPECT_FALSE(gate.try_spend(10, at - 1));
  EXPECT_TRUE(gate.try_spend(10, at));
  EXPECT_EQ(gate.earliest_send_ms(10, 1'000'000), 1'000'000u) << "the cap bounds saved credit";

  // Without a bandwidth the cost is 0, so even a gate with no credit and no cap lets a frame go at
  // once.
  const AirtimeGate free_air({0, 8, 7, 5}, 0, 0, 0, 0);
  EXPECT_EQ(free_air.earliest_send_ms(500, 77), 77u);
}

TEST(InterfaceHandle, AGatedOrFullOrGoneInterfaceRefusesAsTheEngineExpects) {
  // Room for one frame: the first send fills the channel, and nothing here drains it. The credit
  // goes from 100 to 58 and then to about 16, too little for a third frame.
  auto pair = interfaces::make_channel_pair(1);
  NodeInterface desc;
  desc.name = "radio";
  desc.outgoing = std::move(pair.outgoing_tx);
  desc.airtime_gate = std::make_shared<AirtimeGate>(AirtimeGate::Radio{125000, 8, 7, 5}, 100, 0,
                                                    100, process_clock_ms());
  detail::RegisteredInterface handle(3, std::move(desc));
  const std::vector<std::uint8_t> frame(10, 0);
  EXPECT_EQ(handle.mtu(), 500u);
  EXPECT_TRUE(handle.is_connected());
  EXPECT_EQ(handle.send(frame, false), InterfaceSendResult::Ok);
  EXPECT_EQ(handle.send(frame, false), InterfaceSendResult::BufferFull) << "channel full";
  EXPECT_LT(handle.desc().airtime_gate->credit_ms(), 100 - 42)
      << "the debit stays although the channel refused";
  EXPECT_EQ(handle.send(frame, false), InterfaceSendResult::BufferFull) << "no airtime left";
  // Dropping the receiving end stands for the interface's task having ended.
  pair.outgoing_rx.reset();
  EXPECT_FALSE(handle.is_connected());
  EXPECT_EQ(handle.send(frame, false), InterfaceSendResult::Disconnected)
      << "a gone task's channel reports disconnected, even with no airtime left";
}

}  // namespace
}  // namespace bravindle::driver::test
