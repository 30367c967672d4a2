#pragma once

// Shared pieces of the fenra_lens_core surface: the host call operations (Python calls made by
// name, with a raised exception captured as "{type name}: {text}" instead of propagating), the
// node configuration values as C++ sees them, and the class objects, created once per process
// and shared by every module that registers the surface.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/ref.hpp"

namespace fenra::engine {
class EngineHandle;
}

namespace fenra::py::lens {

// The process engine with a runtime share of its own, or null with RuntimeError set: "persist
// Engine not initialized ..." without one, "persist runtime handle not available" when it gave
// its runtime up. Waits for a construction in progress without the interpreter lock.
std::shared_ptr<const engine::EngineHandle> process_engine();

// Fetches and clears the pending exception: "{type name}: {str()}" (the text part
// "<exception str() failed>" when str() itself fails).
std::string take_exception_text();

// obj.name() / obj.name(arg). Empty Ref with `error` filled when the call raised.
Ref call_method0(PyObject* object, const char* name, std::string& error);
Ref call_method1(PyObject* object, const char* name, PyObject* arg, std::string& error);

// The UTF-8 of a str, or none with a TypeError set naming `what`.
std::optional<std::string> utf8_of(PyObject* value, const char* what);

// Sets `cls` with `text`; returns null.
PyObject* raise_text(PyObject* cls, const std::string& text);

// The node configuration classes' values.
struct UxConfigValue {
  std::string api_root = "/lens/api/v1";
  std::optional<std::string> web_root;
};
struct ScoringConfigValue {
  std::uint32_t sample_size_gate = 500;
  std::int32_t vantrel_calibration_version = 0;
};
struct PeerAclValue {
  enum class Kind { kAllowAll, kAllowList, kFromDirectory } kind = Kind::kAllowAll;
  std::vector<std::string> allow_list;
};

// Class objects (borrowed; null with an exception set when creation failed).
PyObject* ux_config_type();
PyObject* scoring_config_type();
PyObject* peer_acl_type();
PyObject* egress_filter_type();
PyObject* lens_client_type();
PyObject* lens_node_type();
PyObject* ret_relay_type();

// The value inside an instance of the class (or a subclass); null with TypeError set naming
// `param` and the class otherwise.
const UxConfigValue* ux_config_of(PyObject* object, const char* fn, const char* param);
const ScoringConfigValue* scoring_config_of(PyObject* object, const char* fn, const char* param);
const PeerAclValue* peer_acl_of(PyObject* object, const char* fn, const char* param);

// Module functions.
PyObject* process_trace_batch(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* install_relay(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* install_node(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);
PyObject* install_ret_relay(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

}  // namespace fenra::py::lens

namespace fenra::py {
// Adds the lens surface to `module`: functions, classes, constants. -1 with an exception set.
int register_lens_core(PyObject* module);
}  // namespace fenra::py
