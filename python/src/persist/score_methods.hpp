#pragma once

// The score doors of fenra_persist.Engine (persist_engine_analytics.toml): list_scores pages
// through the attestations that have subject rows and match a filter, resolve_scores folds the
// matching `scores` attestations into one composed verdict. Each runs in the engine_runtime
// frame; the body decodes its JSON arguments in order (a bad one is ValueError "<type> JSON
// decode: <reader message>", nothing read), then calls the store's directory operation, which
// audits the read, checks its arguments and resolves the caller's scope itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

namespace score_texts {
inline constexpr std::string_view kFilter = "AttestationFilter JSON decode: ";
inline constexpr std::string_view kCursor = "AttestationCursor JSON decode: ";
}  // namespace score_texts

// The ScoresPage JSON: {"items":[Attestation...],"next_cursor":AttestationCursor|null}.
std::string list_scores(engine::EngineHandle& h, const std::string& filter_json,
                        const std::optional<std::string>& cursor_json, std::int64_t limit,
                        const std::optional<std::string>& caller_occurrence_key_id);

// The ComposedVerdict JSON; `trace` adds the fold's trace object.
std::string resolve_scores(engine::EngineHandle& h, const std::string& filter_json,
                           const std::string& policy, bool trace,
                           const std::optional<std::string>& caller_occurrence_key_id);

}  // namespace fenra::py::persist_engine
