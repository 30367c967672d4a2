/*
 * Meters transmission with a credit of airtime in milliseconds. One millisecond is earned per
 * millisecond elapsed, up to a cap, and a packet may go while its cost leaves the credit at or
 * above a floor. The radio settings price the packet, and a mutex guards the stored credit
 * together with its timestamp.
 */
#include "bravindle/driver/airtime_gate.hpp"

#include <algorithm>
#include <chrono>

namespace bravindle::driver {

std::uint64_t process_clock_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  const auto d = std::chrono::steady_clock::now() - origin;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t AirtimeGate::cost_ms(std::uint32_t bytes) const {
  const std::uint32_t sf = radio_.spreading_factor;
  if (radio_.bandwidth_hz == 0 || sf < 1 || sf > 63) return 0;
  // The LoRa time on air with explicit header and CRC, in microseconds; above SF 10 the low
  // data rate optimisation takes two bits per symbol off.
  const std::uint64_t symbol_us = (std::uint64_t{1'000'000} << sf) / radio_.bandwidth_hz;
  const std::uint64_t preamble_us =
      ((4 * std::uint64_t{radio_.preamble_symbols} + 17) * symbol_us) / 4;
  const std::int64_t m =
      sf > 10 ? static_cast<std::int64_t>(sf) - 2 : static_cast<std::int64_t>(sf);
  const std::int64_t a = 8 * static_cast<std::int64_t>(bytes) - 4 * static_cast<std::int64_t>(sf);
  const std::int64_t cr = std::max<std::int64_t>(radio_.coding_rate, 5);
  // With SF 7, 125 kHz, coding rate 5, 8 preamble symbols and 20 bytes, a is 132 and symbols is 8
  // + (203 / 28) * 5 = 43; the total of 56576 us rounds up to 57 ms.
  const std::int64_t symbols = (a < -43 || m < 1) ? 8 : 8 + ((a + 4 * m + 43) / (4 * m)) * cr;
  const std::uint64_t total_us = static_cast<std::uint64_t>(symbols) * symbol_us + preamble_us;
  return (total_us + 999) / 1000;
}

std::int64_t AirtimeGate::available(std::uint64_t now_ms) const {
  const std::uint64_t elapsed = now_ms > last_update_ms_ ? now_ms - last_update_ms_ : 0;
  // Clamping the credit at zero keeps the subtraction from overflowing when the credit is
  // negative.
  const std::int64_t grown =
      elapsed > static_cast<std::uint64_t>(INT64_MAX - std::max<std::int64_t>(credit_ms_, 0))
          ? INT64_MAX
          : credit_ms_ + static_cast<std::int64_t>(elapsed);
  return std::min(cap_ms_, grown);
}

bool AirtimeGate::try_spend(std::uint32_t bytes, std::uint64_t now_ms) {
  const auto cost = static_cast<std::int64_t>(cost_ms(bytes));
  std::lock_guard lock(mutex_);
  const std::int64_t left = available(now_ms) - cost;
  // A refusal leaves credit and timestamp untouched, so the time already elapsed still counts at
  // the next try.
  if (left < floor_ms_) return false;
  credit_ms_ = left;
  last_update_ms_ = now_ms;
  return true;
}

std::uint64_t AirtimeGate::earliest_send_ms(std::uint32_t bytes, std::uint64_t now_ms) const {
  const auto cost = static_cast<std::int64_t>(cost_ms(bytes));
  std::lock_guard lock(mutex_);
  const std::int64_t floor_abs = floor_ms_ < 0 ? -floor_ms_ : floor_ms_;
  // With floor -100, cost 250 and available credit 30, the wait is 120 ms.
  const std::int64_t wait = cost - floor_abs - available(now_ms);
  if (wait < 1) return now_ms;
  const auto w = static_cast<std::uint64_t>(wait);
  return now_ms > UINT64_MAX - w ? UINT64_MAX : now_ms + w;
}

std::int64_t AirtimeGate::credit_ms() const {
  std::lock_guard lock(mutex_);
  // The stored value, without the time earned since the last accepted spend.
  return credit_ms_;
}

}  // namespace bravindle::driver
