// The genesis seed at the opening of a SQLite store: without seed documents the node boots
// pre-genesis with the warning and works; with them a fresh file is seeded and a reopen changes
// nothing; a squatted seat fails the open and leaves the file as it was; two processes opening
// one fresh file at once share one set of rows; an install cut short is completed by the next
// open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/store/common/connection_string.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {
namespace {

namespace genesis = federation::genesis;

// Built on the first call and kept for the life of the process, so a squatter record and the seed
// documents it must clash with come from the same object. Forked children inherit it if the parent
// has already called this.
const genesis::test::SeedDocuments& documents() {
  static const genesis::test::SeedDocuments docs;
  return docs;
}

// Gives each test its own directory, named by process id and test name, and a single store file in
// it. Successive opens through dsn() within one test therefore meet the same file, which the
// reopen cases depend on.
class GenesisOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fenra-genesis-open-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a crashed earlier run may have left a directory of this name; its
    // store file would make the "fresh file" cases start from old rows.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dsn() const { return "sqlite:///" + (dir_ / "store.db").string(); }

  // Keeps 17 characters of each warning, exactly the length of "PRE-GENESIS BOOT:", so two
  // openings compare equal even if the rest of their texts differs. A shorter message is kept
  // whole.
  static std::vector<std::string> warnings(const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const base::log::Event& event : capture.events()) {
      if (event.level == base::log::Level::kWarn) out.push_back(event.message.substr(0, 17));
    }
    return out;
  }
  // Returns the first field of that name. A missing field and a field without a value both give
  // "", so a check against a non-empty text fails in either case.
  static std::string shown_field(const base::log::Event& event, std::string_view name) {
    for (const auto& field : event.fields) {
      if (field.name == name) return field.value.value_or("");
    }
    return "";
  }

  std::filesystem::path dir_;
};


TEST_F(GenesisOpen, WithoutSeedDocumentsTheNodeBootsPreGenesisAndWorks) {
  const federation::accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
  base::log::Capture capture;
  const std::shared_ptr<SqliteBackend> backend = open_backend(dsn());
  // The copy gives begin, end and the found iterator one container to refer to, which must live as
  // long as the iterator is used.
  const auto events = capture.events();
  const auto warning = std::find_if(events.begin(), events.end(), [](const base::log::Event& e) {
    return e.message.starts_with("PRE-GENESIS BOOT:");
  });
  // Fatal, because the checks below dereference the iterator.
  ASSERT_NE(warning, events.end());
  EXPECT_EQ(warning->target, "fenra_persist::engine");
  EXPECT_EQ(shown_field(*warning, "posture"), "pre_genesis");
  EXPECT_EQ(shown_field(*warning, "leg"), "anchor");
  const SqliteDirectory directory(backend);
  EXPECT_FALSE(directory.lookup_family("duduzavo-dizivo"));
  EXPECT_FALSE(directory.lookup_public_key("A1"));
}

TEST_F(GenesisOpen, FreshFileIsSeededAndAReopenChangesNothing) {
  const federation::accord::ScopedAccordSeed seed(documents().accord_holder_seed_json(),
                                                  documents().canonical_seed_json());
  // Declared outside the block so that the rows read from the first backend outlive it and can be
  // compared with those read after the reopen.
  std::optional<records::Family> family;
  std::vector<std::optional<records::KeyRecord>> holders;
  std::vector<std::string> first_warnings;
  {
    base::log::Capture capture;
    const std::shared_ptr<SqliteBackend> backend = open_backend(dsn());
    first_warnings = warnings(capture);
    // The test seed's canonical server has no hardware-custody co-scrubs, so the key write door
    // refuses its canonical claim: the node boots pre-genesis on that leg, and what the earlier
    // legs wrote stays.
    const auto events = capture.events();
    const auto warning = std::find_if(events.begin(), events.end(), [](const auto& e) {
      return e.message.starts_with("PRE-GENESIS BOOT:");
    });
    ASSERT_NE(warning, events.end());
    EXPECT_EQ(shown_field(*warning, "leg"), "canonical");
    const SqliteDirectory directory(backend);
    family = directory.lookup_family("duduzavo-dizivo");
    for (const char* id : {"A1", "B1", "C1"}) holders.push_back(directory.lookup_public_key(id));
  }
  ASSERT_TRUE(family);
  EXPECT_EQ(family->charter_digest, genesis::expected_accord_family().charter_digest);
  // Fatal for each holder, since the next line dereferences the first one.
  for (const auto& holder : holders) ASSERT_TRUE(holder);
  EXPECT_EQ(holders[0]->identity_type, "accord_holder");

  base::log::Capture capture;
  const std::shared_ptr<SqliteBackend> again = open_backend(dsn());
  // The canonical leg is refused again on the reopen, so the same warnings in the same order are
  // expected, not none.
  EXPECT_EQ(warnings(capture), first_warnings);
  const SqliteDirectory directory(again);
  EXPECT_EQ(directory.lookup_family("duduzavo-dizivo"), family);
  std::size_t n = 0;
  for (const char* id : {"A1", "B1", "C1"}) EXPECT_EQ(directory.lookup_public_key(id), holders[n++]);
}

TEST_F(GenesisOpen, ASquattedSeatFailsTheOpenAndLeavesTheFileAsItWas) {
  {
    // The squatter arrives while the node is still pre-genesis.
    const federation::accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
    base::log::Capture quiet;
    const std::shared_ptr<SqliteBackend> backend = open_backend(dsn());
    // Keeps the identity of holder A1 but carries C1's public key, so the seeding finds the seat
    // taken under a different key.
    records::KeyRecord squatter = documents().holders[0].record;
    squatter.pubkey_ed25519_base64 = documents().c1.ed25519_public_base64();
    squatter.identity_type = "agent";
    squatter.attestation_evidence.reset();
    SqliteDirectory(backend).put_public_key(records::SignedKeyRecord{squatter});
  }
  {
    // Scoped to this block, so that the seed documents apply to the failing open only and not to
    // the later look at the file.
    const federation::accord::ScopedAccordSeed seed(documents().accord_holder_seed_json(),
                                                    documents().canonical_seed_json());
    try {
      open_backend(dsn());
      ADD_FAILURE() << "opened";
    } catch (const EngineOpenError& error) {
      EXPECT_THAT(error.what(),
                  ::testing::HasSubstr("genesis seed: divergent(anchor): accord holder A1 "
                                       "present with a divergent pubkey (anchor squatting)"));
    }
  }
  // Looked at again by a pre-genesis opening, which writes nothing of its own.
  const federation::accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
  base::log::Capture quiet;
  const SqliteDirectory directory(open_backend(dsn()));
  // A1's seat is occupied by the squatter, so B1 and the family are what show that the failed open
  // left no partial seed behind.
  EXPECT_FALSE(directory.lookup_public_key("B1"));
  EXPECT_FALSE(directory.lookup_family("duduzavo-dizivo"));
}

TEST_F(GenesisOpen, TwoProcessesOpeningOneFreshFileShareOneSetOfRows) {
  // Set before the fork, so both children inherit the same seed documents.
  const federation::accord::ScopedAccordSeed seed(documents().accord_holder_seed_json(),
                                                  documents().canonical_seed_json());
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  // No store is open in this process while it forks; SQLite connections must not be carried across
  // a fork.
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      // The read returns only at end of file, which needs every write end closed: each child
      // closes its own copy above, and the parent closes the last one after both forks.
      char byte = 0;
      (void)!::read(go[0], &byte, 1);  // both start when the pipe closes
      // The outcome travels as the exit code. Catching everything and leaving through _exit keeps
      // the child from returning into the test runner, where TearDown would delete the directory
      // the other process is using.
      int code = 0;
      try {
        base::log::Capture quiet;
        open_backend(dsn());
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
    // On failure the raw wait status is printed, so on Linux an exit code of 1 shows as 256.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  base::log::Capture quiet;
  const std::shared_ptr<SqliteBackend> backend = open_backend(dsn());
  const SqliteDirectory directory(backend);
  ASSERT_TRUE(directory.lookup_family("duduzavo-dizivo"));
  // Exactly three rows rules out duplicates from the two seedings; the lookups below show which
  // three they are.
  EXPECT_EQ(directory.list_keys_by_identity_type("accord_holder").size(), 3u);
  for (const char* id : {"A1", "B1", "C1"}) EXPECT_TRUE(directory.lookup_public_key(id)) << id;
}

TEST_F(GenesisOpen, AnInstallCutShortIsCompletedByTheNextOpen) {
  const federation::accord::ScopedAccordSeed seed(documents().accord_holder_seed_json(),
                                                  documents().canonical_seed_json());
  {
    // The state an opening killed after its holder write leaves: holders, nothing else.
    base::log::Capture quiet;
    // Unlike open_backend, this open does not install the genesis rows, so the holder write below
    // can be done alone.
    const std::shared_ptr<SqliteBackend> backend = open("sqlite:///" + (dir_ / "store.db").string(),
                                                        false);
    // The result counts the holder rows written, one each for A1, B1 and C1. The seed is
    // dereferenced unchecked, which relies on the scoped seed above being in force.
    EXPECT_EQ(seed_genesis_rows(*backend, *genesis::accord_holder_seed()), 3u)
        << ::testing::PrintToString(quiet.lines());
    EXPECT_FALSE(SqliteDirectory(backend).lookup_family("duduzavo-dizivo"));
  }
  base::log::Capture quiet;
  // The holders already present carry the seed's own keys, so they must not be taken for
  // squatters; the open goes on to write the missing family.
  const SqliteDirectory directory(open_backend(dsn()));
  EXPECT_TRUE(directory.lookup_family("duduzavo-dizivo"));
}

}  // namespace
}  // namespace fenra::store::sqlite
