/*
 * Turns a page of stored trace events into Python objects, and needs the interpreter lock held
 * throughout because every step creates objects. trace_event_page walks the page and has
 * trace_event_dict build one dict per event, which picks each value by its position in a fixed
 * list of key names. The small helpers beneath it settle how absent values and the payload are
 * represented. A failure at any level travels up as null, and the partly built list is dropped on
 * the way.
 */
#pragma once

// The result of a trace event page: a list of one dict per event, in the page's order, each
// with the 27 keys of a streamed event row in a fixed order, every key present and absent values
// None. Instants are RFC 3339 UTC text with "+00:00"; the payload is compact JSON with the
// members of every object in byte order of their keys.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/frame.hpp"
#include "binding/ref.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::py::result {

namespace trace_event_detail {

// Only a missing value becomes None; a present but empty string stays an empty str, so Python
// callers can tell the two apart.
inline PyObject* optional_text(const std::optional<std::string>& text) {
  return text ? str(*text) : none();
}
// A recorded zero is returned as 0, since the test is on presence and not on the number.
inline PyObject* optional_i32(const std::optional<std::int32_t>& n) {
  return n ? PyLong_FromLong(*n) : none();
}
// Copies the members into a JSON object because the row is const, and leaves the ordering to the
// writer: members stored as b then a come out as {"a":...,"b":...}.
inline std::string payload_text(const records::TraceEventRow& row) {
  base::json::Object members;
  members.reserve(row.payload.size());
  for (const auto& [key, value] : row.payload) members.push_back(key, value);
  return base::json::write_compact_sorted(base::json::Value(std::move(members)));
}

}  // namespace trace_event_detail

// The id is passed separately because it is paired with the row in the page and is not read from
// the row itself.
inline PyObject* trace_event_dict(std::int64_t event_id, const records::TraceEventRow& row) {
  namespace d = trace_event_detail;
  return ordered_dict(
      {"event_id",        "trace_id",          "thought_id",        "task_id",
       "step_point",      "event_type",        "attempt_index",     "ts",
       "agent_name",      "agent_id_hash",     "cognitive_state",   "trace_level",
       "payload",         "cost_llm_calls",    "cost_tokens",       "cost_usd",
       "signature",       "signing_key_id",    "signature_verified", "schema_version",
       "pii_scrubbed",    "agent_role",        "agent_template",    "deployment_domain",
       "deployment_type", "deployment_region", "deployment_trust_mode"},
      [&](std::size_t i) -> PyObject* {
        // Each case number is the position of its key in the list above, counted from 0: "ts" is
        // at 7 and "payload" at 12. Inserting or moving a key means renumbering the cases after
        // it, and default answers for the last position, 26.
        switch (i) {
          case 0:
            return PyLong_FromLongLong(event_id);
          case 1:
            return str(row.trace_id);
          case 2:
            return str(row.thought_id);
          case 3:
            return d::optional_text(row.task_id);
          case 4:
            return d::optional_text(row.step_point);
          case 5:
            return str(records::word(row.event_type));
          case 6:
            return PyLong_FromUnsignedLong(row.attempt_index);
          case 7:
            return str(base::format_rfc3339_offset(row.ts));
          case 8:
            return d::optional_text(row.agent_name);
          case 9:
            return str(row.agent_id_hash);
          case 10:
            return d::optional_text(row.cognitive_state);
          case 11:
            return str(records::word(row.trace_level));
          case 12:
            return str(d::payload_text(row));
          case 13:
            return d::optional_i32(row.cost_llm_calls);
          case 14:
            return d::optional_i32(row.cost_tokens);
          case 15:
            return row.cost_usd ? PyFloat_FromDouble(*row.cost_usd) : none();
          case 16:
            return str(row.signature);
          case 17:
            return str(row.signing_key_id);
          case 18:
            return flag(row.signature_verified);
          case 19:
            return str(row.schema_version);
          case 20:
            return flag(row.pii_scrubbed);
          case 21:
            return d::optional_text(row.agent_role);
          case 22:
            return d::optional_text(row.agent_template);
          case 23:
            return d::optional_text(row.deployment_domain);
          case 24:
            return d::optional_text(row.deployment_type);
          case 25:
            return d::optional_text(row.deployment_region);
          default:
            return d::optional_text(row.deployment_trust_mode);
        }
      });
}

// A new list of the page's event dicts; null when any cannot be made.
inline PyObject* trace_event_page(
    const std::vector<std::pair<std::int64_t, records::TraceEventRow>>& page) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [event_id, row] : page) {
    Ref dict = Ref::steal(trace_event_dict(event_id, row));
    // PyList_Append takes its own reference, so the Ref gives up the loop's one at the end of each
    // turn.
    if (!dict || PyList_Append(list.get(), dict.get()) != 0) return nullptr;
  }
  return list.release();
}

}  // namespace fenra::py::result
