/*
 * Matches a Python call's arguments to the parameters parsed from a text signature. Both forms of
 * bind() take the same path: clear the slots, check the positional count, copy the positionals,
 * place the keywords by name, then look for required slots still empty. They differ only in where
 * names and values are found. The first mismatch sets a TypeError and stops the binding, so `out`
 * is meaningful only after a true result.
 */
#include "binding/args.hpp"

#include <cstdlib>
#include <string>

#include "binding/ref.hpp"

namespace fenra::py {

namespace {

// Strips spaces only; tabs and newlines stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

void type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

// Used for keyword names. One that has no UTF-8 form becomes "?", and its codec error is cleared
// so that the caller can raise the TypeError about the unknown name instead.
std::string utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Fills keyword values into `out` after the positional ones; `value_at(i)` gives the value of
// the i-th keyword name.
template <typename ValueAt>
bool bind_keywords(const Signature& sig, Py_ssize_t nargs, PyObject* names, ValueAt value_at,
                   BoundArgs& out) {
  const auto& params = sig.params();
  const Py_ssize_t count = names == nullptr ? 0 : PyTuple_Size(names);
  for (Py_ssize_t k = 0; k < count; ++k) {
    const std::string key = utf8(PyTuple_GetItem(names, k));
    std::size_t index = 0;
    while (index < params.size() && params[index].name != key) ++index;
    if (index == params.size()) {
      type_error(sig.name() + "() got an unexpected keyword argument '" + key + "'");
      return false;
    }
    // The slot was already filled by position. For f(a, b=None) called as f(1, a=2), a has index 0
    // and nargs is 1, so the call is refused and reports position (1).
    if (static_cast<Py_ssize_t>(index) < nargs) {
      type_error("argument for " + sig.name() + "() given by name ('" + key + "') and position (" +
                 std::to_string(index + 1) + ")");
      return false;
    }
    out[index] = value_at(k);
  }
  return true;
}

// Must run after the keywords are placed, since a required parameter may be given by name. An
// explicit None is a real object and counts as given; only a null slot is missing.
bool check_required(const Signature& sig, const BoundArgs& out) {
  const auto& params = sig.params();
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && out[i] == nullptr) {
      type_error(sig.name() + "() missing required argument '" + params[i].name + "' (pos " +
                 std::to_string(i + 1) + ")");
      return false;
    }
  }
  return true;
}

// Keeps the copy loops in bind() within bounds: `out` has one slot per parameter, so a larger
// nargs would write past its end.
bool check_positional(const Signature& sig, Py_ssize_t nargs) {
  const std::size_t n = sig.params().size();
  if (static_cast<std::size_t>(nargs) <= n) return true;
  if (n == 0) {
    type_error(sig.name() + "() takes no arguments (" + std::to_string(nargs) + " given)");
  } else {
    type_error(sig.name() + "() takes at most " + std::to_string(n) + " argument" +
               (n == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)");
  }
  return false;
}

}  // namespace

Signature::Signature(std::string_view text) : doc_(std::string(text) + "\n--\n\n") {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    std::abort();
  }
  name_ = std::string(text.substr(0, open));
  std::string_view rest = text.substr(open + 1, close - open - 1);
  // Takes one item per turn. "$self, a, b=None" drops $self, then yields a as required and b as
  // optional. Every comma ends an item, so a default value must not contain one.
  while (!trim(rest).empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // These markers take no slot, so index 0 is the first argument the caller passes.
    if (item == "$self" || item == "$module" || item == "$type") continue;
    const std::size_t eq = item.find('=');
    params_.push_back(Param{std::string(trim(item.substr(0, eq))), eq == std::string_view::npos});
  }
}

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          BoundArgs& out) {
  out.assign(sig.params().size(), nullptr);
  if (!check_positional(sig, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  // In this calling form the keyword values follow the positional ones in the same array, in the
  // order of `kwnames`.
  if (!bind_keywords(
          sig, nargs, kwnames, [&](Py_ssize_t k) { return args[nargs + k]; }, out)) {
    return false;
  }
  return check_required(sig, out);
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, BoundArgs& out) {
  out.assign(sig.params().size(), nullptr);
  const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  if (!check_positional(sig, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    // The keys are copied into a tuple because bind_keywords reads names by index. The values stay
    // borrowed from `kwargs`, so the bound slots are valid only while the caller keeps both
    // containers alive.
    Ref keys = Ref::steal(PyDict_Keys(kwargs));
    if (!keys) return false;
    Ref names = Ref::steal(PyList_AsTuple(keys.get()));
    if (!names) return false;
    if (!bind_keywords(
            sig, nargs, names.get(),
            [&](Py_ssize_t k) { return PyDict_GetItem(kwargs, PyTuple_GetItem(names.get(), k)); },
            out)) {
      return false;
    }
  }
  return check_required(sig, out);
}

}  // namespace fenra::py
