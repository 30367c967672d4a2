/*
 * Checks how a list of seat additions is read from a parsed JSON value. An entry is an object or
 * an array of key id and optional role, and one bad entry refuses the whole list.
 */
#include "fenra/codecs/seat_add.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::SeatAdd;
using test_support::error_of;

std::vector<SeatAdd> read(const char* text) { return read_seat_adds(base::json::parse(text)); }

TEST(SeatAddList, Reads) {
  struct Case {
    const char* input;
    std::vector<SeatAdd> want;
  };
  // A missing role and a null role both read as no role. The last row mixes both forms in one
  // list, skips the unknown `decision`, and keeps the entries in order.
  const Case cases[] = {
      {"[]", {}},
      {R"([{"key_id":"k"}])", {{"k", std::nullopt}}},
      {R"([{"key_id":"k","role":null}])", {{"k", std::nullopt}}},
      {R"([["k"]])", {{"k", std::nullopt}}},
      {R"([["k",null]])", {{"k", std::nullopt}}},
      {R"([{"decision":"yes","role":"steward","key_id":"k"},["j","r"]])",
       {{"k", "steward"}, {"j", "r"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read(c.input), c.want);
  }
}

TEST(SeatAddList, Refusals) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Null is accepted for the role but not for `key_id`. In `["k"]` the string is itself taken as
  // an entry and refused; the array form needs the inner brackets, `[["k"]]`.
  const Case cases[] = {
      {R"({"key_id":"k"})", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {R"([{"role":"r"}])", "missing field `key_id`"},
      {R"([{"key_id":"k"},[]])", "invalid length 0, expected struct SeatAdd with 2 elements"},
      {R"([["k","r","x"]])", "invalid length 3, expected fewer elements in array"},
      {R"([{"key_id":"k","role":1}])", "invalid type: integer `1`, expected a string"},
      {R"([{"key_id":null}])", "invalid type: null, expected a string"},
      {R"(["k"])", "invalid type: string \"k\", expected struct SeatAdd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of<ValueReadError>([&] { read(c.input); }), c.error);
  }
}

}  // namespace
}  // namespace fenra::codecs
