#pragma once

// The frames of the node server's module functions: a node failure reaches Python as one
// RuntimeError whose text is its cause chain; a Python error already set by the body (an
// adapter's own exception) passes unchanged.
//
//   server          module function, lock held (the body releases it where it waits)
//   server_release  module function, lock released

#include <Python.h>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/frame.hpp"
#include "binding/ref.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/logging.hpp"

namespace fenra::py {

// Thrown by a body that left a Python exception set.
struct PythonErrorSet {};

namespace result {
PyObject* tracing_verdict(const server::logging::TracingVerdict& verdict);
}  // namespace result

namespace frame {
namespace server_detail {

inline void set_runtime_error(const std::string& text) {
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
}

template <typename Call, typename Convert>
PyObject* run(bool released, Call&& call, Convert&& convert) {
  using R = std::invoke_result_t<Call&>;
  std::optional<std::string> failure;
  bool python_error = false;
  auto guarded = [&](auto&& fn) {
    std::optional<GilRelease> unlocked;
    if (released) unlocked.emplace();
    try {
      fn();
    } catch (const PythonErrorSet&) {
      python_error = true;
    } catch (const std::exception& e) {
      failure = server::failure_text(e);
    } catch (...) {
      failure = "internal error";
    }
  };
  if constexpr (std::is_void_v<R>) {
    guarded([&] { call(); });
    if (python_error) return nullptr;
    if (failure) {
      set_runtime_error(*failure);
      return nullptr;
    }
    return convert();
  } else {
    std::optional<R> value;
    guarded([&] { value.emplace(call()); });
    if (python_error) return nullptr;
    if (failure) {
      set_runtime_error(*failure);
      return nullptr;
    }
    return convert(std::move(*value));
  }
}

}  // namespace server_detail

template <typename Body, typename Convert>
PyObject* server(PyObject*, Body&& body, Convert&& convert) {
  return server_detail::run(false, std::forward<Body>(body), std::forward<Convert>(convert));
}
template <typename Body, typename Convert>
PyObject* server_release(PyObject*, Body&& body, Convert&& convert) {
  return server_detail::run(true, std::forward<Body>(body), std::forward<Convert>(convert));
}

}  // namespace frame
}  // namespace fenra::py
