/*
 * Checks the row hashes of key records, peer metadata rows and attestations. The first two are
 * tested by comparison: a record is changed in one respect and the hash must stay equal or differ,
 * which shows what is covered. The attestation hash has a second way of being computed, through
 * the record's value tree, and must agree with it on a table of row shapes and on trees built by
 * hand. No fixed digest appears here, so a change that altered both attestation paths alike would
 * go unnoticed by that comparison.
 */
#include "fenra/codecs/row_hashes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fenra/base/json/jcs_read_back.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/attestation_row_hash.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::KeyRecord;
using records::PeerMetadataRow;

// Checks the form alone: 64 lowercase hex digits. Uppercase digits fail.
bool is_row_hash(const std::string& hash) {
  return hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Builds a record in which only the scrub timestamp varies. The envelope always carries a time
// with nanoseconds, so the tests also exercise timestamps below the top level.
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
  // Both members are changed at once, and an equal hash shows that neither is covered.
  other_hash.persist_row_hash = "something else";
  other_hash.consent_role = "peer";
  EXPECT_EQ(key_record_row_hash(other_hash), hash);

  KeyRecord other_role = base;
  other_role.roles = {"infra:serve"};
  EXPECT_NE(key_record_row_hash(other_role), hash);

  // Nested members named like the stripped ones are content.
  KeyRecord nested = base;
  // Stripping applies to the top level only. If it went deeper, two different envelopes would get
  // the same hash.
  nested.registration_envelope.as_object().set("persist_row_hash", json::Value("x"));
  EXPECT_NE(key_record_row_hash(nested), hash);
}

TEST(KeyRecordRowHash, TimestampsAreCutToMicroseconds) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The digits beyond microseconds are cut, not rounded: .123456789 must equal .123456, where
  // rounding would give .123457. A fraction of .000000500 is cut to zero and equals a time without
  // a fraction. The last row shows that one microsecond still counts.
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

  // Differs from the first row in member order, in its stored hash and by the one nanosecond in
  // updated_at, which is cut off. None of the three may reach the hash.
  PeerMetadataRow reordered = read_peer_metadata_row_text(
      R"({"persist_row_hash":"b","updated_at":"2026-01-01T00:00:00Z",)"
      R"("inserted_at":"2026-01-01T00:00:00Z","trust":"trusted","key_id":"p"})");
  EXPECT_EQ(peer_metadata_row_hash(reordered), hash);

  PeerMetadataRow aliased = row;
  // An empty alias is a present member, so it must hash differently from no alias at all.
  aliased.alias = "";
  EXPECT_NE(peer_metadata_row_hash(aliased), hash);
  PeerMetadataRow blocked = row;
  blocked.trust = records::PeerTrust::blocked;
  EXPECT_NE(peer_metadata_row_hash(blocked), hash);
}

// The attestation row hash is written straight from the field table; it must give the bytes
// of the value-tree path (the record's value, normalized, canonical without the two keys) for
// every shape a row takes.
TEST(AttestationRowHash, EqualsTheValueTreeHashOnEveryRowShape) {
  // ENVELOPE and EXTRA are placeholders that row_text fills in. EXTRA directly follows a complete
  // member, so a non-empty replacement has to begin with a comma.
  const std::string base =
      R"({"attestation_id":"a1","attesting_key_id":"k1","attested_key_id":"k2",)"
      R"("attestation_type":"scores","asserted_at":"2026-06-23T03:16:34Z",)"
      R"("attestation_envelope":ENVELOPE,"original_content_hash":"ab",)"
      R"("scrub_signature_classical":"c2ln","scrub_key_id":"k1",)"
      R"("scrub_timestamp":"2026-06-23T03:16:34.5Z","persist_row_hash":"h"EXTRA})";
  struct Case {
    const char* envelope;
    const char* extra;
  };
  const Case cases[] = {
      {R"({"dimension":"trust:x:v1"})", ""},
      {"null", ""},
      {"[]", ""},
      {R"("text")", ""},
      {R"({"z":1,"a":{"y":[1,2.50,-0,1e3,"s"],"b":true},"m":null})", ""},
      // Escapes and text beyond ASCII, in values and in keys.
      {R"({"q":"a\"b\\c\/d\b\f\n\r\t\u0001\u001f\u007f","\u00e9":"caf\u00e9 \u20ac \ud83d\ude00"})",
       ""},
      {R"({"\ud83d\ude00":1,"\uffff":2,"\ue000":3,"A":4,"a":5})", ""},
      // Numbers keep their text.
      {R"({"n":[0,-1,1.0,1.5e-7,123456789012345678901234567890,1E+2]})", ""},
      // Timestamps inside the envelope and strings that only look like them.
      {R"({"at":"2026-06-23T03:16:34.123456789Z","t":"2026-06-23T03:16:34.120000789Z",)"
       R"("u":"2026-06-23T03:16:34.000000123Z","v":"x.1234567","w":"1.23456789",)"
       R"("deep":[{"at":"2026-06-23T03:16:34.1234567+02:00"}]})",
       ""},
      {R"({"persist_row_hash":"nested stays","consent_role":"so does this"})", ""},
      // Every optional and defaulted member present.
      {R"({"dimension":"d"})",
       R"(,"weight":0.25,"expires_at":"2027-01-01T00:00:00.123456789Z",)"
       R"("scrub_signature_pqc":"cHFj","pqc_completed_at":"2026-06-23T03:16:35.000001Z",)"
       R"("subject_key_ids":["s1","s\u00e9.12345678"],"withdraws_admission_rule":7,)"
       R"("cohort_scope":"family:f1","tier":"local","promoted_at":"2026-06-24T00:00:00Z",)"
       R"("additional_scrubs":[{"scrub_key_id":"k3","scrub_signature_classical":"c2ln",)"
       R"("cosigned_at":"2026-06-23T03:16:34.123456789Z"}])"},
      {R"({"dimension":"d"})", R"(,"weight":-3,"cohort_scope":"federation","tier":"federation")"},
      {R"({"dimension":"d"})", R"(,"weight":1e300,"subject_key_ids":[])"},
      {R"({"dimension":"d"})", R"(,"scrub_signature_pqc":"","additional_scrubs":[])"},
  };
  // Works on a copy, so base keeps its placeholders for the next row. The envelope goes in first,
  // and the search for EXTRA then takes the first match, so an envelope must not contain that
  // word. 8 and 5 are the lengths of the placeholders.
  const auto row_text = [&](std::string_view envelope, std::string_view extra) {
    std::string text = base;
    text.replace(text.find("ENVELOPE"), 8, envelope);
    text.replace(text.find("EXTRA"), 5, extra);
    return text;
  };
  // Given the envelope's compact text, the hash is the same whether that text can stand in for
  // the envelope or not: as read, and in the RFC 8785 order the local write stores it in.
  const auto given_text_hash = [](const records::Attestation& row) {
    return attestation_row_hash(row, json::write_compact(row.attestation_envelope));
  };
  for (const Case& c : cases) {
    const std::string text = row_text(c.envelope, c.extra);
    records::Attestation row = read_attestation_text(text);
    // The value-tree path is the reference for the direct hash, both without and with the
    // envelope's compact text supplied.
    const std::string expected = records::compute_persist_row_hash(attestation_value(row));
    EXPECT_EQ(attestation_row_hash(row), expected) << text;
    EXPECT_EQ(given_text_hash(row), expected) << text;
    // The call works on the row's own envelope, so the reference is computed again instead of
    // reusing the earlier one. Rows for which it returns false have no second check.
    if (json::jcs_read_back_in_place(row.attestation_envelope)) {
      EXPECT_EQ(given_text_hash(row), records::compute_persist_row_hash(attestation_value(row)))
          << text;
    }
  }

  // A tree built by hand may repeat a key; the value form keeps the last one.
  records::Attestation repeated = read_attestation_text(row_text("{}", ""));
  // push_back keeps both entries for k, which gives the repeated key this case needs. The keys are
  // also out of order, with "at" between the two.
  json::Object object;
  object.push_back("k", json::Value("first"));
  object.push_back("at", json::Value("2026-06-23T03:16:34.123456789Z"));
  object.push_back("k", json::Value("last"));
  repeated.attestation_envelope = json::Value(std::move(object));
  repeated.weight = std::numeric_limits<double>::infinity();  // written as null
  EXPECT_EQ(attestation_row_hash(repeated),
            records::compute_persist_row_hash(attestation_value(repeated)));
  EXPECT_EQ(given_text_hash(repeated),
            records::compute_persist_row_hash(attestation_value(repeated)));
  // Here the equal keys are neighbours, so the object never steps backwards in key order. An order
  // test that let equal neighbours pass would take the compact text with both entries as
  // canonical, while the value form keeps only the last, 2.
  json::Object sorted_repeat;
  sorted_repeat.push_back("a", json::Value(1));
  sorted_repeat.push_back("a", json::Value(2));
  repeated.attestation_envelope = json::Value(std::move(sorted_repeat));
  EXPECT_EQ(given_text_hash(repeated),
            records::compute_persist_row_hash(attestation_value(repeated)));
}

}  // namespace
}  // namespace fenra::codecs
