/*
 * Pins the JSON form of a partner record by reading a fixed text, writing it back and comparing
 * the bytes. The tests share kRecord, whose members already stand in the order the writer uses, so
 * one string comparison checks member order, number formatting and timestamp formatting together.
 * The bare record is checked first, in text and value form, and is then wrapped in signed and
 * served records. The last two tests cover refused input and what the row hash depends on.
 */
#include "fenra/codecs/partner_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::PartnerRecord;
using records::SignedPartnerRecord;

// The numbers sit on the edge of their types: 4294967295 is the largest 32-bit unsigned value and
// 18446744073709551615 the largest 64-bit one, so passing either through a narrower or signed type
// would change it. The timestamps carry zero, three and six fraction digits. Later tests search
// this text for exact pieces, so a change here has to be matched there.
const std::string kRecord =
    R"({"attestation_id":"p1","license_id":"L","partner_id":"pt","org_id":"o",)"
    R"("license_type":"standard","max_autonomy_tier":"t2","requires_supervisor":true,)"
    R"("deployment_limit":4294967295,"offline_grace_hours":24,"status":"active",)"
    R"("revision":18446744073709551615,"issued_at":"2026-01-01T00:00:00Z",)"
    R"("expires_at":"2027-01-01T00:00:00.120Z","asserted_at":"2026-01-01T00:00:00.000001Z",)"
    R"("signed_envelope":{"a":[1,"x"],"b":null},"persist_row_hash":"h"})";

TEST(PartnerRecordCodec, RoundTripsInDeclaredOrder) {
  const PartnerRecord record = read_partner_record_bytes(kRecord);
  EXPECT_EQ(record.deployment_limit, 4294967295u);
  EXPECT_EQ(record.revision, 18446744073709551615ull);
  EXPECT_TRUE(record.requires_supervisor);
  EXPECT_FALSE(record.withdrawn_at);
  EXPECT_EQ(write_partner_record(record), kRecord);
  // The value form has to agree with the text form in both directions, since records can be read
  // from an already parsed document too.
  EXPECT_EQ(read_partner_record(json::parse(kRecord)), record);
  EXPECT_EQ(partner_record_value(record), json::parse(kRecord));

  // withdrawn_at sits between the envelope and the row hash when present.
  PartnerRecord withdrawn = record;
  withdrawn.withdrawn_at = base::Instant{1767225600, 0};
  const std::string text = write_partner_record(withdrawn);
  // The searched piece starts at the brace that closes the envelope and ends at the one that
  // closes the record, so it fixes both neighbours of withdrawn_at.
  EXPECT_NE(text.find(R"(},"withdrawn_at":"2026-01-01T00:00:00Z","persist_row_hash":"h"})"),
            std::string::npos);
  EXPECT_EQ(read_partner_record_bytes(text), withdrawn);
}

TEST(PartnerRecordCodec, SignedWrapperAlwaysWritesItsSignaturesAndThreshold) {
  // A threshold of 2 with no signatures still reads and writes: the codec does not weigh one
  // against the other.
  const SignedPartnerRecord bare{read_partner_record_bytes(kRecord), {}, 2};
  const std::string written = write_signed_partner_record(bare);
  EXPECT_EQ(written,
            R"({"partner_record":)" + kRecord + R"(,"steward_signatures":[],"threshold":2})");
  EXPECT_EQ(read_signed_partner_record_bytes(written), bare);

  SignedPartnerRecord signed_record = bare;
  signed_record.steward_signatures = {{"k1", "e1", std::nullopt}, {"k2", "e2", "m2"}};
  const std::string with_signatures = write_signed_partner_record(signed_record);
  // A signature without its ML-DSA-65 half writes two members; with it, three.
  EXPECT_EQ(with_signatures,
            R"({"partner_record":)" + kRecord +
                R"(,"steward_signatures":[{"member_id":"k1","ed25519_signature_base64":"e1"},)"
                R"({"member_id":"k2","ed25519_signature_base64":"e2",)"
                R"("mldsa65_signature_base64":"m2"}],"threshold":2})");
  EXPECT_EQ(read_signed_partner_record_bytes(with_signatures), signed_record);
  EXPECT_EQ(read_signed_partner_record(json::parse(with_signatures)), signed_record);
  // The same record written twice gives the same bytes (the wire index hashes them).
  EXPECT_EQ(write_signed_partner_record(signed_record), with_signatures);

  // 5000 nanoseconds is 5 microseconds, so the round trip fails if the served time is cut to
  // milliseconds.
  const records::ServedPartnerRecord served{bare.partner_record, base::Instant{1767225600, 5000}};
  EXPECT_EQ(read_served_partner_record_bytes(write_served_partner_record(served)), served);
}

TEST(PartnerRecordCodec, RefusesWhatTheTableForbids) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  // The first text lacks nearly every member, yet the error names license_id, the first one
  // missing in declared order.
  const Case cases[] = {
      {R"({"attestation_id":"p1"})", "missing field `license_id`"},
      {R"({"partner_record":)" + kRecord + R"(,"threshold":2})",
       "missing field `steward_signatures`"},
      {R"({"partner_record":)" + kRecord + R"(,"steward_signatures":[]})",
       "missing field `threshold`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The text itself picks the reader. The bare case must therefore not contain
      // "partner_record" anywhere, and a wrapper case must.
      if (c.text.find("partner_record") != std::string::npos) {
        read_signed_partner_record_bytes(c.text);
      } else {
        read_partner_record_bytes(c.text);
      }
      ADD_FAILURE() << "read";
    } catch (const json::ParseError& e) {
      // With a start position of 0, rfind can match only at the beginning, which makes this a
      // prefix test that leaves the rest of the message open.
      EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
    }
  }
  // deployment_limit is 32-bit: one past its range is refused.
  std::string too_wide = kRecord;
  too_wide.replace(too_wide.find("4294967295"), 10, "4294967296");
  EXPECT_THROW(read_partner_record_bytes(too_wide), json::ParseError);
}

TEST(PartnerRecordCodec, RowHashIgnoresTheOfferedHashAndCutsTimestamps) {
  PartnerRecord record = read_partner_record_bytes(kRecord);
  const std::string hash = partner_record_row_hash(record);
  EXPECT_EQ(hash.size(), 64u);
  // A stored hash that fed into its own computation could never be checked again, so changing it
  // must leave the result alone.
  record.persist_row_hash = "something else";
  EXPECT_EQ(partner_record_row_hash(record), hash);
  // asserted_at starts at 1000 nanoseconds, so this gives 1999, still within microsecond 1. One
  // more would reach 2000 and change the hash.
  record.asserted_at.nanos += 999;  // below a microsecond: cut before hashing
  EXPECT_EQ(partner_record_row_hash(record), hash);
  // This shows that the hash does follow the content, which the equalities above would not show if
  // it were constant.
  record.revision -= 1;
  EXPECT_NE(partner_record_row_hash(record), hash);
}

}  // namespace
}  // namespace fenra::codecs
