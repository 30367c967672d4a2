/*
 * Passes an ingested trace batch through a host Python callable and keeps, for each engine, the
 * scrubber chosen for it. choose_scrubber stores a bridge under the address of the engine's parts,
 * and scrubber_of hands out a shared copy. A scrub writes the batch as JSON, and call_host, under
 * the interpreter lock, loads it, calls the host, reads the returned tuple and parses the dumped
 * result. The scrub then compares that result with the original before replacing it. Failures
 * inside call_host travel as StepFailure and leave scrub as an External failure value.
 */
#include "persist/python_scrubber.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "binding/ref.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/trace_batch.hpp"
#include "fenra/records/trace_event.hpp"
#include "lens/lens_py.hpp"

namespace fenra::py::persist_engine {

namespace trace = engine::trace;

namespace {

// A failure of one step, its text already prefixed; becomes the scrub's external failure.
struct StepFailure {
  // The struct does not derive from std::exception, so scrub needs a catch clause of its own for
  // it.
  std::string message;
};

// The name of `object`'s type, as Python shows it.
std::string type_name(PyObject* object) {
  // PyType_GetName gives a new reference, and `text` points into that string's own buffer; the
  // returned std::string is a copy made before `name` lets go of it.
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (text == nullptr) {
    // A failed name lookup must not leave its exception pending, or extraction_fault would report
    // it as the reason the member did not fit.
    PyErr_Clear();
    return "<unknown type>";
  }
  return text;
}

// What the callable returned, read by one of its three shapes.
struct Returned {
  PyObject* envelope = nullptr;  // borrowed from the returned tuple
  std::uint64_t fields_modified = 0;
  bool ner_ran = false;
  std::optional<std::string> model_digest;
  std::optional<std::string> applied_level;
};

// A failed extraction as the bridge reports it: the exception's type name, ": ", then its text.
// The pending exception is taken and rendered with `element`, the tuple member that did not
// fit, at the head of its text; without one pending the fault is a TypeError of `otherwise`.
std::string extraction_fault(std::string_view element, const std::string& otherwise) {
  if (PyErr_Occurred() == nullptr) return "TypeError: " + std::string(element) + otherwise;
  std::string rendered = lens::take_exception_text();  // "{type}: {text}"
  const std::size_t colon = rendered.find(": ");
  // The element goes in after the first ": ", so "TypeError: 'str' object cannot be interpreted as
  // an integer" becomes "TypeError: fields_modified: 'str' object cannot be interpreted as an
  // integer". Text with no ": " gets the element at its end.
  rendered.insert(colon == std::string::npos ? rendered.size() : colon + 2, element);
  return rendered;
}

// A str member of the tuple as UTF-8 text, or none with `error` set.
std::optional<std::string> text_member(PyObject* value, std::string_view element,
                                       std::string_view expected, std::string& error) {
  Py_ssize_t length = 0;
  // Two cases give null here: a value that is not a str, with no exception pending, and a str that
  // has no UTF-8 form (a lone surrogate), with one pending. extraction_fault tells them apart.
  const char* text = PyUnicode_Check(value) != 0 ? PyUnicode_AsUTF8AndSize(value, &length) : nullptr;
  if (text == nullptr) {
    error = extraction_fault(element, "expected " + std::string(expected) + ", got " +
                                          type_name(value));
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

// Reads `result` as the tuple of `size` elements; the error is the rendered extraction fault.
std::optional<Returned> read_shape(PyObject* result, Py_ssize_t size, std::string& error) {
  if (PyTuple_Check(result) == 0) {
    error = extraction_fault("", std::string("expected a tuple, got ") + type_name(result));
    return std::nullopt;
  }
  const Py_ssize_t got = PyTuple_Size(result);
  if (got != size) {
    error = extraction_fault("", "expected a tuple of size " + std::to_string(size) +
                                     ", got one of size " + std::to_string(got));
    return std::nullopt;
  }
  Returned out;
  out.envelope = PyTuple_GetItem(result, 0);
  // PyNumber_Index takes an int or anything with __index__, so True counts as 1 while a float is
  // refused.
  Ref index = Ref::steal(PyNumber_Index(PyTuple_GetItem(result, 1)));
  if (index) out.fields_modified = PyLong_AsUnsignedLongLong(index.get());
  // The conversion signals failure by returning the largest unsigned value, which is also a legal
  // count, so only the pending exception tells them apart. A negative int or one above 64 bits
  // ends here.
  if (!index || PyErr_Occurred() != nullptr) {
    error = extraction_fault("fields_modified: ", "expected an int");
    return std::nullopt;
  }
  // The two-element shape carries no more, so ner_ran stays false and the digest and level stay
  // absent.
  if (size == 2) return out;
  PyObject* ner = PyTuple_GetItem(result, 2);
  // Only a real bool passes; an int 1 is refused rather than read as true.
  if (PyBool_Check(ner) == 0) {
    error = extraction_fault("ner_ran: ", std::string("expected a bool, got ") + type_name(ner));
    return std::nullopt;
  }
  out.ner_ran = ner == Py_True;
  PyObject* digest = PyTuple_GetItem(result, 3);
  if (digest != Py_None) {
    out.model_digest = text_member(digest, "model_digest: ", "a str or None", error);
    if (!out.model_digest) return std::nullopt;
  }
  if (size == 4) return out;
  out.applied_level =
      text_member(PyTuple_GetItem(result, 4), "applied_trace_level: ", "a str", error);
  if (!out.applied_level) return std::nullopt;
  return out;
}

// Steps 3 to 8 with the lock held: the scrubbed batch and what the callable declared.
std::pair<records::BatchEnvelope, Returned> call_host(PyObject* callable, const std::string& text) {
  // Every Python reference taken in this function is owned by a local Ref, so a throw from any
  // step releases them while scrub still holds the interpreter lock.
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) throw StepFailure{"import json: " + lens::take_exception_text()};
  Ref text_object =
      Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  // When the text could not be made into a str, the call is skipped and the pending exception is
  // reported under the json.loads prefix.
  Ref loaded = text_object
                   ? Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", text_object.get()))
                   : Ref();
  if (!loaded) throw StepFailure{"json.loads: " + lens::take_exception_text()};
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(callable, loaded.get(), nullptr));
  if (!result) throw StepFailure{"scrubber call: " + lens::take_exception_text()};

  std::string error;
  // The sizes exclude each other, so at most one attempt gets past the size check. Each failed
  // attempt overwrites `error`, which leaves the last attempt's text for the message.
  std::optional<Returned> returned = read_shape(result.get(), 5, error);
  if (!returned) returned = read_shape(result.get(), 4, error);
  if (!returned) returned = read_shape(result.get(), 2, error);
  if (!returned) {
    throw StepFailure{
        "scrubber return shape: expected (dict, count, ner_ran, model_digest, "
        "applied_trace_level), the 4-tuple without the level, or the legacy (dict, count): " +
        error};
  }
  Ref dumped = Ref::steal(PyObject_CallMethod(json.get(), "dumps", "O", returned->envelope));
  if (!dumped) throw StepFailure{"json.dumps: " + lens::take_exception_text()};
  Py_ssize_t length = 0;
  const char* dumped_text =
      PyUnicode_Check(dumped.get()) != 0 ? PyUnicode_AsUTF8AndSize(dumped.get(), &length) : nullptr;
  if (dumped_text == nullptr) {
    throw StepFailure{"dumps extract: " +
                      extraction_fault("", std::string("expected a str, got ") +
                                               type_name(dumped.get()))};
  }
  // This view points into `dumped`, which must stay alive until the parse below is done.
  const std::string_view scrubbed_text(dumped_text, static_cast<std::size_t>(length));
  records::BatchEnvelope scrubbed;
  try {
    scrubbed = codecs::read_batch_envelope_text(scrubbed_text);
  } catch (const std::exception& e) {
    throw StepFailure{e.what()};
  }
  Returned declared = *returned;
  declared.envelope = nullptr;  // the tuple goes with this call
  return {std::move(scrubbed), std::move(declared)};
}

// Guards g_chosen. choose_scrubber takes it while already holding the interpreter lock, so code
// under this mutex must not wait for that lock or run Python.
std::mutex g_chosen_mutex;
// Leaked on purpose: its scrubbers hold Python references, which must not be dropped after the
// interpreter has finalized.
auto* g_chosen = new std::map<const engine::EngineParts*, std::shared_ptr<const trace::Scrubber>>();

}  // namespace

// Py_NewRef needs a real object; choose_scrubber has sorted out null and None before it constructs
// one.
PythonScrubber::PythonScrubber(PyObject* callable) : callable_(Py_NewRef(callable)) {}

// PyGILState_Ensure nests, so this works both on a thread that already holds the lock, as in
// choose_scrubber, and on one that does not.
PythonScrubber::~PythonScrubber() {
  const PyGILState_STATE gil = PyGILState_Ensure();
  Py_DECREF(callable_);
  PyGILState_Release(gil);
}

// A generic batch returns at once without touching Python. For the others the JSON is written
// before the interpreter lock is taken, so that work does not hold up Python threads.
trace::ScrubResult PythonScrubber::scrub(records::BatchEnvelope& envelope) const {
  if (envelope.trace_level == records::TraceLevel::Generic) {
    return trace::ScrubOutcome{"generic", std::nullopt, 0, false};
  }
  std::string text;
  try {
    text = base::json::write_compact(codecs::batch_envelope_value(envelope));
  } catch (const std::exception& e) {
    return trace::ScrubFailure{trace::ScrubFailure::Kind::External, e.what()};
  }
  // The lock is given back by hand at the end, so the steps between must store their result in
  // `outcome` and not return early.
  const PyGILState_STATE gil = PyGILState_Ensure();
  trace::ScrubResult outcome;
  try {
    auto [scrubbed, declared] = call_host(callable_, text);
    if (scrubbed.trace_schema_version != envelope.trace_schema_version) {
      throw StepFailure{"scrubber altered trace_schema_version \u2014 rejected"};
    }
    if (scrubbed.trace_level != envelope.trace_level) {
      throw StepFailure{"scrubber altered trace_level \u2014 rejected"};
    }
    if (scrubbed.events.size() != envelope.events.size()) {
      throw StepFailure{"scrubber altered events[] count \u2014 rejected"};
    }
    // The three checks above need the original's version, level and event count, so they must come
    // before this move.
    envelope = std::move(scrubbed);
    if (declared.applied_level) {
      const std::string shown =
          base::quoted_debug(*declared.applied_level, base::DebugEscapes::kUnicodeControls);
      const std::optional<records::TraceLevel> level =
          records::parse_trace_level(*declared.applied_level);
      if (!level) {
        throw StepFailure{"scrubber declared applied_trace_level=" + shown +
                          ", which is not a trace level (expected generic | detailed | "
                          "full_traces)"};
      }
      // The comparison relies on the enumerators rising from generic to full_traces. For a
      // detailed batch, a declared full_traces is refused, while a declared generic relabels the
      // batch as generic.
      if (*level > envelope.trace_level) {
        const std::string blanks(30, ' ');
        throw StepFailure{"scrubber declared applied_trace_level=" +
                          std::string(records::word(*level)) + " but the batch is" + blanks +
                          "labelled " + std::string(records::word(envelope.trace_level)) +
                          " \u2014 a scrubber may REDUCE the level it treated" + blanks +
                          "content at, never raise it"};
      }
      envelope.trace_level = *level;
    }
    // Built after any lowering, so the reported word is the level the batch now carries.
    outcome =
        trace::ScrubOutcome{std::string(records::word(envelope.trace_level)), declared.model_digest,
                            declared.fields_modified, declared.ner_ran};
  } catch (const StepFailure& failure) {
    outcome = trace::ScrubFailure{trace::ScrubFailure::Kind::External, failure.message};
  } catch (const std::exception& e) {
    outcome = trace::ScrubFailure{trace::ScrubFailure::Kind::External, e.what()};
  }
  PyGILState_Release(gil);
  return outcome;
}

// The caller gets its own share, so a scrub already running keeps its scrubber even if the entry
// is replaced meanwhile.
std::shared_ptr<const trace::Scrubber> scrubber_of(const engine::EngineParts& parts) {
  std::lock_guard lock(g_chosen_mutex);
  const auto found = g_chosen->find(&parts);
  return found == g_chosen->end() ? nullptr : found->second;
}

void choose_scrubber(const engine::EngineParts& parts, PyObject* callable) {
  std::shared_ptr<const trace::Scrubber> chosen;
  if (callable != nullptr && callable != Py_None)
    chosen = std::make_shared<PythonScrubber>(callable);
  // Declared before the lock guard and so destroyed after it: dropping the last share releases a
  // Python object, whose finalizer may run Python code that comes back to this registry.
  std::shared_ptr<const trace::Scrubber> replaced;  // dropped after the registry's lock
  std::lock_guard lock(g_chosen_mutex);
  auto& slot = (*g_chosen)[&parts];
  replaced = std::exchange(slot, std::move(chosen));
  // Choosing none also removes an entry left under the same address, so a later engine whose parts
  // land there does not inherit it.
  if (!slot) g_chosen->erase(&parts);
}

}  // namespace fenra::py::persist_engine
