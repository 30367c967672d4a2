#pragma once

// Small fixtures shared by the stack's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/identity.hpp"
#include "bravindle/core/packet.hpp"
#include "bravindle/core/token.hpp"

namespace bravindle::test {

// A random source that hands out the given bytes in order, so what a build draws (keys, IVs,
// random hashes) is fixed and its output can be compared byte for byte.
inline RandomSource scripted(std::vector<std::uint8_t> bytes) {
  auto state =
      std::make_shared<std::pair<std::vector<std::uint8_t>, std::size_t>>(std::move(bytes), 0);
  return [state](std::span<std::uint8_t> out) {
    auto& [data, at] = *state;
    ASSERT_LE(at + out.size(), data.size());
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
    at += out.size();
  };
}

// An identity with private halves whose 64 key bytes are all `fill`.
inline Identity identity_of(std::uint8_t fill) {
  return Identity::from_private_key(std::vector<std::uint8_t>(64, fill)).value();
}

// The wire bytes of an announce of `destination` with the given emission time and hop count;
// its random hash comes from 16 bytes of `seed`.
inline std::vector<std::uint8_t> announce_frame(Destination& destination, std::uint64_t emission,
                                                std::uint8_t seed, std::uint8_t hops) {
  Packet p = build_announce(destination, scripted(std::vector<std::uint8_t>(16, seed)), 0,
                            emission, std::nullopt)
                 .value();
  p.hops = hops;
  std::vector<std::uint8_t> out(MTU);
  out.resize(pack_packet(p, out).value());
  return out;
}

}  // namespace bravindle::test
