// Reading a trust-root bundle response off the wire: members in any order, unknown ones skipped,
// absent optional ones empty; a repeated or a missing required member refused. And the text the
// serving node writes reads back to the same response.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/federation/lineage/trust_root_bundle.hpp"

namespace fenra::federation::lineage {
namespace {

std::string bundle_text() {
  records::GenesisBundle bundle;
  bundle.version = 2;
  bundle.family_key_id = "duduzavo-dizivo";
  bundle.consensus_protocol = "quorum:2/3";
  bundle.produced_at = "2026-04-03T00:00:00.000000000+00:00";
  return codecs::write_genesis_bundle(bundle);
}

TEST(TrustRootBundleResponseText, ReadsByTheWireRules) {
  const std::string bundle = bundle_text();
  const std::string digest(64, 'a');
  // Reordered members and an unknown one: read; the optional members absent read as empty.
  const std::string minimal = R"({"charter_root_key_id":"duduzavo-dizivo","extra":{"x":[1]},)"
                              R"("authorization_digest":")" + digest + R"(","bundle":)" + bundle +
                              "}";
  const TrustRootBundleResponse read = read_trust_root_bundle_response(minimal);
  EXPECT_EQ(read.bundle.family_key_id, "duduzavo-dizivo");
  EXPECT_EQ(read.authorization_digest, digest);
  EXPECT_FALSE(read.community);
  EXPECT_FALSE(read.community_withheld);
  EXPECT_TRUE(read.community_member_records.empty());
  EXPECT_TRUE(read.steward_withdrawal_evidence.empty());
  // Written back: the members in their order (the bundle's too), null community, the empty array
  // kept, the empty evidence and the absent reason left out; and it reads back the same.
  const std::string written = write_trust_root_bundle_response(read);
  EXPECT_EQ(written, R"({"bundle":{"version":2,"family_key_id":"duduzavo-dizivo","holders":[],)"
                     R"("serve_nodes":[],"consensus_protocol":"quorum:2/3","attestations":[],)"
                     R"("authorizations":[],"produced_at":"2026-04-03T00:00:00.000000000+00:00"},)"
                     R"("authorization_digest":")" + digest +
                         R"(","charter_root_key_id":"duduzavo-dizivo","community":null,)"
                         R"("community_member_records":[]})");
  EXPECT_EQ(read_trust_root_bundle_response(written), read);
  // The array of the seven members in order is the same response.
  EXPECT_EQ(read_trust_root_bundle_response(R"([)" + bundle + R"(,")" + digest +
                                            R"(","duduzavo-dizivo",null,null,[],[]])"),
            read);

  // Key records travel in their signed form.
  TrustRootBundleResponse with_record = read;
  records::KeyRecord record;
  record.key_id = "k1";
  record.identity_type = "agent";
  with_record.community_member_records.push_back(record);
  const std::string with_record_text = write_trust_root_bundle_response(with_record);
  EXPECT_THAT(with_record_text, ::testing::HasSubstr(R"("community_member_records":[{"record":{"key_id":"k1",)"));
  EXPECT_EQ(read_trust_root_bundle_response(with_record_text), with_record);

  const std::string withheld = R"({"bundle":)" + bundle + R"(,"authorization_digest":")" + digest +
                               R"(","charter_root_key_id":"k","community_withheld":"why"})";
  EXPECT_EQ(read_trust_root_bundle_response(withheld).community_withheld,
            std::optional<std::string>("why"));

  struct Refused {
    std::string text;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {R"({"bundle":)" + bundle + R"(,"authorization_digest":"d","charter_root_key_id":"k",)"
       R"("charter_root_key_id":"k"})",
       "duplicate field `charter_root_key_id`"},
      {R"({"bundle":)" + bundle + R"(,"charter_root_key_id":"k"})",
       "missing field `authorization_digest`"},
      {R"({"authorization_digest":"d","charter_root_key_id":"k"})", "missing field `bundle`"},
      {R"({"bundle":)" + bundle + R"(,"authorization_digest":"d","charter_root_key_id":"k",)"
       R"("community_member_records":{}})",
       "invalid type"},
      {"[" + bundle + R"(,"d","k"])", "struct TrustRootBundleResponse with 7 elements"},
      {"7", "invalid type"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.text);
    try {
      (void)read_trust_root_bundle_response(r.text);
      ADD_FAILURE() << "read";
    } catch (const base::json::ParseError& error) {
      EXPECT_THAT(error.message(), ::testing::HasSubstr(r.error));
    }
  }
}

}  // namespace
}  // namespace fenra::federation::lineage
