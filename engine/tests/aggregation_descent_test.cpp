// The descent below a composite as the Engine offers it: its argument refusals before any store
// access, and the descent run on the engine's store over an aggregation record written in place.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/fountain_content.hpp"
#include "fenra/store/common/aggregation_descent.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::engine {
namespace {

class AggregationDescentDoor : public EngineDataDirTest {
 protected:
  AggregationDescentDoor() : EngineDataDirTest("aggregation_descent_") {}
};

// Runs the call and turns its refusal into text. The first word tells which exception type was
// thrown, so a test can tell an argument refused by the engine from an answer of the store.
template <typename F>
std::string refusal(F&& fn) {
  try {
    fn();
  } catch (const EngineError& error) {
    return std::string("engine ") + error.what();
  } catch (const store::StoreError& error) {
    return "store " + error.code() + " " + error.what();
  }
  return "no refusal";
}

TEST_F(AggregationDescentDoor, ArgumentsAreReadFirstThenTheRecordDecides) {
  EngineHandle engine = EngineHandle::open(identity_config("sqlite::memory:", false));
  const std::string pairs = R"([["x","blob"],["y","blob"]])";
  // The aggregate id defaults to "agg", the id of the record inserted further down.
  const auto run = [&](std::string_view sources, std::string_view consent,
                       std::optional<std::string> tier, std::string_view id = "agg") {
    return descend_aggregated_sources(engine, id, sources, consent, true, tier);
  };
  // Column 6 is the bracket that closes the inner array after its single element.
  EXPECT_EQ(refusal([&] { run("[[\"x\"]]", "active", std::nullopt); }),
            "engine decode sources_json: invalid length 1, expected a tuple of size 2 at line 1 "
            "column 6");
  EXPECT_EQ(refusal([&] { run("[", "active", std::nullopt); }).rfind(
                "engine decode sources_json: ", 0),
            0u);
  // Consent words are matched with their case: "active" is accepted, "Active" is not.
  EXPECT_EQ(refusal([&] { run(pairs, "Active", std::nullopt); }),
            "engine unknown consent \"Active\" \u2014 one of "
            "active|withdrawn|unknown");
  EXPECT_EQ(refusal([&] { run(pairs, "active", "t6"); }),
            "engine unknown target_tier \"t6\" \u2014 one of "
            "full|t2|t3|t4|t5 or null (floor)");
  // All arguments are valid now, so the store is asked and finds no record. The two spaces after
  // "store" come from an empty error code.
  EXPECT_EQ(refusal([&] { run(pairs, "active", "t3"); }),
            "store  backend: descend: no aggregation record for agg");

  // The members are given as y, x while pairs lists x, y. The descents at the end succeed all the
  // same, so the order of the sources does not count.
  const std::string commitment = base::hex_encode(store::member_commitment({"y", "x"}));
  const auto sqlite = store::sqlite::backend_of(engine.parts().backend);
  sqlite->run_writer_task([&](store::sqlite::Connection& db) {
    db.execute_batch("INSERT INTO content_aggregation (aggregate_content_id, source_corpus_kind, "
                     "aggregation_level, fan_in, member_commitment, aggregation_meta, "
                     "aggregated_at_unix_ms) VALUES ('agg', 'blob', 1, 2, '" + commitment +
                     "', x'00', 5)");
  });
  // Naming x alone cannot reproduce a commitment made over x and y, so the descent is refused even
  // though x is a true member.
  EXPECT_EQ(refusal([&] { run(R"([["x","blob"]])", "withdrawn", std::nullopt); }).rfind(
                "store aggregation_meta_member_commitment aggregation meta rejected: ", 0),
            0u);
  // The members proved, sources with no stored manifest give up no symbols.
  EXPECT_EQ(run(pairs, "withdrawn", std::nullopt), 0u);
  EXPECT_EQ(run(pairs, "unknown", "t2"), 0u);
}

}  // namespace
}  // namespace fenra::engine
