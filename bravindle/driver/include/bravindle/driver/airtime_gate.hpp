#pragma once

// The airtime gate of a radio interface: a credit account in milliseconds of air time. Credit
// accrues one millisecond per elapsed millisecond up to a cap; each accepted frame spends its
// estimated time on air and may leave the credit as low as the floor, no lower. Times are on
// the process clock (milliseconds from a monotonic origin fixed once per process). Shared by
// the node's dispatch and the interface's builder; the mutex is held only for the arithmetic.

#include <cstdint>
#include <mutex>

namespace bravindle::driver {

// Milliseconds since the process clock's origin, fixed at the first call.
std::uint64_t process_clock_ms();

class AirtimeGate {
 public:
  struct Radio {
    std::uint32_t bandwidth_hz = 0;  // 0: no estimate, frames cost nothing
    std::uint16_t preamble_symbols = 8;
    std::uint8_t spreading_factor = 7;
    std::uint8_t coding_rate = 5;  // denominator, 5 to 8; below 5 counts as 5
  };
  AirtimeGate(Radio radio, std::int64_t credit_ms, std::int64_t floor_ms, std::int64_t cap_ms,
              std::uint64_t now_ms)
      : radio_(radio),
        credit_ms_(credit_ms),
        last_update_ms_(now_ms),
        floor_ms_(floor_ms),
        cap_ms_(cap_ms) {}

  // The estimated time on air of an n-byte frame, whole milliseconds rounded up.
  std::uint64_t cost_ms(std::uint32_t bytes) const;
  // Debits the frame when the credit allows it; false (gate unchanged) when it does not.
  bool try_spend(std::uint32_t bytes, std::uint64_t now_ms);
  // The first time at which try_spend accepts the frame, if nothing else is sent before.
  std::uint64_t earliest_send_ms(std::uint32_t bytes, std::uint64_t now_ms) const;
  std::int64_t credit_ms() const;

 private:
  std::int64_t available(std::uint64_t now_ms) const;  // mutex held

  mutable std::mutex mutex_;  // guards the credit fields
  Radio radio_;
  std::int64_t credit_ms_;
  std::uint64_t last_update_ms_;
  std::int64_t floor_ms_;
  std::int64_t cap_ms_;
};

}  // namespace bravindle::driver
