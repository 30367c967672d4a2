// What a drive listing page costs the database: the owner's self room holds a hundred sealed
// files published as an upload publishes them, and a page of ten and a page of a hundred are
// listed over a real engine on SQLite and on PostgreSQL with the statements counted. A page runs
// the same statements whatever its length, and writes once: the accesses of the blobs it read.
// Each listed file counts one access of its blob, and the entries are what the one-file reads
// give.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/store/common/statement_tally.hpp"
#include "fenra/store/page_reads.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "server/tests/routes/drive/listing_node.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::server::routes::drive {
namespace {

namespace json = base::json;

class ListingStatements : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A folder of the test's own (a parameterized name carries a slash, kept out of the path).
    dir_ = std::filesystem::temp_directory_path() /
           ("fenra_drive_listing_" + std::to_string(::getpid()) + "_" + GetParam());
    std::filesystem::remove_all(dir_);
    std::string dsn = "sqlite:///" + (dir_ / "node.db").string();
    if (GetParam() == "postgres") {
      if (store::postgres::test::server_url().empty()) {
        GTEST_SKIP() << "no PostgreSQL test server (run under scripts/with-postgres)";
      }
      scratch_.emplace("fenra_drive_listing");
      dsn = scratch_->url();
    }
    node_.emplace(dir_ / "node", dsn);
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    node_.reset();
    engine::reset_engine(10s);
    engine::wait_for_teardowns(10s);
    ::unsetenv("FENRA_DATA_DIR");
    ::unsetenv("FENRA_PERSIST_KEYRING_PATH_OK");
    scratch_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  struct Page {
    json::Value body;
    std::vector<std::string> statements;
  };
  Page page(const std::string& query) {
    store::StatementTally tally;
    const http::Response response = node_->list(query);
    EXPECT_EQ(response.status, 200) << response.body;
    return {json::parse(response.body), tally.texts()};
  }

  std::filesystem::path dir_;
  std::optional<store::postgres::test::ScratchDatabase> scratch_;
  std::optional<test::ListingNode> node_;
};

std::string listed(const std::vector<std::string>& statements) {
  std::string out;
  for (const std::string& sql : statements) {
    const std::size_t from = sql.find(" FROM ");
    out += "  " + (from == std::string::npos ? sql : sql.substr(0, 30) + " ..." + sql.substr(from)) +
           "\n";
  }
  return out;
}

// Every access counted on the node's blobs so far.
std::int64_t accesses(const engine::EngineHandle& engine) {
  const std::shared_ptr<store::Backend>& backend = engine.parts().backend;
  if (auto sqlite = std::dynamic_pointer_cast<store::sqlite::SqliteBackend>(backend)) {
    return sqlite->run_writer_task([](store::sqlite::Connection& connection) {
      store::sqlite::Statement sum = connection.prepare(
          "SELECT COALESCE(SUM(access_count), 0) FROM federation_blob_access");
      sum.step();
      return sum.column_int64(0);
    });
  }
  const auto postgres = std::dynamic_pointer_cast<store::postgres::PostgresBackend>(backend);
  const store::postgres::PgResult sum = postgres->client()->exec(
      "SELECT COALESCE(SUM(access_count), 0)::int8 FROM fenralens.federation_blobs");
  return sum.int64(0, 0);
}

std::ptrdiff_t writes(const std::vector<std::string>& statements) {
  return std::count_if(statements.begin(), statements.end(), [](const std::string& sql) {
    return sql.starts_with("INSERT") || sql.starts_with("UPDATE") || sql.starts_with("DELETE");
  });
}

TEST_P(ListingStatements, APageCostsTheSameStatementsWhateverItsLength) {
  base::log::Capture quiet;
  node_->publish(100);
  // Each listed file's blob counts one access a page, as its one read would.
  const std::int64_t before = accesses(node_->engine());
  const Page ten = page("cohort=self&limit=10");
  EXPECT_EQ(accesses(node_->engine()) - before, 10);
  const Page hundred = page("cohort=self&limit=100");
  EXPECT_EQ(accesses(node_->engine()) - before, 110);
  ASSERT_EQ(ten.body.as_object().find("entries")->as_array().size(), 10u);
  const json::Array& entries = hundred.body.as_object().find("entries")->as_array();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(hundred.statements.size(), ten.statements.size())
      << "ten:\n" << listed(ten.statements) << "hundred:\n" << listed(hundred.statements);
  EXPECT_EQ(writes(ten.statements), 1) << listed(ten.statements);
  EXPECT_EQ(writes(hundred.statements), 1) << listed(hundred.statements);

  // Each entry as the reads of its one file show it: newest first, opened here, its stored row.
  const federation::FederationDirectory& directory =
      *node_->engine().parts().services.directory;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json::Object& entry = entries[i].as_object();
    EXPECT_EQ(entry.find("filename")->as_string(), "note-" + std::to_string(99 - i) + ".txt");
    EXPECT_EQ(entry.find("description")->as_string(), "opened");
    EXPECT_EQ(entry.find("bytes")->as_string(), "here");
    EXPECT_EQ(entry.find("withdrawn")->as_bool(), false);
    const auto stored = directory.get_attestation(entry.find("attestation_id")->as_string());
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::write_compact(*entry.find("envelope")),
              json::write_compact(codecs::attestation_value(*stored)));
  }
}

// The statements `read` runs on the store, by text.
template <typename Read>
std::vector<std::string> texts_of(Read&& read) {
  store::StatementTally tally;
  read();
  return tally.texts();
}

std::ptrdiff_t runs_of(const std::vector<std::string>& page, const std::vector<std::string>& of) {
  return std::count_if(page.begin(), page.end(), [&](const std::string& sql) {
    return std::find(of.begin(), of.end(), sql) != of.end();
  });
}

// A page reads each stored row it shows once: the owner's own rows (which both the room's
// listing and the device roster consult to learn what the owner owns), the files' rows (the
// listing returns them whole; nothing reads them again by id), and, on PostgreSQL, the rows
// citing the files' contents (the files themselves, sent again only when the page lacks them).
TEST_P(ListingStatements, APageReadsEachStoredRowOnce) {
  base::log::Capture quiet;
  node_->publish(20);
  const federation::FederationDirectory& directory = *node_->engine().parts().services.directory;
  const std::unique_ptr<store::PageReads> batch = store::page_reads(node_->engine().parts().backend);
  const std::vector<std::string> signed_by =
      texts_of([&] { (void)directory.list_attestations_by(node_->owner()); });
  const std::vector<std::string> by_id = texts_of([&] { (void)batch->attestations({"file-x"}); });
  const std::vector<std::string> citing_whole =
      texts_of([&] { (void)batch->attestations_binding_content({std::string(64, '0')}); });
  ASSERT_EQ(signed_by.size(), 1u);
  ASSERT_EQ(by_id.size(), 1u);
  ASSERT_EQ(citing_whole.size(), 1u);

  const Page listed_page = page("cohort=self&limit=100");
  ASSERT_EQ(listed_page.body.as_object().find("entries")->as_array().size(), 20u);
  const std::string shown = listed(listed_page.statements);
  EXPECT_EQ(runs_of(listed_page.statements, signed_by), 1) << shown;
  EXPECT_EQ(runs_of(listed_page.statements, by_id), 0) << shown;
  if (GetParam() == "postgres") EXPECT_EQ(runs_of(listed_page.statements, citing_whole), 0) << shown;
}

INSTANTIATE_TEST_SUITE_P(Backends, ListingStatements, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::routes::drive
