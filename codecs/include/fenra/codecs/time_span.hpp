#pragma once

// The time span of the capsule forms: {"secs":S,"nanos":N}, both required, or [S,N]. Unlike a
// record it refuses a member of any other name ("unknown field `x`, expected `secs` or
// `nanos`"); nanoseconds of a second or more are carried into the seconds, and a carry that
// overflows is refused with "overflow deserializing Duration". Written with nanos below a
// second.

#include "fenra/codecs/closed_settled.hpp"
#include "fenra/codecs/verdicts.hpp"

namespace fenra::codecs {

inline constexpr auto kTimeSpan =
    closed_settled(verdict_tables::kDurationFields, &verdict_tables::carry_nanos);

}  // namespace fenra::codecs
