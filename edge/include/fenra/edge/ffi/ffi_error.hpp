#pragma once

// The failure of the edge's foreign-function surface: one of nine kinds, each with a fixed text,
// and nothing else (whatever detail a failure had stays on this side of the boundary). A foreign
// caller receives a kind as its number, counted from 1 in declaration order, and its text: the
// boundary bytes below. `current_edge` fails with NotInitialized, so every operation that starts
// from the process's current edge reports the same kind when none is registered.
//
// Pure values; any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::edge::ffi {

class EdgeFfiError : public base::Error {
 public:
  // Declaration order is the numbering foreign callers see (position + 1).
  enum class Kind : std::uint8_t {
    NotInitialized,
    NotImplemented,
    NotFound,
    InvalidArgument,
    Internal,
    Unsupported,
    Persist,
    Transport,
    CannotRemoveCanonicalPeer,
  };

  explicit EdgeFfiError(Kind kind);

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The kind's fixed text, e.g. "edge runtime not initialized (call init_edge_runtime first)".
std::string_view ffi_error_text(EdgeFfiError::Kind kind) noexcept;
// The kind's name as declared: "NotInitialized", "CannotRemoveCanonicalPeer", ...
std::string_view ffi_error_debug_name(EdgeFfiError::Kind kind) noexcept;
// The number a foreign caller sees: 1 to 9.
std::int32_t ffi_error_number(EdgeFfiError::Kind kind) noexcept;
// What a failed foreign call hands its caller: the number as a 4-byte big-endian signed integer,
// then the text's byte count the same way, then the text's UTF-8 bytes (no terminator).
std::vector<std::uint8_t> ffi_error_boundary_bytes(EdgeFfiError::Kind kind);

}  // namespace fenra::edge::ffi
