// The written form of 64-bit floats in record text.

#include "fenra/codecs/detail/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace fenra::codecs::detail {
namespace {

// Rows on either side of each layout switch pin it down: 1e15 and 0.00001 stay in decimal form,
// while 1e16 and 1e-6 take an exponent. The sum 0.1 + 0.2 needs seventeen digits to read back as
// the same double. Infinity and NaN have no JSON number, so both become null.
TEST(FloatText, ShortestDigitsInTheWireLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-0.25, "-0.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},  // the decimal form reaches sixteen digits
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e300"},
      {-2.5e300, "-2.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    // The x shows that the text is appended and earlier content is kept.
    std::string out = "x";
    append_float_text(c.value, out);
    EXPECT_EQ(out, std::string("x") + c.text) << c.text;
  }
}

}  // namespace
}  // namespace fenra::codecs::detail
