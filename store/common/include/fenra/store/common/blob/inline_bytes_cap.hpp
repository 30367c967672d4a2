#pragma once

// The deployment's largest inline blob body, in bytes, when a store's opening names none. Each
// backend holds the cap it was opened with; its blob storages read it from there.

#include <cstdint>

namespace fenra::store::blob {

inline constexpr std::uint64_t kDefaultInlineBytesCap = 8 * 1024 * 1024;

}  // namespace fenra::store::blob
