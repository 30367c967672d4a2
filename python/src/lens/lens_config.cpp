// UxConfig, ScoringConfig, PeerAcl and EgressFilter: immutable value classes built once by
// their constructors, with read-only attributes and fixed text forms.

#include <string>
#include <string_view>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "fenra/lens/detection.hpp"
#include "fenra/lens/trace.hpp"
#include "lens/lens_py.hpp"

namespace fenra::py::lens {

namespace {

// Exposes four small C++ configuration values to Python, each as a type whose instances hold one
// heap-allocated value. Construction binds and converts the arguments into a plain struct, and
// make_instance moves it into a new object; from then on the getters and the repr only read it.
// Each type is created on demand by its *_type function and cached in a global. Other C++ code
// gets at the value through the *_of functions, which check the object's type before the unchecked
// cast in value_of.
template <typename T>
struct Box {
  PyObject ob_base;
  T* value;
};

// A plain cast with no check. It is sound only for an instance of the type made for T: getters and
// reprs get that from Python, which checks self, and checked_value tests it first.
template <typename T>
T* value_of(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->value;
}

// The object is allocated before the value, so a failed allocation has nothing to undo. type may
// be a Python subclass, in which case its allocator is used and the result is an instance of that
// subclass.
template <typename T>
PyObject* make_instance(PyObject* type, T value) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<Box<T>*>(self)->value = new T(std::move(value));
  return self;
}

// Frees the value, then the object, then the type reference taken by the allocator. The type is
// read from the object rather than from a global, because it may be a subclass, and it must be
// read before the memory is released.
template <typename T>
void box_dealloc(PyObject* self) {
  delete std::exchange(reinterpret_cast<Box<T>*>(self)->value, nullptr);
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The spec is a local because it is needed just for the call. The method and getter tables it
// leads to are a different matter: the type goes on using them, so callers pass static ones. The
// base-type flag lets Python code subclass all four types.
PyObject* create_type(const char* name, int basic_size, PyType_Slot* slots) {
  PyType_Spec type_slots = {name, basic_size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  return PyType_FromSpec(&type_slots);
}

// Converts anything with __index__, so True passes as 1 while 1.0 and "1" are type errors. An
// omitted argument succeeds and leaves the default in out.
bool to_i32(std::string_view fn, std::string_view param, PyObject* value, std::int32_t& out) {
  if (value == nullptr) return true;
  if (!PyIndex_Check(value)) {
    argument_type_error(fn, param, "int", value);
    return false;
  }
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return false;
  const long long n = PyLong_AsLongLong(index.get());
  // -1 is both a valid value and the error signal, so the pending exception decides. A number too
  // large for 64 bits ends here with Python's own OverflowError.
  if (n == -1 && PyErr_Occurred()) return false;
  // Narrowing is checked by hand: 2147483647 is accepted, 2147483648 raises OverflowError instead
  // of wrapping to a negative number.
  if (n < INT32_MIN || n > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::int32_t>(n);
  return true;
}

// ---- UxConfig ---------------------------------------------------------------------------------

const Signature& ux_signature() {
  // Supplies the names and order for bound: index 0 is api_root and index 1 is web_root.
  static const Signature s("UxConfig(api_root=\"/lens/api/v1\", web_root=None)");
  return s;
}

// The value is filled completely before any Python object exists, so a failed conversion just
// returns with its exception set.
PyObject* ux_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArgs bound;
  if (!bind(ux_signature(), args, kwargs, bound)) return nullptr;
  UxConfigValue v;
  if (!to_string("UxConfig", "api_root", bound[0], v.api_root) ||
      !to_optional_string("UxConfig", "web_root", bound[1], v.web_root)) {
    return nullptr;
  }
  return make_instance(reinterpret_cast<PyObject*>(type), std::move(v));
}

PyObject* ux_repr(PyObject* self) {
  const UxConfigValue& v = *value_of<UxConfigValue>(self);
  // An optional prints as Some(...) or None, not in Python syntax, so the result cannot be
  // evaluated back into a UxConfig.
  const std::string text =
      "UxConfig(api_root=" + fenra::lens::quoted(v.api_root) + ", web_root=" +
      (v.web_root ? "Some(" + fenra::lens::quoted(*v.web_root) + ")" : std::string("None")) + ")";
  // The length is passed because the strings come from the caller and could hold a zero character,
  // at which the variant without a length would stop.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* ux_api_root(PyObject* self, void*) {
  return from_string(value_of<UxConfigValue>(self)->api_root);
}
PyObject* ux_web_root(PyObject* self, void*) {
  return from_optional_string(value_of<UxConfigValue>(self)->web_root);
}

// The null in the setter position is what makes the attributes read-only: assigning to one raises
// AttributeError. The same holds for the other getter tables here.
PyGetSetDef kUxGetSet[] = {
    {"api_root", ux_api_root, nullptr, nullptr, nullptr},
    {"web_root", ux_web_root, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- ScoringConfig ----------------------------------------------------------------------------

const Signature& scoring_signature() {
  static const Signature s("ScoringConfig(sample_size_gate=500, vantrel_calibration_version=0)");
  return s;
}

// The two numbers have different ranges: the gate goes through the unsigned conversion, while the
// calibration version is signed and may be negative, so vantrel_calibration_version=-1 is valid.
PyObject* scoring_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArgs bound;
  if (!bind(scoring_signature(), args, kwargs, bound)) return nullptr;
  ScoringConfigValue v;
  if (!to_u32("ScoringConfig", "sample_size_gate", bound[0], v.sample_size_gate) ||
      !to_i32("ScoringConfig", "vantrel_calibration_version", bound[1],
              v.vantrel_calibration_version)) {
    return nullptr;
  }
  return make_instance(reinterpret_cast<PyObject*>(type), v);
}

PyObject* scoring_repr(PyObject* self) {
  const ScoringConfigValue& v = *value_of<ScoringConfigValue>(self);
  const std::string text =
      "ScoringConfig(sample_size_gate=" + std::to_string(v.sample_size_gate) +
      ", vantrel_calibration_version=" + std::to_string(v.vantrel_calibration_version) + ")";
  // Holds just fixed text and decimal digits, so a terminated string is enough here.
  return PyUnicode_FromString(text.c_str());
}

PyObject* scoring_gate(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(value_of<ScoringConfigValue>(self)->sample_size_gate);
}
PyObject* scoring_version(PyObject* self, void*) {
  return PyLong_FromLong(value_of<ScoringConfigValue>(self)->vantrel_calibration_version);
}

PyGetSetDef kScoringGetSet[] = {
    {"sample_size_gate", scoring_gate, nullptr, nullptr, nullptr},
    {"vantrel_calibration_version", scoring_version, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- PeerAcl ----------------------------------------------------------------------------------

const Signature& acl_signature() {
  static const Signature s("PeerAcl(allow_list=None)");
  return s;
}

// An omitted list and None keep the kind that PeerAclValue starts with. An empty list is something
// else: it selects kAllowList with no entries. Code that tests the list for emptiness instead of
// looking at kind would mix the two up.
PyObject* acl_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArgs bound;
  if (!bind(acl_signature(), args, kwargs, bound)) return nullptr;
  PeerAclValue v;
  if (bound[0] != nullptr && bound[0] != Py_None) {
    v.kind = PeerAclValue::Kind::kAllowList;
    if (!to_optional_string_list("PeerAcl", "allow_list", bound[0], v.allow_list)) return nullptr;
  }
  return make_instance(reinterpret_cast<PyObject*>(type), std::move(v));
}

// Shows the kind alone and replaces the entries with "...", so key names do not reach logs through
// the repr. The switch has no default, which lets a compiler warn when a new kind is added without
// a text.
PyObject* acl_repr(PyObject* self) {
  switch (value_of<PeerAclValue>(self)->kind) {
    case PeerAclValue::Kind::kAllowAll:
      return PyUnicode_FromString("PeerAcl(AllowAll)");
    case PeerAclValue::Kind::kAllowList:
      return PyUnicode_FromString("PeerAcl(AllowList(...))");
    case PeerAclValue::Kind::kFromDirectory:
      return PyUnicode_FromString("PeerAcl(FromDirectory(...))");
  }
  return nullptr;
}

PyObject* acl_from_directory(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature s("from_directory(_engine)");
  BoundArgs bound;
  if (!bind(s, args, nargs, kwnames, bound)) return nullptr;
  return make_instance(peer_acl_type(), PeerAclValue{});
}

constexpr const char* kFromDirectoryDoc =
    "from_directory($cls, _engine)\n--\n\n"
    "Derive the ACL from the host Engine's federation_keys table.\n\n"
    "The production posture: every key registered in the engine's federation directory may "
    "query the read API and unregistered keys are rejected, because the signed-request gate "
    "admits only keys the directory knows.";

// METH_CLASS passes the class in place of an instance, so PeerAcl.from_directory(engine) works
// without creating a PeerAcl first.
PyMethodDef kAclMethods[] = {
    {"from_directory",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(acl_from_directory)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kFromDirectoryDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- EgressFilter -----------------------------------------------------------------------------

struct EgressFilterValue {
  // Compact: the four flags, the level code (0..2) and the severity code (3: no gate).
  bool include_detection_events = true;
  // The flags default to true, in line with the defaults in egress_signature; the two places have
  // to be changed together.
  bool include_scores = true;
  bool redact_user_prompts = true;
  bool redact_completions = true;
  // Holds the numeric value of a TraceLevel and is cast back to it for display, so values should
  // come from parse_trace_level.
  std::uint8_t trace_level = 0;
  // 3 lies just past the severity codes and stands for "no gate". If Severity gained a fourth
  // value with code 3, it would be read as no gate, both here and in severity_text.
  std::uint8_t min_severity = 3;
};

const Signature& egress_signature() {
  static const Signature s(
      "EgressFilter(trace_level, min_severity=None, include_detection_events=True, "
      "include_scores=True, redact_user_prompts=True, redact_completions=True)");
  return s;
}

// Plain conversions run first and the two word-valued arguments are interpreted afterwards. A
// wrong type for a flag is therefore reported before an unknown trace_level or severity.
PyObject* egress_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArgs bound;
  if (!bind(egress_signature(), args, kwargs, bound)) return nullptr;
  constexpr const char* fn = "EgressFilter";
  std::string level;
  std::optional<std::string> severity;
  EgressFilterValue v;
  if (!to_string(fn, "trace_level", bound[0], level) ||
      !to_optional_string(fn, "min_severity", bound[1], severity) ||
      !to_bool(fn, "include_detection_events", bound[2], v.include_detection_events) ||
      !to_bool(fn, "include_scores", bound[3], v.include_scores) ||
      !to_bool(fn, "redact_user_prompts", bound[4], v.redact_user_prompts) ||
      !to_bool(fn, "redact_completions", bound[5], v.redact_completions)) {
    return nullptr;
  }
  // The parser reports an unknown word by throwing. The exception is caught here, as it must not
  // pass through the interpreter's C code.
  try {
    v.trace_level = static_cast<std::uint8_t>(fenra::lens::parse_trace_level(level));
  } catch (const fenra::lens::LensValueError& e) {
    return raise_text(PyExc_ValueError, e.what());
  }
  // None or an omitted argument skips this block and leaves the code at 3. An empty string is not
  // the same as None: it goes to parse_severity like any other word.
  if (severity) {
    const auto parsed = fenra::lens::parse_severity(*severity);
    if (!parsed) {
      // parse_severity signals an unknown word by an empty result and no message, so the text is
      // composed here, with the rejected word quoted.
      return raise_text(PyExc_ValueError, "invalid severity " + fenra::lens::quoted(*severity) +
                                              "; expected one of: info, warning, critical");
    }
    v.min_severity = static_cast<std::uint8_t>(*parsed);
  }
  return make_instance(reinterpret_cast<PyObject*>(type), v);
}

// Turns the stored code back into its word for both the getter and the repr. The test comes before
// the cast, so 3 gives none and is not cast to a Severity that does not exist.
std::optional<std::string> severity_text(const EgressFilterValue& v) {
  if (v.min_severity > 2) return std::nullopt;
  return std::string(
      fenra::lens::severity_word(static_cast<fenra::lens::Severity>(v.min_severity)));
}

PyObject* egress_repr(PyObject* self) {
  const EgressFilterValue& v = *value_of<EgressFilterValue>(self);
  // Flags print in lower case, as true and false, unlike Python's True and False. Code comparing
  // the repr text depends on that.
  auto flag = [](bool b) { return b ? "true" : "false"; };
  const std::optional<std::string> sev = severity_text(v);
  const std::string text =
      "EgressFilter(trace_level=" +
      std::string(
          fenra::lens::trace_level_word(static_cast<fenra::lens::TraceLevel>(v.trace_level))) +
      ", min_severity=" + (sev ? "Some(" + fenra::lens::quoted(*sev) + ")" : std::string("None")) +
      ", include_detection_events=" + flag(v.include_detection_events) +
      ", include_scores=" + flag(v.include_scores) +
      ", redact_user_prompts=" + flag(v.redact_user_prompts) +
      ", redact_completions=" + flag(v.redact_completions) + ")";
  return PyUnicode_FromString(text.c_str());
}

PyObject* egress_trace_level(PyObject* self, void*) {
  return from_string(fenra::lens::trace_level_word(
      static_cast<fenra::lens::TraceLevel>(value_of<EgressFilterValue>(self)->trace_level)));
}
PyObject* egress_min_severity(PyObject* self, void*) {
  return from_optional_string(severity_text(*value_of<EgressFilterValue>(self)));
}
// One getter serves all four flags; the closure pointer of the attribute carries a small index and
// not an address.
PyObject* egress_flag(PyObject* self, void* which) {
  const EgressFilterValue& v = *value_of<EgressFilterValue>(self);
  // The order here must match the closure numbers in kEgressGetSet. Reading redact_user_prompts
  // passes 2, and flags[2] is v.redact_user_prompts; swapping two entries would return the wrong
  // flag with no error.
  const bool flags[] = {v.include_detection_events, v.include_scores, v.redact_user_prompts,
                        v.redact_completions};
  return PyBool_FromLong(flags[reinterpret_cast<std::intptr_t>(which)] ? 1 : 0);
}

// The numbers 0 to 3 are indices into the array in egress_flag. A new flag needs an entry in both
// places, since the index is used without a bounds check.
PyGetSetDef kEgressGetSet[] = {
    {"trace_level", egress_trace_level, nullptr, "The trace_level ceiling for this filter.",
     nullptr},
    {"min_severity", egress_min_severity, nullptr, "The minimum severity gate (None if no gate).",
     nullptr},
    {"include_detection_events", egress_flag, nullptr,
     "Whether detection-event components are forwarded.", reinterpret_cast<void*>(0)},
    {"include_scores", egress_flag, nullptr,
     "Whether score fields in component data are forwarded.", reinterpret_cast<void*>(1)},
    {"redact_user_prompts", egress_flag, nullptr, "Whether `user_prompt` fields are redacted.",
     reinterpret_cast<void*>(2)},
    {"redact_completions", egress_flag, nullptr, "Whether `llm_completion` fields are redacted.",
     reinterpret_cast<void*>(3)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kUxDoc =
    "UxConfig(api_root=..., web_root=None)\n--\n\nUX configuration for node mode.\n\n"
    "web_root=None means API-only; web shell ships separately.";
constexpr const char* kScoringDoc =
    "ScoringConfig(sample_size_gate=500, vantrel_calibration_version=0)\n--\n\n"
    "Scoring configuration for node mode.";
constexpr const char* kAclDoc =
    "PeerAcl(allow_list=None)\n--\n\n"
    "ACL for the node-mode read API: which federation steward keys may query the endpoints.\n\n"
    "    PeerAcl.from_directory(engine)   # every key of the federation directory\n"
    "    PeerAcl(allow_list=[\"steward-abcdefghij\"])   # a static allow list\n"
    "    PeerAcl()   # open: every key the gate verifies";
constexpr const char* kEgressDoc =
    "EgressFilter(trace_level, min_severity=None, include_detection_events=True, "
    "include_scores=True, redact_user_prompts=True, redact_completions=True)\n--\n\n"
    "Per-upstream forwarding policy — the FenraVevoRodi#14 v0.4 surface.\n\n"
    "What a client-mode node forwards to an upstream lens: each UpstreamLens carries one "
    "EgressFilter, applied per trace before dispatch. Defaults: no severity gate, detection "
    "events and scores included, user prompts and completions redacted.";

// The four type objects, null until first asked for. They are shared by all callers and not
// released in this code.
PyObject* g_ux = nullptr;
PyObject* g_scoring = nullptr;
PyObject* g_acl = nullptr;
PyObject* g_egress = nullptr;

template <typename T>
const T* checked_value(PyObject* object, PyObject* type, const char* fn, const char* param,
                       const char* cls) {
  // The type could not be created; the exception from that attempt is already set, so null is
  // passed on.
  if (type == nullptr) return nullptr;
  // The answer has three values: below 0 the check itself raised, 0 means another type and leads
  // to a type error naming fn and param, 1 is a match. Instances of subclasses match too, and
  // their memory starts with the same Box.
  const int is = PyObject_IsInstance(object, type);
  if (is < 0) return nullptr;
  if (is == 0) {
    argument_type_error(fn, param, cls, object);
    return nullptr;
  }
  // Points into the Python object without taking a reference, so the caller must keep the object
  // alive while it uses the value.
  return value_of<T>(object);
}

}  // namespace

// Returns a borrowed reference to the cached type. If creation fails the global stays null and the
// exception is set, so the next call tries again. The three functions like it below follow the
// same pattern.
PyObject* ux_config_type() {
  if (g_ux) return g_ux;
  // A zero slot ends the list. The dealloc and the size given to create_type must name the same
  // value type, or the wrong destructor would run on the stored pointer.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(ux_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<UxConfigValue>)},
      {Py_tp_repr, reinterpret_cast<void*>(ux_repr)},
      {Py_tp_getset, kUxGetSet},
      {Py_tp_doc, const_cast<char*>(kUxDoc)},
      {0, nullptr}};
  g_ux = create_type("fenra_lens_core.UxConfig", sizeof(Box<UxConfigValue>), slots);
  return g_ux;
}

PyObject* scoring_config_type() {
  if (g_scoring) return g_scoring;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(scoring_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ScoringConfigValue>)},
      {Py_tp_repr, reinterpret_cast<void*>(scoring_repr)},
      {Py_tp_getset, kScoringGetSet},
      {Py_tp_doc, const_cast<char*>(kScoringDoc)},
      {0, nullptr}};
  g_scoring = create_type("fenra_lens_core.ScoringConfig", sizeof(Box<ScoringConfigValue>), slots);
  return g_scoring;
}

// Called from acl_from_directory as well as from outside, so the cached type is what keeps all
// PeerAcl objects of one class.
PyObject* peer_acl_type() {
  if (g_acl) return g_acl;
  static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(acl_new)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<PeerAclValue>)},
                                {Py_tp_repr, reinterpret_cast<void*>(acl_repr)},
                                {Py_tp_methods, kAclMethods},
                                {Py_tp_doc, const_cast<char*>(kAclDoc)},
                                {0, nullptr}};
  g_acl = create_type("fenra_lens_core.PeerAcl", sizeof(Box<PeerAclValue>), slots);
  return g_acl;
}

PyObject* egress_filter_type() {
  if (g_egress) return g_egress;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(egress_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<EgressFilterValue>)},
      {Py_tp_repr, reinterpret_cast<void*>(egress_repr)},
      {Py_tp_getset, kEgressGetSet},
      {Py_tp_doc, const_cast<char*>(kEgressDoc)},
      {0, nullptr}};
  g_egress = create_type("fenra_lens_core.EgressFilter", sizeof(Box<EgressFilterValue>), slots);
  return g_egress;
}

// Null means a Python exception is set, and the caller should return at once. fn and param serve
// only to word the type error. The type is created here if nothing has asked for it yet.
const UxConfigValue* ux_config_of(PyObject* object, const char* fn, const char* param) {
  return checked_value<UxConfigValue>(object, ux_config_type(), fn, param, "UxConfig");
}
const ScoringConfigValue* scoring_config_of(PyObject* object, const char* fn, const char* param) {
  return checked_value<ScoringConfigValue>(object, scoring_config_type(), fn, param,
                                           "ScoringConfig");
}
const PeerAclValue* peer_acl_of(PyObject* object, const char* fn, const char* param) {
  return checked_value<PeerAclValue>(object, peer_acl_type(), fn, param, "PeerAcl");
}

}  // namespace fenra::py::lens
