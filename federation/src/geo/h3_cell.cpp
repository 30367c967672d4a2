/*
 * Reads and compares H3 cell indexes with bit arithmetic alone. Text goes through parse to
 * from_index, where is_cell_index checks the fields, so an outside value becomes an H3Cell only
 * after passing it. ancestor rewrites an index that was already checked, and contains is built on
 * ancestor.
 */
#include "geo/h3_cell.hpp"

namespace fenra::federation::geo {

namespace {

constexpr int kMaxResolution = 15;
constexpr std::uint64_t kCellMode = 1;
constexpr int kBaseCells = 122;
constexpr int kDigitBits = 3;
constexpr std::uint64_t kDigitMask = 0x7;
constexpr std::uint64_t kUnusedDigit = 7;

constexpr int kModeOffset = 59;
constexpr int kReservedOffset = 56;
constexpr int kResolutionOffset = 52;
constexpr int kBaseCellOffset = 45;

// The twelve base cells centred on a vertex of the icosahedron. Each has five neighbours where a
// hexagon has six: the subsequence of its descendants whose first non-zero digit is 1 (the
// direction that would point at the missing neighbour) is deleted from the grid, so such an
// index names no cell.
constexpr int kPentagonBaseCells[] = {4, 14, 24, 38, 49, 58, 63, 72, 83, 97, 107, 117};
constexpr std::uint64_t kDeletedPentagonDigit = 1;

constexpr bool is_pentagon_base_cell(std::uint64_t base_cell) {
  for (const int pentagon : kPentagonBaseCells) {
    if (base_cell == static_cast<std::uint64_t>(pentagon)) return true;
  }
  return false;
}

constexpr std::uint64_t field(std::uint64_t index, int offset, std::uint64_t mask) {
  return (index >> offset) & mask;
}

// Digit `position` (1..15) of the index.
constexpr std::uint64_t digit(std::uint64_t index, int position) {
  // Digit 1 sits at shift (15 - 1) * 3 = 42 and digit 15 at shift 0.
  return field(index, (kMaxResolution - position) * kDigitBits, kDigitMask);
}

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

bool is_cell_index(std::uint64_t index) {
  if (field(index, 63, 0x1) != 0) return false;
  if (field(index, kModeOffset, 0xF) != kCellMode) return false;
  if (field(index, kReservedOffset, 0x7) != 0) return false;
  const std::uint64_t base_cell = field(index, kBaseCellOffset, 0x7F);
  // The 7-bit field can hold up to 127, so 122 to 127 have to be refused here.
  if (base_cell >= kBaseCells) return false;
  const int resolution = static_cast<int>(field(index, kResolutionOffset, 0xF));
  bool before_first_nonzero = true;
  for (int position = 1; position <= kMaxResolution; ++position) {
    const bool used = position <= resolution;
    const std::uint64_t value = digit(index, position);
    if (used ? value == kUnusedDigit : value != kUnusedDigit) return false;
    // Only the first non-zero digit matters. On base cell 4, digits 0, 0, 1 are refused, while 0,
    // 2, 1 pass because the 2 comes first.
    if (used && before_first_nonzero && value != 0) {
      before_first_nonzero = false;
      if (value == kDeletedPentagonDigit && is_pentagon_base_cell(base_cell)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<H3Cell> H3Cell::parse(std::string_view text) {
  // Sixteen hexadecimal digits fill 64 bits exactly, so the shift below never pushes a digit out.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t index = 0;
  for (char c : text) {
    const std::optional<int> value = hex_value(c);
    if (!value) return std::nullopt;
    index = (index << 4) | static_cast<std::uint64_t>(*value);
  }
  return from_index(index);
}

std::optional<H3Cell> H3Cell::from_index(std::uint64_t index) {
  if (!is_cell_index(index)) return std::nullopt;
  return H3Cell(index);
}

int H3Cell::resolution() const noexcept {
  return static_cast<int>(field(index_, kResolutionOffset, 0xF));
}

int H3Cell::base_cell() const noexcept {
  return static_cast<int>(field(index_, kBaseCellOffset, 0x7F));
}

std::optional<H3Cell> H3Cell::ancestor(int resolution) const {
  if (resolution < 0 || resolution > this->resolution()) return std::nullopt;
  const int unused_bits = (kMaxResolution - resolution) * kDigitBits;
  std::uint64_t index = index_ & ~(std::uint64_t{0xF} << kResolutionOffset);
  index |= static_cast<std::uint64_t>(resolution) << kResolutionOffset;
  // For resolution 5, unused_bits is (15 - 5) * 3 = 30, and setting the low 30 bits turns digits 6
  // to 15 into 7. For resolution 15 the mask is 0 and no digit changes.
  index |= (std::uint64_t{1} << unused_bits) - 1;
  // No new check is needed: cutting a valid digit sequence short leaves its remaining digits
  // valid, and the first non-zero digit is either kept or gone.
  return H3Cell(index);
}

bool H3Cell::contains(const H3Cell& cell) const {
  // If this cell is finer than the other one, ancestor returns nothing and the answer is false.
  const std::optional<H3Cell> parent = cell.ancestor(resolution());
  return parent && *parent == *this;
}

}  // namespace fenra::federation::geo
