#pragma once

// The engine's bridge to a host scrubber: the callable given as Engine(scrubber=...) treats every
// ingested batch above generic. The batch crosses as JSON (json.loads in, json.dumps out); what
// comes back must keep the batch's schema version, label and number of events, and may lower the
// level it declares it treated the content at, never raise it.
//
// Threads: scrub() runs on whichever worker trace ingest uses and takes the interpreter lock for
// the Python steps only, so the door that waits for the ingest must have released it.

#include <Python.h>

#include <memory>

#include "fenra/engine/trace/scrubber.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::py::persist_engine {

class PythonScrubber final : public engine::trace::Scrubber {
 public:
  // Takes a reference to `callable`; the lock is held.
  explicit PythonScrubber(PyObject* callable);
  // Gives the reference back under the lock, whichever thread drops the last copy.
  ~PythonScrubber() override;
  PythonScrubber(const PythonScrubber&) = delete;
  PythonScrubber& operator=(const PythonScrubber&) = delete;

  engine::trace::ScrubResult scrub(records::BatchEnvelope& envelope) const override;

 private:
  PyObject* callable_;
};

// The scrubber chosen when the engine of these parts was built: the host's bridge, or the null
// scrubber when none was given. The engine holds one for its life: a later construction that
// attaches to the same engine changes nothing.
std::shared_ptr<const engine::trace::Scrubber> scrubber_of(const engine::EngineParts& parts);

// Records the choice of a construction that built the engine (`callable` null or None: none
// given). The lock is held.
void choose_scrubber(const engine::EngineParts& parts, PyObject* callable);

}  // namespace fenra::py::persist_engine
