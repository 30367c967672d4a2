// process_trace_batch: every trace of a batch becomes one signed detection event that the host
// engine verifies and stores. The detector is a no-op in this version: each accepted trace is
// judged indeterminate for the cohort's cold start at severity info. A trace that fails any
// step is skipped with one line on file descriptor 2; the batch goes on. Runs on the calling
// thread with the interpreter lock held: every step but the hash is a call into the host.

#include <unistd.h>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/lens/detection.hpp"
#include "lens/lens_host.hpp"
#include "lens/lens_py.hpp"

namespace fenra::py::lens {

namespace {

namespace json = base::json;

// Written into the input of every detection, so a change here changes what later events report.
constexpr const char* kLensCoreVersion = "1.4.4";

struct TraceSkip {
  std::string text;  // "{type name}: {message}"
};

// The cell has all six members whatever the trace holds: one that is missing or not a string
// becomes null, as do all six when the profile is absent or not an object. A profile of
// {"agent_role": "guide", "deployment_type": 3} gives agent_role "guide" and five nulls.
json::Value cohort_cell(const json::Value& trace) {
  static constexpr const char* kMembers[] = {"agent_role",        "agent_template",
                                             "deployment_domain", "deployment_type",
                                             "deployment_region", "deployment_trust_mode"};
  const json::Value* profile = trace.find("deployment_profile");
  json::Object cell;
  for (const char* name : kMembers) {
    const json::Value* member = profile && profile->is_object() ? profile->find(name) : nullptr;
    cell.push_back(name, member && member->is_string() ? *member : json::Value(nullptr));
  }
  return cell;
}

// Returns a view into the caller's text, which must outlive it. Only the four whitespace
// characters of JSON are cut, and only at the ends: " {\"a\": 1}\n" becomes "{\"a\": 1}" with its
// inner space kept.
std::string_view trim_json_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// One trace; the detections entry on success, a skip text otherwise (a Python error that is not
// a skip, such as a failed dict allocation, stays pending and yields neither).
std::variant<std::pair<std::string, std::string>, TraceSkip> one_trace(PyObject* engine,
                                                                       const std::string& text,
                                                                       const std::string& key_id) {
  json::Value trace;
  try {
    trace = json::parse(text);
  } catch (const base::Error& e) {
    return TraceSkip{std::string("ValueError: invalid trace JSON: ") + e.what()};
  }
  // A trace that is valid JSON but not an object, such as a list, is skipped with the same text as
  // one without an id.
  const json::Value* id = trace.is_object() ? trace.find("trace_id") : nullptr;
  if (id == nullptr || !id->is_string()) return TraceSkip{"ValueError: missing trace_id"};
  const std::string_view raw = trim_json_space(text);
  fenra::lens::DetectionInput input;
  input.trace_id = id->as_string();
  // The hash covers the trace's text as it was given, not a re-serialised form. Whitespace around
  // the trace does not change it, but other key order or inner spacing does.
  input.body_sha256 =
      crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  input.cohort_cell = cohort_cell(trace);
  input.detector = "manifold_conformity";
  input.conformity = fenra::lens::Indeterminate{fenra::lens::CohortColdStart{}};
  input.lens_core_version = kLensCoreVersion;
  fenra::lens::PreparedDetection prepared;
  try {
    // Prepared once and used twice: its canonical bytes are what the engine signs, and
    // assemble_detection later receives the same object together with the signatures.
    prepared = fenra::lens::prepare_detection(input, key_id);
  } catch (const fenra::lens::EventError& e) {
    return TraceSkip{std::string("RuntimeError: prepare: ") + e.what()};
  }
  Ref message = Ref::steal(PyBytes_FromStringAndSize(
      prepared.canonical_bytes.data(), static_cast<Py_ssize_t>(prepared.canonical_bytes.size())));
  if (!message) return TraceSkip{take_exception_text()};
  std::string error;
  // The host engine does the signing; this code handles only the message and the two signatures
  // that come back.
  Ref signature = call_method1(engine, "local_sign_hybrid", message.get(), error);
  if (!signature) return TraceSkip{"RuntimeError: engine.local_sign_hybrid: " + error};
  std::vector<std::uint8_t> sigs[2];
  // The order matters: index 0 is the classical signature and index 1 the pqc one, and
  // assemble_detection takes them in that order.
  const char* items[] = {"classical_sig", "pqc_sig"};
  for (int i = 0; i < 2; ++i) {
    Ref key = Ref::steal(PyUnicode_FromString(items[i]));
    Ref value = Ref::steal(PyObject_GetItem(signature.get(), key.get()));
    if (!value) {
      return TraceSkip{std::string("RuntimeError: local_sign_hybrid ") + items[i] + ": " +
                       take_exception_text()};
    }
    // An item that is present but does not convert to bytes also skips just this trace, with the
    // converter's Python error as the text.
    if (!to_bytes("local_sign_hybrid", items[i], value.get(), sigs[i])) {
      return TraceSkip{take_exception_text()};
    }
  }
  fenra::lens::DetectionEvent event;
  try {
    event = fenra::lens::assemble_detection(input, prepared, std::move(sigs[0]), std::move(sigs[1]),
                                            key_id);
  } catch (const fenra::lens::EventError& e) {
    return TraceSkip{std::string("RuntimeError: assemble: ") + e.what()};
  }
  const std::string event_json = fenra::lens::detection_event_json(event);
  Ref event_text = Ref::steal(from_string(event_json));
  if (!event_text) return TraceSkip{take_exception_text()};
  // Storing comes last, so a trace skipped at any earlier step has handed no event to the engine.
  Ref stored = call_method1(engine, "put_detection_event", event_text.get(), error);
  if (!stored) return TraceSkip{"RuntimeError: engine.put_detection_event: " + error};
  return std::make_pair(event.detection_id, event.trace_id);
}

// `index` is the trace's position in the batch counted from 0, so the third trace without an id
// gives "fenra_lens_core.process_trace_batch: trace 2 skipped: ValueError: missing trace_id".
void skip_line(std::size_t index, const std::string& text) {
  const std::string line = "fenra_lens_core.process_trace_batch: trace " + std::to_string(index) +
                           " skipped: " + text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // One write may take only part of the line, so the loop goes on from `done`. An error or a
    // zero count drops the rest of the line without affecting the batch.
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Takes over the caller's reference to `value`, also on failure. A null value counts as a failure,
// so a creating call can be passed straight in without its own check.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace

PyObject* process_trace_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature s(
      "process_trace_batch(engine, events, batch_timestamp, consent_timestamp=None, "
      "trace_level=\"detailed\", correlation_metadata=None)");
  BoundArgs b;
  if (!bind(s, args, nargs, kwnames, b)) return nullptr;
  constexpr const char* fn = "process_trace_batch";
  std::vector<std::string> events;
  std::string batch_timestamp;
  std::optional<std::string> consent, level, correlation;
  // The chain stops at the first argument that does not convert, before the engine has been called
  // at all.
  if (!to_string_sequence(fn, "events", b[1], events) ||
      !to_string(fn, "batch_timestamp", b[2], batch_timestamp) ||
      !to_optional_string(fn, "consent_timestamp", b[3], consent) ||
      !to_optional_string(fn, "trace_level", b[4], level) ||
      !to_optional_string(fn, "correlation_metadata", b[5], correlation)) {
    return nullptr;
  }
  PyObject* engine = b[0];
  const std::string batch_id = crypto::random_uuid_v4();
  // Asked once per batch, so every event of the batch is prepared and assembled under the same key
  // id. Failure here ends the whole call, unlike a failing trace.
  const std::optional<std::string> key_id = engine_signing_key_id(engine);
  if (!key_id) return nullptr;
  Ref detections = Ref::steal(PyList_New(0));
  if (!detections) return nullptr;
  std::uint64_t processed = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto outcome = one_trace(engine, events[i], *key_id);
    // Only a TraceSkip lets the batch go on; a Python failure while building the entry below ends
    // the call with that error.
    if (auto* skip = std::get_if<TraceSkip>(&outcome)) {
      skip_line(i, skip->text);
      continue;
    }
    const auto& [detection_id, trace_id] = std::get<std::pair<std::string, std::string>>(outcome);
    Ref entry = Ref::steal(PyDict_New());
    if (!entry || !set_item(entry.get(), "detection_id", from_string(detection_id)) ||
        !set_item(entry.get(), "trace_id", from_string(trace_id)) ||
        !set_item(entry.get(), "severity", from_string("info")) ||
        PyList_Append(detections.get(), entry.get()) < 0) {
      return nullptr;
    }
    // Counts only traces whose entry was appended, so it equals the length of `detections`. With
    // five events and two skips the result says received 5, processed 3.
    ++processed;
  }
  Ref result = Ref::steal(PyDict_New());
  if (!result || !set_item(result.get(), "batch_id", from_string(batch_id)) ||
      !set_item(result.get(), "traces_received", PyLong_FromSize_t(events.size())) ||
      !set_item(result.get(), "traces_processed", PyLong_FromUnsignedLongLong(processed)) ||
      PyDict_SetItemString(result.get(), "detections", detections.get()) < 0) {
    return nullptr;
  }
  return result.release();
}

}  // namespace fenra::py::lens
