#pragma once

// The argument binder: a callable's text signature (as its docstring shows it, e.g.
// "close_blocking($self, timeout_seconds=10.0, force=False)") fixes the parameter names, their
// order and which are required; bind() matches positional and keyword arguments against it with
// the interpreter's own TypeError texts. Values are converted afterwards, parameter by
// parameter in signature order (convert.hpp).

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

namespace fenra::py {

struct Param {
  std::string name;
  bool required = true;
};

class Signature {
 public:
  // Parses "name($self, a, b=None, ...)": a leading $self is skipped; a parameter with "=" is
  // optional. Malformed text is a programming error (the tables are generated and checked).
  explicit Signature(std::string_view text);

  const std::string& name() const noexcept { return name_; }
  const std::vector<Param>& params() const noexcept { return params_; }
  // The docstring form: the signature, "\n--\n\n".
  const std::string& doc() const noexcept { return doc_; }

 private:
  std::string name_;
  std::vector<Param> params_;
  std::string doc_;
};

// Borrowed references, one per parameter; null where the caller left an optional one out.
using BoundArgs = std::vector<PyObject*>;

// The vectorcall form (METH_FASTCALL | METH_KEYWORDS). On a mismatch sets TypeError and returns
// false.
bool bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          BoundArgs& out);
// The tuple-and-dict form (tp_new, tp_init). `kwargs` may be null.
bool bind(const Signature& signature, PyObject* args, PyObject* kwargs, BoundArgs& out);

}  // namespace fenra::py
