#!/usr/bin/env python3
"""Writes the method wrappers and the PyMethodDef table of one binding table.

    gen_bindings.py OUT.inc SYMBOL TABLE.toml [TABLE.toml ...]

The tables are read in the order given and make one method table: one area's methods sit in a
file of their own, and the class's method order is the order of the files. The output defines
`static PyMethodDef SYMBOL[]`, ending with its sentinel, and one wrapper per row. Each wrapper binds its arguments against the row's text signature, converts them in order,
and hands the call to the row's frame with the row's result converter.

A row with `getter = true` is a read-only property instead: it names itself (`name`), has no
arguments, and goes into `static PyGetSetDef SYMBOLProperties[]`, written only when some row is
one.
"""

import re
import sys
import tomllib

FRAMES = {
    "engine_runtime": True,
    "engine_live": True,
    "engine_unchecked": True,
    "engine_release": True,
    "engine_exclusive": True,
    "module_release": False,
    "module": False,
    "engine_local": True,
    "lens_service": True,
    "server": False,
    "server_release": False,
}
# kind -> (C++ type, converter, default when the row gives none)
ARG_KINDS = {
    "str": ("std::string", "to_string", "{}"),
    "optional_str": ("std::optional<std::string>", "to_optional_string", "std::nullopt"),
    "bool": ("bool", "to_bool", "false"),
    "f64": ("double", "to_double", "0.0"),
    "u64": ("std::uint64_t", "to_u64", "0"),
    "optional_u32": ("std::optional<std::uint32_t>", "to_optional_u32", "std::nullopt"),
    "optional_u64": ("std::optional<std::uint64_t>", "to_optional_u64", "std::nullopt"),
    "u32": ("std::uint32_t", "to_u32", "0"),
    "bytes": ("std::vector<std::uint8_t>", "to_bytes", "{}"),
    "str_seq": ("std::vector<std::string>", "to_string_sequence", "{}"),
    "optional_str_list": ("std::vector<std::string>", "to_optional_string_list", "{}"),
    "str_list": ("std::vector<std::string>", "to_string_list", "{}"),
    # Signed 64-bit, in the interpreter's own conversion texts (binding/frame.hpp).
    "i64": ("std::int64_t", "qualified::to_i64", "0"),
    "optional_i64": ("std::optional<std::int64_t>", "qualified::to_optional_i64", "std::nullopt"),
    "optional_f64": ("std::optional<double>", "to_optional_double", "std::nullopt"),
    "i32": ("std::int32_t", "to_i32", "0"),
    # 0..65535 through the interpreter's long conversion, in its own texts (binding/frame.hpp).
    "u16": ("std::uint16_t", "qualified::to_u16", "0"),
    "index_u64": ("std::uint64_t", "to_index_u64", "0"),
    "optional_index_u64": ("std::optional<std::uint64_t>", "to_optional_index_u64",
                           "std::nullopt"),
    "object": ("PyObject*", "to_object", "nullptr"),
    "chunk_listing": ("::fenra::py::ChunkListing", "to_chunk_listing", "{}"),
    "bytes_seq": ("std::vector<std::vector<std::uint8_t>>", "to_bytes_sequence", "{}"),
}
# The argument texts a row may name (binding/frame.hpp): the binder, and the kinds whose converter
# has a worded form of its own there (the others keep the plain converter).
TEXTS = {
    "plain": ("::fenra::py::bind(kSig, ", {}),
    "qualified": ("::fenra::py::qualified::bind(\"Engine\", kSig, ",
                  {"str": "qualified::to_string",
                   "optional_str": "qualified::to_optional_string", "bytes": "qualified::to_bytes",
                   "bool": "qualified::to_bool", "i32": "qualified::to_i32",
                   "u64": "qualified::to_u64",
                   "u32": "qualified::to_u32", "str_seq": "qualified::to_string_sequence",
                   "str_list": "qualified::to_string_list"}),
    "counted": ("::fenra::py::counted::bind(\"Engine\", kSig, ",
                {"str": "qualified::to_string", "optional_str": "qualified::to_optional_string",
                 "bytes": "qualified::to_bytes"}),
}
RESULTS = {"none", "str", "optional_str", "token", "size", "handle", "str_list", "manifest",
           "flag", "bytes", "signature_pair", "batch_summary", "json_dict", "json_list",
           "self_enc_keys",
           "count", "byte_range", "verify_outcome", "trace_verified", "optional_outbound_row",
           "outbound_rows", "failure_outcome",
           "capsule",
           "tracing_verdict",
           "py_object",
           "status_payload",
           "content_outcome",
           "count_map",
           "sized_text",
           "optional_bytes_tuple",
           "optional_bytes",
           "trace_event_page",
           "scoring_factor_stream"}


def fail(message):
    sys.exit(f"gen_bindings: {message}")


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def parse_params(signature):
    m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)\((.*)\)", signature)
    if not m:
        fail(f"bad signature {signature!r}")
    params = []
    for item in (p.strip() for p in m.group(2).split(",")):
        if not item or item.startswith("$"):
            continue
        name, _, default = item.partition("=")
        params.append((name.strip(), bool(default)))
    return m.group(1), params


def wrapper(row):
    signature = row["signature"]
    name, params = parse_params(signature)
    frame, args, returns, call = row["frame"], row["args"], row["returns"], row["call"]
    if frame not in FRAMES:
        fail(f"{name}: unknown frame {frame!r}")
    if returns not in RESULTS:
        fail(f"{name}: unknown result {returns!r}")
    if len(args) != len(params):
        fail(f"{name}: {len(params)} parameters but {len(args)} args")
    on_engine = FRAMES[frame]
    texts = row.get("texts", "plain")
    if texts not in TEXTS or (texts != "plain" and not on_engine):
        fail(f"{name}: texts {texts!r} do not fit frame {frame!r}")
    binder, worded = TEXTS[texts]
    out = [
        f"static PyObject* fenra_py_{name}(PyObject* self, PyObject* const* args, "
        "Py_ssize_t nargs, PyObject* kwnames) {",
        f"  static const ::fenra::py::Signature kSig({c_string(signature)});",
        "  ::fenra::py::BoundArgs bound;",
        f"  if (!{binder}args, nargs, kwnames, bound)) return nullptr;",
    ]
    names = []
    for i, ((pname, optional), arg) in enumerate(zip(params, args)):
        kind, _, default = arg.partition("=")
        if kind not in ARG_KINDS:
            fail(f"{name}: unknown arg kind {kind!r}")
        if optional != bool(default) and kind not in ("optional_str", "optional_u32", "optional_u64",
                                                              "optional_str_list", "optional_i64",
                                                              "optional_f64",
                                                              "optional_index_u64"):
            fail(f"{name}: parameter {pname} and its default disagree")
        ctype, conv, fallback = ARG_KINDS[kind]
        conv = worded.get(kind, conv)
        out.append(f"  {ctype} a{i} = {default or fallback};")
        out.append(
            f"  if (!::fenra::py::{conv}(kSig.name(), {c_string(pname)}, bound[{i}], a{i})) "
            "return nullptr;")
        names.append(f"a{i}")
    call_args = ", ".join((["h"] if on_engine else []) + names)
    lam_params = "::fenra::engine::EngineHandle& h" if on_engine else ""
    out.append(f"  return ::fenra::py::frame::{frame}(")
    out.append(f"      self, [&]({lam_params}) {{ return {call}({call_args}); }},")
    out.append("      [](auto&&... r) { return ::fenra::py::result::"
               f"{returns}(std::forward<decltype(r)>(r)...); }});")
    out.append("}")
    doc = signature + "\n--\n\n" + row.get("doc", "")
    # `static = true`: called on the class or an instance without one (self is null).
    flags = "METH_FASTCALL | METH_KEYWORDS" + (" | METH_STATIC" if row.get("static") else "")
    entry = (f"    {{{c_string(name)}, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>("
             f"fenra_py_{name})), {flags}, {c_string(doc)}}},")
    return "\n".join(out), entry


def getter(row):
    """A read-only property: `name`, its frame (an engine frame) and result; no arguments."""
    name, frame, returns, call = row["name"], row["frame"], row["returns"], row["call"]
    if not FRAMES.get(frame):
        fail(f"{name}: a property needs an engine frame, not {frame!r}")
    if returns not in RESULTS:
        fail(f"{name}: unknown result {returns!r}")
    body = "\n".join([
        f"static PyObject* fenra_py_get_{name}(PyObject* self, void*) {{",
        f"  return ::fenra::py::frame::{frame}(",
        f"      self, [&](::fenra::engine::EngineHandle& h) {{ return {call}(h); }},",
        "      [](auto&&... r) { return ::fenra::py::result::"
        f"{returns}(std::forward<decltype(r)>(r)...); }});",
        "}"])
    entry = (f"    {{{c_string(name)}, fenra_py_get_{name}, nullptr, "
             f"{c_string(row.get('doc', ''))}, nullptr}},")
    return body, entry


def main():
    if len(sys.argv) < 4:
        fail("usage: gen_bindings.py OUT.inc SYMBOL TABLE.toml [TABLE.toml ...]")
    target, symbol, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
    rows = []
    for source in sources:
        with open(source, "rb") as f:
            rows += tomllib.load(f).get("method", [])
    seen = set()
    bodies, entries, getters = [], [], []
    for row in rows:
        if row.get("getter"):
            body, entry = getter(row)
            if row["name"] in seen:
                fail(f"{row['name']}: listed twice")
            seen.add(row["name"])
            bodies.append(body)
            getters.append(entry)
            continue
        body, entry = wrapper(row)
        name = parse_params(row["signature"])[0]
        if name in seen:
            fail(f"{name}: listed twice")
        seen.add(name)
        bodies.append(body)
        entries.append(entry)
    names = ", ".join(source.split("/")[-1] for source in sources)
    text = [f"// Generated by gen_bindings.py from {names}; do not edit.", ""]
    text += bodies
    text += ["", f"static PyMethodDef {symbol}[] = {{"] + entries
    text += ["    {nullptr, nullptr, 0, nullptr},", "};", ""]
    # The read-only properties, when the tables have any: `SYMBOL`Properties.
    if getters:
        text += [f"static PyGetSetDef {symbol}Properties[] = {{"] + getters
        text += ["    {nullptr, nullptr, nullptr, nullptr, nullptr},", "};", ""]
    new = "\n".join(text)
    try:
        with open(target) as f:
            if f.read() == new:
                return
    except FileNotFoundError:
        pass
    with open(target, "w") as f:
        f.write(new)


if __name__ == "__main__":
    main()
