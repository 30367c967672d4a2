/*
 * Adapts the server's in-process node functions to Python: arguments become C++ values, the
 * library call does the work, and the result comes back as a plain value or a Python object. Where
 * the interpreter lock is released, conversions that can raise are done on the locked side of the
 * call.
 */
#include "server/node_function_methods.hpp"

#include <algorithm>
#include <filesystem>

#include "binding/convert.hpp"
#include "binding/ref.hpp"
#include "fenra/server/config.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/logging.hpp"
#include "fenra/server/node_functions.hpp"
#include "fenra/server/serve.hpp"

namespace fenra::py::server_module {

namespace nf = server::node_functions;

void import_traces(const std::string& dump_dir) {
  server::logging::init_tracing_with(std::filesystem::path(server::config::kDefaultHome) /
                                     "logs");
  nf::run_import_traces(dump_dir);
}

std::string sign_object(const std::string& path, const std::string& label) {
  return nf::sign_object(path, label);
}

bool verify_object(const std::string& path, const std::string& signature_json) {
  return nf::verify_object(path, signature_json);
}

std::string node_identity() { return nf::node_identity_text(); }

PyObject* resolve_bearer(const std::string& token) {
  std::optional<nf::BearerPrincipal> principal;
  {
    // The scope ends before the first Python object is built, because the dict below needs the
    // lock back.
    GilRelease unlocked;
    principal = nf::resolve_bearer(token);
  }
  if (!principal) return py::none();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) throw PythonErrorSet{};
  // Takes over the reference to value. A converter that failed hands in null, which throws here;
  // on success the dict holds its own reference and this one is dropped.
  auto put = [&](const char* key, PyObject* value) {
    Ref owned = Ref::steal(value);
    if (!owned || PyDict_SetItemString(dict.get(), key, owned.get()) != 0) throw PythonErrorSet{};
  };
  put("wa_id", from_string(principal->wa_id));
  put("name", from_string(principal->name));
  put("role", from_string(principal->role));
  put("scopes", from_string_list(principal->scopes));
  put("actor", from_optional_string(principal->actor));
  return dict.release();
}

std::string node_state(const std::optional<std::string>& self_key_id,
                       const std::optional<std::string>& root_key_id,
                       const std::optional<std::string>& now, PyObject* sla_seconds) {
  nf::NodeStateArgs args;
  args.self_key_id = self_key_id;
  args.root_key_id = root_key_id;
  // None leaves the field as NodeStateArgs sets it up, while 0 is stored as an explicit value.
  if (sla_seconds != nullptr && sla_seconds != Py_None) {
    std::uint64_t value = 0;
    if (!to_u64("node_state", "sla_seconds", sla_seconds, value)) throw PythonErrorSet{};
    args.sla_seconds = value;
  }
  if (now) {
    try {
      args.now = base::parse_rfc3339_strict(*now);
    } catch (const std::exception& error) {
      const std::string text = "node_state: bad `now` (RFC 3339): " + std::string(error.what());
      PyErr_SetString(PyExc_ValueError, text.c_str());
      throw PythonErrorSet{};
    }
  }
  // Declared last because setting the ValueError above needs the lock; from here only C++ values
  // are used.
  GilRelease unlocked;
  return nf::node_state(args);
}

}  // namespace fenra::py::server_module
