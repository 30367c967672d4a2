/*
 * Gives each error kind the forms in which it leaves the library: a message, a debug name, a
 * number and a byte string. One constant table, indexed by the kind's value, holds the texts, so
 * the exception's message and the text in the boundary bytes come from the same row.
 */
#include "fenra/edge/ffi/ffi_error.hpp"

#include <array>
#include <string>

namespace fenra::edge::ffi {

namespace {

struct KindRow {
  std::string_view name;
  std::string_view text;
};

// In declaration order of EdgeFfiError::Kind.
constexpr std::array<KindRow, 9> kKinds = {{
    {"NotInitialized", "edge runtime not initialized (call init_edge_runtime first)"},
    {"NotImplemented", "not implemented"},
    {"NotFound", "not found"},
    {"InvalidArgument", "invalid argument"},
    {"Internal", "internal error"},
    {"Unsupported", "unsupported"},
    {"Persist", "persist error"},
    {"Transport", "transport error"},
    {"CannotRemoveCanonicalPeer", "cannot hard-remove canonical bootstrap peer"},
}};

const KindRow& row_of(EdgeFfiError::Kind kind) noexcept {
  // There is no bounds check, so the value must lie in 0 to 8; a kind added to the enum needs its
  // row here first.
  return kKinds[static_cast<std::size_t>(kind)];
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

EdgeFfiError::EdgeFfiError(Kind kind) : base::Error(std::string(ffi_error_text(kind))), kind_(kind) {}

std::string_view ffi_error_text(EdgeFfiError::Kind kind) noexcept { return row_of(kind).text; }

std::string_view ffi_error_debug_name(EdgeFfiError::Kind kind) noexcept {
  return row_of(kind).name;
}

std::int32_t ffi_error_number(EdgeFfiError::Kind kind) noexcept {
  return static_cast<std::int32_t>(kind) + 1;
}

// Layout: the number and the text length, each as four big-endian bytes, then the text with no
// terminator. NotFound gives 00 00 00 03, 00 00 00 09 and "not found", 17 bytes in all.
std::vector<std::uint8_t> ffi_error_boundary_bytes(EdgeFfiError::Kind kind) {
  const std::string_view text = ffi_error_text(kind);
  std::vector<std::uint8_t> out;
  out.reserve(8 + text.size());
  put_be32(out, static_cast<std::uint32_t>(ffi_error_number(kind)));
  // The longest text is 59 bytes: the count always fits.
  put_be32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace fenra::edge::ffi
