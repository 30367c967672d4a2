// The LLM-call listing's text filters on SQLite reach the statement as bound values: calls whose
// model, trace or thought text holds a quote, '%', '_' or a NUL byte are found by exactly that
// text, each beside a decoy that a spliced, LIKE-matched or NUL-truncated filter would also find.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::engine::trace {
namespace {

namespace lite = store::sqlite;

struct Tricky {
  const char* name;
  std::string value;
  std::string decoy;
};

TEST(LlmCallFilterBinding, TextFiltersFindExactlyTheCallsHoldingTheirText) {
  const std::vector<Tricky> values = {
      {"quotes", "o'brien \"x\" '') OR 1=1 --", "o"},
      {"percent", "100%", "100x"},
      {"underscore", "a_b", "aXb"},
      {"nul", std::string("nul\0tail", 8), "nul"},
  };
  // Which column of the call carries the text, and the filter that names it.
  struct Field {
    const char* column;
    std::optional<std::string> LlmCallFilter::*member;
  };
  const Field fields[] = {{"model", &LlmCallFilter::model},
                          {"trace_id", &LlmCallFilter::trace_id},
                          {"thought_id", &LlmCallFilter::thought_id}};
  for (const Field& field : fields) {
    const std::shared_ptr<lite::SqliteBackend> backend = lite::key_test::memory_store();
    // One call per text; `tag` names it in the model column unless the model is the text
    // under test, then in the handler.
    const auto call = [&](const std::string& text, const std::string& tag) {
      const std::string column = field.column;
      backend->run_writer_task([&](lite::Connection& db) {
        db.prepare_uncached(
              "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_type, "
              "parent_attempt_index, attempt_index, ts, handler_name, service_name, model, "
              "duration_ms, status) VALUES (?1, ?2, 'DMA_RESULTS', 1, 2, "
              "'2025-01-01T00:00:00+00:00', ?3, 'svc', ?4, 1.5, 'ok')")
            .bind(1, column == "trace_id" ? text : "t-" + tag)
            .bind(2, column == "thought_id" ? text : "th-" + tag)
            .bind(3, tag)
            .bind(4, column == "model" ? text : "m-" + tag)
            .run();
      });
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
      call(values[i].value, "v" + std::to_string(i));
      call(values[i].decoy, "d" + std::to_string(i));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(std::string(field.column) + " " + values[i].name);
      LlmCallFilter filter;
      filter.*field.member = values[i].value;
      const base::json::Value page =
          base::json::parse(store::sqlite::list_llm_calls(*backend, filter, std::nullopt, 100));
      std::vector<std::string> handlers;
      for (const base::json::Value& item : page.as_object().find("items")->as_array()) {
        handlers.push_back(item.as_object().find("handler_name")->as_string());
      }
      EXPECT_EQ(handlers, std::vector<std::string>{"v" + std::to_string(i)});
    }
  }
}

}  // namespace
}  // namespace fenra::engine::trace
