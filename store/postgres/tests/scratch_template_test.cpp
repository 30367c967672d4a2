// The migrated template that scratch databases copy (store/tests/support/postgres_template.hpp),
// against the server that scripts/with-postgres starts. The cases that make templates make ones
// of their own (a CREATE DATABASE option no other test gives), so the template every other test
// copies is never touched.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/support/postgres_template.hpp"

namespace fenra::store::postgres {
namespace {

using test::server_url;

std::vector<std::string> databases_starting(const std::string& prefix) {
  const PgResult rows = PgConnection::connect(server_url())
                            .exec("SELECT datname FROM pg_database WHERE starts_with(datname, $1) "
                                  "ORDER BY datname",
                                  {prefix});
  std::vector<std::string> names;
  for (int row = 0; row < rows.rows(); ++row) names.push_back(rows.text(row, 0));
  return names;
}

void drop_database(const std::string& name) {
  PgConnection admin = PgConnection::connect(server_url());
  if (admin.exec("SELECT 1 FROM pg_database WHERE datname = $1", {name}).rows() == 0) return;
  admin.exec_script("ALTER DATABASE " + name + " IS_TEMPLATE false");
  admin.exec_script("DROP DATABASE " + name + " WITH (FORCE)");
}

// A copy holds every migration in its history, as the runner recorded it, and the runner finds
// nothing to apply.
void expect_at_newest_schema(const test::ScratchDatabase& copy) {
  PgConnection db = copy.connect();
  const auto list = embedded_migrations();
  const PgResult history =
      db.exec("SELECT version, checksum FROM fenra_persist_schema_history ORDER BY version");
  ASSERT_EQ(history.rows(), static_cast<int>(list.size()));
  for (int row = 0; row < history.rows(); ++row) {
    EXPECT_EQ(history.int32(row, 0), list[row].version);
    EXPECT_EQ(history.text(row, 1), std::to_string(store::migration_checksum(
                                        list[row].version, list[row].name, list[row].script)));
  }
  EXPECT_TRUE(run_postgres_migrations(db, list).empty());
}

TEST(MigrationsDigest, ChangesWithAnyVersionNameScriptOrOrder) {
  const std::vector<EmbeddedMigration> base = {{1, "a", "CREATE TABLE a (x int);"},
                                               {2, "b", "CREATE TABLE b (x int);"}};
  const std::string digest = test::migrations_digest(base);
  EXPECT_EQ(digest.size(), 16u);
  EXPECT_EQ(test::migrations_digest(base), digest);
  const auto edited = [&](auto edit) {
    std::vector<EmbeddedMigration> list = base;
    edit(list);
    return test::migrations_digest(list);
  };
  EXPECT_NE(edited([](auto& list) { list[1].version = 3; }), digest);
  EXPECT_NE(edited([](auto& list) { list[1].name = "c"; }), digest);
  EXPECT_NE(edited([](auto& list) { list[1].script = "CREATE TABLE b (y int);"; }), digest);
  EXPECT_NE(edited([](auto& list) { std::swap(list[0], list[1]); }), digest);
  EXPECT_NE(edited([](auto& list) { list.pop_back(); }), digest);
  // The template's name is the digest of what this program applies, and options have their own.
  EXPECT_EQ(test::template_name(""), "fenra_tmpl_" + test::migrations_digest());
  EXPECT_NE(test::template_name("CONNECTION LIMIT 5"), test::template_name(""));
  EXPECT_TRUE(test::template_name("CONNECTION LIMIT 5").starts_with(test::template_name("")));
}

TEST(MigratedTemplate, ConcurrentMakersShareOneWholeTemplateWhoseCopiesNeedNoMigration) {
  REQUIRE_SERVER();
  const std::string options = "CONNECTION LIMIT 101";
  const std::string name = test::template_name(options);
  drop_database(name);  // left by an earlier run on this server
  std::vector<std::string> made(4);
  std::vector<std::exception_ptr> failures(made.size());
  std::vector<std::thread> makers;
  for (std::size_t i = 0; i < made.size(); ++i) {
    makers.emplace_back([&, i] {
      try {
        made[i] = test::make_migrated_template(server_url(), options);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (std::thread& maker : makers) maker.join();
  for (std::size_t i = 0; i < made.size(); ++i) {
    EXPECT_FALSE(failures[i]) << i;
    EXPECT_EQ(made[i], name) << i;
  }
  // One template, its working copy renamed away, taking no connections.
  EXPECT_EQ(databases_starting(name), std::vector<std::string>{name});
  const PgResult flags = PgConnection::connect(server_url())
                             .exec("SELECT datistemplate, datallowconn, datconnlimit "
                                   "FROM pg_database WHERE datname = $1",
                                   {name});
  ASSERT_EQ(flags.rows(), 1);
  EXPECT_TRUE(flags.boolean(0, 0));
  EXPECT_FALSE(flags.boolean(0, 1));
  EXPECT_EQ(flags.int32(0, 2), 101);  // made with the options
  {
    const test::ScratchDatabase copy("fenra_tcopy", options);
    expect_at_newest_schema(copy);
  }
  drop_database(name);
}

TEST(MigratedTemplate, AStaleTemplateGoesAndACopyWhoseTemplateWentMakesItAgain) {
  REQUIRE_SERVER();
  const std::string options = "CONNECTION LIMIT 102";
  const std::string name = test::template_name(options);
  // A template of other migrations, and the working copy of a maker that died half-way.
  const std::string stale = std::string(test::kTemplatePrefix) + "0000000000000000";
  drop_database(name);
  drop_database(stale);
  PgConnection admin = PgConnection::connect(server_url());
  admin.exec_script("CREATE DATABASE " + stale + " IS_TEMPLATE true");
  admin.exec_script("CREATE DATABASE " + name + "_new");
  {
    const test::ScratchDatabase copy("fenra_tcopy", options);
    expect_at_newest_schema(copy);
  }
  EXPECT_EQ(databases_starting(stale), std::vector<std::string>{});
  EXPECT_EQ(databases_starting(name), std::vector<std::string>{name});

  // Dropped behind this process's back, which knows it by name: the next copy makes it again.
  drop_database(name);
  {
    const test::ScratchDatabase copy("fenra_tcopy", options);
    expect_at_newest_schema(copy);
  }
  EXPECT_EQ(databases_starting(name), std::vector<std::string>{name});
  drop_database(name);
}

TEST(ScratchDatabase, IsAtTheNewestSchemaUnlessAskedForAnEmptyOne) {
  REQUIRE_SERVER();
  const test::ScratchDatabase migrated("fenra_tcopy");
  const test::ScratchDatabase empty(test::kEmptyDatabase, "fenra_tcopy");
  expect_at_newest_schema(migrated);
  EXPECT_TRUE(empty.connect()
                  .exec("SELECT count(*) = 0 FROM pg_class c JOIN pg_namespace n ON "
                        "n.oid = c.relnamespace WHERE n.nspname NOT IN ('pg_catalog', "
                        "'information_schema', 'pg_toast')")
                  .boolean(0, 0));
}

}  // namespace
}  // namespace fenra::store::postgres
