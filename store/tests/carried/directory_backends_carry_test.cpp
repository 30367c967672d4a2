// Each store backend against the operation table's column for it. That every operation a
// backend claims has its own body is settled when this links: the backend's class declares
// its claims from the table, so a claim without a definition leaves its vtable unresolved.
// Here each operation is called once, with neutral arguments, on a live directory of each
// backend: one it does not claim must give the answer that stands in for it (NotCarriedDirectory's
// "<name> not implemented for this backend", or the interface's own body), and one it claims
// must give anything else. The test prints what each backend carries and what it does not, so
// a gap is visible in the log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/federation/default_answer.hpp"
#include "fenra/federation/directory_operations.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/generated/directory_carried.hpp"

namespace fenra::store::test {
namespace {

namespace fs = std::filesystem;
using federation::DefaultAnswer;
using federation::FederationDirectory;

// The answer of a directory that does not carry `op`: the text of the error it throws, or none
// when the interface's own body succeeds with nothing.
std::optional<std::string> stand_in_answer(const CarriedOperation& op) {
  if (op.not_carried_base) {
    return records::FederationError::backend(std::string(op.name) +
                                             " not implemented for this backend")
        .what();
  }
  const auto& info = federation::kDirectoryOperations[op.index];
  switch (info.answer) {
    case DefaultAnswer::Unsupported:
    case DefaultAnswer::NotImplemented:
    case DefaultAnswer::InvalidArgument:
    case DefaultAnswer::Backend:
      return std::string(federation::default_answer_error(info).what());
    default:
      return std::nullopt;
  }
}

// What the call gave: the error text when it threw, none when it returned.
std::optional<std::string> answer_of(const CarriedOperation& op, const FederationDirectory& dir) {
  try {
    op.call(dir);
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

void check_claims(std::size_t backend, const FederationDirectory& dir) {
  const std::string_view name = kBackends[backend];
  std::vector<std::string_view> carried;
  std::vector<std::string_view> not_carried;
  base::log::Capture quiet;  // claimed operations may log what they refuse
  for (const CarriedOperation& op : kCarriedOperations) {
    const auto stand_in = stand_in_answer(op);
    const auto answer = answer_of(op, dir);
    if (op.carried[backend]) {
      carried.push_back(op.name);
      // An operation whose stand-in succeeds empty cannot be told apart this way; its call
      // still runs, so it must at least not crash.
      if (stand_in) {
        EXPECT_NE(answer, stand_in) << name << " claims " << op.name
                                    << " but answers what stands in for it";
      }
    } else {
      not_carried.push_back(op.name);
      EXPECT_EQ(answer, stand_in) << name << " does not claim " << op.name
                                  << " but answers for it itself";
    }
  }
  std::cout << name << " carries " << carried.size() << " of " << kCarriedOperations.size()
            << " operations:\n";
  for (const auto& op : carried) std::cout << "  " << op << "\n";
  std::cout << name << " does not carry " << not_carried.size() << ":\n";
  for (const auto& op : not_carried) std::cout << "  " << op << "\n";
}

std::size_t backend_index(std::string_view name) {
  for (std::size_t i = 0; i < kBackends.size(); ++i) {
    if (kBackends[i] == name) return i;
  }
  ADD_FAILURE() << "no column for backend " << name;
  return kBackends.size();
}

TEST(DirectoryBackendsCarry, Memory) {
  const auto dir = memory::MemoryDirectory::create(std::make_shared<memory::MemoryBackend>());
  check_claims(backend_index("memory"), *dir);
}

TEST(DirectoryBackendsCarry, Sqlite) {
  const std::string pattern = test_support::make_temp_folder("fenra-carried-").string();
  const fs::path folder = pattern;
  {
    std::shared_ptr<sqlite::SqliteDirectory> dir;
    {
      base::log::Capture quiet;  // the migration runner logs every script it applies
      dir = sqlite::SqliteDirectory::create(
          sqlite::open("sqlite:///" + (folder / "node.db").string(), false));
    }
    check_claims(backend_index("sqlite"), *dir);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(DirectoryBackendsCarry, Postgres) {
  REQUIRE_SERVER();
  postgres::test::ScratchDatabase scratch("fenra_carried");
  {
    auto backend = postgres::PostgresBackend::open(scratch.url());
    {
      base::log::Capture quiet;
      postgres::run_migrations(*backend);
    }
    const auto dir = postgres::PostgresDirectory::create(backend);
    check_claims(backend_index("postgres"), *dir);
  }
}

}  // namespace
}  // namespace fenra::store::test
