// A node killed with SIGKILL while it admits key grant sets, on a SQLite file and on a
// PostgreSQL database: each set is written in one transaction, so after the kill every set is
// there whole or not at all, the sets before the cut all whole, and the store takes the next set.
// The writer is a process of its own (key_grant_peer, started with posix_spawn); the kill comes
// once it has reported a number of sets, inside whichever write it is in by then.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/key_grant_sets.hpp"
#include "store/tests/peer/peer_process.hpp"

namespace fenra::store::test {
namespace {

// A SQLite file of the test's own, at the newest schema.
struct SqliteFile {
  static constexpr bool kNeedsServer = false;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("fenra_grant_kill_" + std::to_string(::getpid()));
  std::string connection;
  SqliteFile() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    connection = "sqlite:///" + (dir / "node.db").string();
    base::log::Capture quiet;
    (void)sqlite::open(connection, false);  // migrated once, before the writer opens it
  }
  ~SqliteFile() { std::filesystem::remove_all(dir); }
  std::unique_ptr<federation::BlobStorage> open() const {
    base::log::Capture quiet;
    return std::make_unique<sqlite::SqliteBlobStorage>(sqlite::open(connection, false));
  }
};

struct PostgresDatabase {
  static constexpr bool kNeedsServer = true;
  std::optional<postgres::test::ScratchDatabase> scratch;
  std::string connection;
  void prepare() {
    scratch.emplace("fenra_grant_kill");
    connection = scratch->url();
  }
  std::unique_ptr<federation::BlobStorage> open() const {
    return std::make_unique<postgres::PostgresBlobStorage>(
        postgres::PostgresBackend::open(connection));
  }
};

template <typename Store>
class KilledGrantWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Store::kNeedsServer) {
      if (postgres::test::server_url().empty()) {
        if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
        GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
      }
      if constexpr (requires { store_.prepare(); }) store_.prepare();
    }
  }
  Store store_;
};

using KilledGrantStores = ::testing::Types<SqliteFile, PostgresDatabase>;
TYPED_TEST_SUITE(KilledGrantWriter, KilledGrantStores);

// The wraps held for set k's two axes.
std::pair<std::size_t, std::size_t> held(const federation::BlobStorage& blobs, int k) {
  std::size_t at_rest = 0;
  for (const auto& wrap : key_grant_wraps(k)) {
    if (blobs.get_at_rest_grant(key_grant_blob(k), wrap.recipient_key_id)) ++at_rest;
  }
  return {blobs.community_dek_member_grant_recipients("c1", "minter", k).size(), at_rest};
}

TYPED_TEST(KilledGrantWriter, EverySetIsWholeOrAbsentAfterTheKillAndTheNextSetIsWritten) {
  constexpr int kReported = 12;
  {
    PeerProcess writer(FENRA_KEY_GRANT_PEER, {this->store_.connection, "100000"});
    for (int seen = 0; seen < kReported;) {
      const std::optional<std::string> line = writer.read_line();
      ASSERT_TRUE(line.has_value()) << writer.finish().err;
      if (line->starts_with("admitted ")) ++seen;
    }
    ASSERT_EQ(::kill(writer.pid(), SIGKILL), 0);
    const PeerRun run = writer.finish();
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
  }
  const std::unique_ptr<federation::BlobStorage> blobs = this->store_.open();
  const auto whole = std::make_pair(std::size_t(kKeyGrantWraps), std::size_t(kKeyGrantWraps));
  int written = 0;
  while (held(*blobs, written) == whole) ++written;
  EXPECT_GE(written, kReported);
  // The set the kill cut: its member grants may be there whole (their transaction committed
  // before the kill) while its at-rest grants are not; never a part of either.
  const auto [members, at_rest] = held(*blobs, written);
  EXPECT_TRUE(members == 0 || members == std::size_t(kKeyGrantWraps)) << members;
  EXPECT_EQ(at_rest, 0u);
  for (int k = written + 1; k < written + 4; ++k) {
    EXPECT_EQ(held(*blobs, k), std::make_pair(std::size_t(0), std::size_t(0))) << k;
  }
  // The store takes the cut set again: what was there is skipped, the rest written.
  write_key_grant_sets(*blobs, written);
  EXPECT_EQ(held(*blobs, written), whole);
}

}  // namespace
}  // namespace fenra::store::test
