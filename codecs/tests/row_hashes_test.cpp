#include "fenra/codecs/row_hashes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/peer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::KeyRecord;
using records::PeerMetadataRow;

bool is_row_hash(const std::string& hash) {
  return hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos;
}

KeyRecord key_record(const std::string& scrub_timestamp) {
  return read_key_record_text(
      R"({"key_id":"A1","pubkey_ed25519_base64":"ed","algorithm":"hybrid","identity_type":"node",)"
      R"("identity_ref":"A1","valid_from":"2026-06-23T03:16:34Z",)"
      R"("registration_envelope":{"at":"2026-06-23T03:16:34.123456789Z"},)"
      R"("original_content_hash":"ab","scrub_signature_classical":"sig","scrub_key_id":"A1",)"
      R"("scrub_timestamp":")" +
      scrub_timestamp + R"(","persist_row_hash":"h","roles":[]})");
}

TEST(KeyRecordRowHash, CoversTheRecordButNotItsHashOrConsentRole) {
  const KeyRecord base = key_record("2026-06-23T03:16:34Z");
  const std::string hash = key_record_row_hash(base);
  EXPECT_TRUE(is_row_hash(hash)) << hash;

  KeyRecord other_hash = base;
  other_hash.persist_row_hash = "something else";
  other_hash.consent_role = "peer";
  EXPECT_EQ(key_record_row_hash(other_hash), hash);

  KeyRecord other_role = base;
  other_role.roles = {"infra:serve"};
  EXPECT_NE(key_record_row_hash(other_role), hash);

  // Nested members named like the stripped ones are content.
  KeyRecord nested = base;
  nested.registration_envelope.as_object().set("persist_row_hash", json::Value("x"));
  EXPECT_NE(key_record_row_hash(nested), hash);
}

TEST(KeyRecordRowHash, TimestampsAreCutToMicroseconds) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"2026-06-23T03:16:34.123456789Z", "2026-06-23T03:16:34.123456Z", true},
      {"2026-06-23T03:16:34.120000789Z", "2026-06-23T03:16:34.120Z", true},
      {"2026-06-23T03:16:34.000000500Z", "2026-06-23T03:16:34Z", true},
      {"2026-06-23T03:16:34.123456Z", "2026-06-23T03:16:34.123457Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(key_record_row_hash(key_record(c.a)) == key_record_row_hash(key_record(c.b)), c.same);
  }
  // Inside the embedded envelope too: its nanosecond text hashes as the microsecond one.
  KeyRecord micro = key_record("2026-06-23T03:16:34Z");
  micro.registration_envelope = json::parse(R"({"at":"2026-06-23T03:16:34.123456Z"})");
  EXPECT_EQ(key_record_row_hash(micro), key_record_row_hash(key_record("2026-06-23T03:16:34Z")));
}

TEST(PeerMetadataRowHash, AbsentAliasIsNoMemberAndOrderDoesNotMatter) {
  const std::string required =
      R"("key_id":"p","trust":"trusted","inserted_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-01T00:00:00.000000001Z")";
  const PeerMetadataRow row =
      read_peer_metadata_row_text("{" + required + R"(,"persist_row_hash":"a"})");
  const std::string hash = peer_metadata_row_hash(row);
  EXPECT_TRUE(is_row_hash(hash));

  PeerMetadataRow reordered = read_peer_metadata_row_text(
      R"({"persist_row_hash":"b","updated_at":"2026-01-01T00:00:00Z",)"
      R"("inserted_at":"2026-01-01T00:00:00Z","trust":"trusted","key_id":"p"})");
  EXPECT_EQ(peer_metadata_row_hash(reordered), hash);

  PeerMetadataRow aliased = row;
  aliased.alias = "";
  EXPECT_NE(peer_metadata_row_hash(aliased), hash);
  PeerMetadataRow blocked = row;
  blocked.trust = records::PeerTrust::blocked;
  EXPECT_NE(peer_metadata_row_hash(blocked), hash);
}

}  // namespace
}  // namespace fenra::codecs
