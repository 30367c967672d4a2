// The store a home belongs to: connection strings kept without their passwords, the embedded
// file of a home that recorded nothing, the recorded store of one that did, and the refusals
// of a serve over another store.

#include "compose/home_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fenra/server/error.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::server::compose {
namespace {

namespace fs = std::filesystem;

TEST(HomeStore, ConnectionStringsLoseTheirPasswordsOnly) {
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {
      {"postgresql://ann:s3cret@db.example:5432/fenra", "postgresql://ann@db.example:5432/fenra"},
      {"postgres://ann:p@ss@db/fenra", "postgres://ann@db/fenra"},  // an '@' in the password
      {"postgresql://ann@db/fenra", "postgresql://ann@db/fenra"},
      {"postgresql://db/fenra?sslmode=require", "postgresql://db/fenra?sslmode=require"},
      {"postgresql://db/fenra?password=x&sslmode=require", "postgresql://db/fenra?sslmode=require"},
      {"postgresql://db/fenra?sslmode=require&password=x", "postgresql://db/fenra?sslmode=require"},
      {"postgresql://db/fenra?password=x", "postgresql://db/fenra"},
      {"postgresql://ann:pw@/fenra?host=%2Ftmp%2Fpg&port=5433",
       "postgresql://ann@/fenra?host=%2Ftmp%2Fpg&port=5433"},
      {"postgresql://ann:pw@db:5432", "postgresql://ann@db:5432"},
      {"sqlite:////var/lib/fenra/data/fenra_engine.db", "sqlite:////var/lib/fenra/data/fenra_engine.db"},
      {"sqlite::memory:", "sqlite::memory:"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_password(c.given), c.kept) << c.given;
}

std::string refusal(const config::ServerConfig& config, std::string_view dsn) {
  try {
    check_home_store(config, dsn);
  } catch (const NodeError& e) {
    return e.chain_text();
  }
  return "<served>";
}

TEST(HomeStore, AHomeKeepsToItsStore) {
  const test_support::TempDir root;
  const config::ServerConfig config = config::ServerConfig::from_home(root.path(), "fenra-server");
  const std::string embedded = "sqlite:///" + (root.path() / "data" / "fenra_engine.db").string();
  const std::string pg = "postgresql://ann:s3cret@db/fenra";

  // A new home has its embedded file and may be first served on any store.
  EXPECT_EQ(home_store(config).dsn, embedded);
  EXPECT_FALSE(home_store(config).recorded);
  EXPECT_EQ(refusal(config, pg), "<served>");
  EXPECT_EQ(refusal(config, embedded), "<served>");

  // Once its embedded file exists, that file is its store.
  fs::create_directories(config.data_dir);
  std::ofstream(config.data_dir / "fenra_engine.db").flush();
  EXPECT_EQ(refusal(config, embedded), "<served>");
  // The same file spelled another way (relative to the working folder, through a link).
  EXPECT_EQ(refusal(config, "sqlite:///" + fs::relative(config.data_dir / "fenra_engine.db").string()),
            "<served>");
  fs::create_directory_symlink(config.data_dir, root.path() / "linked");
  EXPECT_EQ(refusal(config, "sqlite:///" + (root.path() / "linked" / "fenra_engine.db").string()),
            "<served>");
  EXPECT_NE(refusal(config, "sqlite:///" + (root.path() / "other.db").string()), "<served>");
  EXPECT_EQ(refusal(config, pg),
            "this home was made on its embedded SQLite store " +
                (config.data_dir / "fenra_engine.db").string() +
                "; refusing to serve it on postgresql://ann@db/fenra: the node's keys would come "
                "up on a second store, unclaimed. Serve the home on its own store, or give the "
                "other store a new home");

  // A recorded store wins over the file, and matches whatever password the URL carries.
  std::ofstream(config.data_dir / std::string(kStoreRecordName)) << "postgresql://ann@db/fenra\n";
  EXPECT_EQ(home_store(config).dsn, "postgresql://ann@db/fenra");
  EXPECT_TRUE(home_store(config).recorded);
  EXPECT_EQ(refusal(config, pg), "<served>");
  EXPECT_EQ(refusal(config, "postgresql://ann@db/fenra"), "<served>");
  const std::string record = (config.data_dir / std::string(kStoreRecordName)).string();
  EXPECT_EQ(refusal(config, embedded),
            "this home's store is postgresql://ann@db/fenra (recorded in " + record +
                "); refusing to serve it on " + embedded +
                ": the node's keys would come up on a second store, unclaimed. Serve the home on "
                "its own store, or give the other store a new home");
  EXPECT_NE(refusal(config, "postgresql://bob:other@db2/fenra")
                .find("refusing to serve it on postgresql://bob@db2/fenra: "),
            std::string::npos);

  // What names the store in a failure to open it.
  EXPECT_EQ(open_failure_context(home_store(config), config),
            "build shared persist Engine (hybrid hardware signer) on this home's store "
            "postgresql://ann@db/fenra (recorded in " +
                record + "); the home keeps no password: give it through PGPASSWORD or ~/.pgpass");

  // An emptied record is not taken for "none".
  std::ofstream(record, std::ios::trunc).flush();
  try {
    home_store(config);
    ADD_FAILURE() << "an empty record was read";
  } catch (const NodeError& e) {
    EXPECT_EQ(std::string(e.what()), "read " + record + ": the file is empty");
  }
}

}  // namespace
}  // namespace fenra::server::compose
