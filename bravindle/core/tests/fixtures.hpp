#pragma once

// Small fixtures shared by the stack's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "bravindle/core/identity.hpp"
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

}  // namespace bravindle::test
