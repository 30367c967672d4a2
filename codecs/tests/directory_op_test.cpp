/*
 * Checks that the JSON codec for DirectoryOp, a variant with one alternative per request, keeps
 * its wire format exact in both directions. The round-trip tables write an op, compare the text
 * byte for byte, then read that text back and compare values. Other tables feed in texts that
 * differ from what the writer emits, such as positional arrays or omitted optional fields, and
 * name the op they must produce. Refusals go through read_error, which turns a ParseError into a
 * string, so message and position can be compared too. Each test builds its own records and shares
 * no state with another, so they can run in any order.
 */
#include "fenra/codecs/directory_op.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/attestation_filter.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/codecs/lineage_head_cosign.hpp"
#include "fenra/codecs/location_proof.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/codecs/transport_destination.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
namespace op = records::directory_op;
using records::DirectoryOp;

// Gives the ParseError message for a refused text and an empty string when the text is accepted. A
// case that is wrongly accepted therefore shows up as a mismatch with its expected message.
// Exceptions of another type are not caught here and fail the test that called it.
std::string read_error(const std::string& text) {
  try {
    // The parsed op is dropped because only the throw matters. Going through the byte entry point
    // lets a case carry input that is not valid UTF-8.
    read_directory_op_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

// Pins the leniency of the reader: several spellings of one request must give equal ops through
// both entry points. These texts are not compared with the writer, which has one spelling for each
// op.
TEST(DirectoryOpCodec, AcceptedFormsReadAsTheWrittenRequest) {
  // The inner braces fill the body shared by the feed requests, the outer ones the request itself.
  // No position means the feed is read from its start.
  const op::ListSignedFamiliesSince from_start{{std::nullopt, 100}};
  // The one instant expected from two spellings below: 12:00 at +02:00 with a space as separator,
  // and 10:00 with a lower-case `t` and `utc`. Both come to 10:00:00Z, so the offset has to be
  // applied and not just parsed.
  const op::ListSignedFamiliesSince resumed{
      {records::FeedPosition{base::parse_rfc3339("2025-03-01T10:00:00Z"), "fam-1"}, 7}};
  struct Case {
    const char* text;
    DirectoryOp expected;
  };
  // Requests without fields come in two kinds that are not interchangeable. ListAnnouncedPeers is
  // a bare name or a name with null, while ListAccordHolders needs a body, which may be an empty
  // object, an empty array, or an object whose unknown members are skipped. Requests with fields
  // take an object or an array in field order. An optional `since` may be null or left out of the
  // object, but in the array its place must be filled, as in `[null,100]`.
  const Case cases[] = {
      {R"("ListAnnouncedPeers")", op::ListAnnouncedPeers{}},
      {R"({"ListAnnouncedPeers":null})", op::ListAnnouncedPeers{}},
      {" \t\r\n\"RebuildSignedWireIndex\" \n", op::RebuildSignedWireIndex{}},
      {R"({"ListAccordHolders":{}})", op::ListAccordHolders{}},
      {R"({"ListAccordHolders":[]})", op::ListAccordHolders{}},
      {R"({"ListAccordHolders":{"x":1,"y":{"z":[]}}})", op::ListAccordHolders{}},
      {R"({"LookupPublicKey":{"key_id":""}})", op::LookupPublicKey{""}},
      {R"({"LookupFamily":{"family_key_id":"f"}})", op::LookupFamily{"f"}},
      {R"({"LookupCommunity":["c"]})", op::LookupCommunity{"c"}},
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
    // The text entry point must agree with the byte one on every form, so a leniency added to one
    // alone fails here.
    EXPECT_EQ(read_directory_op_text(c.text), c.expected);
  }
}

// Fixes the writer's output: no spaces, fields in declared order, and absent options written as
// null, not omitted.
TEST(DirectoryOpCodec, WriterEmitsCompactFieldsInOrderAndReadsBack) {
  struct Case {
    DirectoryOp op;
    const char* written;
  };
  // 1740823200 seconds is 2025-03-01T10:00:00Z. The fraction is written in groups of three digits,
  // as many as the value needs: 120'000'000 ns becomes `.120` and 120'000 ns becomes `.000120`.
  // The limit 4294967295 is the largest u32, and the quote inside `k"1` must come out escaped.
  // ListAnnouncedPeers is written as a bare string, whereas ListAllTransportDestinations gets an
  // empty object.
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
    // Reading back guards against a writer and an expected text that agree with each other on
    // something the reader would refuse.
    EXPECT_EQ(read_directory_op_text(write_directory_op(c.op)), c.op);
  }
}

TEST(DirectoryOpCodec, FeedRequestsKeepTheirOwnVariant) {
  // One body, seventeen requests: the name alone decides which feed is asked.
  DirectoryOp a = read_directory_op_text(R"({"ListSignedIdentityOccurrencesSince":[null,5]})");
  // Same body as the line before, so a reader that mapped both names to one alternative would
  // still fill the fields correctly; the checks on the held type are what catch it.
  DirectoryOp b = read_directory_op_text(R"({"ListSignedTransportDestinationsSince":[null,5]})");
  EXPECT_TRUE(std::holds_alternative<op::ListSignedIdentityOccurrencesSince>(a));
  EXPECT_TRUE(std::holds_alternative<op::ListSignedTransportDestinationsSince>(b));
  // In the positional body the second place is the limit, so `[null,5]` gives 5.
  EXPECT_EQ(std::get<op::ListSignedTransportDestinationsSince>(b).limit, 5u);
}

TEST(DirectoryOpCodec, RefusedRequestsCarryTheReaderText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The column tells how far reading got. A map given to ListAnnouncedPeers is refused at 22, the
  // colon, before its brace is consumed. The repeated `key_id` is refused at 41, the closing quote
  // of the second name, before its value is read. The second member after ListAnnouncedPeers fails
  // at 27, its comma, because a request object holds exactly one member. A short array reports its
  // length, but a long one reports trailing characters at the first surplus element. The `\xff`
  // case needs an ordinary literal, since a raw string would keep the backslash as text.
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
  // Among the feed rows above, 4294967296 is one more than a u32 can hold and is refused at column
  // 46, its last digit. Out-of-range integers are an invalid value, while 1.5 is an invalid type.
  // The feed position is a pair of time and key, so one element too few and one too many fail with
  // the same two messages as a request body does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

// Sets just enough fields to tell this attestation from a default one after a round trip; the
// others keep their defaults. The outer record wraps the inner one, hence the repeated
// `attestation` in the paths.
records::SignedAttestation sample_attestation() {
  records::SignedAttestation signed_attestation;
  signed_attestation.attestation.attestation_id = "att-1";
  signed_attestation.attestation.attestation_type = "vouches_for";
  signed_attestation.attestation.asserted_at = base::parse_rfc3339("2026-02-01T00:00:00Z");
  return signed_attestation;
}

// Wrapped records must appear byte for byte as their own writers emit them. The expected texts are
// built from those writers, so this test pins the wrapper and its field names, and leaves the
// layout of the records to their own codecs.
TEST(DirectoryOpCodec, SignedRecordsTravelWholeInsideTheirWrappers) {
  const records::SignedAttestation attestation = sample_attestation();
  const std::string signed_text = write_signed_attestation(attestation);
  // Searching backwards from position 0 can match only there, so this is a prefix check. It is an
  // ASSERT because every attestation text below embeds signed_text, and with a wrong one the later
  // failures would say nothing useful.
  ASSERT_EQ(signed_text.rfind(R"({"attestation":{"attestation_id":"att-1")", 0), 0u);
  records::SignedRevocation revocation;
  revocation.revocation.revocation_id = "rev-1";
  records::SignedCommunity community;
  community.community.community_key_id = "comm-1";
  community.authority_key_id = "auth-1";

  // The text is a std::string, unlike in the tables of literals, because it is joined at run time
  // and a pointer into the temporary would dangle.
  struct Case {
    DirectoryOp op;
    std::string written;
  };
  // The same attestation goes into five requests whose bodies look alike, so the name has to
  // select the type. The two Synced forms add the peer key after the record, and an empty peer key
  // is still written as `""`, which keeps it distinct from a missing one.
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
  // Same body as a plain PutAttestation, but under the Synced name. It must be refused, otherwise
  // a record could be read as synced with no peer named.
  const std::string synced_without_peer =
      R"({"PutAttestationSynced":{"attestation":)" + signed_text + "}}";
  // Looks for the fragment alone because the column depends on the length of the embedded record.
  EXPECT_NE(read_error(synced_without_peer).find("missing field `authenticated_peer_key_id`"),
            std::string::npos);
  // Puts the bare attestation where the signed one belongs. The outer `attestation` member is
  // present, so the field reported missing is the one inside the signed record.
  const std::string flattened =
      R"({"PutAttestation":{"attestation":)" + write_attestation(attestation.attestation) + "}}";
  EXPECT_NE(read_error(flattened).find("missing field `attestation`"), std::string::npos);
}

// Does for the remaining record-carrying requests what the previous test does for attestations,
// revocations and communities. Each record has at least one field moved off its default, so a
// reader that dropped the record and returned an empty one would fail the comparison.
TEST(DirectoryOpCodec, RecordWritesOfEveryKindCarryTheirRecordWhole) {
  records::SignedKeyRecord key;
  key.record.key_id = "k1";
  key.record.valid_from = base::parse_rfc3339("2026-01-01T00:00:00Z");
  key.record.scrub_timestamp = key.record.valid_from;
  const std::string key_text = write_signed_key_record(key);
  // Confirms that a signed key record has its own `record` level, on which the refusal at the end
  // of this test depends.
  ASSERT_EQ(key_text.rfind(R"({"record":{"key_id":"k1")", 0), 0u);

  // Used twice: bare in PutTransportDestination, and inside the signed record for
  // PutSignedTransportDestination.
  records::TransportDestination destination;
  destination.occurrence_key_id = "oc";
  records::SignedTransportDestination signed_destination;
  signed_destination.transport_destination = destination;
  // The envelope is free-form JSON with its members out of alphabetical order, so the wrapper and
  // the standalone writer must agree on the order in which they put them out.
  signed_destination.signed_envelope = json::parse(R"({"b":1,"a":2})");
  records::SignedIdentityOccurrence occurrence;
  occurrence.identity_occurrence.identity_key_id = "id";
  records::SignedIdentityOccurrenceRevocation occurrence_revocation;
  occurrence_revocation.identity_occurrence_revocation.witness_set = {"w"};
  records::SignedLocationProof proof;
  proof.location_proof.cell_resolution = 3;
  records::SignedFamily family;
  family.family.family_key_id = "fam";
  records::AccordQuorumEvidence evidence;
  evidence.proposal.action = records::AccordAction::roster_change;
  records::LineageHeadCosign cosign;
  cosign.witness_key_id = "w";

  struct Case {
    DirectoryOp op;
    std::string written;
  };
  // The name of the wrapping field belongs to the request and does not follow from the record
  // type. The bare destination travels under `destination`, the signed one under `signed`, and
  // both key requests use `record`. Renaming one of these breaks the wire format even when the
  // record inside is unchanged.
  const Case cases[] = {
      {op::PutPublicKey{key}, R"({"PutPublicKey":{"record":)" + key_text + "}}"},
      {op::ApplyReplicatedKeyRecord{key},
       R"({"ApplyReplicatedKeyRecord":{"record":)" + key_text + "}}"},
      {op::PutTransportDestination{destination}, R"({"PutTransportDestination":{"destination":)" +
                                                     write_transport_destination(destination) +
                                                     "}}"},
      {op::PutSignedTransportDestination{signed_destination},
       R"({"PutSignedTransportDestination":{"signed":)" +
           write_signed_transport_destination(signed_destination) + "}}"},
      {op::PutIdentityOccurrence{occurrence}, R"({"PutIdentityOccurrence":{"occurrence":)" +
                                                  write_signed_identity_occurrence(occurrence) +
                                                  "}}"},
      {op::PutIdentityOccurrenceRevocation{occurrence_revocation},
       R"({"PutIdentityOccurrenceRevocation":{"revocation":)" +
           write_signed_identity_occurrence_revocation(occurrence_revocation) + "}}"},
      {op::PutLocationProof{proof},
       R"({"PutLocationProof":{"proof":)" + write_signed_location_proof(proof) + "}}"},
      {op::PutFamily{family}, R"({"PutFamily":{"family":)" + write_signed_family(family) + "}}"},
      {op::ApplyReplicatedAccordEvidence{evidence},
       R"({"ApplyReplicatedAccordEvidence":{"evidence":)" + write_accord_quorum_evidence(evidence) +
           "}}"},
      {op::PutLineageHeadCosign{cosign},
       R"({"PutLineageHeadCosign":{"cosign":)" + write_lineage_head_cosign(cosign) + "}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_directory_op(c.op), c.written);
    EXPECT_EQ(read_directory_op_bytes(c.written), c.op);
  }

  // Both `record` levels are required: the key record alone is no signed key record.
  const std::string flattened =
      R"({"PutPublicKey":{"record":)" + write_key_record(key.record) + "}}";
  // The outer `record` was given, so this message comes from the signed key record, which found
  // key fields in place of its own.
  EXPECT_NE(read_error(flattened).find("missing field `record`"), std::string::npos);
  // Two arrays, one per level: the outer is the request body and the inner is the signed key
  // record in positional form. Giving just the key record is enough for the result to equal `key`,
  // whose other parts were left at their defaults.
  EXPECT_EQ(read_directory_op_text(R"({"PutPublicKey":[[)" + write_key_record(key.record) + "]]}"),
            DirectoryOp(op::PutPublicKey{key}));
}

// Covers requests made of plain fields. Three tables follow: exact round trips, forms that are
// accepted though the writer spells them differently, and refusals.
TEST(DirectoryOpCodec, LocalStateRequestsHoldEveryFieldInTheirPlace) {
  // A pid of -1 shows that the field is signed, and the two times differ by five seconds so that
  // swapping them would be noticed.
  const records::SharedInstanceLease lease{"rns",
                                           -1,
                                           "h",
                                           base::parse_rfc3339("2026-01-01T00:00:00Z"),
                                           base::parse_rfc3339("2026-01-01T00:00:05Z"),
                                           2};
  // Written out by hand, so it fixes the names and order of the lease fields; the heartbeat and
  // release requests below must both embed exactly this.
  const std::string lease_text =
      R"({"instance_name":"rns","owner_pid":-1,"owner_hostname":"h",)"
      R"("acquired_at":"2026-01-01T00:00:00Z","last_heartbeat_at":"2026-01-01T00:00:05Z",)"
      R"("lease_version":2})";
  struct Case {
    DirectoryOp op;
    std::string written;
  };
  // Absent and empty values have to stay apart. An alias of `""` is kept as an empty string, while
  // absent notes are written as null. For the policy, null is itself a value, held as a JSON null
  // and not as a missing option. A duration is written as `secs` and `nanos`, so 6.5 seconds
  // becomes 6 and 500000000.
  const Case cases[] = {
      {op::LookupSharedInstanceLease{"rns"},
       R"({"LookupSharedInstanceLease":{"instance_name":"rns"}})"},
      {op::AcquireSharedInstanceLease{"rns", -1, "h", std::nullopt},
       R"({"AcquireSharedInstanceLease":{"instance_name":"rns","owner_pid":-1,)"
       R"("owner_hostname":"h","stale_after":null}})"},
      {op::AcquireSharedInstanceLease{"rns", 7, "h", records::Duration{6, 500'000'000}},
       R"({"AcquireSharedInstanceLease":{"instance_name":"rns","owner_pid":7,)"
       R"("owner_hostname":"h","stale_after":{"secs":6,"nanos":500000000}}})"},
      {op::HeartbeatSharedInstance{lease},
       R"({"HeartbeatSharedInstance":{"lease":)" + lease_text + "}}"},
      {op::ReleaseSharedInstanceLease{lease},
       R"({"ReleaseSharedInstanceLease":{"lease":)" + lease_text + "}}"},
      {op::PeerMetadataFor{"p"}, R"({"PeerMetadataFor":{"key_id":"p"}})"},
      {op::AddPeerRecord{"p", "ed", "node", std::nullopt},
       R"({"AddPeerRecord":{"key_id":"p","pubkey_ed25519_base64":"ed","identity_type":"node",)"
       R"("transport_identity":null}})"},
      {op::RemovePeerRecord{"p", true, "gone", "d1"},
       R"({"RemovePeerRecord":{"key_id":"p","hard":true,"reason":"gone",)"
       R"("acting_under_delegation_id":"d1"}})"},
      {op::UpdatePeerAlias{"p", ""}, R"({"UpdatePeerAlias":{"key_id":"p","alias":""}})"},
      {op::UpdatePeerTrust{"p", records::PeerTrust::trusted},
       R"({"UpdatePeerTrust":{"key_id":"p","trust":"trusted"}})"},
      {op::UpdatePeerNotes{"p", std::nullopt},
       R"({"UpdatePeerNotes":{"key_id":"p","notes":null}})"},
      {op::UpdatePeerPolicy{"p", json::Value(nullptr)},
       R"({"UpdatePeerPolicy":{"key_id":"p","policy":null}})"},
      {op::UpdatePeerPolicy{"p", json::parse(R"({"cohort_scope":{"a":1}})")},
       R"({"UpdatePeerPolicy":{"key_id":"p","policy":{"cohort_scope":{"a":1}}}})"},
      {op::RecordAnnouncedPeer{"p", "ed", std::nullopt, "node",
                               base::parse_rfc3339("2026-03-01T10:00:00Z")},
       R"({"RecordAnnouncedPeer":{"key_id":"p","pubkey_ed25519_base64":"ed",)"
       R"("pubkey_ml_dsa_65_base64":null,"claimed_identity_type":"node",)"
       R"("last_seen":"2026-03-01T10:00:00Z"}})"},
      {op::ListHeldFountainContent{"pub"},
       R"({"ListHeldFountainContent":{"publisher_key_id":"pub"}})"},
      {op::EvictFountainContentToTier{"c", "k", records::FountainTier::T2},
       R"({"EvictFountainContentToTier":{"content_id":"c","corpus_kind":"k","tier":"T2"}})"},
      {op::EvictFountainContentHardDelete{"c", "k"},
       R"({"EvictFountainContentHardDelete":{"content_id":"c","corpus_kind":"k"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_directory_op(c.op), c.written);
    EXPECT_EQ(read_directory_op_bytes(c.written), c.op);
  }

  struct Accepted {
    const char* text;
    DirectoryOp expected;
  };
  // Nanoseconds above one second carry over: 1500000000 is 1 s and 500000000 ns, so
  // `[5,1500000000]` becomes 6 s and 500000000 ns. RemovePeerRecord may also drop its last one or
  // two places from an array, giving an empty reason and no delegation. AcquireSharedInstanceLease
  // may omit `stale_after` from an object but not from an array, as the first refusal below shows.
  const Accepted accepted[] = {
      {R"({"AcquireSharedInstanceLease":{"instance_name":"rns","owner_pid":1,"owner_hostname":"h"}})",
       op::AcquireSharedInstanceLease{"rns", 1, "h", std::nullopt}},
      {R"({"AcquireSharedInstanceLease":["rns",1,"h",null]})",
       op::AcquireSharedInstanceLease{"rns", 1, "h", std::nullopt}},
      {R"({"AcquireSharedInstanceLease":["rns",1,"h",[5,1500000000]]})",
       op::AcquireSharedInstanceLease{"rns", 1, "h", records::Duration{6, 500'000'000}}},
      {R"({"RemovePeerRecord":["p",false]})", op::RemovePeerRecord{"p", false, "", std::nullopt}},
      {R"({"RemovePeerRecord":["p",false,"r"]})",
       op::RemovePeerRecord{"p", false, "r", std::nullopt}},
      {R"({"UpdatePeerAlias":{"key_id":"p"}})", op::UpdatePeerAlias{"p", std::nullopt}},
      {R"({"RecordAnnouncedPeer":{"key_id":"p","pubkey_ed25519_base64":"ed",)"
       R"("last_seen":"2026-03-01T12:00:00+02:00"}})",
       op::RecordAnnouncedPeer{"p", "ed", std::nullopt, std::nullopt,
                               base::parse_rfc3339("2026-03-01T10:00:00Z")}},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.text);
    // Read in one direction only, since writing these ops would give the writer's own spelling and
    // not the text above.
    EXPECT_EQ(read_directory_op_bytes(c.text), c.expected);
  }

  struct Refused {
    const char* text;
    const char* error;
  };
  // Limits are tested one step past the edge: 2147483648 is one above the largest i32. In the
  // overflow case the seconds are already the largest u64, and 1000000000 ns carries one more. 7.0
  // is refused although it is whole, because the type of the number counts, not its value. A
  // missing `policy` is an error even though a null one is accepted, and enum names must match in
  // case. A null `reason` is refused because that field defaults when omitted but is not optional.
  const Refused refused[] = {
      {R"({"AcquireSharedInstanceLease":["rns",1,"h"]})",
       "invalid length 3, expected struct variant DirectoryOp::AcquireSharedInstanceLease with 4 "
       "elements"},
      {R"({"AcquireSharedInstanceLease":["rns",2147483648,"h",null]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"AcquireSharedInstanceLease":["rns",7.0,"h",null]})",
       "invalid type: floating point `7.0`, expected i32"},
      {R"({"AcquireSharedInstanceLease":["rns",1,"h",[18446744073709551615,1000000000]]})",
       "overflow deserializing Duration"},
      {R"({"RemovePeerRecord":{"key_id":"p","hard":true,"reason":null}})",
       "invalid type: null, expected a string"},
      {R"({"UpdatePeerTrust":{"key_id":"p","trust":"Trusted"}})",
       "unknown variant `Trusted`, expected one of `untrusted`, `trusted`, `restricted`, "
       "`blocked`"},
      {R"({"EvictFountainContentToTier":["c","k","t2"]})",
       "unknown variant `t2`, expected one of `Full`, `T2`, `T3`, `T4`, `T5`"},
      {R"({"UpdatePeerPolicy":{"key_id":"p"}})", "missing field `policy`"},
      {R"({"UpdatePeerAlias":["p"]})",
       "invalid length 1, expected struct variant DirectoryOp::UpdatePeerAlias with 2 elements"},
      {R"({"HeartbeatSharedInstance":{"lease":{"instance_name":"rns"}}})",
       "missing field `owner_pid`"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.text);
    const std::string error = read_error(c.text);
    // Drops the position so that these cases pin the reason alone. If the marker is absent, find
    // gives npos and the whole message is compared; for an accepted text the string is empty and
    // still differs from the expected error.
    EXPECT_EQ(error.substr(0, error.find(" at line ")), c.error);
  }
}

TEST(DirectoryOpCodec, WireIndexRequestsRoundTrip) {
  // 10:00 UTC despite the name; it is 12:00 at +02:00, the spelling used for the read further
  // down.
  const base::Instant noon = base::parse_rfc3339("2025-03-01T10:00:00Z");
  struct Case {
    DirectoryOp op;
    const char* written;
  };
  // ListSignedRecords takes its kind from a fixed set of lower-case names, whereas the other
  // requests carry the kind as free text such as `Key`. Hash text is kept as given, so `AB` is not
  // folded to lower case. The bound 18446744073709551615 is the largest u64 and does not fit a
  // double exactly, so it has to be read and written as an integer.
  const Case cases[] = {
      {op::ListSignedRecords{records::ReplicatedRecordKind::identity_occurrence, "id"},
       R"({"ListSignedRecords":{"kind":"identity_occurrence","subject_key_id":"id"}})"},
      {op::LookupSignedRecordByContentHash{"Key", "ab"},
       R"({"LookupSignedRecordByContentHash":{"kind":"Key","content_hash":"ab"}})"},
      {op::ListWireHashesSince{"Family", std::nullopt, 4294967295u},
       R"({"ListWireHashesSince":{"kind":"Family","after_content_hash":null,"limit":4294967295}})"},
      {op::InsertKnownWireHash{"Key", "ab", "peer", noon},
       R"({"InsertKnownWireHash":{"kind":"Key","content_hash":"ab","advertised_by":"peer",)"
       R"("now":"2025-03-01T10:00:00Z"}})"},
      {op::KnownWireHashContains{"Key", "AB"},
       R"({"KnownWireHashContains":{"kind":"Key","content_hash":"AB"}})"},
      {op::ListKnownWireHashesSince{"Key", "ab", 0},
       R"({"ListKnownWireHashesSince":{"kind":"Key","after_content_hash":"ab","limit":0}})"},
      {op::EvictKnownWireHashes{noon, 18446744073709551615u},
       R"({"EvictKnownWireHashes":{"cutoff":"2025-03-01T10:00:00Z","bound":18446744073709551615}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_directory_op(c.op), c.written);
    EXPECT_EQ(read_directory_op_bytes(c.written), c.op);
  }
  // Leaves out `advertised_by`, which must read as absent, and gives the time with an offset that
  // has to be converted to equal the same instant.
  EXPECT_EQ(read_directory_op_text(R"({"InsertKnownWireHash":{"kind":"Key","content_hash":"ab",)"
                                   R"("now":"2025-03-01T12:00:00+02:00"}})"),
            DirectoryOp(op::InsertKnownWireHash{"Key", "ab", std::nullopt, noon}));
  // An enum value may also be spelled as an object with its name and null, the same form that
  // fieldless requests accept.
  EXPECT_EQ(read_directory_op_text(R"({"ListSignedRecords":[{"key_record":null},"k"]})"),
            DirectoryOp(op::ListSignedRecords{records::ReplicatedRecordKind::key_record, "k"}));

  struct Refused {
    const char* text;
    const char* error;
  };
  // The last case has two places where three are needed, yet the message is about a type: 1 lands
  // in the place of `after_content_hash` and is refused there, before the shortage of elements is
  // noticed.
  const Refused refused[] = {
      {R"({"ListSignedRecords":{"kind":"Attestation","subject_key_id":"k"}})",
       "unknown variant `Attestation`, expected one of `key_record`, `identity_occurrence`, "
       "`transport_destination`, `attestation`, `identity_occurrence_revocation`"},
      {R"({"EvictKnownWireHashes":{"cutoff":"2025-03-01T10:00:00Z","bound":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"EvictKnownWireHashes":{"cutoff":5,"bound":1}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"ListWireHashesSince":{"kind":"Key","after_content_hash":1,"limit":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"ListWireHashesSince":["Key",1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.text);
    const std::string error = read_error(c.text);
    EXPECT_EQ(error.substr(0, error.find(" at line ")), c.error);
  }
}

// Covers the requests that walk trust or verify signatures. No verification runs here; signatures
// and keys are arbitrary strings that the codec must carry unchanged.
TEST(DirectoryOpCodec, TrustAndVerificationRequestsRoundTrip) {
  namespace policy = records::directory_op::hybrid_policy;
  // The assertion time is left unset, so the expected text shows it as 1970-01-01T00:00:00Z, the
  // zero instant.
  records::AttestationCursor cursor;
  cursor.version = "v1";
  cursor.last_attestation_id = "a9";
  struct Case {
    DirectoryOp op;
    std::string written;
  };
  // Bytes travel as an array of numbers, so `{}` in ASCII is `[123,125]`. The policy is a bare
  // name when it has no fields and an object when it has, as with the window of SoftFreshness.
  // Limits here are signed, and -1 passes through unchanged: the codec does not judge whether a
  // limit makes sense.
  const Case cases[] = {
      {op::ReachableUnderScope{"r", "s", "infra:serve", 4},
       R"({"ReachableUnderScope":{"root":"r","signer_key":"s","required_scope":"infra:serve",)"
       R"("max_depth":4}})"},
      {op::VerifyHybridViaDirectory{
           {123, 125}, "k", "ed", std::nullopt, policy::Strict{}, std::nullopt},
       R"({"VerifyHybridViaDirectory":{"canonical_bytes":[123,125],"signing_key_id":"k",)"
       R"("ed25519_sig_b64":"ed","ml_dsa_65_sig_b64":null,"policy":"Strict","row_age":null}})"},
      {op::VerifyHybridViaDirectory{{},
                                    "k",
                                    "ed",
                                    "ml",
                                    policy::SoftFreshness{records::Duration{30, 0}},
                                    records::Duration{1, 5}},
       R"({"VerifyHybridViaDirectory":{"canonical_bytes":[],"signing_key_id":"k",)"
       R"("ed25519_sig_b64":"ed","ml_dsa_65_sig_b64":"ml",)"
       R"("policy":{"SoftFreshness":{"window":{"secs":30,"nanos":0}}},)"
       R"("row_age":{"secs":1,"nanos":5}}})"},
      {op::BuildDelegationGraph{"k", 99},
       R"({"BuildDelegationGraph":{"from_key":"k","max_depth":99}})"},
      {op::ListAttestationLog{std::nullopt, std::nullopt, 10},
       R"({"ListAttestationLog":{"subject_key_id":null,"cursor":null,"limit":10}})"},
      {op::ListAttestationLog{"s", cursor, -1},
       R"({"ListAttestationLog":{"subject_key_id":"s","cursor":{"version":"v1",)"
       R"("last_asserted_at":"1970-01-01T00:00:00Z","last_attestation_id":"a9"},"limit":-1}})"},
      {op::TrustRootValid{"u", "r"}, R"({"TrustRootValid":{"user_key_id":"u","root_key_id":"r"}})"},
      {op::CapabilityRootsToTrustedRoot{"u", "s", "infra:serve"},
       R"({"CapabilityRootsToTrustedRoot":{"user_key_id":"u","subject_key_id":"s",)"
       R"("scope":"infra:serve"}})"},
      {op::ListConsentPeers{"n"}, R"({"ListConsentPeers":{"node_key_id":"n"}})"},
      {op::ResolveTransitEligibility{"u", "p"},
       R"({"ResolveTransitEligibility":{"user_key_id":"u","peer_key_id":"p"}})"},
      {op::WithdrawsAdmissionDepth{"a"}, R"({"WithdrawsAdmissionDepth":{"attestation_id":"a"}})"},
      {op::TrustDirectionHeldAmong{{}}, R"({"TrustDirectionHeldAmong":{"attestation_ids":[]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_directory_op(c.op), c.written);
    EXPECT_EQ(read_directory_op_bytes(c.written), c.op);
  }
  // Both optional fields are left out and must read as absent. Ed25519Fallback is given as an
  // object with null, which must equal its bare name.
  EXPECT_EQ(read_directory_op_text(R"({"VerifyHybridViaDirectory":{"canonical_bytes":[1],)"
                                   R"("signing_key_id":"k","ed25519_sig_b64":"e",)"
                                   R"("policy":{"Ed25519Fallback":null}}})"),
            DirectoryOp(op::VerifyHybridViaDirectory{
                {1}, "k", "e", std::nullopt, policy::Ed25519Fallback{}, std::nullopt}));
  // Every level is positional here. In `[[0,0]]` the outer array is the SoftFreshness body and the
  // inner one its window, and a window of zero equals the default one.
  EXPECT_EQ(
      read_directory_op_text(
          R"({"VerifyHybridViaDirectory":[[1],"k","e",null,{"SoftFreshness":[[0,0]]},null]})"),
      DirectoryOp(op::VerifyHybridViaDirectory{
          {1}, "k", "e", std::nullopt, policy::SoftFreshness{}, std::nullopt}));

  struct Refused {
    const char* text;
    const char* error;
  };
  // A base64 string is refused for the bytes, since only a sequence is taken. The five-place array
  // fails because a sixth, even if null, must be present. Durations are stricter than request
  // bodies: an unknown member such as `x` is an error there, while LookupPublicKey skips one. The
  // last row checks the same duration rule in a different request.
  const Refused refused[] = {
      {R"({"VerifyHybridViaDirectory":{"canonical_bytes":"AAE=","signing_key_id":"k",)"
       R"("ed25519_sig_b64":"e","policy":"Strict"}})",
       "invalid type: string \"AAE=\", expected a sequence"},
      {R"({"VerifyHybridViaDirectory":[[1],"k","e",null,"Strict"]})",
       "invalid length 5, expected struct variant DirectoryOp::VerifyHybridViaDirectory with 6 "
       "elements"},
      {R"({"VerifyHybridViaDirectory":[[1],"k","e",null,"Lenient",null]})",
       "unknown variant `Lenient`, expected one of `Strict`, `SoftFreshness`, `Ed25519Fallback`"},
      {R"({"VerifyHybridViaDirectory":[[1],"k","e",null,"Strict",{"secs":1,"nanos":0,"x":1}]})",
       "unknown field `x`, expected `secs` or `nanos`"},
      {R"({"ListAttestationLog":[null,null]})",
       "invalid length 2, expected struct variant DirectoryOp::ListAttestationLog with 3 "
       "elements"},
      {R"({"ListAttestationLog":{"limit":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"TrustDirectionHeldAmong":{"attestation_ids":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"AcquireSharedInstanceLease":["rns",1,"h",{"secs":1,"nanos":0,"x":1}]})",
       "unknown field `x`, expected `secs` or `nanos`"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.text);
    const std::string error = read_error(c.text);
    EXPECT_EQ(error.substr(0, error.find(" at line ")), c.error);
  }
}

// The filter is a record with its own codec, embedded in both score requests, so its text must be
// carried as it stands, including its rule for leaving out `tier`.
TEST(DirectoryOpCodec, ScoreReadsCarryTheFilterWhole) {
  records::AttestationFilter filter;
  filter.attested_key_id = "s";
  filter.tier = records::TierFilter::Any;
  // Unset options are written as null and unset lists as `[]`. `tier` appears here because it was
  // set; in the second case below, with a default filter, it is left out altogether.
  const std::string filter_text =
      R"({"attesting_key_id":null,"attested_key_id":"s","attesting_key_ids":[],)"
      R"("attested_key_ids":[],"attestation_type":null,"pqc_completed":null,"tier":"Any",)"
      R"("cohort_scope":null})";
  records::AttestationCursor cursor;
  cursor.version = "v1";
  cursor.last_attestation_id = "a9";
  struct Case {
    DirectoryOp op;
    std::string written;
  };
  // The same filter text sits in two different requests, followed by different fields, so a change
  // to the filter's writer shows up in both. The negative limit is kept as given.
  const Case cases[] = {
      {op::ListScores{"oc", filter, std::nullopt, 50},
       R"({"ListScores":{"caller_occurrence_key_id":"oc","filter":)" + filter_text +
           R"(,"cursor":null,"limit":50}})"},
      {op::ListScores{"", {}, cursor, -3},
       R"({"ListScores":{"caller_occurrence_key_id":"","filter":{"attesting_key_id":null,)"
       R"("attested_key_id":null,"attesting_key_ids":[],"attested_key_ids":[],)"
       R"("attestation_type":null,"pqc_completed":null,"cohort_scope":null},"cursor":)"
       R"({"version":"v1","last_asserted_at":"1970-01-01T00:00:00Z","last_attestation_id":"a9"},)"
       R"("limit":-3}})"},
      {op::ResolveScores{"oc", filter, "boolean-min", true},
       R"({"ResolveScores":{"caller_occurrence_key_id":"oc","filter":)" + filter_text +
           R"(,"policy":"boolean-min","trace":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_directory_op(c.op), c.written);
    EXPECT_EQ(read_directory_op_bytes(c.written), c.op);
  }
  // Array bodies keep every place; the filter inside may take any of its own forms.
  EXPECT_EQ(read_directory_op_text(R"({"ListScores":["oc",{"tier":{"Any":null},)"
                                   R"("attested_key_id":"s"},null,50]})"),
            DirectoryOp(op::ListScores{"oc", filter, std::nullopt, 50}));
  // Members arrive in the reverse of the declared order, so fields must be matched by name. An
  // empty filter object equals a default filter.
  EXPECT_EQ(read_directory_op_text(R"({"ResolveScores":{"trace":false,"policy":"p",)"
                                   R"("filter":{},"caller_occurrence_key_id":""}})"),
            DirectoryOp(op::ResolveScores{"", {}, "p", false}));

  struct Refused {
    const char* text;
    const char* error;
  };
  const Refused refused[] = {
      {R"({"ListScores":["oc",{},null]})",
       "invalid length 3, expected struct variant DirectoryOp::ListScores with 4 elements at "
       "line 1 column 28"},
      {R"({"ListScores":{"caller_occurrence_key_id":"oc","filter":{"lifecycle":null},)"
       R"("cursor":null,"limit":1}})",
       "expected value at line 1 column 70"},
      {R"({"ResolveScores":{"caller_occurrence_key_id":"oc","policy":"p","trace":true}})",
       "missing field `filter` at line 1 column 76"},
      {R"({"ResolveScores":["oc",{},"p","true"]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 36"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

// The refusal of an unknown name lists the names that are accepted, in a fixed order, so this test
// notices when a request is added, removed or moved.
TEST(DirectoryOpCodec, UnknownNamesListEveryDeclaredRequest) {
  // Differs from a real request in the case of one letter, which shows that names are matched
  // exactly.
  const std::string error = read_error(R"({"lookupPublicKey":{"key_id":"a"}})");
  // The message is printed on failure because a prefix mismatch would otherwise show only two
  // offsets.
  ASSERT_EQ(error.rfind("unknown variant `lookupPublicKey`, expected one of `LookupPublicKey`, "
                        "`PutTransportDestination`, `ListTransportDestinationsFor`, ",
                        0),
            0u)
      << error;
  // Samples two neighbours from the middle of the list; the checks before and after this cover its
  // ends.
  EXPECT_NE(error.find(", `ListAnnouncedPeers`, `TrustRootValid`, "), std::string::npos);
  // Column 18 is the closing quote of the name, so the request is refused before its body is
  // looked at.
  const std::string tail =
      "`TrustDirectionHeldAmong`, `BlackholeList`, `BlackholeUpsert`, `BlackholeRemove`, "
      "`BlackholeRecordHit`, `BlackholePruneExpired`, `LookupFamily`, `LookupCommunity` at line 1 "
      "column 18";
  // Keeps the subtraction on the next line from wrapping around when the message is shorter than
  // the tail.
  ASSERT_GE(error.size(), tail.size());
  EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
  std::size_t names = 0;
  // Starts from the word `expected` so that the backticks around the refused name are not counted.
  for (std::size_t at = error.find('`', error.find("expected")); at != std::string::npos;
       at = error.find('`', at + 1)) {
    ++names;
  }
  // Each listed name has a backtick on either side, so 180 of them means 90 names. Adding a
  // request means raising this number, and possibly updating the neighbours checked above.
  EXPECT_EQ(names, 2u * 90u);
}

TEST(DirectoryOpCodec, NestingBeyondTheBudgetIsRefused) {
  // The request object is level one; an ignored member of a fieldless body may nest up to 127.
  auto nested = [](int levels) {
    // Opens two levels, the request object and its body, so the arrays supply the other levels -
    // 2. The count must be at least 3, because with no array at all `x` would have no value and
    // the text would not be JSON.
    std::string text = R"({"ListAccordHolders":{"x":)";
    for (int i = 0; i < levels - 2; ++i) text += '[';
    for (int i = 0; i < levels - 2; ++i) text += ']';
    return text + "}}";
  };
  // 127 levels are two objects and 125 arrays. The value of `x` is thrown away, but its depth
  // still counts, so skipped input cannot be used to nest further than read input.
  EXPECT_EQ(read_directory_op_text(nested(127)), DirectoryOp(op::ListAccordHolders{}));
  // One more array makes 128 levels, the first depth refused. Together the two checks fix the
  // limit exactly.
  EXPECT_NE(read_error(nested(128)).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace fenra::codecs
