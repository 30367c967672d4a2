// The thought's features and classifications on PostgreSQL, where both columns are JSONB: a
// read decodes the parsed column value with the rules of the text reader, a write sends the
// value tree's compact text for the server to store as JSONB. Each call is one statement on one
// pooled client.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/trace_features.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/trace_store.hpp"

namespace fenra::store::postgres {

using namespace store::trace;

namespace {

namespace pg = store::postgres;
using store::StoreError;

// The column of the first row of the pair that holds it, as a parsed value; `sql` selects that
// one column by `column`'s name.
std::optional<base::json::Value> read_column(pg::PgPool& pool, std::string_view operation,
                                             std::string_view column, std::string_view sql,
                                             const std::string& trace_id,
                                             const std::string& thought_id) {
  // The client is borrowed outside the try below, so a failure to get one keeps the error
  // pool_get_with_retry raises and does not get the operation's name in front.
  pg::PgPool::Client client = pg::pool_get_with_retry(pool);
  // The lambda is called on the spot, which lets the result be const while only the statement sits
  // inside the error translation.
  const pg::PgResult result = [&] {
    try {
      return client->exec(sql, {trace_id, thought_id});
    } catch (const pg::PgError& error) {
      throw StoreError::backend(std::string(operation) + ": " + error.what());
    }
  }();
  // No row covers two cases alike: the pair is unknown, or its rows hold NULL in the column,
  // because both callers select with IS NOT NULL.
  if (result.rows() == 0) return std::nullopt;
  return pg::decode_column(result, 0, column, &pg::PgResult::json);
}

// Runs either column's decoder under one error rule: a ValueReadError becomes a backend error led
// by the column, as in "classifications JSONB decode: ...". Other exceptions pass through
// unchanged.
template <typename Decode>
auto decode_stored(std::string_view column, const base::json::Value& value, Decode decode) {
  try {
    return decode(value);
  } catch (const codecs::ValueReadError& error) {
    throw StoreError::backend(std::string(column) + " JSONB decode: " + error.what());
  }
}

// The statement must number its parameters as this function binds them: $1 the JSON text, $2 the
// trace id, $3 the thought id. The affected row count is not read, so an update that matches no
// row returns normally.
void write_column(pg::PgPool& pool, std::string_view operation, std::string_view sql,
                  const base::json::Value& value, const std::string& trace_id,
                  const std::string& thought_id) {
  // The text is built before a client is borrowed, so no connection is held during serialisation.
  const std::string text = base::json::write_compact(value);
  pg::PgPool::Client client = pg::pool_get_with_retry(pool);
  try {
    client->exec(sql, {text, trace_id, thought_id});
  } catch (const pg::PgError& error) {
    throw StoreError::backend(std::string(operation) + ": " + error.what());
  }
}

}  // namespace

// Several event rows may share the pair; LIMIT 1 without an order takes whichever non-NULL row the
// server returns first. write_features sets all rows of the pair to one value, so after a write
// the choice does not matter.
std::optional<records::Features> read_features(pg::PgPool& pool, const std::string& trace_id,
                                               const std::string& thought_id) {
  const std::optional<base::json::Value> value =
      read_column(pool, "read_features", "extracted_features",
                  "SELECT extracted_features FROM fenralens.trace_events WHERE trace_id = $1 AND "
                  "thought_id = $2 AND extracted_features IS NOT NULL LIMIT 1",
                  trace_id, thought_id);
  if (!value) return std::nullopt;
  return decode_stored("extracted_features", *value, [](const base::json::Value& v) {
    return codecs::detail::read_tree(v, codecs::fields<records::Features>);
  });
}

void write_features(pg::PgPool& pool, const std::string& trace_id, const std::string& thought_id,
                    const records::Features& features) {
  write_column(pool, "write_features",
               "UPDATE fenralens.trace_events SET extracted_features = $1 WHERE trace_id = $2 "
               "AND thought_id = $3",
               codecs::features_value(features), trace_id, thought_id);
}

// Unlike read_features, absence is not reported separately: a thought with nothing stored yields a
// value-initialised Classifications.
Classifications read_classifications(pg::PgPool& pool, const std::string& trace_id,
                                     const std::string& thought_id) {
  const std::optional<base::json::Value> value = read_column(
      pool, "read_classifications", "classifications",
      "SELECT classifications FROM fenralens.trace_events WHERE trace_id = $1 AND thought_id = "
      "$2 AND classifications IS NOT NULL LIMIT 1",
      trace_id, thought_id);
  if (!value) return {};
  return decode_stored("classifications", *value, decode_classifications_value);
}

void write_classifications(pg::PgPool& pool, const std::string& trace_id,
                           const std::string& thought_id, const Classifications& classifications) {
  // The stored shape is an array with one entry per element, in order. An element without matches
  // still gets its entry, so later ones keep their positions.
  base::json::Array lists;
  lists.reserve(classifications.size());
  for (const auto& matches : classifications) lists.push_back(match_list_to_json_value(matches));
  write_column(pool, "write_classifications",
               "UPDATE fenralens.trace_events SET classifications = $1 WHERE trace_id = $2 AND "
               "thought_id = $3",
               base::json::Value(std::move(lists)), trace_id, thought_id);
}

}  // namespace fenra::store::postgres
