#pragma once

// H3 cell indexes as the directory reads them: parsed from their hexadecimal text and compared
// by ancestry. Only the cell mode of the 64-bit index is accepted; the grid geometry (lat/lng,
// neighbours, boundaries) is not needed by the directory and is not provided.
//
// Bit layout of a cell index (bit 63 is the most significant):
//   63       reserved, 0
//   62..59   mode, 1 for a cell
//   58..56   mode-dependent reserved bits, 0 for a cell
//   55..52   resolution, 0..15
//   51..45   base cell, 0..121
//   44..0    fifteen 3-bit digits, digit 1 in bits 44..42 down to digit 15 in bits 2..0; the
//            digits of resolutions 1..r are 0..6, every digit past the cell's resolution is 7.
// On the twelve pentagon base cells (4, 14, 24, 38, 49, 58, 63, 72, 83, 97, 107, 117) the first
// non-zero digit is never 1: that branch of the hierarchy does not exist.
//
// Threads: plain values, no state.

#include <cstdint>
#include <optional>
#include <string_view>

namespace fenra::federation::geo {

class H3Cell {
 public:
  // The cell written as `text`: 1 to 16 hexadecimal digits of either case, nothing else (no
  // prefix, sign or blank). Nothing when the text is not hexadecimal or the value is not a
  // cell index by the layout above.
  static std::optional<H3Cell> parse(std::string_view text);
  // The cell whose index is `index`, or nothing when it is not a valid cell index.
  static std::optional<H3Cell> from_index(std::uint64_t index);

  std::uint64_t index() const noexcept { return index_; }
  int resolution() const noexcept;
  int base_cell() const noexcept;

  // The cell at the coarser or equal `resolution` that contains this one: the resolution field
  // set to `resolution` and every digit past it set to 7. Nothing for a resolution outside
  // 0..resolution().
  std::optional<H3Cell> ancestor(int resolution) const;

  // Whether `cell` lies in this cell: it is this cell or one of its descendants.
  bool contains(const H3Cell& cell) const;

  bool operator==(const H3Cell&) const = default;

 private:
  explicit H3Cell(std::uint64_t index) : index_(index) {}
  std::uint64_t index_;
};

}  // namespace fenra::federation::geo
