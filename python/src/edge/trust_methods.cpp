// The Edge's inbound trust controls and its direct dispatch: the runtime threshold and resolver
// the receive path applies to every frame, and dispatch_inbound_bytes, which runs one frame of
// given bytes through the same path and answers how it ended.

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "edge/run_async.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/federation/admission_gate.hpp"

namespace fenra::py::edge_module {

namespace {

constexpr const char* kTarget = "fenra_edge::ffi::trust";

// A non-finite number as the threshold's refusal shows it.
std::string non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// The host's resolver: called as callback(signing_key_id, depth) with the lock taken for the
// call; every answer is a score in 0.0..1.0, a failure or a non-number counting as 0.0.
class HostTrustResolver final : public federation::TrustScoring {
 public:
  explicit HostTrustResolver(PyObject* callable) : callable_(Py_NewRef(callable)) {}
  ~HostTrustResolver() override {
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(callable_);
    PyGILState_Release(gil);
  }
  HostTrustResolver(const HostTrustResolver&) = delete;
  HostTrustResolver& operator=(const HostTrustResolver&) = delete;

  std::variant<double, federation::TrustScoringError> score(
      std::string_view key_id) const override {
    const PyGILState_STATE gil = PyGILState_Ensure();
    double score = 0.0;
    Ref key = Ref::steal(
        PyUnicode_FromStringAndSize(key_id.data(), static_cast<Py_ssize_t>(key_id.size())));
    // The gate asks about the sender itself: the top of any recursion the host runs.
    Ref depth = Ref::steal(PyLong_FromLong(0));
    Ref result =
        key && depth
            ? Ref::steal(PyObject_CallFunctionObjArgs(callable_, key.get(), depth.get(), nullptr))
            : Ref();
    if (!result) {
      const std::string error = take_exception_text();
      base::log::warn(kTarget, "trust_resolver callback raised; treating as 0.0",
                      {{"key_id", key_id}, {"error", error}});
    } else {
      const double value = PyFloat_AsDouble(result.get());
      const bool failed = value == -1.0 && PyErr_Occurred() != nullptr;
      if (failed) PyErr_Clear();
      // A bool is an int to the interpreter, not a score.
      if (failed || PyBool_Check(result.get()) || !std::isfinite(value)) {
        base::log::warn(kTarget,
                        "trust_resolver callback returned non-finite / non-numeric; treating as "
                        "0.0",
                        {{"key_id", key_id}});
      } else {
        score = std::clamp(value, 0.0, 1.0);
      }
    }
    result = Ref();
    PyGILState_Release(gil);
    return score;
  }

 private:
  PyObject* callable_;
};

// The transport words a frame may be attributed to; anything else counts as "http".
std::string transport_word(std::string given) {
  for (const std::string_view known :
       {"http", "reticulum-rs", "bravindle", "lora", "serial", "i2p"}) {
    if (given == known) return given;
  }
  return "http";
}

}  // namespace

TrustCalls::TrustCalls(PyObject* self) : state_(state_of(self)) {}

void TrustCalls::set_threshold(double threshold) {
  if (!std::isfinite(threshold)) {
    throw PendingError{ExcClass::kValueError,
                       "trust_threshold must be a finite f64; got " + non_finite_text(threshold)};
  }
  state_->edge().set_trust_threshold_override(threshold < 0.0 ? std::nullopt
                                                              : std::optional<double>(threshold));
}

void TrustCalls::install_resolver(PyObject* callback) {
  if (callback == Py_None) {
    state_->edge().set_trust_scoring_override(nullptr);
    return;
  }
  if (PyCallable_Check(callback) == 0) {
    throw PendingError{ExcClass::kTypeError,
                       "install_trust_resolver: callback must be a Python callable"};
  }
  state_->edge().set_trust_scoring_override(std::make_shared<HostTrustResolver>(callback));
}

PyObject* TrustCalls::dispatch_bytes(std::vector<std::uint8_t> envelope_bytes,
                                     std::string transport_id) {
  fenra::edge::InboundFrame frame{std::move(envelope_bytes),
                                  transport_word(std::move(transport_id)),
                                  std::nullopt,
                                  std::nullopt,
                                  std::nullopt,
                                  std::nullopt};
  std::string_view word;
  {
    GilRelease unlocked;
    const auto executor = state_->executor();
    try {
      word = edge_bridge::run_async<std::string_view>(
          *executor, [state = state_, frame = std::move(frame)]() mutable {
            return fenra::edge::dispatch_frame_with_outcome(state->edge(), std::move(frame));
          });
    } catch (const std::exception& e) {
      throw PendingError{ExcClass::kRuntimeError,
                         std::string("dispatch_inbound_bytes: ") + e.what()};
    }
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  Ref text =
      Ref::steal(PyUnicode_FromStringAndSize(word.data(), static_cast<Py_ssize_t>(word.size())));
  if (!text || PyDict_SetItemString(dict.get(), "outcome", text.get()) != 0) return nullptr;
  return dict.release();
}

}  // namespace fenra::py::edge_module
