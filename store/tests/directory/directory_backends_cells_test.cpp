// The geographic containment read on every backend: which stored communities have a constraint
// cell that contains the asked H3 cell. Community rows are written straight into the store's
// table or map (no community write is carried by these directories yet). Each case runs on a
// fresh memory backend, a fresh SQLite store and a freshly migrated PostgreSQL database (skipped
// without a server, failed under CI).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store {
namespace {

using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using postgres::test::server_url;

// ---- The three backends ----------------------------------------------------------------------

// Each store says whether a read of it can be made to fail (break_store).
struct MemoryCells {
  static constexpr bool kNeedsServer = false;
  // Read by if constexpr in the failure test, so a store that sets it to false need not define
  // break_store, and this one does not.
  static constexpr bool kCanBreak = false;
  // Shared with the directory, so that rows written by insert_community land in the state the
  // directory reads.
  std::shared_ptr<memory::MemoryBackend> backend;
  std::shared_ptr<const federation::FederationDirectory> open() {
    backend = std::make_shared<memory::MemoryBackend>();
    return memory::MemoryDirectory::create(backend);
  }
  void insert_community(const std::string& key_id, const std::optional<std::string>& policy) {
    records::Community community;
    community.community_key_id = key_id;
    community.community_name = "the " + key_id;
    community.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    community.consensus_protocol = "unanimous";
    if (policy) community.policy_blob = base::json::parse(*policy);
    community.persist_row_hash = "hash-" + key_id;
    // insert_or_assign replaces the row when a key is inserted twice, while the two SQL stores use
    // a plain INSERT. Give each community of a case its own key so that the stores stay
    // comparable.
    backend->with_state(
        [&](memory::MemoryState& state) { state.communities.insert_or_assign(key_id, community); });
  }
};

struct SqliteCells {
  static constexpr bool kNeedsServer = false;
  static constexpr bool kCanBreak = true;
  std::shared_ptr<sqlite::SqliteBackend> backend;
  std::shared_ptr<const federation::FederationDirectory> open() {
    base::log::Capture quiet;
    // An in-memory SQLite database goes away with its connections, so each open() starts afresh,
    // and the directory and insert_community have to work on this one backend.
    backend = sqlite::open("sqlite::memory:", true);
    return sqlite::SqliteDirectory::create(backend);
  }
  // `policy` is the stored policy text; none stores NULL.
  void insert_community(const std::string& key_id, const std::optional<std::string>& policy) {
    backend->run_writer_task([&](sqlite::Connection& connection) {
      sqlite::Statement statement = connection.prepare(
          "INSERT INTO federation_communities (community_key_id, community_name, members, "
          "founded_at, consensus_protocol, policy_blob, persist_row_hash, admitted_at) VALUES "
          "(?1, ?2, '[]', '2026-01-01T00:00:00+00:00', 'unanimous', ?3, ?4, "
          "'2026-01-01T00:00:00+00:00')");
      // Parameters are bound by number, so their order here is free. The third is left for the
      // branch below because it may be NULL.
      statement.bind(1, key_id).bind(2, "the " + key_id).bind(4, "hash-" + key_id);
      if (policy) {
        // The text is stored as given, without being parsed first, which is what lets break_store
        // plant a policy that is not JSON.
        statement.bind(3, *policy);
      } else {
        statement.bind(3, std::nullopt);
      }
      statement.step();
    });
  }
  // A policy text that is not JSON makes the statement's JSON test fail.
  void break_store() { insert_community("zz-broken", "{not json"); }
};

// Members are destroyed in reverse order, so sql closes its connection before scratch is released.
// Both are optional because the fixture constructs its store even for a test that is then skipped;
// no database is made until open() runs.
struct PostgresCells {
  static constexpr bool kNeedsServer = true;
  static constexpr bool kCanBreak = true;
  std::optional<postgres::test::ScratchDatabase> scratch;
  std::optional<postgres::PgConnection> sql;
  std::shared_ptr<const federation::FederationDirectory> open() {
    scratch.emplace("fenra_cells");
    auto backend = postgres::PostgresBackend::open(scratch->url());
    {
      // The inner scope ends the capture once the migrations are done, so it does not cover the
      // rest of open().
      base::log::Capture quiet;
      // The migrations have to run before insert_community, which writes to the
      // federation_communities table.
      postgres::run_migrations(*backend);
    }
    sql.emplace(scratch->connect());
    return postgres::PostgresDirectory::create(backend);
  }
  void insert_community(const std::string& key_id, const std::optional<std::string>& policy) {
    // The cast makes the server parse the policy on insert, so malformed JSON would be refused
    // here. That is why break_store drops the table instead of storing bad text as the SQLite
    // store does.
    sql->exec(
        "INSERT INTO fenralens.federation_communities (community_key_id, community_name, members, "
        "founded_at, consensus_protocol, policy_blob, persist_row_hash, admitted_at) VALUES ($1, "
        "$2, '[]', '2026-01-01T00:00:00Z', 'unanimous', $3::jsonb, $4, now())",
        {key_id, "the " + key_id, policy, "hash-" + key_id});
  }
  // CASCADE also removes objects that depend on the table, which would otherwise make PostgreSQL
  // refuse the drop.
  void break_store() { sql->exec_script("DROP TABLE fenralens.federation_communities CASCADE"); }
};

template <typename Store>
class CellsOnBothBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    // FAIL and GTEST_SKIP both return from SetUp, so open() is not reached without a server and
    // GoogleTest does not run the test body. directory_ then stays null, which TearDown's reset
    // accepts.
    if (Store::kNeedsServer && server_url().empty()) {
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    directory_ = store_.open();
  }
  // Destroyed before the store, which may drop the database.
  void TearDown() override { directory_.reset(); }

  // Keeps the order in which the directory returned the rows, so the ElementsAre and equality
  // checks below pin the order as well as the set.
  std::vector<std::string> containing(std::string_view cell) const {
    std::vector<std::string> keys;
    for (const records::Community& c : directory_->communities_containing(cell)) {
      keys.push_back(c.community_key_id);
    }
    return keys;
  }

  Store store_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
};

using Backends = ::testing::Types<MemoryCells, SqliteCells, PostgresCells>;
TYPED_TEST_SUITE(CellsOnBothBackends, Backends);

// Cells built from their fields: cell mode, resolution, base cell, the digits of resolutions 1..
// and 7 in every later digit.
std::string cell(int resolution, int base_cell, const std::vector<int>& digits) {
  // The caller must pass exactly as many digits as the resolution, each from 0 to 6; nothing here
  // checks it. For kRegion, mode, resolution 5 and base cell 20 give 0x0852800000000000 before any
  // digit is added.
  std::uint64_t index = (std::uint64_t{1} << 59) | (static_cast<std::uint64_t>(resolution) << 52) |
                        (static_cast<std::uint64_t>(base_cell) << 45);
  for (int position = 1; position <= 15; ++position) {
    const std::uint64_t digit = position <= static_cast<int>(digits.size())
                                    ? static_cast<std::uint64_t>(digits[position - 1])
                                    : 7;
    // Each digit takes three bits, from bit 42 for position 1 down to bit 0 for position 15. The
    // digits 0, 1, 2, 3, 4 of kRegion and ten sevens add 0xa73fffffff.
    index |= digit << ((15 - position) * 3);
  }
  // Room for 16 hexadecimal digits and the terminator. The format writes no leading zero, so
  // kRegion comes out as the 15 characters 85280a73fffffff.
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(index));
  return text;
}

// The id is pasted in without escaping, so it must hold no quote or backslash. It need not be a
// cell: one test passes "zz".
std::string geographic(const std::string& cell_id) {
  return R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":")" + cell_id +
         R"("}})";
}

const std::string kRegion = cell(5, 20, {0, 1, 2, 3, 4});

TYPED_TEST(CellsOnBothBackends, AConstraintCellContainsItselfAndItsDescendants) {
  this->store_.insert_community("com-region", geographic(kRegion));
  std::string upper = kRegion;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string asked;
    bool contained;
  };
  // A cell is contained when it has the same base cell, is at least as fine as resolution 5 and
  // starts with the digits 0, 1, 2, 3, 4. The coarser cell stops after four digits and the sibling
  // differs in the fifth. Text that names no cell must give an empty list, since an exception
  // would fail the test.
  const Case cases[] = {
      {"the constraint cell itself", kRegion, true},
      {"a child inside it", cell(6, 20, {0, 1, 2, 3, 4, 5}), true},
      {"a fine cell inside it", cell(9, 20, {0, 1, 2, 3, 4, 0, 6, 1, 2}), true},
      {"the cell in upper case", upper, true},
      {"a coarser cell", cell(4, 20, {0, 1, 2, 3}), false},
      {"a sibling", cell(5, 20, {0, 1, 2, 3, 5}), false},
      {"a child of a sibling", cell(6, 20, {0, 1, 2, 3, 5, 0}), false},
      {"text that is not hexadecimal", "not a cell", false},
      {"hexadecimal that is no cell", "ffffffffffffffff", false},
      {"empty text", "", false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> found = this->containing(c.asked);
    if (c.contained) {
      EXPECT_THAT(found, ElementsAre("com-region")) << c.what;
    } else {
      EXPECT_THAT(found, IsEmpty()) << c.what;
    }
  }
}

TYPED_TEST(CellsOnBothBackends, OnlyCommunitiesWithAGeographicConstraintCellTakePart) {
  // Its ancestor at resolution 5 is kRegion and its ancestor at resolution 2 is the cell of
  // a-coarse-match, so both rows must be found.
  const std::string asked = cell(7, 20, {0, 1, 2, 3, 4, 0, 0});
  // Inserted ahead of a-coarse-match although it is expected after it, so the result cannot simply
  // follow insertion order.
  this->store_.insert_community("c-match", geographic(kRegion));
  this->store_.insert_community("a-coarse-match", geographic(cell(2, 20, {0, 1})));
  // Has the same digits as kRegion under another base cell, so comparing digits alone would
  // wrongly match it.
  this->store_.insert_community("b-elsewhere", geographic(cell(5, 21, {0, 1, 2, 3, 4})));
  this->store_.insert_community("d-no-constraint", R"({"cohort_subkind":"geographic"})");
  // The rows from here on each break one condition. This one names the right cell, but as the
  // constraint itself and not in a cell_id inside an object.
  this->store_.insert_community(
      "e-constraint-not-object",
      R"({"cohort_subkind":"geographic","geographic_constraint":")" + kRegion + R"("})");
  this->store_.insert_community(
      "f-cell-not-text",
      R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":5}})");
  this->store_.insert_community("g-cell-not-h3", geographic("zz"));
  // The constraint cell would match; only the cohort_subkind keeps this row out.
  this->store_.insert_community(
      "h-not-geographic",
      R"({"cohort_subkind":"interest","geographic_constraint":{"cell_id":")" + kRegion + R"("}})");
  this->store_.insert_community("i-no-policy", std::nullopt);
  this->store_.insert_community("j-policy-not-object", R"(["geographic"])");
  EXPECT_THAT(this->containing(asked), ElementsAre("a-coarse-match", "c-match"));
  // Containment runs one way: c-match lies inside the asked cell but does not contain it.
  EXPECT_THAT(this->containing(cell(2, 20, {0, 1})), ElementsAre("a-coarse-match"));
}

// A pentagon base cell has no descendants whose first non-zero digit is 1: such an index is no
// cell, whether it is asked or stored as a constraint, while the pentagon's other branches are
// ordinary cells.
TYPED_TEST(CellsOnBothBackends, APentagonsDeletedBranchIsNoCell) {
  const std::string pentagon = cell(0, 4, {});
  const std::string deleted = cell(1, 4, {1});
  this->store_.insert_community("a-pentagon", geographic(pentagon));
  // A bare digit-prefix comparison would return this row for the deleted branch and its child, and
  // a-pentagon for every index under base cell 4. The empty results below therefore need a
  // validity check on the asked cell.
  this->store_.insert_community("b-deleted-branch", geographic(deleted));
  struct Case {
    const char* what;
    std::string asked;
    std::vector<std::string> found;
  };
  // What counts is the first non-zero digit, not whether a 1 occurs. In 0, 2, 1 it is 2, so the
  // cell exists; in 0, 0, 1 and in 1, 3 it is 1, so there is no cell.
  const Case cases[] = {
      {"the pentagon itself", pentagon, {"a-pentagon"}},
      {"its centre child", cell(1, 4, {0}), {"a-pentagon"}},
      {"a branch that exists", cell(3, 4, {0, 2, 1}), {"a-pentagon"}},
      {"the deleted branch", deleted, {}},
      {"deep in the deleted branch", cell(3, 4, {0, 0, 1}), {}},
      {"the deleted branch's child", cell(2, 4, {1, 3}), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(this->containing(c.asked), c.found) << c.what;
  }
}

TYPED_TEST(CellsOnBothBackends, AFailedReadIsTheOperationsBackendError) {
  // The condition depends on TypeParam, so the other branch is not instantiated for a store
  // without break_store.
  if constexpr (!TypeParam::kCanBreak) {
    GTEST_SKIP() << "a read of this store cannot fail";
  } else {
    // Has to come before break_store, which on PostgreSQL drops the table this writes to.
    this->store_.insert_community("com-region", geographic(kRegion));
    this->store_.break_store();
    try {
      this->directory_->communities_containing(kRegion);
      ADD_FAILURE() << "the read did not fail";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
      // Only the operation's name in front is compared, because the text after it may differ
      // between the stores.
      EXPECT_THAT(error.detail(), StartsWith("communities_containing: "));
    }
  }
}

}  // namespace
}  // namespace fenra::store
