#include "fenra/codecs/directory_op_result.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/key_record.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
namespace r = directory_result;

template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const json::ParseError& e) {
    return e.message();
  }
  return "";
}

const std::string kKeyRecord =
    R"({"key_id":"A1","pubkey_ed25519_base64":"ed","algorithm":"hybrid","identity_type":"node",)"
    R"("identity_ref":"A1","valid_from":"2026-06-23T03:16:34Z","registration_envelope":{},)"
    R"("original_content_hash":"ab","scrub_signature_classical":"sig","scrub_key_id":"A1",)"
    R"("scrub_timestamp":"2026-06-23T03:16:34Z","persist_row_hash":"h","roles":[]})";

TEST(DirectoryOpResultCodec, WrittenFormsRoundTrip) {
  const std::string cases[] = {
      R"("Unit")",
      R"({"Err":""})",
      R"({"Err":"backend: \"disk\" full"})",
      R"({"AttestationOutcome":"AlreadyHeld"})",
      R"({"PublicKey":null})",
      R"({"PublicKey":)" + kKeyRecord + "}",
      R"({"KeyRecords":[]})",
      R"({"KeyRecords":[)" + kKeyRecord + "," + kKeyRecord + "]}",
      R"({"PeerMetadata":null})",
      R"({"U64":18446744073709551615})",
      R"({"U64":0})",
      R"({"Reachability":"SignerUnreached"})",
      R"({"HybridVerify":{"Ok":"HybridVerified"}})",
      R"({"HybridVerify":{"Err":"bad"}})",
      R"({"ReplicatedKeyOutcome":{"refused":{"reason":"pubkey_swap"}}})",
      R"({"ReplicatedKeyOutcome":"inserted"})",
      R"({"SignedReplicatedRecords":[{"kind":"attestation","canonical_json":{"a":1}}]})",
      R"({"TransportDestinationApplyOutcome":"unchanged"})",
      R"({"AnnouncedPeers":[]})",
      R"({"ConsentPeers":["p1","p2"]})",
      R"({"SignedKeyRecords":[{"record":)" + kKeyRecord +
          R"(,"admitted_at":"2026-06-24T00:00:00.001Z"}]})",
      R"({"OptionalBytes":[0,255]})",
      R"({"OptionalBytes":[]})",
      R"({"OptionalBytes":null})",
      R"({"TransitEligibility":{"eligible":false,"valid_until":null,"via_root":null}})",
      R"({"AccordEvidenceAdmitted":{"proposal_digest":"d","yes":1,"threshold":1,)"
      R"("roster_size":1,"effect":{"kind":"duplicate"},"withdrawals_projected":[]}})",
      R"({"AccordEvidenceRefused":{"proposal_digest":"d","reason":"below threshold"}})",
      R"({"AccordEvidenceCarrierRefused":{"proposal_digest":"d","participations":4,)"
      R"("roster_seats":3,"reason":"more participations than seats"}})",
      R"({"WireHashes":["h1"]})",
      R"({"Bool":true})",
      R"({"KnownWireHashes":[{"kind":"k","content_hash":"h",)"
      R"("last_advertised_at":"2026-01-01T00:00:00Z","advertised_by":null}]})",
      R"({"KnownHashEviction":{"evicted":1,"remaining":2,"over_bound_by":0}})",
      R"({"ReplicatedAttestationOutcome":"deduplicated"})",
      R"({"ReplicatedCommunityOutcome":{"refused":{"reason":"conflicting_record"}}})",
      R"({"WithdrawsAdmissionDepth":0})",
      R"({"WithdrawsAdmissionDepth":null})",
      R"({"WithdrawsAdmissionDepth":4294967295})",
      R"({"LineageCosignOutcome":{"outcome":"refused","reason":"skew"}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    DirectoryOpResult result = read_directory_op_result(text);
    EXPECT_EQ(write_directory_op_result(result), text);
  }
}

TEST(DirectoryOpResultCodec, ValuesAndTheirWrittenBytes) {
  EXPECT_EQ(write_directory_op_result(r::Unit{}), "\"Unit\"");
  EXPECT_EQ(write_directory_op_result(r::OptionalBytes{std::vector<std::uint8_t>{0, 255}}),
            R"({"OptionalBytes":[0,255]})");
  EXPECT_EQ(write_directory_op_result(r::WithdrawsAdmissionDepth{0u}),
            R"({"WithdrawsAdmissionDepth":0})");
  EXPECT_EQ(write_directory_op_result(r::AccordEvidenceCarrierRefused{"d", 4, 3, "r"}),
            R"({"AccordEvidenceCarrierRefused":{"proposal_digest":"d","participations":4,)"
            R"("roster_seats":3,"reason":"r"}})");
  EXPECT_EQ(read_directory_op_result(R"({"OptionalBytes":[]})"),
            DirectoryOpResult(r::OptionalBytes{std::vector<std::uint8_t>{}}));
  EXPECT_EQ(read_directory_op_result(R"({"OptionalBytes":null})"),
            DirectoryOpResult(r::OptionalBytes{std::nullopt}));

  // Other accepted inputs.
  EXPECT_EQ(read_directory_op_result(R"( {"Unit" : null} )"), DirectoryOpResult(r::Unit{}));
  EXPECT_EQ(
      read_directory_op_result(R"({"AccordEvidenceCarrierRefused":{"reason":"r","roster_seats":3,)"
                               R"("participations":4,"proposal_digest":"d","extra":[1]}})"),
      DirectoryOpResult(r::AccordEvidenceCarrierRefused{"d", 4, 3, "r"}));
  EXPECT_EQ(read_directory_op_result(R"({"AccordEvidenceRefused":["d","why"]})"),
            DirectoryOpResult(r::AccordEvidenceRefused{"d", "why"}));
  const auto served = read_directory_op_result(R"({"SignedKeyRecords":[{"admitted_at":)"
                                               R"("2026-06-24T02:00:00+02:00","record":)" +
                                               kKeyRecord + "}]}");
  const auto& rows = std::get<r::SignedKeyRecords>(served).value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].record, read_key_record_text(kKeyRecord));
  EXPECT_EQ(base::format_rfc3339(rows[0].admitted_at), "2026-06-24T00:00:00Z");
}

TEST(DirectoryOpResultCodec, Refusals) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {R"("KeyRecords")", "invalid type: unit variant, expected newtype variant"},
      {R"("AccordEvidenceRefused")", "invalid type: unit variant, expected struct variant"},
      {R"({"KeyRecords":[],"Unit":null})", "invalid length 2, expected map with a single key"},
      {R"({"U64":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"U64":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"U64":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"WithdrawsAdmissionDepth":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Bool":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"OptionalBytes":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"KeyRecords":null})", "invalid type: null, expected a sequence"},
      {R"({"AccordEvidenceCarrierRefused":{"proposal_digest":"d","participations":1,)"
       R"("reason":"r"}})",
       "missing field `roster_seats`"},
      {R"({"AccordEvidenceRefused":["d"]})",
       "invalid length 1, expected struct variant DirectoryOpResult::AccordEvidenceRefused with "
       "2 elements"},
      {R"({"AccordEvidenceRefused":{"reason":"a","reason":"b"}})", "duplicate field `reason`"},
      {R"({"SignedKeyRecords":[{"record":)" + kKeyRecord + "}]}", "missing field `admitted_at`"},
      {R"("Unit" "Unit")", "trailing characters"},
      {R"({"Unit":null}})", "trailing characters"},
      {"{\"Err\":\"\xff\"}", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of([&] { read_directory_op_result(c.input); }), c.error);
  }

  // An unknown name is answered with every declared name, in declaration order.
  const std::string unknown = error_of([] { read_directory_op_result(R"({"Nope":null})"); });
  EXPECT_EQ(unknown.substr(0, 47), "unknown variant `Nope`, expected one of `Err`, ");
  EXPECT_NE(unknown.find("`WithdrawsAdmissionDepth`, `LineageCosignOutcome`"), std::string::npos);
  std::size_t names = 0;
  for (std::size_t at = unknown.find(", `"); at != std::string::npos;
       at = unknown.find(", `", at + 1))
    ++names;
  EXPECT_EQ(names + 1, 58u);
}

}  // namespace
}  // namespace fenra::codecs
