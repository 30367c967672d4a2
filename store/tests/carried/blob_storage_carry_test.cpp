// Each relational blob storage against its column of the BlobStorage operation table
// (federation/src/blob_ops.tsv). Each operation a backend answers itself is called once with
// neutral arguments on a freshly migrated store: one the table says the backend carries must
// answer anything but the stand-in "<name> not implemented for this backend", one it does not
// must answer exactly the stand-in (NotCarriedBlobStorage's, or the interface's body). Where the
// interface's body for a backend that lacks the operation is a generic one written over other
// operations, the call only has to run. Every OutboundQueue operation is required of every
// backend, so each queue backend carries all of them by construction. The in-memory store keeps
// no blobs, so it has no column. The test prints what each backend carries and what it does
// not, so a gap is visible.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/generated/blob_carried.hpp"

namespace fenra::store::test {
namespace {

namespace fs = std::filesystem;
using federation::BlobStorage;

using blob_carried::CarriedOperation;
using blob_carried::kBackends;
using blob_carried::kCarriedOperations;

// The error text of the call, none when it returned.
std::optional<std::string> answer_of(const CarriedOperation& op, const BlobStorage& blobs) {
  try {
    op.call(blobs);
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

std::size_t backend_index(std::string_view name) {
  for (std::size_t i = 0; i < kBackends.size(); ++i) {
    if (kBackends[i] == name) return i;
  }
  ADD_FAILURE() << "no column for backend " << name;
  return kBackends.size();
}

void check_claims(std::string_view name, const BlobStorage& blobs) {
  const std::size_t backend = backend_index(name);
  ASSERT_LT(backend, kBackends.size());
  std::vector<std::string_view> carried;
  std::vector<std::string_view> not_carried;
  base::log::Capture quiet;  // carried operations may log what they refuse
  for (const CarriedOperation& op : kCarriedOperations) {
    const std::string stand_in =
        federation::BlobError::backend(std::string(op.name) + " not implemented for this backend")
            .what();
    const std::optional<std::string> answer = answer_of(op, blobs);
    if (op.carried[backend]) {
      carried.push_back(op.name);
      EXPECT_NE(answer, stand_in) << name << " claims " << op.name
                                  << " but answers what stands in for it";
    } else {
      not_carried.push_back(op.name);
      // A generic body written over other operations answers for it: the call only has to run.
      if (op.refused_when_not_carried) {
        EXPECT_EQ(answer, stand_in) << name << " does not claim " << op.name
                                    << " but answers for it itself";
      }
    }
  }
  std::cout << name << " blob storage carries " << carried.size() << " of "
            << kCarriedOperations.size() << " operations:\n";
  for (const auto& op : carried) std::cout << "  " << op << "\n";
  std::cout << name << " does not carry " << not_carried.size() << ":\n";
  for (const auto& op : not_carried) std::cout << "  " << op << "\n";
}

TEST(BlobStorageBackendsCarry, Sqlite) {
  const std::string pattern = test_support::make_temp_folder("fenra-carried-blobs-").string();
  const fs::path folder = pattern;
  {
    std::shared_ptr<sqlite::SqliteBackend> backend;
    {
      base::log::Capture quiet;  // the migration runner logs every script it applies
      backend = sqlite::open("sqlite:///" + (folder / "node.db").string(), false);
    }
    const sqlite::SqliteBlobStorage blobs(backend);
    check_claims("sqlite", blobs);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(BlobStorageBackendsCarry, Postgres) {
  REQUIRE_SERVER();
  postgres::test::ScratchDatabase scratch("fenra_carried_blobs");
  auto backend = postgres::PostgresBackend::open(scratch.url());
  {
    base::log::Capture quiet;
    postgres::run_migrations(*backend);
  }
  const postgres::PostgresBlobStorage blobs(backend);
  check_claims("postgres", blobs);
}

}  // namespace
}  // namespace fenra::store::test
