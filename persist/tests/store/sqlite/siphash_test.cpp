#include "store/sqlite/siphash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "store/sqlite/migrate.hpp"

namespace fenra::persist::store::sqlite {
namespace {

std::uint64_t read_le64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

// siphash13_vectors.txt is written by gen_siphash13_vectors.py, whose zero-key lines agree with
// CPython's built-in bytes hash (SipHash-1-3 with the hash secret zeroed).
TEST(SipHash13, MatchesReferenceVectors) {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/store/sqlite/siphash13_vectors.txt");
  ASSERT_TRUE(in) << "missing vector file";
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key_hex, message_hex, digest_hex;
    fields >> key_hex >> message_hex >> digest_hex;
    auto key = base::hex_decode(key_hex);
    auto message = message_hex == "-" ? std::vector<std::uint8_t>{} : base::hex_decode(message_hex);
    std::uint64_t expected = std::stoull(digest_hex, nullptr, 16);
    EXPECT_EQ(siphash13(message, read_le64(key, 0), read_le64(key, 8)), expected)
        << "key " << key_hex << " message " << message_hex;
    ++count;
  }
  // Every length 0..64 under both keys, block-boundary cases and a long message.
  EXPECT_GE(count, 130);
}

TEST(MigrationChecksum, HashesNameVersionAndScriptWithSeparators) {
  // Values from the same oracle: name, 0xFF, version i32 LE, script, 0xFF.
  EXPECT_EQ(migration_checksum(1, "trace_events", "CREATE TABLE t(x);\n"), 0x616ad8ae870fe9b5u);
  EXPECT_EQ(migration_checksum(-5, "negative", "SELECT 1;"), 0x0e4c60480367732cu);
  EXPECT_EQ(migration_checksum(70, "mrg_018_at_rest_blob_key_grants", ""), 0xf0cc4098e99c64d8u);
  // Moving a byte between name and script changes the checksum.
  EXPECT_NE(migration_checksum(1, "ab", "c"), migration_checksum(1, "a", "bc"));
}

}  // namespace
}  // namespace fenra::persist::store::sqlite
