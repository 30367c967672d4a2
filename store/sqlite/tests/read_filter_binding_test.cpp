// The read API's text filters reach their statements as bound values, never spliced into the
// SQL: rows whose values hold a quote, '%', '_' or a NUL byte are found by exactly those values,
// and each sits beside a decoy that a spliced, LIKE-matched or NUL-truncated filter would also
// find. Over the trace summaries, the tasks and the attestation page.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/sqlite/read_listings.hpp"
#include "fenra/store/sqlite/task_pages.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"
#include "store/sqlite/tests/attestations_test_rows.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

using read_query::CallerScope;

// A filter value and the decoy stored beside it.
struct Tricky {
  const char* name;
  std::string value;
  std::string decoy;
};

const std::vector<Tricky>& tricky_values() {
  static const std::vector<Tricky> values = {
      {"quotes", "o'brien \"x\" '') OR 1=1 --", "o"},
      {"percent", "100%", "100x"},
      {"underscore", "a_b", "aXb"},
      {"nul", std::string("nul\0tail", 8), "nul"},
  };
  return values;
}

// The ids the rows of each value were stored under, by the value's position: the value's row
// "v<i>", its decoy's "d<i>".
std::string value_id(std::size_t i) { return "v" + std::to_string(i); }
std::string decoy_id(std::size_t i) { return "d" + std::to_string(i); }

std::vector<std::string> item_ids(const std::string& page_json, const char* id_member) {
  std::vector<std::string> ids;
  const base::json::Value page = base::json::parse(page_json);
  for (const base::json::Value& item : page.as_object().find("items")->as_array()) {
    ids.push_back(item.as_object().find(id_member)->as_string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

class ReadFilterBinding : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = key_test::memory_store(); }

  // One ThoughtStart event of trace `id` (task `id` too), its text fields set by `shape`.
  void add_event(const std::string& id, const std::function<void(records::TraceEventRow&)>& shape) {
    records::TraceEventRow row;
    row.trace_id = id;
    row.task_id = id;
    row.thought_id = "th-" + id;
    row.event_type = records::ReasoningEventType::ThoughtStart;
    row.ts = base::parse_rfc3339("2025-01-01T00:00:00Z");
    row.agent_id_hash = "agent";
    row.signature = "s";
    row.signing_key_id = "k";
    row.schema_version = "2.7.0";
    row.cohort_scope = "federation";
    shape(row);
    backend_->run_writer_task([&](Connection& db) { insert_trace_events(db, std::vector{row}); });
  }

  std::shared_ptr<SqliteBackend> backend_;
};

// Each text filter of a listing: how a stored event carries the text, and how the filter names it.
struct EventField {
  const char* name;
  std::function<void(records::TraceEventRow&, const std::string&)> store;
};

const std::vector<EventField>& event_fields() {
  static const std::vector<EventField> fields = {
      {"agent_id_hash", [](records::TraceEventRow& r, const std::string& v) { r.agent_id_hash = v; }},
      {"agent_name", [](records::TraceEventRow& r, const std::string& v) { r.agent_name = v; }},
      {"deployment_domain",
       [](records::TraceEventRow& r, const std::string& v) { r.deployment_domain = v; }},
  };
  return fields;
}

template <typename Filter>
void set_field(Filter& filter, std::string_view field, const std::string& value) {
  if (field == "agent_id_hash") filter.agent_id_hash = value;
  if (field == "agent_name") filter.agent_name = value;
  if (field == "deployment_domain") filter.deployment_domain = value;
}

TEST_F(ReadFilterBinding, TraceAndTaskFiltersFindExactlyTheRowsHoldingTheirText) {
  for (const EventField& field : event_fields()) {
    SetUp();  // a fresh store per field
    const auto& values = tricky_values();
    for (std::size_t i = 0; i < values.size(); ++i) {
      add_event(value_id(i), [&](records::TraceEventRow& r) { field.store(r, values[i].value); });
      add_event(decoy_id(i), [&](records::TraceEventRow& r) { field.store(r, values[i].decoy); });
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(std::string(field.name) + " " + values[i].name);
      read_query::TraceFilter traces;
      set_field(traces, field.name, values[i].value);
      EXPECT_EQ(item_ids(list_trace_summaries(*backend_, traces, std::nullopt, 100,
                                              CallerScope::unauthenticated()),
                         "trace_id"),
                std::vector<std::string>{value_id(i)});
      read_query::TaskFilter tasks;
      set_field(tasks, field.name, values[i].value);
      EXPECT_EQ(item_ids(list_tasks(*backend_, tasks, std::nullopt, 100,
                                    CallerScope::unauthenticated()),
                         "task_id"),
                std::vector<std::string>{value_id(i)});
    }
  }
}

// The attestation page: two plain columns, and the dimension read out of the stored envelope by
// exact text and by prefix (a '%' or '_' in a prefix is a character of it, not a wildcard).
class ReadFilterBindingAttestations : public attestation_test::AttestationStoreTest {};

TEST_F(ReadFilterBindingAttestations, TextFiltersFindExactlyTheRowsHoldingTheirText) {
  const auto& values = tricky_values();
  const auto envelope = [](const std::string& dimension) {
    base::json::Object object;
    object.push_back("dimension", base::json::Value(dimension));
    return base::json::write_compact(base::json::Value(std::move(object)));
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (const auto& [id, text] : {std::pair{value_id(i), values[i].value},
                                   std::pair{decoy_id(i), values[i].decoy}}) {
      attestation_test::SeedRow row;
      row.id = id;
      row.type = text;
      row.attested = text;
      row.envelope = envelope(text + ":tail");
      seed(row);
    }
  }
  struct Field {
    const char* name;
    void (*set)(records::AttestationFilter&, const std::string&);
    // The dimension is derived from the envelope by SQLite's JSON reader, which ends a text at
    // an escaped NUL: no stored dimension holds one to be found.
    bool holds_nul;
  };
  const Field fields[] = {
      {"attestation_type",
       [](records::AttestationFilter& f, const std::string& v) { f.attestation_type = v; }, true},
      {"attested_key_id",
       [](records::AttestationFilter& f, const std::string& v) { f.attested_key_id = v; }, true},
      {"dimension_exact",
       [](records::AttestationFilter& f, const std::string& v) { f.dimension_exact = v + ":tail"; },
       false},
      {"dimension_prefixes",
       [](records::AttestationFilter& f, const std::string& v) { f.dimension_prefixes = {v}; },
       false},
  };
  for (const Field& field : fields) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!field.holds_nul && values[i].value.find('\0') != std::string::npos) continue;
      SCOPED_TRACE(std::string(field.name) + " " + values[i].name);
      records::AttestationFilter filter;
      field.set(filter, values[i].value);
      std::vector<std::string> ids = attestation_test::ids_of(
          list_attestations(*backend_, filter, std::nullopt, 100, CallerScope::unauthenticated())
              .items);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, std::vector<std::string>{value_id(i)});
    }
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
