#pragma once

// The trace-summary extraction manifest: the summary and task-page fields of
// trace_summary_columns.hpp written as a JSON document, so that two processors can prove they
// summarise traces the same way by comparing one digest instead of summary data.

#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/store/common/trace_summary_columns.hpp"

namespace fenra::store {

// "avg_f64", "max_text", "max_int", "bool_and", "bool_or".
std::string_view aggregate_word(SummaryAggregate aggregate) noexcept;

// {"contract":"trace_summary_extraction","version":1,"fields":[...]}: the 17 summary fields then
// the task-page field, each {"event_type","flat_path","alias","agg","surface","min_tier"}.
base::json::Value extraction_manifest();

// records::contract_manifest_digest of the manifest, recomputed on every call.
std::string extraction_manifest_sha256();

}  // namespace fenra::store
