#pragma once

// What every export shares: the log target, the capture of unexpected failures at the
// boundary, result buffers allocated with the C allocator, and the error result object.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/log.hpp"
#include "fenra/verify_ffi/fenra_verify.h"

namespace fenra::verify_ffi {

inline constexpr std::string_view kTarget = "fenra_verify_ffi";
inline constexpr std::string_view kKexTarget = "fenra_verify_ffi::wheel_hybrid_kex";
inline constexpr const char* kVersion = "19.0.0";

// The text of a failure caught at the boundary: its message, or "unknown panic".
std::string panic_text(std::exception_ptr failure);

// Runs `body` (returning a status); a failure escaping it is logged at error level under
// `target` as "{prefix}{text}" and answered with -99. The body releases what it holds by RAII.
template <typename Body>
VerifyStatus guarded(std::string_view target, std::string_view prefix, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      base::log::error(target, std::string(prefix) + panic_text(std::current_exception()));
    } catch (...) {
    }
    return FENRA_VERIFY_INTERNAL_ERROR;
  }
}

// Copies `bytes` into a new malloc'd buffer of exactly their length (at least one byte is
// allocated, so an empty result is still a pointer that fenra_verify_free accepts) and writes
// it through the out-parameters. False, with nothing written, when the allocation fails.
bool write_buffer(std::span<const std::uint8_t> bytes, std::uint8_t** out, std::size_t* out_len);
bool write_buffer(std::string_view text, std::uint8_t** out, std::size_t* out_len);
// A malloc'd NUL-terminated copy; false when the text holds a NUL byte or allocation fails.
bool write_c_string(std::string_view text, char** out);

// {"error": message, "ok": false}, compact.
std::string error_result(std::string_view message);

// Installs, once per process, the log filter (FENRA_LOG, default "info"), the console sink and
// the bridge to the host log callback. Later calls do nothing.
void install_logging_once();

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace fenra::verify_ffi
