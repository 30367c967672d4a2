/*
 * Carries results, failures and log events across the C boundary for the exports. Results are
 * copied into malloc'd buffers that the host gives back through the free functions here, so both
 * sides use one allocator. Log events pass from the logging library through an observer to a host
 * callback held in one atomic pointer. The observer is attached by install_logging_once, and until
 * that has run a registered callback receives nothing.
 */
#include "frame.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fenra/base/json/utf8.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log_observer.hpp"

namespace fenra::verify_ffi {

namespace {

// The host's callback. Written only by fenra_verify_set_log_callback, read for every event.
std::atomic<VerifyLogCallback> g_callback{nullptr};

// The numbers run from 1 for errors to 5 for trace. A value outside the enumeration is reported as
// info.
std::uint32_t level_number(base::log::Level level) {
  switch (level) {
    case base::log::Level::kError:
      return 1;
    case base::log::Level::kWarn:
      return 2;
    case base::log::Level::kInfo:
      return 3;
    case base::log::Level::kDebug:
      return 4;
    case base::log::Level::kTrace:
      return 5;
  }
  return 3;
}

// A text for the C side: a copy, or the empty text when it holds a NUL byte.
std::string c_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  return std::string(text);
}

void forward_to_callback(base::log::Level level, std::string_view target, std::string_view message,
                         std::span<const base::log::Field> fields) {
  // The pointer is loaded once into a local, so a host that clears the callback at the same moment
  // cannot make the call below go through null.
  const VerifyLogCallback callback = g_callback.load(std::memory_order_seq_cst);
  if (callback == nullptr) return;
  std::string text(message);
  // Fields are appended to the message, so "saved" with path=/x and a field without a value named
  // hot becomes "saved, path=/x, hot".
  for (const base::log::Field& field : fields) {
    text += ", ";
    text += field.name();
    if (auto value = field.value_text()) {
      text += '=';
      text += *value;
    }
  }
  const std::string target_text = c_text(target);
  const std::string message_text = c_text(text);
  // Both texts are locals, so their pointers are good only during the call and the host must copy
  // what it keeps.
  callback(level_number(level), target_text.c_str(), message_text.c_str());
}

}  // namespace

// Rethrows the failure to find its type, covering exceptions as well as thrown strings. The
// pointer must not be null, since rethrowing a null one is undefined.
std::string panic_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text;
  } catch (...) {
  }
  return "unknown panic";
}

bool write_buffer(std::span<const std::uint8_t> bytes, std::uint8_t** out, std::size_t* out_len) {
  // malloc(0) may return null, which would look like a failed allocation, so an empty result still
  // asks for one byte. The reported length stays 0.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (buffer == nullptr) return false;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *out = buffer;
  *out_len = bytes.size();
  return true;
}

bool write_buffer(std::string_view text, std::uint8_t** out, std::size_t* out_len) {
  return write_buffer(std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      out, out_len);
}

bool write_c_string(std::string_view text, char** out) {
  // The C side would stop reading at an inner NUL, so such text is refused instead of arriving cut
  // short.
  if (text.find('\0') != std::string_view::npos) return false;
  auto* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  *out = buffer;
  return true;
}

std::string error_result(std::string_view message) {
  base::json::Object object;
  object.push_back("error", base::json::Value(message));
  object.push_back("ok", base::json::Value(false));
  return base::json::write_compact(base::json::Value(std::move(object)));
}

bool is_utf8(std::string_view text) { return base::json::is_valid_utf8(text); }

void install_logging_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* filter = std::getenv("FENRA_LOG");
    // An unset variable and a filter that set_filter rejects both end at "info".
    if (filter == nullptr || !base::log::set_filter(filter)) base::log::set_filter("info");
    const char* no_color = std::getenv("NO_COLOR");
    // Any non-empty NO_COLOR selects the plain sink; an empty one counts as unset. Both sinks
    // write to stderr, which leaves stdout to the host.
    if (no_color != nullptr && no_color[0] != '\0') {
      base::log::set_console_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    } else {
      base::log::set_console_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    }
    base::log::set_observer(forward_to_callback);
  });
}

}  // namespace fenra::verify_ffi

using namespace fenra::verify_ffi;

extern "C" {

void fenra_verify_free(void* buffer) { std::free(buffer); }

void fenra_verify_free_string(char* text) {
  // The check is needed because the next line writes to the text; free alone would accept null.
  if (text == nullptr) return;
  text[0] = '\0';
  std::free(text);
}

const char* fenra_verify_version(void) { return kVersion; }

int32_t fenra_verify_test_anchor_compiled_in(void) { return 0; }

void fenra_verify_set_log_callback(VerifyLogCallback callback) {
  try {
    // The pointer is stored before the log line, so the new callback can itself receive the
    // "registered" event. Passing null turns forwarding off and logs nothing.
    g_callback.store(callback, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (callback != nullptr) fenra::base::log::info(kTarget, "Log callback registered");
  } catch (...) {
  }
}

}  // extern "C"
