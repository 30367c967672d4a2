#pragma once

// The body in which a message travels to a propagation node: [timestamp, [message ‖ stamp]],
// the timestamp a float64 in seconds, the stamped message one bin item.

#include <cstdint>
#include <span>
#include <vector>

namespace bravindle::lxmf {

inline constexpr std::size_t kStampBytes = 32;

std::vector<std::uint8_t> build_propagation_upload(std::span<const std::uint8_t> unstamped_message,
                                                   double timestamp,
                                                   std::span<const std::uint8_t, kStampBytes> stamp);

}  // namespace bravindle::lxmf
