/*
 * Runs the server from Python: the command-line entry, the blocking serve with a host's adapter
 * object, tracing setup, status, shutdown and the registration of the module's functions. The
 * serve reads everything it needs from Python objects first, then releases the interpreter lock
 * until the node ends; the adapter's hooks take the lock again for each call. Exceptions raised
 * while the lock is released are carried out as text and thrown again as NodeError once it is
 * held. PythonErrorSet instead means that a Python exception is already set.
 */
#include "server/server_methods.hpp"

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/ref.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/adapter.hpp"
#include "fenra/server/config_cli.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/node_control.hpp"
#include "fenra/server/node_functions.hpp"
#include "fenra/server/node_identity.hpp"
#include "fenra/server/serve.hpp"

namespace fenra::py {

namespace result {
// Fails by returning null with the Python exception set, not by throwing. The chain of puts stops
// at the first failure, and the half-filled dict is dropped by its Ref.
PyObject* tracing_verdict(const server::logging::TracingVerdict& v) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  auto put = [&](const char* key, PyObject* value) {
    Ref owned = Ref::steal(value);
    return owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  };
  // Unset becomes None, which keeps it apart from a False outcome.
  auto optional_bool = [](const std::optional<bool>& b) -> PyObject* {
    if (!b) return py::none();
    return PyBool_FromLong(*b ? 1 : 0);
  };
  if (!put("fresh_subscriber", PyBool_FromLong(v.fresh_subscriber)) ||
      !put("file_layer_attached", PyBool_FromLong(v.file_layer_attached)) ||
      !put("first_write_ok", optional_bool(v.first_write_ok)) ||
      !put("log_path", from_optional_string(v.log_path))) {
    return nullptr;
  }
  return dict.release();
}
}  // namespace result

namespace server_module {

namespace {

// The text of the Python exception now set (cleared): "Type: message".
std::string take_python_error() {
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  if (type == nullptr) return "unknown Python error";
  // Must run before the values are wrapped, as it may replace all three pointers.
  PyErr_NormalizeException(&type, &exc, &tb);
  Ref owned_type = Ref::steal(type);
  Ref owned = Ref::steal(exc);
  Ref owned_tb = Ref::steal(tb);
  if (exc == nullptr) return "unknown Python error";
  Ref text = Ref::steal(PyObject_Str(exc));
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(exc)));
  std::string out;
  if (type_name) {
    if (const char* t = PyUnicode_AsUTF8AndSize(type_name.get(), nullptr)) out = t;
  }
  // A ValueError("bad port") gives "ValueError: bad port"; one without a message gives just
  // "ValueError", with no trailing colon.
  if (text) {
    if (const char* m = PyUnicode_AsUTF8AndSize(text.get(), nullptr); m != nullptr && *m != '\0') {
      out += out.empty() ? m : std::string(": ") + m;
    }
  }
  // Clears an error that reading the name or the message may itself have raised, so that none
  // leaks into the next Python call.
  PyErr_Clear();
  return out;
}

// A Python host object's hooks. Each call runs on the calling (worker) thread with the
// interpreter lock taken there; the object is held for the whole serve.
class PyHostAdapter final : public server::adapter::HostAdapter {
 public:
  // `type_name` and `enabled` as read from the object's attributes with the configuration.
  PyHostAdapter(PyObject* object, std::string type_name, bool enabled)
      : object_(object), type_name_(std::move(type_name)), enabled_(enabled) {
    // The adapter's own reference, taken with the lock held because adapter_config_of constructs
    // it there.
    Py_INCREF(object_);
  }
  // May run on a thread without the lock, as when the serve drops the last pointer, so it takes
  // the lock itself. PyGILState_Ensure also works on a thread that already holds it.
  ~PyHostAdapter() override {
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(object_);
    PyGILState_Release(gil);
  }
  server::adapter::AdapterStatus adapter_status() const override {
    return {type_name_, enabled_};
  }
  // The host handed an object over: an adapter stands behind the node.
  server::adapter::AdapterPresence adapter_presence() const override {
    return {type_name_, true};
  }
  void start() override { call("start"); }
  // Waits without touching Python and without the lock, so the host's other threads can run for as
  // long as the node serves.
  void lifecycle(server::WatchReceiver stop) override { stop.wait_for_true(); }
  void stop() override { call("stop"); }

 private:
  // A host without the method has nothing to do at that hook.
  void call(const char* method) {
    // The error text is taken while the lock is held, and the throw waits until after the release.
    // Throwing in between would skip PyGILState_Release and leave this thread holding the lock.
    const PyGILState_STATE gil = PyGILState_Ensure();
    std::optional<std::string> failure;
    if (PyObject_HasAttrString(object_, method)) {
      Ref result = Ref::steal(PyObject_CallMethod(object_, method, nullptr));
      if (!result) failure = take_python_error();
    }
    PyGILState_Release(gil);
    if (failure) throw server::NodeError(*failure);
  }

  // A raw pointer counted by hand: a Ref member would be destroyed after the destructor's body,
  // when the lock has already been given back.
  PyObject* object_;
  const std::string type_name_;
  const bool enabled_;
};

// Reads the adapter's attributes into an AdapterConfig (lock held). A conversion failure of
// the routes leaves its Python exception set.
server::adapter::AdapterConfig adapter_config_of(PyObject* adapter) {
  server::adapter::AdapterConfig config;
  if (Ref type = Ref::steal(PyObject_GetAttrString(adapter, "adapter_type"));
      type && PyUnicode_Check(type.get())) {
    config.adapter_type = PyUnicode_AsUTF8AndSize(type.get(), nullptr);
  }
  // A missing attribute leaves an AttributeError set. It is cleared here so that the default
  // stands and the PyErr_Occurred test after the route loop does not mistake it for a failed
  // iteration.
  PyErr_Clear();
  // Only a real bool counts: enabled = 1 is passed over and the config's default remains.
  if (Ref enabled = Ref::steal(PyObject_GetAttrString(adapter, "enabled"));
      enabled && PyBool_Check(enabled.get())) {
    config.enabled = enabled.get() == Py_True;
  }
  PyErr_Clear();
  Ref routes_attr = Ref::steal(PyObject_GetAttrString(adapter, "proxy_routes"));
  if (!routes_attr) {
    PyErr_Clear();
  } else {
    // A host without proxy_routes has no routes, but one whose proxy_routes raises or cannot be
    // called fails the serve with that exception.
    Ref routes = Ref::steal(PyObject_CallNoArgs(routes_attr.get()));
    if (!routes) throw PythonErrorSet{};
    Ref iter = Ref::steal(PyObject_GetIter(routes.get()));
    if (!iter) throw PythonErrorSet{};
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      // A route may be a mapping with "prefix" and "upstream" or a pair. PyMapping_Check is true
      // for tuples and lists as well, so the pair ("/a", "u") first fails the string lookup with a
      // TypeError, which is cleared below before items 0 and 1 are read. A dict lacking one of the
      // keys also gets there and raises, as it is no sequence.
      Ref prefix = Ref::steal(
          PyMapping_Check(item.get())
              ? PyObject_GetItem(item.get(), Ref::steal(PyUnicode_FromString("prefix")).get())
              : nullptr);
      Ref upstream = prefix ? Ref::steal(PyObject_GetItem(
                                  item.get(), Ref::steal(PyUnicode_FromString("upstream")).get()))
                            : Ref();
      if (!prefix || !upstream) {
        PyErr_Clear();
        prefix = Ref::steal(PySequence_GetItem(item.get(), 0));
        if (!prefix) throw PythonErrorSet{};
        upstream = Ref::steal(PySequence_GetItem(item.get(), 1));
        if (!upstream) throw PythonErrorSet{};
      }
      std::string p, u;
      if (!to_string("serve_with_python_adapter", "prefix", prefix.get(), p) ||
          !to_string("serve_with_python_adapter", "upstream", upstream.get(), u)) {
        throw PythonErrorSet{};
      }
      config.proxy_routes.emplace_back(std::move(p), std::move(u));
    }
    // PyIter_Next answers null both at the end and on an error; only this test tells a finished
    // list from a broken one.
    if (PyErr_Occurred()) throw PythonErrorSet{};
  }
  // Comes last because the adapter copies the type name and the enabled flag when it is
  // constructed; later changes to the config do not reach it.
  config.adapter = std::make_shared<PyHostAdapter>(adapter, config.adapter_type, config.enabled);
  return config;
}

// A Python-level SIGTERM handler installed by the host means the host owns the signal.
bool python_host_owns_sigterm() {
  Ref signal_module = Ref::steal(PyImport_ImportModule("signal"));
  if (!signal_module) {
    PyErr_Clear();
    return false;
  }
  // getsignal answers None for a handler that was not installed from Python. That is not callable,
  // so such a handler does not count as the host's.
  Ref handler = Ref::steal(PyObject_CallMethod(signal_module.get(), "getsignal", "i", SIGTERM));
  Ref dfl = Ref::steal(PyObject_GetAttrString(signal_module.get(), "SIG_DFL"));
  // Either lookup may have failed; its null Ref makes the answer false, and the exception must not
  // outlive the question.
  PyErr_Clear();
  return handler && dfl && PyCallable_Check(handler.get()) &&
         PyObject_RichCompareBool(handler.get(), dfl.get(), Py_EQ) == 0;
}

void stderr_text(const std::string& line) { server::write_stderr(line); }

}  // namespace

void main() {
  PyObject* argv_obj = PySys_GetObject("argv");  // borrowed
  std::vector<std::string> argv;
  if (argv_obj == nullptr || !to_string_sequence("main", "argv", argv_obj, argv))
    throw PythonErrorSet{};
  // The serve keeps the interpreter lock; a config subcommand's store work runs without it.
  server::run_main_command(argv, [](const std::function<void()>& body) {
    // Carries the failure out of the unlocked scope, so that the NodeError is thrown with the lock
    // held again.
    std::optional<std::string> failure;
    {
      GilRelease unlocked;
      try {
        body();
      } catch (const std::exception& e) {
        failure = server::failure_text(e);
      }
    }
    if (failure) throw server::NodeError(*failure);
  });
}

void serve_with_python_adapter(PyObject* adapter, const std::optional<std::string>& home_arg,
                               const std::optional<std::string>& key_id_arg,
                               const std::optional<std::uint32_t>& worker_threads) {
  // A request for 0 threads becomes 1, and 4 stays 4. Without the argument the override is left
  // untouched.
  if (worker_threads) server::set_worker_override(std::max<std::uint32_t>(*worker_threads, 1));
  const std::string home = home_arg.value_or(std::string(server::config::kDefaultHome));
  stderr_text("fenra-server: serve_with_python_adapter entered (home=" + home +
              ") \u2014 init tracing \u2192 adapter config \u2192 ServerConfig::from_home \u2192 "
              "compose\n");
  // Tracing starts before the adapter and the configuration are read, so that log lines from those
  // steps already have somewhere to go.
  server::logging::init_tracing_with(std::filesystem::path(home) / "logs");
  server::EmbeddedServeRequest request;
  request.adapter = adapter_config_of(adapter);
  request.key_id = key_id_arg.value_or(std::string(server::config::kDefaultKeyId));
  request.config = server::config::ServerConfig::from_home(home, request.key_id);
  request.diagnostics = server::diagnostics_enabled(false);
  base::log::info(
      "fenra_server::python",
      "serve_with_python_adapter: config resolved \u2014 entering the blocking serve (next "
      "log lines come from compose)",
      {{"key_id", request.key_id}});
  // Asked before the lock is released, since the answer comes from Python's signal module.
  server::set_host_owns_sigterm(python_host_owns_sigterm());

  std::optional<std::string> failure;
  {
    GilRelease unlocked;
    char name[32] = "<unnamed>";
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Catches inside the lambda because it may run as a thread's body, where an escaping exception
    // would end the process. Both branches report through failure.
    auto drive = [&] {
      try {
        server::serve_on_fresh_runtime(request);
      } catch (const std::exception& e) {
        failure = server::failure_text(e);
      }
    };
    if (!engine::Runtime::in_runtime_context()) {
      base::log::info(
          "fenra_server::python",
          "rt_block_on_reentrant: NO ambient runtime \u2014 serving directly on the calling "
          "thread (#315 probe)",
          {{"thread", name}});
      drive();
    } else {
      stderr_text(
          "fenra-server: an asynchronous runtime drives the calling thread \u2014 the serve "
          "moves to a dedicated OS thread 'fenra-serve-rt'\n");
      base::log::info("fenra_server::python",
                      "rt_block_on_reentrant: ambient runtime detected \u2014 hopping to dedicated "
                      "'fenra-serve-rt' thread (#264 shield, #315 probe)",
                      {{"thread", name}});
      try {
        std::thread hop([&] {
          pthread_setname_np(pthread_self(), "fenra-serve-rt");
          drive();
        });
        // The caller waits here for the whole serve, which keeps the locals captured by reference
        // alive and makes the thread's write to failure visible afterwards.
        hop.join();
      } catch (const std::system_error& e) {
        // Reached when the thread could not be created, in which case drive never ran.
        failure = std::string("spawn serve thread: ") + e.what();
      }
    }
    // Lets go of this function's hold on the host object. If it is the last one, the adapter's
    // destructor takes the lock by itself, so this works inside the unlocked scope.
    request.adapter.adapter.reset();
  }
  if (failure) throw server::NodeError(*failure);
}

server::logging::TracingVerdict init_tracing(const std::optional<std::string>& log_dir,
                                             const std::optional<std::string>& filter) {
  std::optional<std::filesystem::path> dir;
  // Without a directory the unset value is passed on, and init_tracing decides what that means.
  if (log_dir) dir = *log_dir;
  return server::logging::init_tracing(dir, filter);
}

std::string compose_status() { return server::compose_status_text(); }

bool shutdown_node(double timeout_secs) {
  return server::node_control::shutdown_node(timeout_secs);
}

std::optional<std::string> first_run_claim_pin() { return server::first_run_claim_pin(); }

}  // namespace server_module
}  // namespace fenra::py

#include "server/scrub_methods.hpp"
#include "server/node_function_methods.hpp"
#include "server/delivery_methods.hpp"
#include "server_module_functions.inc"

namespace fenra::py::server_module {

int register_server_functions(PyObject* module) {
  // The table ends at the entry with a null name. Each function object keeps a pointer to its
  // entry, so the table must live as long as the module's functions.
  for (PyMethodDef* def = kServerFunctions; def->ml_name != nullptr; ++def) {
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, nullptr));
    // The module takes its own reference and fn drops the local one. A failure stops at once with
    // the exception set; functions added before it stay in the module.
    if (!fn || PyModule_AddObjectRef(module, def->ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace fenra::py::server_module
