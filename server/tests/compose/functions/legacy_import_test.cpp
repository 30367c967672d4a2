// The legacy trace import: one dump row becomes one batch of the current form, and a whole dump
// goes through the engine's batch ingest with its counters, capped warnings and progress lines.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/error.hpp"
#include "compose/functions/legacy_rows.hpp"

namespace fenra::server::node_functions {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

json::Value batch_of(std::string_view row, bool salvaged = false) {
  const std::optional<std::string> text = legacy_row_to_batch(json::parse(row), salvaged);
  if (!text) return json::Value();
  return json::parse(*text);
}

const json::Value& trace_of(const json::Value& batch) {
  return *batch.find("events")->as_array().at(0).find("trace");
}

std::string components_of(const json::Value& batch) {
  std::string out;
  for (const json::Value& c : trace_of(batch).find("components")->as_array()) {
    out += c.find("event_type")->as_string() + "@" + c.find("timestamp")->as_string() + " ";
  }
  return out;
}

TEST(LegacyRows, RowsWithoutTheRequiredTextsGiveNoBatch) {
  for (const char* row : {R"([1])", R"({"thought_id":"h","started_at":"s"})",
                          R"({"trace_id":"t","started_at":"s"})", R"({"trace_id":"t","thought_id":"h"})",
                          R"({"trace_id":7,"thought_id":"h","started_at":"s"})"}) {
    EXPECT_FALSE(legacy_row_to_batch(json::parse(row), false)) << row;
  }
}

TEST(LegacyRows, ABareRowTakesItsStartTimeEverywhereAndTheDefaults) {
  const json::Value batch = batch_of(R"({"trace_id":"t","thought_id":"h","started_at":"S",
                                         "task_id":5,"dma_results":null})");
  EXPECT_EQ(json::write_compact(batch),
            R"j({"events":[{"event_type":"complete_trace","trace_level":"generic","trace":)j"
            R"j({"trace_id":"t","thought_id":"h","agent_id_hash":"legacy","started_at":"S",)j"
            R"j("completed_at":"S","trace_level":"generic","trace_schema_version":"2.7.legacy",)j"
            R"j("components":[{"component_type":"observation","event_type":"unknown",)j"
            R"j("timestamp":"S","data":{"_imported_from":"fenralens-timescaledb",)j"
            R"j("legacy_schema_version":"(absent)","legacy_signature":"",)j"
            R"j("legacy_signature_key_id":"","_salvaged":false}}],"cohort_scope":"federation",)j"
            R"j("signature":"","signature_key_id":"imported:legacy"}}],"batch_timestamp":"S",)j"
            R"j("consent_timestamp":"S","trace_level":"generic",)j"
            R"j("trace_schema_version":"2.7.legacy"})j");
}

TEST(LegacyRows, StepsComeInTheirOrderWithTheirOwnTimesAndTheLegacyFieldsAsData) {
  const json::Value batch = batch_of(
      R"({"trace_id":"t","thought_id":"h","started_at":"S","completed_at":"E","task_id":"k",
          "trace_level":"detailed","schema_version":"1.9","signature":"sig",
          "signature_key_id":"old-key","consent_timestamp":"C",
          "action_result":{"a":1},"action_result_at":"A","conscience_result":{"c":1},
          "idma_result":{"i":1},"idma_at":7,"snapshot_and_context":"not an object",
          "thought_start":{"t":1},"thought_start_at":"T"})",
      true);
  EXPECT_EQ(components_of(batch),
            "thought_start@T idma_result@S conscience_result@S action_result@A unknown@S ");
  const json::Value& trace = trace_of(batch);
  EXPECT_EQ(trace.find("task_id")->as_string(), "k");
  EXPECT_EQ(trace.find("completed_at")->as_string(), "E");
  EXPECT_EQ(trace.find("signature")->as_string(), "sig");
  EXPECT_EQ(trace.find("signature_key_id")->as_string(), "old-key");
  EXPECT_EQ(trace.find("trace_level")->as_string(), "detailed");
  EXPECT_EQ(batch.find("consent_timestamp")->as_string(), "C");
  const json::Value& last = trace.find("components")->as_array().back();
  EXPECT_EQ(json::write_compact(*last.find("data")),
            R"({"_imported_from":"fenralens-timescaledb","legacy_schema_version":"1.9",)"
            R"("legacy_signature":"sig","legacy_signature_key_id":"old-key","_salvaged":true})");
  const json::Value& first = trace.find("components")->as_array().front();
  EXPECT_EQ(first.find("component_type")->as_string(), "observation");
  EXPECT_EQ(json::write_compact(*first.find("data")), R"({"t":1})");
}

// A private key directory and home for one import; the engine it opened is closed after.
class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("legacy-import-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "dump");
    ::setenv("FENRA_DATA_DIR", (root_ / "keys").c_str(), 1);
    ::setenv("FENRA_PERSIST_KEYRING_PATH_OK", "1", 1);
  }
  void TearDown() override {
    if (auto engine = engine::EngineHandle::current()) {
      engine->close_blocking(std::chrono::seconds(20), true);
    }
    fs::remove_all(root_);
  }
  void write_dump(const std::string& text) {
    std::ofstream(root_ / "dump" / "accord_traces.jsonl", std::ios::binary) << text;
  }
  std::vector<base::log::Event> run() {
    base::log::Capture capture;
    import_legacy_traces(root_ / "home", (root_ / "dump").string());
    std::vector<base::log::Event> mine;
    for (auto& event : capture.events()) {
      if (event.target == "fenra_server::import") mine.push_back(std::move(event));
    }
    return mine;
  }
  static std::string fields(const base::log::Event& event) {
    std::string out;
    for (const auto& f : event.fields) out += f.name + "=" + f.value.value_or("") + " ";
    return out;
  }

  fs::path root_;
};

std::string good_row(int i, std::string_view level = "generic") {
  return R"({"trace_id":"legacy-)" + std::to_string(i) + R"(","thought_id":"h)" +
         std::to_string(i) + R"(","started_at":"2026-01-01T00:00:00Z","trace_level":")" +
         std::string(level) + R"(","thought_start":{"n":)" + std::to_string(i) + "}}";
}

TEST_F(LegacyImport, CountsEveryRecordAndCapsItsWarnings) {
  std::string dump;
  for (int i = 0; i < 2500; ++i) dump += good_row(i) + "\n";
  for (int i = 0; i < 7; ++i) dump += "{\"trace_id\": nope}\n";            // unparsed
  for (int i = 0; i < 12; ++i) dump += good_row(9000 + i, "bogus") + "\n";  // refused
  dump += "{\"trace_id\": \"open";                                          // dropped
  write_dump(dump);
  const auto events = run();

  std::vector<std::string> progress;
  int unparsed_warnings = 0;
  int rejected_warnings = 0;
  for (const auto& event : events) {
    if (event.message == "import progress") progress.push_back(fields(event));
    if (event.message == "skipping unparseable dump record (unrepairable)") ++unparsed_warnings;
    if (event.message == "import: row rejected") ++rejected_warnings;
  }
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_TRUE(progress[0].starts_with("seen=1000 inserted=1000 conflicted=")) << progress[0];
  EXPECT_TRUE(progress[1].starts_with("seen=2000 inserted=2000 conflicted=")) << progress[1];
  EXPECT_EQ(unparsed_warnings, 5);
  EXPECT_EQ(rejected_warnings, 10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().message, "importing legacy traces as MRG objects");
  EXPECT_EQ(events.back().message, "legacy trace import complete");
  const std::string summary = fields(events.back());
  EXPECT_TRUE(summary.starts_with("seen=2512 inserted=2500 conflicted=")) << summary;
  EXPECT_TRUE(summary.ends_with("errored=12 unparsed=7 salvaged=0 ")) << summary;
}

// One gzip member of `text`, as gzip(1) writes it.
std::string gzip_member(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(LegacyImport, TheCompressedDumpIsChosenWhenItExistsAndNeitherIsAnOpenError) {
  try {
    run();
    FAIL() << "an empty dump directory imported";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.chain_text().rfind("open " + (root_ / "dump" / "accord_traces.jsonl").string(), 0),
              0u)
        << e.chain_text();
  }
  // Beside the plain dump, the compressed one is read: two members, a row split across them,
  // CRLF endings and a last line without its LF.
  write_dump(good_row(1) + "\n");
  const std::string rows = good_row(2) + "\r\n" + good_row(3) + "\n" + good_row(4);
  const std::size_t cut = good_row(2).size() / 2;
  std::ofstream(root_ / "dump" / "accord_traces.jsonl.gz", std::ios::binary)
      << gzip_member(rows.substr(0, cut)) << gzip_member(rows.substr(cut));
  const auto events = run();
  EXPECT_EQ(events.front().message, "importing legacy traces as MRG objects");
  EXPECT_TRUE(fields(events.back()).starts_with("seen=3 inserted=3 ")) << fields(events.back());
  EXPECT_TRUE(fields(events.back()).ends_with("unparsed=0 salvaged=0 ")) << fields(events.back());
}

TEST_F(LegacyImport, ADamagedOrTruncatedGzipDumpIsAReadError) {
  const std::string whole = gzip_member(good_row(1) + "\n" + good_row(2) + "\n");
  std::string corrupt = whole;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x5a);
  for (const std::string& bytes :
       {std::string("x"), whole.substr(0, whole.size() - 6), corrupt, std::string()}) {
    std::ofstream(root_ / "dump" / "accord_traces.jsonl.gz", std::ios::binary | std::ios::trunc)
        << bytes;
    try {
      run();
      FAIL() << "a damaged gzip dump imported (" << bytes.size() << " bytes)";
    } catch (const NodeError& e) {
      EXPECT_EQ(e.chain_text().rfind("read dump line", 0), 0u) << e.chain_text();
    }
  }
}

}  // namespace
}  // namespace fenra::server::node_functions
