// Lineage-head co-signatures on every backend, written through store_lineage_head_cosign and
// read back through list_lineage_head_cosigns_for: idempotence by key (lineage, head, witness,
// signed_at), the listing order, and the signer-stamped instants kept as the exact texts
// received. Each case runs on a fresh memory store, a fresh in-memory SQLite store and a freshly
// migrated PostgreSQL database (skipped without a server, failed under CI); the store failures
// are the two relational backends'.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store {
namespace {

using records::FederationError;
using records::LineageHeadCosign;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using postgres::test::server_url;

// ---- The backends ----------------------------------------------------------------------------

struct MemoryCosigns {
  static constexpr bool kNeedsServer = false;
  std::shared_ptr<const federation::FederationDirectory> open() {
    return memory::MemoryDirectory::create(std::make_shared<memory::MemoryBackend>());
  }
};

struct SqliteCosigns {
  static constexpr bool kNeedsServer = false;
  std::shared_ptr<sqlite::SqliteBackend> backend;
  std::shared_ptr<const federation::FederationDirectory> open() {
    base::log::Capture quiet;  // the migration runner logs every script it applies
    backend = sqlite::open("sqlite::memory:", true);
    return sqlite::SqliteDirectory::create(backend);
  }
  void break_store() {
    backend->run_writer_task([](sqlite::Connection& connection) {
      connection.clear_cache();
      connection.execute_batch("DROP TABLE federation_lineage_head_cosigns");
    });
  }
};

struct PostgresCosigns {
  static constexpr bool kNeedsServer = true;
  std::optional<postgres::test::ScratchDatabase> scratch;
  std::optional<postgres::PgConnection> sql;
  std::shared_ptr<const federation::FederationDirectory> open() {
    scratch.emplace("fenra_cosigns");
    auto backend = postgres::PostgresBackend::open(scratch->url());
    {
      base::log::Capture quiet;
      postgres::run_migrations(*backend);
    }
    sql.emplace(scratch->connect());
    return postgres::PostgresDirectory::create(backend);
  }
  void break_store() { sql->exec_script("DROP TABLE fenralens.federation_lineage_head_cosigns"); }
};

template <typename Store>
class CosignsOnBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Store::kNeedsServer && server_url().empty()) {
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    directory_ = store_.open();
  }
  // Destroyed before the store, which may drop the database.
  void TearDown() override { directory_.reset(); }

  const federation::FederationDirectory& dir() const { return *directory_; }

  Store store_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
};

using Backends = ::testing::Types<MemoryCosigns, SqliteCosigns, PostgresCosigns>;
TYPED_TEST_SUITE(CosignsOnBackends, Backends);

// A co-signature of head "ab12" of lineage "com-a" with every optional field present.
LineageHeadCosign cosign(std::string witness, std::string signed_at) {
  LineageHeadCosign c;
  c.lineage_key_id = "com-a";
  c.head_digest_sha256_hex = "ab12";
  c.head_asserted_at = "2026-03-01T10:00:00.500+02:00";
  c.prior_head_digest_sha256_hex = "9f00";
  c.signed_at = std::move(signed_at);
  c.witness_key_id = std::move(witness);
  c.signature_classical = "ed-sig-" + c.witness_key_id;
  c.signature_pqc = "ml-sig-" + c.witness_key_id;
  return c;
}

TYPED_TEST(CosignsOnBackends, ACosignIsStoredOnceByItsKeyAndNeverReplaced) {
  const LineageHeadCosign first = cosign("k-2", "2026-03-02T00:00:00Z");
  LineageHeadCosign resigned = first;  // the same key, everything else different
  resigned.signature_classical = "other-ed";
  resigned.signature_pqc.reset();
  resigned.prior_head_digest_sha256_hex.reset();
  resigned.head_asserted_at = "2026-03-01T08:00:00Z";
  LineageHeadCosign renewal = cosign("k-2", "2026-03-09T00:00:00Z");
  renewal.prior_head_digest_sha256_hex.reset();  // absent fields stay absent
  renewal.signature_pqc.reset();
  LineageHeadCosign other_head = first;
  other_head.head_digest_sha256_hex = "cd34";
  LineageHeadCosign other_lineage = first;
  other_lineage.lineage_key_id = "com-b";
  const LineageHeadCosign other_witness = cosign("k-1", "2026-03-02T00:00:00Z");

  struct Offer {
    const char* what;
    const LineageHeadCosign& cosign;
    bool stored;
  };
  const Offer offers[] = {
      {"a first cosign", first, true},
      {"the same cosign again", first, false},
      {"the same key with other signatures and fields", resigned, false},
      {"a renewal at a later signed_at", renewal, true},
      {"the renewal again", renewal, false},
      {"another head of the lineage", other_head, true},
      {"another lineage", other_lineage, true},
      {"another witness at the same signed_at", other_witness, true},
  };
  for (const Offer& offer : offers) {
    EXPECT_EQ(this->dir().store_lineage_head_cosign(offer.cosign), offer.stored) << offer.what;
  }
  // One row per key, each as first stored (the order is the next case's subject; `first` and
  // `other_head` tie on signed_at and witness).
  EXPECT_THAT(this->dir().list_lineage_head_cosigns_for("com-a"),
              UnorderedElementsAre(other_witness, first, other_head, renewal));
  EXPECT_THAT(this->dir().list_lineage_head_cosigns_for("com-b"), ElementsAre(other_lineage));
  EXPECT_THAT(this->dir().list_lineage_head_cosigns_for("com-none"), IsEmpty());
}

// The order is that of the stored texts, not of the instants they name: a stamp in "+05:00" or
// "+01:00" names an earlier instant than "Z" of the same wall time, and ".1Z" sorts before "Z"
// though it names a later one.
TYPED_TEST(CosignsOnBackends, ListsInTheTextOrderOfSignedAtThenWitness) {
  const std::vector<LineageHeadCosign> expected = {
      cosign("k-9", "2026-03-01T23:00:00+05:00"), cosign("k-4", "2026-03-02T00:00:00+01:00"),
      cosign("k-2", "2026-03-02T00:00:00.1Z"),    cosign("k-1", "2026-03-02T00:00:00Z"),
      cosign("k-3", "2026-03-02T00:00:00Z"),      cosign("k-0", "2026-03-02T00:00:01-05:00"),
  };
  for (const std::size_t i : {3u, 5u, 0u, 4u, 2u, 1u}) {
    ASSERT_TRUE(this->dir().store_lineage_head_cosign(expected[i])) << i;
  }
  EXPECT_EQ(this->dir().list_lineage_head_cosigns_for("com-a"), expected);
}

// The signatures cover both instants, so any text the signer wrote comes back byte for byte.
TYPED_TEST(CosignsOnBackends, SignerStampedInstantsReadBackAsReceived) {
  const char* const stamps[] = {
      "2026-03-01T10:00:00Z",     "2026-03-01T10:00:00+00:00",
      "2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00.123456789-07:30",
      "2026-03-01t10:00:00z",     "2026-03-01 10:00:00.5+02:00",
      "not an instant at all",    "",
  };
  std::vector<LineageHeadCosign> stored;
  int witness = 0;
  for (const char* stamp : stamps) {
    LineageHeadCosign c = cosign("k-" + std::to_string(witness++), stamp);
    c.head_asserted_at = std::string(stamp) + " (head)";
    ASSERT_TRUE(this->dir().store_lineage_head_cosign(c)) << stamp;
    stored.push_back(c);
  }
  const std::vector<LineageHeadCosign> listed = this->dir().list_lineage_head_cosigns_for("com-a");
  ASSERT_EQ(listed.size(), stored.size());
  for (const LineageHeadCosign& c : stored) {
    bool found = false;
    for (const LineageHeadCosign& l : listed) {
      if (l.witness_key_id != c.witness_key_id) continue;
      found = true;
      EXPECT_EQ(l.signed_at, c.signed_at);
      EXPECT_EQ(l.head_asserted_at, c.head_asserted_at);
    }
    EXPECT_TRUE(found) << c.signed_at;
  }
}

// PostgreSQL sorts the listing in byte order on a database whose default collation is not
// byte order (an ICU one, which needs no system locale): upper case before lower case, and no
// letter case or punctuation folded together, as SQLite sorts the same texts.
TEST(CosignsOnAnIcuDatabase, ListInByteOrderAsSqliteDoes) {
  if (server_url().empty()) {
    if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
  }
  const std::string name = "fenra_cosigns_icu_" + std::to_string(::getpid());
  const std::string base = server_url();
  postgres::PgConnection::connect(base).exec_script(
      "CREATE DATABASE " + name +
      " TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C' LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
  struct Drop {
    std::string url, name;
    ~Drop() {
      try {
        postgres::PgConnection::connect(url).exec_script("DROP DATABASE IF EXISTS " + name +
                                                         " WITH (FORCE)");
      } catch (const postgres::PgError&) {
      }
    }
  } drop{base, name};
  const std::string url = base.substr(0, base.rfind('/') + 1) + name;
  // The database really sorts otherwise: ICU puts lower case first and "a" before "K".
  EXPECT_EQ(postgres::PgConnection::connect(url)
                .exec("SELECT string_agg(t, ',' ORDER BY t) FROM (VALUES ('K-1'), ('k-0'), "
                      "('a-2')) AS v(t)")
                .text(0, 0),
            "a-2,k-0,K-1");

  const std::vector<LineageHeadCosign> expected = {
      cosign("K-1", "2026-03-02T00:00:00Z"), cosign("a-2", "2026-03-02T00:00:00Z"),
      cosign("k-0", "2026-03-02T00:00:00Z"), cosign("A-3", "2026-03-02t00:00:00Z"),
      cosign("b-4", "2026-03-02t00:00:00Z"),
  };
  std::vector<LineageHeadCosign> in_sqlite;
  {
    auto backend = postgres::PostgresBackend::open(url);
    {
      base::log::Capture quiet;
      postgres::run_migrations(*backend);
    }
    auto pg = postgres::PostgresDirectory::create(backend);
    SqliteCosigns sqlite_store;
    auto sqlite = sqlite_store.open();
    for (const std::size_t i : {4u, 2u, 0u, 3u, 1u}) {
      ASSERT_TRUE(pg->store_lineage_head_cosign(expected[i])) << i;
      ASSERT_TRUE(sqlite->store_lineage_head_cosign(expected[i])) << i;
    }
    EXPECT_EQ(pg->list_lineage_head_cosigns_for("com-a"), expected);
    in_sqlite = sqlite->list_lineage_head_cosigns_for("com-a");
  }
  EXPECT_EQ(in_sqlite, expected);
}

// The relational stores' failures; the memory store's state cannot fail a read.
template <typename Store>
class CosignFailures : public CosignsOnBackends<Store> {};
using RelationalBackends = ::testing::Types<SqliteCosigns, PostgresCosigns>;
TYPED_TEST_SUITE(CosignFailures, RelationalBackends);

TYPED_TEST(CosignFailures, FailuresAreBackendErrorsWithTheOperationsPrefix) {
  ASSERT_TRUE(this->dir().store_lineage_head_cosign(cosign("k-1", "2026-03-02T00:00:00Z")));
  this->store_.break_store();
  struct Case {
    const char* prefix;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"store lineage head cosign: ",
       [&] { this->dir().store_lineage_head_cosign(cosign("k-2", "2026-03-02T00:00:00Z")); }},
      {"list lineage head cosigns: ", [&] { this->dir().list_lineage_head_cosigns_for("com-a"); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.prefix << "did not fail";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind(), FederationError::Kind::Backend) << c.prefix;
      EXPECT_THAT(error.detail(), StartsWith(c.prefix));
      EXPECT_GT(error.detail().size(), std::string(c.prefix).size()) << "no cause after the prefix";
    }
  }
}

}  // namespace
}  // namespace fenra::store
