#pragma once

// The host engine's signing key id and the base64 reading of the texts its methods return.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::py::lens {

// Standard base64 with canonical padding after trimming white space; none with `error` set.
std::optional<std::vector<std::uint8_t>> decode_b64_text(std::string_view text, std::string& error);

// format_key_id over engine.local_key_id() and the decoded engine.local_public_key_b64(); none
// with a Python exception set (RuntimeError texts "engine.local_key_id(): ...", ...).
std::optional<std::string> engine_signing_key_id(PyObject* engine);

}  // namespace fenra::py::lens
