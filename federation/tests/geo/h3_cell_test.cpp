// H3 cell indexes: the hexadecimal parse with its validity rules, and ancestry (the ancestor at a
// coarser resolution and containment). Cells are built here from their fields, so each case
// states which field it breaks.

#include "geo/h3_cell.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace fenra::federation::geo {
namespace {

// A cell-mode index of `resolution` on `base_cell` with `digits` for resolutions 1.., every later
// digit 7. `mode`, `high_bit` and `reserved` default to a valid cell.
std::uint64_t index_of(int resolution, int base_cell, const std::vector<int>& digits,
                       std::uint64_t mode = 1, std::uint64_t high_bit = 0,
                       std::uint64_t reserved = 0) {
  // From the top: high bit 63, mode from bit 59, reserved from 56, resolution from 52, base cell
  // from 45, then fifteen 3-bit digits. Values are not masked, so a base cell above 127 or a
  // resolution above 15 would spill into the next field.
  std::uint64_t index = (high_bit << 63) | (mode << 59) | (reserved << 56) |
                        (static_cast<std::uint64_t>(resolution) << 52) |
                        (static_cast<std::uint64_t>(base_cell) << 45);
  // Position 1 is shifted by 42 and sits just below the base cell; position 15 is shifted by 0.
  for (int position = 1; position <= 15; ++position) {
    // `digits` may be longer than `resolution`, which is how a case puts a digit other than 7 in
    // an unused position.
    const std::uint64_t digit = position <= static_cast<int>(digits.size())
                                    ? static_cast<std::uint64_t>(digits[position - 1])
                                    : 7;
    index |= digit << ((15 - position) * 3);
  }
  return index;
}

std::string hex(std::uint64_t index) {
  // Room for sixteen hex digits and the terminator. %llx prints no leading zeros, so a valid cell
  // comes out as 15 digits and index 0 as a single one.
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(index));
  return text;
}

TEST(H3CellTest, ParsesTheHexTextOfACell) {
  const std::optional<H3Cell> cell = H3Cell::parse("85283473fffffff");
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(cell->index(), 0x085283473fffffffULL);
  // In the sixteen-digit form 085283473fffffff the 5 is the resolution. The 2 after it and the top
  // three bits of the 8 give binary 0010100, which is base cell 20.
  EXPECT_EQ(cell->resolution(), 5);
  EXPECT_EQ(cell->base_cell(), 20);
  EXPECT_EQ(H3Cell::parse("85283473FFFFFFF"), cell);   // either case
  EXPECT_EQ(H3Cell::parse("085283473fffffff"), cell);  // sixteen digits, leading zero

  // 121 is the highest base cell, and with no digits all fifteen positions hold 7. The finest cell
  // is the other extreme: fifteen digits of 6, the largest a used position may hold.
  const std::uint64_t coarsest = index_of(0, 121, {});
  ASSERT_TRUE(H3Cell::parse(hex(coarsest)).has_value());
  EXPECT_EQ(H3Cell::parse(hex(coarsest))->resolution(), 0);
  const std::uint64_t finest = index_of(15, 0, std::vector<int>(15, 6));
  ASSERT_TRUE(H3Cell::parse(hex(finest)).has_value());
  EXPECT_EQ(H3Cell::parse(hex(finest))->resolution(), 15);
}

TEST(H3CellTest, RefusesTextThatIsNotHexadecimal) {
  // strtoull would accept a leading space, a sign or the 0x prefix. The 17-digit text does not fit
  // 64 bits, and dropping its first digit would leave a valid cell.
  for (const char* text :
       {"", "0x85283473fffffff", "85283473fffffffg", " 85283473fffffff", "85283473fffffff ",
        "+85283473fffffff", "-1", "1085283473fffffff", "85283473-ffffff"}) {
    EXPECT_FALSE(H3Cell::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(H3CellTest, RefusesValuesThatAreNotCells) {
  const std::vector<int> digits = {0, 1, 2, 3, 4};
  struct Case {
    const char* what;
    std::uint64_t index;
  };
  // Apart from "zero", each case breaks one field of the valid cell checked at the end. Six digits
  // at resolution 5 put a 0 in unused position 6, and clearing the lowest bit turns position 15
  // from 7 to 6.
  const Case cases[] = {
      {"high bit set", index_of(5, 20, digits, 1, 1)},
      {"mode 0", index_of(5, 20, digits, 0)},
      {"edge mode", index_of(5, 20, digits, 2)},
      {"vertex mode", index_of(5, 20, digits, 4)},
      {"reserved bits set", index_of(5, 20, digits, 1, 0, 1)},
      {"base cell 122", index_of(5, 122, digits)},
      {"base cell 127", index_of(5, 127, digits)},
      {"unused digit 0", index_of(5, 20, {0, 1, 2, 3, 4, 0})},
      {"last unused digit 6", index_of(5, 20, digits) & ~std::uint64_t{1}},
      {"used digit 7", index_of(5, 20, {0, 1, 7, 3, 4})},
      {"zero", 0},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(H3Cell::from_index(c.index).has_value()) << c.what;
    EXPECT_FALSE(H3Cell::parse(hex(c.index)).has_value()) << c.what;
  }
  EXPECT_TRUE(H3Cell::from_index(index_of(5, 20, digits)).has_value());
}

// A pentagon base cell has no branch whose first non-zero digit is 1, at whatever resolution that
// digit falls; a later 1, or a first 1 on a hexagon base cell, is an ordinary digit.
TEST(H3CellTest, RefusesTheDeletedBranchOfAPentagon) {
  struct Case {
    const char* what;
    std::uint64_t index;
    bool valid;
  };
  // Leading zeros are skipped to find the deciding digit: {0, 0, 1} on base cell 117 is refused
  // because that digit is 1, while {0, 2, 1} stops at 2 and is accepted.
  const Case cases[] = {
      {"pentagon 4 itself", index_of(0, 4, {}), true},
      {"pentagon 4, centre child", index_of(1, 4, {0}), true},
      {"pentagon 4, first digit 1", index_of(1, 4, {1}), false},
      {"pentagon 4, first digit 2", index_of(1, 4, {2}), true},
      {"pentagon 117, first digit 1 at resolution 3", index_of(3, 117, {0, 0, 1}), false},
      {"pentagon 117, first digit 1 at resolution 15",
       index_of(15, 117, std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"pentagon 117, a 1 after the first non-zero digit", index_of(3, 117, {0, 2, 1}), true},
      {"pentagon 58, first digit 1 then others", index_of(4, 58, {1, 2, 3, 4}), false},
      {"hexagon 5 (beside pentagon 4), first digit 1", index_of(1, 5, {1}), true},
      {"hexagon 20, first digit 1 at resolution 3", index_of(3, 20, {0, 0, 1}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(H3Cell::from_index(c.index).has_value(), c.valid) << c.what;
    EXPECT_EQ(H3Cell::parse(hex(c.index)).has_value(), c.valid) << c.what;
  }
  for (const int pentagon : {4, 14, 24, 38, 49, 58, 63, 72, 83, 97, 107, 117}) {
    EXPECT_FALSE(H3Cell::from_index(index_of(2, pentagon, {0, 1})).has_value()) << pentagon;
    EXPECT_TRUE(H3Cell::from_index(index_of(2, pentagon, {0, 3})).has_value()) << pentagon;
  }
}

TEST(H3CellTest, TheAncestorKeepsTheCoarserDigits) {
  const H3Cell cell = *H3Cell::from_index(index_of(9, 33, {1, 2, 3, 4, 5, 6, 0, 1, 2}));
  struct Case {
    int resolution;
    std::optional<std::uint64_t> expected;
  };
  // An ancestor keeps the digits up to its resolution and has 7 in the later positions, so at 5
  // the digits 1 to 5 remain. The cell's own resolution gives the cell itself; a finer or negative
  // one gives no value.
  const Case cases[] = {
      {9, index_of(9, 33, {1, 2, 3, 4, 5, 6, 0, 1, 2})},
      {5, index_of(5, 33, {1, 2, 3, 4, 5})},
      {1, index_of(1, 33, {1})},
      {0, index_of(0, 33, {})},
      {10, std::nullopt},
      {-1, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<H3Cell> parent = cell.ancestor(c.resolution);
    ASSERT_EQ(parent.has_value(), c.expected.has_value()) << c.resolution;
    if (parent) {
      EXPECT_EQ(hex(parent->index()), hex(*c.expected)) << c.resolution;
      EXPECT_EQ(parent->resolution(), c.resolution);
      EXPECT_TRUE(H3Cell::from_index(parent->index()).has_value());
    }
  }
}

TEST(H3CellTest, ACellContainsItselfAndItsDescendantsOnly) {
  const H3Cell region = *H3Cell::from_index(index_of(5, 20, {0, 1, 2, 3, 4}));
  struct Case {
    const char* what;
    std::uint64_t index;
    bool contained;
  };
  // A contained cell has the region's base cell, starts with its five digits and has a resolution
  // of at least 5. The parent's four digits agree with the region, but it is coarser and so not
  // contained.
  const Case cases[] = {
      {"itself", index_of(5, 20, {0, 1, 2, 3, 4}), true},
      {"a child", index_of(6, 20, {0, 1, 2, 3, 4, 6}), true},
      {"a finest descendant", index_of(15, 20, {0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}),
       true},
      {"a sibling", index_of(5, 20, {0, 1, 2, 3, 5}), false},
      {"a sibling's child", index_of(6, 20, {0, 1, 2, 3, 5, 0}), false},
      {"its parent", index_of(4, 20, {0, 1, 2, 3}), false},
      {"the same digits on another base cell", index_of(7, 21, {0, 1, 2, 3, 4, 0, 0}), false},
  };
  for (const Case& c : cases) {
    // Dereferencing requires each listed index to be a valid cell, as reading an empty optional is
    // undefined behaviour.
    EXPECT_EQ(region.contains(*H3Cell::from_index(c.index)), c.contained) << c.what;
  }
}

}  // namespace
}  // namespace fenra::federation::geo
