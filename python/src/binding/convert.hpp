#pragma once

// Converters between Python values and the C++ values the engine takes and returns. Argument
// converters set the interpreter's TypeError or OverflowError (naming the parameter) and return
// false; result converters return a new reference or null with an exception set.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::py {

// The text "{fn}() argument '{param}' must be {expected}, not {type name}".
void argument_type_error(std::string_view fn, std::string_view param, std::string_view expected,
                         PyObject* got);

// A missing argument (null) leaves `out` as it is: the caller put the default there first.
// `None` counts as missing for the optional forms.
bool to_string(std::string_view fn, std::string_view param, PyObject* value, std::string& out);
bool to_optional_string(std::string_view fn, std::string_view param, PyObject* value,
                        std::optional<std::string>& out);
// Only True and False: an int or None is refused.
bool to_bool(std::string_view fn, std::string_view param, PyObject* value, bool& out);
// Any number convertible by float().
bool to_double(std::string_view fn, std::string_view param, PyObject* value, double& out);
// A Python int in 0 ..= 2^64 - 1 (bool refused as not an int); OverflowError outside.
bool to_u64(std::string_view fn, std::string_view param, PyObject* value, std::uint64_t& out);
// None, or what to_u64 takes.
bool to_optional_u64(std::string_view fn, std::string_view param, PyObject* value,
                     std::optional<std::uint64_t>& out);
// None, or an int in 0..4294967295; beyond the signed 64-bit range the interpreter's own
// OverflowError, else "out of range integral type conversion attempted".
bool to_optional_u32(std::string_view fn, std::string_view param, PyObject* value,
                     std::optional<std::uint32_t>& out);

// An int, or any object with __index__ (what PyNumber_Index takes), in 0..4294967295; outside it
// "out of range integral type conversion attempted" (beyond the signed 64-bit range the
// interpreter's own OverflowError).
bool to_u32(std::string_view fn, std::string_view param, PyObject* value, std::uint32_t& out);
// `bytes` or a subclass of it; anything else (str, bytearray, memoryview) is a TypeError naming
// the parameter. The bytes are copied: the copy outlives the interpreter lock.
bool to_bytes(std::string_view fn, std::string_view param, PyObject* value,
              std::vector<std::uint8_t>& out);
// A borrowed object argument: any Python object.
inline bool to_object(std::string_view, std::string_view, PyObject* value, PyObject*& out) {
  out = value;
  return true;
}
// A sequence of str (list, tuple, ...); a str itself is refused, as is any non-str element.
bool to_string_sequence(std::string_view fn, std::string_view param, PyObject* value,
                        std::vector<std::string>& out);
// As to_string_sequence, but a str is refused in the words of a list conversion ("Can't
// extract `str` to `Vec`"), as to_optional_string_list refuses it.
bool to_string_list(std::string_view fn, std::string_view param, PyObject* value,
                    std::vector<std::string>& out);

PyObject* from_string(std::string_view text);
// Text a door wrote straight into memory it sized for it, never zeroed and never copied before
// it becomes the str: `memory` owns at least `size` chars, the text is the first `size`.
struct SizedText {
  std::unique_ptr<char[]> memory;
  std::size_t size = 0;
  std::string_view view() const { return {memory.get(), size}; }
};
PyObject* from_optional_string(const std::optional<std::string>& text);
PyObject* none();
// A new list of str, in order.
PyObject* from_string_list(const std::vector<std::string>& texts);

// A built-in manifest as the text it is published in and the digest the build pins for it.
struct PinnedManifestText {
  std::string manifest_json;
  std::string sha256;
};
// {"manifest_json": ..., "sha256": ...}, in that order.
PyObject* from_pinned_manifest(const PinnedManifestText& manifest);

// The host's json.loads of `json_text`, which must give a dict; else TypeError
// "outcome is not an object: {repr}".
PyObject* from_json_object(std::string_view json_text);
// The host's json.loads of `json_text`, which must give a list; else TypeError
// "outcome is not an array: {repr}".
PyObject* from_json_array(std::string_view json_text);
// None or absent: empty. A sequence of str otherwise; a bare str is refused (TypeError "Can't
// extract `str` to `Vec`"), and so is any element that is not a str.
bool to_optional_string_list(std::string_view fn, std::string_view param, PyObject* value,
                             std::vector<std::string>& out);

}  // namespace fenra::py
