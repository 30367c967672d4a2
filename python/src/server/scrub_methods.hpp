#pragma once

// egress_scrub(envelope): the engine's scrubber callable. Runs with the interpreter lock held and
// releases it for the scrub itself.

#include <Python.h>

#include "binding/frame_scrub.hpp"

namespace fenra::py::server_module {

// The five-element tuple (envelope, fields_modified, ner_ran, model_digest, applied_trace_level);
// an envelope json.dumps refuses is ValueError "envelope is not JSON: {error}", a failure of
// json.loads propagates unchanged, a scrub failure is ValueError "egress_scrub: {message}".
PyObject* egress_scrub(PyObject* envelope);

}  // namespace fenra::py::server_module
