// The genesis step of opening a PostgreSQL store: a fresh database takes the accord-holder seed
// and the accord family and a reopen changes nothing; a squatted seat fails the open and leaves
// the database as it was; two processes opening one fresh database at once share one set of
// rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/genesis_open.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::postgres {
namespace {

namespace genesis = federation::genesis;

// Built on first use and shared by the tests of this process. The fork test calls it before
// forking, so its children inherit the finished documents.
const genesis::test::SeedDocuments& documents() {
  static const genesis::test::SeedDocuments docs;
  return docs;
}

// The engine's opening: connect, migrate, then the genesis step.
std::shared_ptr<PostgresBackend> open_store(const std::string& url) {
  // The capture lasts until the function returns and keeps the log lines of the opening out of the
  // test output.
  base::log::Capture quiet;
  std::shared_ptr<PostgresBackend> backend = PostgresBackend::open(url);
  // Migration comes before genesis because the genesis step writes into tables the migrations
  // create. An error from either step leaves this function as an exception, which the squatting
  // test relies on.
  run_migrations(*backend);
  install_genesis_on_open(backend);
  return backend;
}

class PostgresGenesisOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    db_.emplace("fenra_genesis_open");
  }
  // Optional so that the database is created in SetUp after the server check, not when the fixture
  // is constructed.
  std::optional<test::ScratchDatabase> db_;
};

TEST_F(PostgresGenesisOpen, FreshDatabaseIsSeededAndAReopenChangesNothing) {
  // Declared outside the inner block because the first open and the reopen must both run under the
  // same seed.
  const federation::accord::ScopedAccordSeed seed(documents().accord_holder_seed_json(),
                                                  documents().canonical_seed_json());
  std::optional<records::Family> family;
  std::optional<records::KeyRecord> a1;
  {
    // The directory is a temporary of this block, so the store is released before the reopen. The
    // two records are copied out for comparison.
    const auto directory = PostgresDirectory::create(open_store(db_->url()));
    family = directory->lookup_family("duduzavo-dizivo");
    a1 = directory->lookup_public_key("A1");
  }
  ASSERT_TRUE(family);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->identity_type, "accord_holder");
  EXPECT_EQ(family->charter_digest, genesis::expected_accord_family().charter_digest);
  const auto directory = PostgresDirectory::create(open_store(db_->url()));
  EXPECT_EQ(directory->lookup_family("duduzavo-dizivo"), family);
  EXPECT_EQ(directory->lookup_public_key("A1"), a1);
  // Three holders after two opens: a reopen that inserted the seed again under new ids would raise
  // this count.
  EXPECT_EQ(directory->list_keys_by_identity_type("accord_holder").size(), 3u);
}

TEST_F(PostgresGenesisOpen, ASquattedSeatFailsTheOpenAndLeavesTheDatabaseAsItWas) {
  {
    // The squatter arrives while the node is still pre-genesis.
    const federation::accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
    const auto directory = PostgresDirectory::create(open_store(db_->url()));
    // The copy keeps the first holder's key_id but carries the public key of a different signer,
    // so the seat A1 is taken by a key that the seed does not expect.
    records::KeyRecord squatter = documents().holders[0].record;
    squatter.pubkey_ed25519_base64 = documents().c1.ed25519_public_base64();
    squatter.identity_type = "agent";
    squatter.attestation_evidence.reset();
    directory->put_public_key(records::SignedKeyRecord{squatter});
  }
  {
    const federation::accord::ScopedAccordSeed seed(documents().accord_holder_seed_json(),
                                                    documents().canonical_seed_json());
    try {
      // The migrations already ran in the block above, so the failure expected here comes from the
      // genesis step. Returning normally is the failing outcome.
      open_store(db_->url());
      ADD_FAILURE() << "opened";
    } catch (const StoreError& error) {
      EXPECT_EQ(std::string(error.what()),
                "backend: genesis seed: divergent(anchor): accord holder A1 present with a "
                "divergent pubkey (anchor squatting)");
    }
  }
  // Looked at again by a pre-genesis opening, which writes nothing of its own.
  const federation::accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
  const auto directory = PostgresDirectory::create(open_store(db_->url()));
  // A1 was the one seat in conflict, yet B1 and the family must be missing too: a refused seed may
  // not leave part of its rows behind.
  EXPECT_FALSE(directory->lookup_public_key("B1"));
  EXPECT_FALSE(directory->lookup_family("duduzavo-dizivo"));
}

TEST_F(PostgresGenesisOpen, TwoProcessesOpeningOneFreshDatabaseShareOneSetOfRows) {
  // Set before the forks so that both children inherit it in their copy of the memory.
  const federation::accord::ScopedAccordSeed seed(documents().accord_holder_seed_json(),
                                                  documents().canonical_seed_json());
  // The pipe is a starting gate. Nothing is ever written to it; a read returns once all write ends
  // are closed, so each child closes its inherited one first and the parent closes the last after
  // both forks.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte = 0;
      (void)!::read(go[0], &byte, 1);  // both start when the pipe closes
      int code = 0;
      // No exception may escape in the child, or it would unwind into the test runner's copy. The
      // result travels as the exit code, and _exit skips the destructors that belong to the
      // parent, such as that of the scratch database.
      try {
        open_store(db_->url());
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails the first half and a child whose open threw fails the
    // second, with exit code 1 showing as status 256.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // This is a third opening, now in the parent, and it must also accept what the two children
  // left. Three holders rather than six show that they did not each add a set.
  const auto directory = PostgresDirectory::create(open_store(db_->url()));
  EXPECT_TRUE(directory->lookup_family("duduzavo-dizivo"));
  EXPECT_EQ(directory->list_keys_by_identity_type("accord_holder").size(), 3u);
}

}  // namespace
}  // namespace fenra::store::postgres
