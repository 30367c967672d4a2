#pragma once

// Owning references and interpreter-lock guards on the limited API. Every Python object the
// bindings keep is held by a Ref; code that waits or runs engine work does so inside a
// GilRelease.

#include <Python.h>

#include <utility>

namespace fenra::py {

// One strong reference, released on destruction. Null is a valid (empty) Ref.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (what most API calls return); null stays null.
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller (e.g. as a function's return value).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Releases the interpreter lock for its scope and takes it back on every way out, exceptions
// included. The guarded code must not touch Python objects.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs fn() with the interpreter lock released and returns its result.
template <typename F>
decltype(auto) without_gil(F&& fn) {
  GilRelease released;
  return std::forward<F>(fn)();
}

}  // namespace fenra::py
