#pragma once

// The JSON form of a complete trace. The same rules serve every reader (a single trace given
// for verification as text, a trace held in a batch event, a parsed tree) and every writer.
//
// Omissions on writing: `task_id`, `deployment_profile`, `cohort_target_id` and the three
// post-quantum fields when none (never null), and `cohort_scope` when it is exactly
// "federation"; `trace_schema_version` is always written, so a trace read without one is written
// with "2.7.legacy". Timestamps are written as the texts they were read from, byte for byte:
// trace signatures are made over those texts.
//
// An over-long array form fails "trailing characters" from text, "invalid length <n>, expected
// fewer elements in array" from a parsed tree, and "invalid length <n>, expected 17 elements in
// sequence" inside a batch event, where the trace is read from held members.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/deployment_profile.hpp"
#include "fenra/codecs/extra_kinds.hpp"
#include "fenra/codecs/trace_component.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/records/complete_trace.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::CompleteTrace> = table<records::CompleteTrace>(
    "CompleteTrace", required("trace_id", &records::CompleteTrace::trace_id),
    required("thought_id", &records::CompleteTrace::thought_id),
    optional_omitted("task_id", &records::CompleteTrace::task_id),
    required("agent_id_hash", &records::CompleteTrace::agent_id_hash),
    required("started_at", &records::CompleteTrace::started_at, TraceTime{}),
    required("completed_at", &records::CompleteTrace::completed_at, TraceTime{}),
    required("trace_level", &records::CompleteTrace::trace_level),
    defaulted("trace_schema_version", &records::CompleteTrace::trace_schema_version),
    required("components", &records::CompleteTrace::components),
    optional_omitted("deployment_profile", &records::CompleteTrace::deployment_profile),
    defaulted_omitted("cohort_scope", &records::CompleteTrace::cohort_scope,
                      TextOmittedAt{records::kDefaultCohortScope}),
    optional_omitted("cohort_target_id", &records::CompleteTrace::cohort_target_id),
    required("signature", &records::CompleteTrace::signature),
    required("signature_key_id", &records::CompleteTrace::signature_key_id),
    optional_omitted("signature_ml_dsa_65", &records::CompleteTrace::signature_ml_dsa_65),
    optional_omitted("pubkey_ml_dsa_65", &records::CompleteTrace::pubkey_ml_dsa_65),
    optional_omitted("pqc_key_id", &records::CompleteTrace::pqc_key_id));

// Readers (object or array form). Text readers throw json::ParseError, the value reader
// ValueReadError. The byte readers also check that every string is UTF-8.
records::CompleteTrace read_complete_trace(base::json::Reader& reader);
records::CompleteTrace read_complete_trace_text(std::string_view text);
records::CompleteTrace read_complete_trace_bytes(std::span<const std::uint8_t> bytes);
records::CompleteTrace read_complete_trace_bytes(std::string_view bytes);
records::CompleteTrace read_complete_trace(const base::json::Value& value);

// Writers: compact text with members in table order (appended to `out`), and a value tree whose
// members come out in key order. Neither fails.
void write_complete_trace(const records::CompleteTrace& trace, std::string& out);
std::string write_complete_trace(const records::CompleteTrace& trace);
base::json::Value complete_trace_to_value(const records::CompleteTrace& trace);

}  // namespace fenra::codecs
