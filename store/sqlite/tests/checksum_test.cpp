#include <gtest/gtest.h>

#include "fenra/store/sqlite/migrate.hpp"

namespace fenra::store::sqlite {
namespace {

TEST(MigrationChecksum, HashesNameVersionAndScriptWithSeparators) {
  // Values from the same oracle: name, 0xFF, version i32 LE, script, 0xFF.
  EXPECT_EQ(migration_checksum(1, "trace_events", "CREATE TABLE t(x);\n"), 0x616ad8ae870fe9b5u);
  EXPECT_EQ(migration_checksum(-5, "negative", "SELECT 1;"), 0x0e4c60480367732cu);
  EXPECT_EQ(migration_checksum(70, "mrg_018_at_rest_blob_key_grants", ""), 0xf0cc4098e99c64d8u);
  // Moving a byte between name and script changes the checksum.
  EXPECT_NE(migration_checksum(1, "ab", "c"), migration_checksum(1, "a", "bc"));
}

}  // namespace
}  // namespace fenra::store::sqlite
