#include "fenra/codecs/directory_op.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/revocation.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
namespace op = records::directory_op;
using records::DirectoryOp;

std::string read_error(const std::string& text) {
  try {
    read_directory_op_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(DirectoryOpCodec, AcceptedFormsReadAsTheWrittenRequest) {
  const op::ListSignedFamiliesSince from_start{{std::nullopt, 100}};
  const op::ListSignedFamiliesSince resumed{
      {records::FeedPosition{base::parse_rfc3339("2025-03-01T10:00:00Z"), "fam-1"}, 7}};
  struct Case {
    const char* text;
    DirectoryOp expected;
  };
  const Case cases[] = {
      {R"("ListAnnouncedPeers")", op::ListAnnouncedPeers{}},
      {R"({"ListAnnouncedPeers":null})", op::ListAnnouncedPeers{}},
      {" \t\r\n\"RebuildSignedWireIndex\" \n", op::RebuildSignedWireIndex{}},
      {R"({"ListAccordHolders":{}})", op::ListAccordHolders{}},
      {R"({"ListAccordHolders":[]})", op::ListAccordHolders{}},
      {R"({"ListAccordHolders":{"x":1,"y":{"z":[]}}})", op::ListAccordHolders{}},
      {R"({"LookupPublicKey":{"key_id":""}})", op::LookupPublicKey{""}},
      {R"({"LookupPublicKey":["a"]})", op::LookupPublicKey{"a"}},
      {R"({"LookupPublicKey":{"key_id":"a","extra":1}})", op::LookupPublicKey{"a"}},
      {R"( { "RevocationsForSubject" : { "revoked_key_sha256_ed25519_raw" : "ab" } } )",
       op::RevocationsForSubject{"ab"}},
      {R"({"ListSignedFamiliesSince":{"limit":100}})", from_start},
      {R"({"ListSignedFamiliesSince":{"since":null,"limit":100}})", from_start},
      {R"({"ListSignedFamiliesSince":[null,100]})", from_start},
      {R"({"ListSignedFamiliesSince":{"limit":7,"since":["2025-03-01 12:00:00+02:00","fam-1"]}})",
       resumed},
      {R"({"ListSignedFamiliesSince":[["2025-03-01t10:00:00utc","fam-1"],7]})", resumed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_directory_op_bytes(c.text), c.expected);
    EXPECT_EQ(read_directory_op_text(c.text), c.expected);
  }
}

TEST(DirectoryOpCodec, WriterEmitsCompactFieldsInOrderAndReadsBack) {
  struct Case {
    DirectoryOp op;
    const char* written;
  };
  const Case cases[] = {
      {op::ListAnnouncedPeers{}, R"("ListAnnouncedPeers")"},
      {op::ListAllTransportDestinations{}, R"({"ListAllTransportDestinations":{}})"},
      {op::LookupPublicKey{"k\"1"}, R"({"LookupPublicKey":{"key_id":"k\"1"}})"},
      {op::ListTransportDestinationsByDestination{"0a1b"},
       R"({"ListTransportDestinationsByDestination":{"destination":"0a1b"}})"},
      {op::ListSignedKeyRecordsSince{{std::nullopt, 0}},
       R"({"ListSignedKeyRecordsSince":{"since":null,"limit":0}})"},
      {op::ListAttestationsSince{
           {records::FeedPosition{base::Instant{1740823200, 120'000'000}, "a"}, 4294967295u}},
       R"({"ListAttestationsSince":{"since":["2025-03-01T10:00:00.120Z","a"],"limit":4294967295}})"},
      {op::ListSignedIdentityOccurrencesSince{
           {records::FeedPosition{base::Instant{1740823200, 120'000}, "o|d"}, 1}},
       R"({"ListSignedIdentityOccurrencesSince":{"since":["2025-03-01T10:00:00.000120Z","o|d"],)"
       R"("limit":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_directory_op(c.op), c.written);
    EXPECT_EQ(read_directory_op_text(write_directory_op(c.op)), c.op);
  }
}

TEST(DirectoryOpCodec, FeedRequestsKeepTheirOwnVariant) {
  // One body, seventeen requests: the name alone decides which feed is asked.
  DirectoryOp a = read_directory_op_text(R"({"ListSignedIdentityOccurrencesSince":[null,5]})");
  DirectoryOp b = read_directory_op_text(R"({"ListSignedTransportDestinationsSince":[null,5]})");
  EXPECT_TRUE(std::holds_alternative<op::ListSignedIdentityOccurrencesSince>(a));
  EXPECT_TRUE(std::holds_alternative<op::ListSignedTransportDestinationsSince>(b));
  EXPECT_EQ(std::get<op::ListSignedTransportDestinationsSince>(b).limit, 5u);
}

TEST(DirectoryOpCodec, RefusedRequestsCarryTheReaderText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ListAnnouncedPeers":{}})",
       "invalid type: map, expected unit variant at line 1 column 22"},
      {R"("ListAccordHolders")",
       "invalid type: unit variant, expected struct variant at line 1 column 19"},
      {R"({"ListAccordHolders":null})",
       "invalid type: null, expected struct variant DirectoryOp::ListAccordHolders at line 1 "
       "column 25"},
      {R"({"ListAccordHolders":[1]})", "trailing characters at line 1 column 23"},
      {"{}", "expected value at line 1 column 2"},
      {"{ \n }", "expected value at line 2 column 2"},
      {R"({"ListAnnouncedPeers":null,"RebuildSignedWireIndex":null})",
       "expected value at line 1 column 27"},
      {R"({"ListAnnouncedPeers":null)", "EOF while parsing an object at line 1 column 26"},
      {R"("ListAnnouncedPeers" x)", "trailing characters at line 1 column 22"},
      {"5", "invalid type: integer `5`, expected enum DirectoryOp at line 1 column 1"},
      {R"({"LookupPublicKey":[]})",
       "invalid length 0, expected struct variant DirectoryOp::LookupPublicKey with 1 element at "
       "line 1 column 21"},
      {R"({"LookupPublicKey":["a","b"]})", "trailing characters at line 1 column 25"},
      {R"({"LookupPublicKey":{"key_id":"a","key_id":"b"}})",
       "duplicate field `key_id` at line 1 column 41"},
      {R"({"LookupPublicKey":{"key_id":null}})",
       "invalid type: null, expected a string at line 1 column 33"},
      {R"({"LookupPublicKey":{}})", "missing field `key_id` at line 1 column 21"},
      {"{\"LookupPublicKey\":{\"key_id\":\"\xff\"}}",
       "invalid unicode code point at line 1 column 32"},
      // Feed bodies.
      {R"({"ListSignedFamiliesSince":{"since":null}})",
       "missing field `limit` at line 1 column 41"},
      {R"({"ListSignedFamiliesSince":[100]})",
       "invalid type: integer `100`, expected a tuple of size 2 at line 1 column 31"},
      {R"({"ListSignedFamiliesSince":{"since":"2025-03-01T10:00:00Z","limit":1}})",
       "invalid type: string \"2025-03-01T10:00:00Z\", expected a tuple of size 2 at line 1 "
       "column 58"},
      {R"({"ListSignedFamiliesSince":{"since":["2025-03-01T10:00:00Z"],"limit":1}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 60"},
      {R"({"ListSignedFamiliesSince":{"since":["2025-03-01T10:00:00Z","a","b"],"limit":1}})",
       "trailing characters at line 1 column 65"},
      {R"({"ListSignedFamiliesSince":{"since":[5,"a"],"limit":1}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 38"},
      {R"({"ListSignedFamiliesSince":{"since":["2025-03-01","a"],"limit":1}})",
       "premature end of input at line 1 column 49"},
      {R"({"ListSignedFamiliesSince":{"since":["2025-03-01T10:00:00Z",1],"limit":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 61"},
      {R"({"ListSignedFamiliesSince":{"limit":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 46"},
      {R"({"ListSignedFamiliesSince":{"limit":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {R"({"ListSignedFamiliesSince":{"limit":1.5}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 39"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

records::SignedAttestation sample_attestation() {
  records::SignedAttestation signed_attestation;
  signed_attestation.attestation.attestation_id = "att-1";
  signed_attestation.attestation.attestation_type = "vouches_for";
  signed_attestation.attestation.asserted_at = base::parse_rfc3339("2026-02-01T00:00:00Z");
  return signed_attestation;
}

TEST(DirectoryOpCodec, SignedRecordsTravelWholeInsideTheirWrappers) {
  const records::SignedAttestation attestation = sample_attestation();
  const std::string signed_text = write_signed_attestation(attestation);
  ASSERT_EQ(signed_text.rfind(R"({"attestation":{"attestation_id":"att-1")", 0), 0u);
  records::SignedRevocation revocation;
  revocation.revocation.revocation_id = "rev-1";
  records::SignedCommunity community;
  community.community.community_key_id = "comm-1";
  community.authority_key_id = "auth-1";

  struct Case {
    DirectoryOp op;
    std::string written;
  };
  const Case cases[] = {
      {op::PutAttestation{attestation},
       R"({"PutAttestation":{"attestation":)" + signed_text + "}}"},
      {op::PutAttestationAuthored{attestation},
       R"({"PutAttestationAuthored":{"attestation":)" + signed_text + "}}"},
      {op::PutAttestationSynced{attestation, "peer-1"},
       R"({"PutAttestationSynced":{"attestation":)" + signed_text +
           R"(,"authenticated_peer_key_id":"peer-1"}})"},
      {op::ApplyReplicatedAttestation{attestation},
       R"({"ApplyReplicatedAttestation":{"attestation":)" + signed_text + "}}"},
      {op::ApplyReplicatedAttestationSynced{attestation, ""},
       R"({"ApplyReplicatedAttestationSynced":{"attestation":)" + signed_text +
           R"(,"authenticated_peer_key_id":""}})"},
      {op::PutRevocation{revocation},
       R"({"PutRevocation":{"revocation":)" + write_signed_revocation(revocation) + "}}"},
      {op::PutCommunity{community},
       R"({"PutCommunity":{"community":)" + write_signed_community(community) + "}}"},
      {op::ApplyReplicatedCommunity{community},
       R"({"ApplyReplicatedCommunity":{"community":)" + write_signed_community(community) + "}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_directory_op(c.op), c.written);
    EXPECT_EQ(read_directory_op_bytes(c.written), c.op);
  }

  // The positional body, and the two refusals that keep the wrappers apart.
  EXPECT_EQ(read_directory_op_text(R"({"PutAttestationSynced":[)" + signed_text + R"(,"p"]})"),
            DirectoryOp(op::PutAttestationSynced{attestation, "p"}));
  const std::string synced_without_peer =
      R"({"PutAttestationSynced":{"attestation":)" + signed_text + "}}";
  EXPECT_NE(read_error(synced_without_peer).find("missing field `authenticated_peer_key_id`"),
            std::string::npos);
  const std::string flattened =
      R"({"PutAttestation":{"attestation":)" + write_attestation(attestation.attestation) + "}}";
  EXPECT_NE(read_error(flattened).find("missing field `attestation`"), std::string::npos);
}

TEST(DirectoryOpCodec, UnknownNamesListEveryDeclaredRequest) {
  const std::string error = read_error(R"({"lookupPublicKey":{"key_id":"a"}})");
  ASSERT_EQ(error.rfind("unknown variant `lookupPublicKey`, expected one of `LookupPublicKey`, "
                        "`PutTransportDestination`, `ListTransportDestinationsFor`, ",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find(", `ListAnnouncedPeers`, `TrustRootValid`, "), std::string::npos);
  const std::string tail = "`RevocationsForSubject`, `TrustDirectionHeldAmong` at line 1 column 18";
  ASSERT_GE(error.size(), tail.size());
  EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
  std::size_t names = 0;
  for (std::size_t at = error.find('`', error.find("expected")); at != std::string::npos;
       at = error.find('`', at + 1)) {
    ++names;
  }
  EXPECT_EQ(names, 2u * 83u);
}

TEST(DirectoryOpCodec, NestingBeyondTheBudgetIsRefused) {
  // The request object is level one; an ignored member of a fieldless body may nest up to 127.
  auto nested = [](int levels) {
    std::string text = R"({"ListAccordHolders":{"x":)";
    for (int i = 0; i < levels - 2; ++i) text += '[';
    for (int i = 0; i < levels - 2; ++i) text += ']';
    return text + "}}";
  };
  EXPECT_EQ(read_directory_op_text(nested(127)), DirectoryOp(op::ListAccordHolders{}));
  EXPECT_NE(read_error(nested(128)).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace fenra::codecs
