#pragma once

// What the SQLite and PostgreSQL LLM-call pages share beyond the public read header.

#include <string>

namespace fenra::engine::trace {

// The 26 columns of an LlmCallRow in its order, each qualified "lc.", comma separated: the
// select list of a page over "trace_llm_calls lc". Built once; the text never changes.
const std::string& llm_call_select_list();

}  // namespace fenra::engine::trace
