// fenra_lens_core.LensClient: component events in, sealed, signed and persisted traces out.
//
// Sovereign path (no engine argument): the process engine's handle; capture_event runs the
// pipeline on the engine's blocking pool with the interpreter lock released, so a host whose
// other threads (or the engine's own Python-facing work) need the lock keep running meanwhile.
// Cohabitation path (engine=<host engine>): every step that signs or persists is a Python call
// on the host's object, made on the calling thread with the lock held.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <variant>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/lens/capture.hpp"
#include "lens/lens_host.hpp"
#include "lens/lens_py.hpp"

namespace fenra::py::lens {

namespace {

namespace json = base::json;
using fenra::lens::CaptureClient;
using fenra::lens::CaptureOutcome;
using fenra::lens::ComponentEvent;

// Turns Python dicts into component events, gathers them into traces by thought_id and reports
// every step back as an outcome dict. client_new fixes the path for the life of the object: with
// an engine argument it builds a CohabitationCapture, otherwise a CaptureClient bound to the
// process engine. capture_event parses the dict first, then hands the event to that client; an
// event that completes a trace also triggers consent check, signing and persisting within the same
// call. Both clients keep unfinished traces in an in-flight store behind a mutex, and orphan_sweep
// purges old entries from that store. No Python API may be touched while the interpreter lock is
// released, so sovereign results and errors are held in C++ values until it is back.
constexpr std::string_view kTarget = "fenra_lens_core::capture::client";

// The cohabitation client: the same store and batch form, signing and persisting through the
// host's engine object.
struct CohabitationCapture {
  // Kept as text, though client_new has already put it through parse_trace_level. It serves twice:
  // as the level of a trace that carries none of its own, and as the level of the batch around it.
  std::string trace_level;
  std::string trace_schema_version;
  // None and an empty string both count as no consent; a completed trace is then dropped before
  // anything is signed.
  std::optional<std::string> consent_timestamp;
  // When set, the bytes of each batch are also written to a file in this directory just before
  // they go to the host.
  std::optional<std::string> local_copy_dir;
  std::optional<fenra::lens::CorrelationMetadata> correlation_metadata;
  // Copied into a completed trace that has no profile of its own.
  std::optional<json::Value> deployment_profile;
  std::mutex inflight_mutex;  // guards inflight
  fenra::lens::InflightStore inflight;
  // Numbers the local copies from 0 for each client. It is atomic because the file is named after
  // inflight_mutex has been released.
  std::atomic<std::uint64_t> tee_sequence{0};
  // An owned reference, so the host's engine lives at least as long as this client. Its release is
  // a Python operation too, which is why the last share of this struct has to go while the lock is
  // held.
  Ref engine;  // the host's object; touched only with the interpreter lock held
};

// The instance is raw memory from Python's allocator, where no C++ constructor runs, so the shared
// pointers sit on the heap behind plain pointers. Exactly one of the two is set once client_new
// returns, and the methods choose their path by testing cohabitation for null.
struct LensClientObject {
  PyObject ob_base;
  std::shared_ptr<CaptureClient>* sovereign;
  std::shared_ptr<CohabitationCapture>* cohabitation;
};

// Filled by lens_client_type on its first success and kept from then on.
PyObject* g_client_type = nullptr;

// json.dumps(value) parsed as one strict JSON value; none with an exception set. A parse failure
// raises ValueError `prefix` and the parser's message; json's own failures propagate unchanged.
std::optional<json::Value> dumped_json(PyObject* value, const std::string& prefix) {
  Ref module = Ref::steal(PyImport_ImportModule("json"));
  if (!module) return std::nullopt;
  Ref text = Ref::steal(PyObject_CallMethod(module.get(), "dumps", "O", value));
  if (!text) return std::nullopt;
  Py_ssize_t size = 0;
  // The bytes belong to the str object, so they stay valid just as long as text does. The explicit
  // size spares the parser a search for a terminator.
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return std::nullopt;
  try {
    return json::parse(std::string_view(data, static_cast<std::size_t>(size)));
  } catch (const base::Error& e) {
    // The parser throws a C++ exception, which must not travel into the interpreter's C frames; it
    // is turned into a Python one here. This branch is for text that json.dumps was willing to
    // write but the parser refuses.
    raise_text(PyExc_ValueError, prefix + e.what());
    return std::nullopt;
  }
}

// Built once, on first use. The order of the parameters in this text fixes the indices into
// BoundArgs that client_new uses, so moving one here means renumbering there.
const Signature& client_signature() {
  static const Signature s(
      "LensClient(consent_timestamp, trace_level, engine=None, trace_schema_version=\"3.0.0\", "
      "deployment_profile=None, consent_attesting_key_id=None, local_copy_dir=None, "
      "deployment_region=None, deployment_type=None, agent_role=None, agent_template=None, "
      "share_location=False, user_location=None, user_timezone=None, user_latitude=None, "
      "user_longitude=None)");
  return s;
}

// Folds "" into none, so an empty label is treated as one that was not given.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Works in three stages: convert and check all arguments, build the values both paths share, then
// create the one client that is wanted. Everything that can be wrong with the arguments is
// reported before the engine lookup, so a bad trace_level gives ValueError even when no engine
// exists.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArgs b;
  if (!bind(client_signature(), args, kwargs, b)) return nullptr;
  constexpr const char* fn = "LensClient";
  std::optional<std::string> consent_timestamp, consent_key, copy_dir, region, dtype, role, templ,
      location, timezone;
  std::string trace_level, schema = "3.0.0";
  bool share_location = false;
  std::optional<double> latitude, longitude;
  // Both an omitted argument and an explicit None leave out empty, which keeps "not given" apart
  // from a real coordinate of 0.0.
  auto optional_double = [&](const char* param, PyObject* value, std::optional<double>& out) {
    if (value == nullptr || value == Py_None) return true;
    double d = 0;
    if (!to_double(fn, param, value, d)) return false;
    out = d;
    return true;
  };
  // The chain stops at the first conversion that fails and leaves that exception for the caller.
  // Indices 2 and 4, engine and deployment_profile, are missing here because they are handled as
  // Python objects further down.
  if (!to_optional_string(fn, "consent_timestamp", b[0], consent_timestamp) ||
      !to_string(fn, "trace_level", b[1], trace_level) ||
      !to_string(fn, "trace_schema_version", b[3], schema) ||
      !to_optional_string(fn, "consent_attesting_key_id", b[5], consent_key) ||
      !to_optional_string(fn, "local_copy_dir", b[6], copy_dir) ||
      !to_optional_string(fn, "deployment_region", b[7], region) ||
      !to_optional_string(fn, "deployment_type", b[8], dtype) ||
      !to_optional_string(fn, "agent_role", b[9], role) ||
      !to_optional_string(fn, "agent_template", b[10], templ) ||
      !to_bool(fn, "share_location", b[11], share_location) ||
      !to_optional_string(fn, "user_location", b[12], location) ||
      !to_optional_string(fn, "user_timezone", b[13], timezone) ||
      !optional_double("user_latitude", b[14], latitude) ||
      !optional_double("user_longitude", b[15], longitude)) {
    return nullptr;
  }
  // Called only for its check; the parsed level is discarded and the text itself is stored.
  try {
    (void)fenra::lens::parse_trace_level(trace_level);
  } catch (const fenra::lens::LensValueError& e) {
    return raise_text(PyExc_ValueError, e.what());
  }
  std::optional<json::Value> profile;
  if (b[4] != nullptr && b[4] != Py_None) {
    profile = dumped_json(b[4], "deployment_profile: failed to parse as JSON: ");
    if (!profile) return nullptr;
  }
  // Any level but generic logs a warning and construction carries on.
  if (trace_level != "generic") {
    base::log::warn(kTarget,
                    "LensClient constructed with NullScrubber at non-generic trace level — "
                    "pre-scrub on the agent side or await configurable-scrubber follow-up "
                    "(FenraVevoRodi#11). PII egress handled by correlation fuzz invariant + "
                    "shim-side trace-level gating. See FenraPersist#89 relay-no-rescrub boundary.",
                    {{"trace_level", trace_level}});
  }
  fenra::lens::CorrelationMetadata metadata;
  metadata.deployment_region = non_empty(region);
  metadata.deployment_type = non_empty(dtype);
  metadata.agent_role = non_empty(role);
  metadata.agent_template = non_empty(templ);
  // Without share_location the four location values are dropped even when the caller supplied
  // them. With it, the coordinates pass through coarse_coordinate first, so the exact figures are
  // not stored in the client.
  if (share_location) {
    metadata.user_location = non_empty(location);
    metadata.user_timezone = non_empty(timezone);
    if (latitude) metadata.user_latitude = fenra::lens::coarse_coordinate(*latitude);
    if (longitude) metadata.user_longitude = fenra::lens::coarse_coordinate(*longitude);
  }
  std::optional<fenra::lens::CorrelationMetadata> correlation;
  // If every field is empty the whole block stays none. On the cohabitation path this means the
  // batch gets no correlation metadata at all, rather than an empty object.
  if (!metadata.empty()) correlation = std::move(metadata);

  // The type's own allocator also takes a reference on the type, which client_dealloc gives back.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (b[2] != nullptr && b[2] != Py_None) {
    auto capture = std::make_shared<CohabitationCapture>();
    capture->trace_level = trace_level;
    capture->trace_schema_version = schema;
    capture->consent_timestamp = consent_timestamp;
    capture->local_copy_dir = copy_dir;
    capture->correlation_metadata = correlation;
    capture->deployment_profile = profile;
    // The caller's argument is only borrowed for this call, so a reference of its own is taken for
    // the client to keep.
    capture->engine = Ref::borrow(b[2]);
    PyObject* self = alloc(type, 0);
    // On failure the local capture goes out of scope here and gives up the engine reference, still
    // with the lock held.
    if (self == nullptr) return nullptr;
    auto* object = reinterpret_cast<LensClientObject*>(self);
    // The pointer of the other path is set to null explicitly, since client_dealloc deletes both
    // and client_capture_event branches on one of them.
    object->sovereign = nullptr;
    object->cohabitation = new std::shared_ptr<CohabitationCapture>(std::move(capture));
    return self;
  }
  // A construction in progress holds the engine slot: wait for it without the lock.
  std::optional<engine::EngineHandle> handle =
      without_gil([] { return engine::EngineHandle::current(); });
  // Nothing is constructed on the caller's behalf: without a process engine and without an engine
  // argument the client cannot exist.
  if (!handle) {
    return raise_text(PyExc_RuntimeError,
                      "no process Engine — host must construct fenra_persist.Engine first. For "
                      "pip cohabitation (two-wheel deployment) pass engine=<host_engine> to "
                      "LensClient to fix FenraVevoRodi#43.1.");
  }
  auto client = std::make_shared<CaptureClient>();
  client->trace_level = trace_level;
  client->trace_schema_version = schema;
  client->consent_attesting_key_id = consent_key;
  client->consent_timestamp = consent_timestamp;
  client->local_copy_dir = copy_dir;
  client->correlation_metadata = correlation;
  client->deployment_profile = profile;
  // The client holds its own handle to the engine, so later calls do not look up the current one
  // again.
  client->engine = std::make_shared<const engine::EngineHandle>(std::move(*handle));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<LensClientObject*>(self);
  object->cohabitation = nullptr;
  object->sovereign = new std::shared_ptr<CaptureClient>(std::move(client));
  return self;
}

// The native clients are destroyed first, the object's memory is freed next and the type is
// released last. The type has to be read before free_fn, because self is gone after it.
void client_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<LensClientObject*>(self);
  std::shared_ptr<CaptureClient>* sovereign = std::exchange(object->sovereign, nullptr);
  std::shared_ptr<CohabitationCapture>* cohabitation = std::exchange(object->cohabitation, nullptr);
  delete cohabitation;  // drops the host engine's reference with the lock held
  if (sovereign != nullptr) {
    // The last engine share may hand the runtime to teardown, which never waits here.
    delete sovereign;
  }
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// ---- component parsing ------------------------------------------------------------------------

bool required_text(PyObject* dict, const char* key, std::string& out) {
  // Reads one mandatory str field. A missing key and a value of another type both give ValueError,
  // with different texts, and an explicit None falls under the second. An empty string is
  // accepted. The text is copied into out, so the event does not depend on the dict afterwards.
  PyObject* value = PyDict_GetItemString(dict, key);  // borrowed
  if (value == nullptr) {
    if (PyErr_Occurred()) return false;
    raise_text(PyExc_ValueError,
               std::string("component dict missing required field \"") + key + "\"");
    return false;
  }
  if (!PyUnicode_Check(value)) {
    raise_text(PyExc_ValueError, std::string("component field \"") + key + "\" must be a str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// A missing key and None both succeed and leave out as it was. This is the difference from
// required_text; other types are refused in the same way.
bool optional_text(PyObject* dict, const char* key, std::optional<std::string>& out) {
  PyObject* value = PyDict_GetItemString(dict, key);
  if (value == nullptr) return !PyErr_Occurred();
  if (value == Py_None) return true;
  if (!PyUnicode_Check(value)) {
    raise_text(PyExc_ValueError,
               std::string("component field \"") + key + "\" must be a str or None");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out = std::string(data, static_cast<std::size_t>(size));
  return true;
}

// Builds an event that owns all its data, which lets the sovereign path use it with the
// interpreter lock released. Fields are checked in the order written, so a dict lacking both
// thought_id and timestamp is reported for thought_id alone. Unknown keys are ignored.
std::optional<ComponentEvent> parse_component(PyObject* component) {
  if (!PyDict_Check(component)) {
    argument_type_error("capture_event", "component", "dict", component);
    return std::nullopt;
  }
  ComponentEvent e;
  if (!required_text(component, "event_type", e.event_type) ||
      !required_text(component, "thought_id", e.thought_id) ||
      !required_text(component, "timestamp", e.timestamp) ||
      !required_text(component, "agent_id_hash", e.agent_id_hash) ||
      !optional_text(component, "task_id", e.task_id) ||
      !optional_text(component, "trace_level", e.trace_level)) {
    return std::nullopt;
  }
  PyObject* data = PyDict_GetItemString(component, "data");
  if (data == nullptr && PyErr_Occurred()) return std::nullopt;
  // A missing data key and None both keep the payload that ComponentEvent starts with.
  if (data != nullptr && data != Py_None) {
    std::optional<json::Value> value =
        dumped_json(data, "component field \"data\" is not JSON-serializable: ");
    if (!value) return std::nullopt;
    e.data = std::move(*value);
  }
  return e;
}

// ---- outcomes ---------------------------------------------------------------------------------

bool set_text(PyObject* dict, const char* key, std::string_view text) {
  // The dict takes its own reference to the value, so the local one can be dropped on return. If
  // the string cannot be made, the insert is skipped and the exception stays set.
  Ref value = Ref::steal(from_string(text));
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}
bool set_u64(PyObject* dict, const char* key, std::uint64_t n) {
  Ref value = Ref::steal(PyLong_FromUnsignedLongLong(n));
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Both paths end here, so a host sees the same dict shapes whichever one ran. The "outcome" key is
// present in every successful result.
PyObject* outcome_dict(const CaptureOutcome& outcome) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  bool ok = true;
  if (std::holds_alternative<fenra::lens::Opened>(outcome)) {
    ok = set_text(dict.get(), "outcome", "opened");
  } else if (std::holds_alternative<fenra::lens::Appended>(outcome)) {
    ok = set_text(dict.get(), "outcome", "appended");
  } else if (const auto* r = std::get_if<fenra::lens::Rejected>(&outcome)) {
    ok = set_text(dict.get(), "outcome", "rejected") && set_text(dict.get(), "raw", r->raw);
  } else if (const auto* c = std::get_if<fenra::lens::ConsentBlocked>(&outcome)) {
    ok = set_text(dict.get(), "outcome", "consent_blocked") &&
         set_text(dict.get(), "reason", c->reason);
  } else {
    // The last alternative is taken by elimination. A new outcome type needs its own branch above,
    // or std::get throws std::bad_variant_access for it.
    const auto& s = std::get<fenra::lens::SealedAndPersisted>(outcome);
    ok = set_text(dict.get(), "outcome", "sealed_and_persisted") &&
         set_text(dict.get(), "trace_id", s.trace_id) &&
         set_u64(dict.get(), "trace_events_inserted", s.trace_events_inserted) &&
         set_u64(dict.get(), "signatures_verified", s.signatures_verified);
  }
  // If an insert failed, Ref frees the half-filled dict and null is returned with the Python
  // exception pending.
  return ok ? dict.release() : nullptr;
}

// ---- cohabitation path ------------------------------------------------------------------------

bool summary_count(PyObject* summary, const char* key, std::uint64_t& out) {
  // A missing counter is an error and is not read as 0: a summary without signatures_verified
  // raises "receive_and_persist summary missing 'signatures_verified'".
  PyObject* value = PyDict_GetItemString(summary, key);
  if (value == nullptr) {
    if (!PyErr_Occurred()) {
      raise_text(PyExc_RuntimeError,
                 std::string("receive_and_persist summary missing '") + key + "'");
    }
    return false;
  }
  return to_u64("receive_and_persist", key, value, out);
}

bool signature_bytes(PyObject* result, const char* item, std::vector<std::uint8_t>& out) {
  // Uses the general item lookup, so the host may return any object that supports
  // result["classical_sig"], not just a dict.
  Ref key = Ref::steal(PyUnicode_FromString(item));
  if (!key) return false;
  Ref value = Ref::steal(PyObject_GetItem(result, key.get()));
  if (!value) {
    // The text of the original exception is taken into the message, so the caller gets a
    // RuntimeError that names the item, whatever the lookup itself raised.
    raise_text(PyExc_RuntimeError,
               std::string("local_sign_hybrid ") + item + ": " + take_exception_text());
    return false;
  }
  return to_bytes("local_sign_hybrid", item, value.get(), out);
}

// Runs one event through accumulate, consent, defaults, canonical bytes, signing, batch, local
// copy and persist. Most events stop at the first step with "opened" or "appended"; the rest runs
// only for the event that completes a trace. From consent onwards the trace is held only in this
// local variable, so an error on the way ends the call without putting it back into the store.
PyObject* cohabitation_capture(CohabitationCapture& c, ComponentEvent event) {
  fenra::lens::AccumulateResult step;
  {
    // The mutex covers the store alone. Calls into the host can let other Python threads run; if
    // the mutex were still held then, a second capture_event would wait for it while holding the
    // interpreter lock, and neither thread could go on.
    std::lock_guard lock(c.inflight_mutex);
    // Copied first, since the event that contains this text is moved in the next statement.
    const std::string trace_id = event.thought_id;
    step = c.inflight.accumulate(std::move(event), trace_id);
  }
  if (std::holds_alternative<fenra::lens::Opened>(step)) return outcome_dict(fenra::lens::Opened{});
  if (std::holds_alternative<fenra::lens::Appended>(step)) {
    return outcome_dict(fenra::lens::Appended{});
  }
  if (auto* r = std::get_if<fenra::lens::Rejected>(&step)) return outcome_dict(*r);
  fenra::lens::SealedTrace trace = std::move(std::get<fenra::lens::Completed>(step).trace);
  // Consent is looked at when a trace completes, not on each event, so a client without consent
  // still answers "opened" and "appended" before the final "consent_blocked".
  if (!c.consent_timestamp || c.consent_timestamp->empty()) {
    base::log::debug(kTarget, "no consent configured — trace dropped (cohabitation path)",
                     {{"trace_id", trace.trace_id}});
    return outcome_dict(fenra::lens::ConsentBlocked{"no_consent"});
  }
  // What the trace brought with it wins over the client's settings. Both defaults are filled in
  // before canonical_bytes_for reads the trace, so the signature is made over the trace in its
  // final form.
  if (!trace.deployment_profile && c.deployment_profile)
    trace.deployment_profile = c.deployment_profile;
  if (!trace.trace_level) trace.trace_level = c.trace_level;
  // The batch takes the client's level even when the trace has its own. A client at "generic"
  // sealing a trace marked "detailed" sends a generic batch holding a detailed trace.
  fenra::lens::BatchParameters params{fenra::lens::batch_timestamp_now(), *c.consent_timestamp,
                                      c.trace_level, c.trace_schema_version, std::nullopt};
  if (c.correlation_metadata) {
    params.correlation_metadata = fenra::lens::correlation_metadata_value(*c.correlation_metadata);
  }
  std::string canonical;
  try {
    canonical = fenra::lens::canonical_bytes_for(trace);
  } catch (const base::Error& e) {
    return raise_text(PyExc_RuntimeError, std::string("canonical_bytes: ") + e.what());
  }
  PyObject* engine = c.engine.get();
  // Asked of the host for each completed trace and not cached in the client.
  const std::optional<std::string> key_id = engine_signing_key_id(engine);
  if (!key_id) return nullptr;
  Ref message = Ref::steal(
      PyBytes_FromStringAndSize(canonical.data(), static_cast<Py_ssize_t>(canonical.size())));
  if (!message) return nullptr;
  // Filled by the call helpers when a host method raises, then placed behind the method's name in
  // the RuntimeError.
  std::string error;
  Ref signed_result = call_method1(engine, "local_sign_hybrid", message.get(), error);
  if (!signed_result) return raise_text(PyExc_RuntimeError, "engine.local_sign_hybrid: " + error);
  std::vector<std::uint8_t> classical, pqc;
  if (!signature_bytes(signed_result.get(), "classical_sig", classical)) return nullptr;
  // Checked before the signature is put on the trace, so a wrong size stops here and nothing is
  // persisted. A 32-byte value gives "local_sign_hybrid classical_sig is 32 bytes, expected 64".
  if (classical.size() != 64) {
    return raise_text(PyExc_RuntimeError, "local_sign_hybrid classical_sig is " +
                                              std::to_string(classical.size()) +
                                              " bytes, expected 64");
  }
  if (!signature_bytes(signed_result.get(), "pqc_sig", pqc)) return nullptr;
  Ref pqc_key = call_method0(engine, "local_pqc_public_key_b64", error);
  if (!pqc_key) {
    return raise_text(PyExc_RuntimeError, "engine.local_pqc_public_key_b64: " + error);
  }
  std::string pqc_key_text;
  if (!to_string("local_pqc_public_key_b64", "result", pqc_key.get(), pqc_key_text)) return nullptr;
  const std::optional<std::vector<std::uint8_t>> pqc_public = decode_b64_text(pqc_key_text, error);
  if (!pqc_public)
    return raise_text(PyExc_RuntimeError, "decode local_pqc_public_key_b64: " + error);
  // The host's single key id is used for both the classical and the post-quantum half. This must
  // come before build_batch_bytes, or the batch would carry an unsigned trace.
  fenra::lens::stamp_hybrid_signature(trace, classical, *key_id, pqc, *pqc_public, *key_id);
  std::string batch;
  try {
    batch = fenra::lens::build_batch_bytes({trace}, params);
  } catch (const base::Error& e) {
    return raise_text(PyExc_RuntimeError, std::string("build_batch_bytes: ") + e.what());
  }
  // Written before the persist call, so the copy is on disk even if the host then refuses the
  // batch. A failed write only logs a warning.
  if (c.local_copy_dir) {
    const std::uint64_t seq = c.tee_sequence.fetch_add(1);
    const std::string path =
        (std::filesystem::path(*c.local_copy_dir) / fenra::lens::tee_file_name(seq)).string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // Saved at once, because later library calls may overwrite errno. The warning uses this value
    // if the open failed and the current errno if the write or the close did.
    const int open_errno = errno;
    bool ok = file != nullptr && std::fwrite(batch.data(), 1, batch.size(), file) == batch.size();
    // fclose runs even after a short write, to give the handle back. Its result counts as well:
    // buffered bytes may reach the disk only now, so a full disk can show up here first.
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    if (!ok) {
      base::log::warn(kTarget,
                      "tee write failed (best-effort; persist continues): " +
                          std::string(std::strerror(file == nullptr ? open_errno : errno)) +
                          " [cohabitation path]",
                      {{"trace_id", trace.trace_id}, {"seq", seq}, {"path", path}});
    }
  }
  Ref body =
      Ref::steal(PyBytes_FromStringAndSize(batch.data(), static_cast<Py_ssize_t>(batch.size())));
  if (!body) return nullptr;
  Ref summary = call_method1(engine, "receive_and_persist", body.get(), error);
  if (!summary) return raise_text(PyExc_RuntimeError, "engine.receive_and_persist: " + error);
  if (!PyDict_Check(summary.get())) {
    argument_type_error("receive_and_persist", "result", "dict", summary.get());
    return nullptr;
  }
  // Both counts are the host's own figures from the summary, not computed from the trace.
  fenra::lens::SealedAndPersisted sealed{trace.trace_id, 0, 0};
  if (!summary_count(summary.get(), "trace_events_inserted", sealed.trace_events_inserted) ||
      !summary_count(summary.get(), "signatures_verified", sealed.signatures_verified)) {
    return nullptr;
  }
  base::log::debug(kTarget, "client (cohabitation) sealed and persisted trace",
                   {{"trace_id", trace.trace_id},
                    {"trace_events", sealed.trace_events_inserted},
                    {"signatures_verified", sealed.signatures_verified}});
  return outcome_dict(sealed);
}

// ---- methods ----------------------------------------------------------------------------------

constexpr const char* kRuntimeGone = "persist runtime handle not available";

PyObject* client_capture_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static const Signature s("capture_event($self, component)");
  BoundArgs bound;
  if (!bind(s, args, nargs, kwnames, bound)) return nullptr;
  // Parsing needs Python objects, so it is finished before either path starts; an invalid dict
  // leaves the in-flight store unchanged.
  std::optional<ComponentEvent> event = parse_component(bound[0]);
  if (!event) return nullptr;
  auto* object = reinterpret_cast<LensClientObject*>(self);
  if (object->cohabitation != nullptr) {
    // A share of its own keeps the client alive through the host calls, during which other Python
    // code can run.
    std::shared_ptr<CohabitationCapture> capture = *object->cohabitation;
    return cohabitation_capture(*capture, std::move(*event));
  }
  std::shared_ptr<CaptureClient> client = *object->sovereign;
  // Three slots carry the result out of the unlocked block. They are plain C++ values, because
  // creating a Python object or exception there would need the interpreter lock.
  std::optional<CaptureOutcome> outcome;
  std::optional<PendingError> failure;
  std::optional<std::string> capture_error;
  bool no_runtime = false;
  {
    // The lock comes back when this block ends, also when the pipeline throws, and that happens
    // before any of the raise calls below.
    GilRelease unlocked;
    if (!client->engine->has_runtime()) {
      no_runtime = true;
    } else {
      try {
        // The lambda refers to locals of this frame. That holds because run returns the outcome
        // itself, so this thread is still here while the pipeline works.
        outcome = client->engine->run(
            [&client, &event] { return fenra::lens::capture(*client, std::move(*event)); });
      } catch (const fenra::lens::CaptureError& e) {
        capture_error = e.what();
      } catch (...) {
        failure = capture_current_exception();
      }
    }
  }
  if (no_runtime) return raise_text(PyExc_RuntimeError, kRuntimeGone);
  if (capture_error) return raise_text(PyExc_RuntimeError, "capture_event: " + *capture_error);
  if (failure) return raise(*failure);
  return outcome_dict(*outcome);
}

PyObject* client_orphan_sweep(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature s("orphan_sweep($self, max_age_secs=3600)");
  BoundArgs bound;
  if (!bind(s, args, nargs, kwnames, bound)) return nullptr;
  std::uint64_t max_age = 3600;
  // An omitted argument arrives as null and keeps the 3600 seconds, one hour, set above.
  if (bound[0] != nullptr && !to_u64("orphan_sweep", "max_age_secs", bound[0], max_age)) {
    return nullptr;
  }
  // Taken before the mutex, so time spent waiting for it does not make the traces look older.
  const base::Instant now = base::Instant::now();
  auto* object = reinterpret_cast<LensClientObject*>(self);
  std::uint64_t purged = 0;
  if (object->cohabitation != nullptr) {
    CohabitationCapture& c = **object->cohabitation;
    std::lock_guard lock(c.inflight_mutex);
    purged = c.inflight.purge_older_than(max_age, now);
  } else {
    CaptureClient& c = **object->sovereign;
    // The sweep itself does not use the runtime, yet the sovereign path refuses to run without it,
    // giving the same error as capture_event. The cohabitation path has no such check.
    if (!c.engine->has_runtime()) return raise_text(PyExc_RuntimeError, kRuntimeGone);
    std::lock_guard lock(c.inflight_mutex);
    purged = c.inflight.purge_older_than(max_age, now);
  }
  return PyLong_FromUnsignedLongLong(purged);
}

// Python splits the text at the "--" line: the first part becomes __text_signature__, the rest
// __doc__. The parameter names are written out again here and have to follow the Signature used
// for binding.
constexpr const char* kCaptureDoc =
    "capture_event($self, component)\n--\n\n"
    "Feed one component event into the capture pipeline.\n\n"
    "component keys: event_type, thought_id, timestamp, agent_id_hash (str, required); task_id, "
    "trace_level (str or None); data (dict, an opaque event payload, default {}). thought_id "
    "also serves as the resulting trace's trace_id.\n\n"
    "Returns one of {\"outcome\": \"opened\"}, {\"outcome\": \"appended\"}, {\"outcome\": "
    "\"rejected\", \"raw\": ...} (typed rejection (FenraLens#13): log raw), {\"outcome\": "
    "\"sealed_and_persisted\", \"trace_id\", \"trace_events_inserted\", "
    "\"signatures_verified\"}, {\"outcome\": \"consent_blocked\", \"reason\": ...}.\n\n"
    "Raises ValueError for missing required fields, RuntimeError when the persist runtime "
    "handle is gone (sovereign path) or the sign or persist step fails (both paths).";
constexpr const char* kSweepDoc =
    "orphan_sweep($self, max_age_secs=3600)\n--\n\n"
    "Purge orphaned (never-sealed) in-flight traces older than\n`max_age_secs` seconds.\n\n"
    "Returns the count of traces purged (int).";

// The functions take the fast-call argument list, so their pointers are cast through a neutral
// function type. The flags tell Python which form to call and must match the real parameters. The
// type keeps pointing at this table, hence its static lifetime.
PyMethodDef kClientMethods[] = {
    {"capture_event",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_capture_event)),
     METH_FASTCALL | METH_KEYWORDS, kCaptureDoc},
    {"orphan_sweep",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_orphan_sweep)),
     METH_FASTCALL | METH_KEYWORDS, kSweepDoc},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kClientDoc =
    "LensClient(consent_timestamp, trace_level, engine=None, trace_schema_version=..., "
    "deployment_profile=None, consent_attesting_key_id=None, local_copy_dir=None, "
    "deployment_region=None, deployment_type=None, agent_role=None, agent_template=None, "
    "share_location=False, user_location=None, user_timezone=None, user_latitude=None, "
    "user_longitude=None)\n--\n\n"
    "Client-mode Python handle: assembles component events from the agent's\n"
    "`reasoning_event_stream` into sealed, signed, persisted traces.\n\n"
    "Single-wheel (sovereign) path: construct fenra_persist.Engine first, then\n"
    "    client = LensClient(consent_ts, \"generic\")\n\n"
    "Cohabitation path: pass the host engine; signing and persisting go through its Python\n"
    "methods with receive_and_persist's default pre_verified=False, so the host engine\n"
    "verifies the trace signature against its own federation keys:\n"
    "    client = LensClient(consent_ts, \"generic\", engine=host_engine)\n\n"
    "Consent on the cohabitation path is the configured consent_timestamp only;\n"
    "consent_attesting_key_id has no effect there.\n\n"
    "Scrubber policy: the host engine scrubs with its own configured scrubber; the lens core\n"
    "passes none. At the generic level no content text is carried; at detailed or full_traces\n"
    "the agent must scrub before emitting events.";

}  // namespace

// Creates the type on the first call and returns the same one afterwards, as a borrowed reference.
// A failure leaves the cache null with the exception set, so a later call tries again. Without the
// base-type flag, Python code cannot subclass LensClient.
PyObject* lens_client_type() {
  if (g_client_type != nullptr) return g_client_type;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(client_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
      {Py_tp_methods, kClientMethods},
      {Py_tp_doc, const_cast<char*>(kClientDoc)},
      {0, nullptr},
  };
  static PyType_Spec type_slots = {"fenra_lens_core.LensClient",
                             static_cast<int>(sizeof(LensClientObject)), 0, Py_TPFLAGS_DEFAULT,
                             slots};
  g_client_type = PyType_FromSpec(&type_slots);
  return g_client_type;
}

}  // namespace fenra::py::lens
