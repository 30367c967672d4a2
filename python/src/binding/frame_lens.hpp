#pragma once

// The frame of the lens-service methods (tickets, certificates): the body runs with the
// interpreter lock held, so its documents, status words and instants are decoded before any
// lock release or store access; it lets the lock go only around the store operation, through
// lens_store_call. A malformed argument therefore costs no release and touches no store.

#include <utility>

#include "binding/frame.hpp"
#include "binding/ref.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::py {

namespace frame {

// Shared borrow, usable check, body with the lock held.
template <typename Body, typename Convert>
PyObject* lens_service(PyObject* self, Body&& body, Convert&& convert) {
  return detail::engine(self, false, true, false, std::forward<Body>(body),
                        std::forward<Convert>(convert));
}

}  // namespace frame

// Runs the store operation fn() on the calling thread with the interpreter lock released, under
// a runtime hold of the call's own (a share of the handle), which is given back before the lock
// is taken again, on every way out. A thread of the runtime itself is refused, as is a handle
// whose runtime close_blocking() has retired; both surface as LensQueryError.
template <typename F>
decltype(auto) lens_store_call(engine::EngineHandle& h, F&& fn) {
  GilRelease unlocked;
  if (engine::Runtime::in_runtime_context()) {
    throw engine::RuntimeError(engine::RuntimeError::Kind::kNestedBlock,
                               engine::kNestedBlockMessage);
  }
  if (!h.has_runtime()) throw engine::EngineError::runtime_retired();
  const engine::EngineHandle hold = h.share();
  return std::forward<F>(fn)();
}

}  // namespace fenra::py
