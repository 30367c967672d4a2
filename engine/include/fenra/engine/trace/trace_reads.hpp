#pragma once

// What the engine serves its host around the trace reads: the caller's scope from its occurrence
// key and the JSON readers of the listing filters and cursors. The reads themselves (the trace
// summary and LLM-call pages, the cost rollup) are the trace store's (fenra/store/trace.hpp).
//
// Threads: pure functions, except resolve_caller_admission, which reads the directory.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/llm_call_row.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/task_pages.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"
#include "fenra/store/common/read_query/trace_filter_codec.hpp"
#include "fenra/store/common/trace/llm_call_reads.hpp"

namespace fenra::engine::trace {

namespace rq = store::read_query;

using store::trace::LlmCallCursor;
using store::trace::LlmCallFilter;
using store::trace::LlmCallListPage;
using store::trace::LlmCostAggregate;

// ---- the caller ----------------------------------------------------------------------------

// The audience of one read. No key id: unauthenticated, with no lookup. A key id K: the identity
// K speaks for (its occurrence binding, unless revoked by a revocation effective now and not
// older than the binding; else K itself), that identity's active families and communities, and
// the keys that count as the caller itself (K, the identity, K's self collective and the live
// occurrences of each). Read through `directory` one operation after another. Throws
// EngineError kInvalidArgument "caller admission resolution failed: {cause}" on the first
// directory failure; an unknown key is not a failure.
rq::CallerScope resolve_caller_admission(const federation::FederationDirectory& directory,
                                         const std::optional<std::string>& caller_key_id);

// ---- filters and cursors -------------------------------------------------------------------

// Whole-document readers: an object (unknown members ignored, a repeated one refused) or the
// positional array, then nothing but white space. Throw base::json::ParseError with the
// reader's text and position.
rq::TraceFilter read_trace_filter(std::string_view text);
rq::TraceCursor read_trace_cursor(std::string_view text);
LlmCallFilter read_llm_call_filter(std::string_view text);
LlmCallCursor read_llm_call_cursor(std::string_view text);
// A task cursor's version is not looked at here: the store refuses one other than "v1".
rq::TaskFilter read_task_filter(std::string_view text);
rq::TaskCursor read_task_cursor(std::string_view text);

}  // namespace fenra::engine::trace

namespace fenra::codecs {

// Members in this order: the positional array form has five elements.
template <>
inline constexpr auto fields<rq::TaskFilter> = table<rq::TaskFilter>(
    "TaskFilter", optional_null("time_window", &rq::TaskFilter::time_window),
    optional_null("agent_id_hash", &rq::TaskFilter::agent_id_hash),
    optional_null("agent_name", &rq::TaskFilter::agent_name),
    optional_null("deployment_domain", &rq::TaskFilter::deployment_domain),
    optional_null("task_class", &rq::TaskFilter::task_class));

}  // namespace fenra::codecs
