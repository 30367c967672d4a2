/*
 * Checks the JSON codecs for known wire hashes, eviction counts and signed replicated records,
 * along with the word conversion for record kinds. Records are written, compared with exact text
 * and read back, while malformed input is compared by its full error message. The eviction test
 * also covers the arithmetic behind `over_bound_by`.
 */
#include "fenra/codecs/wire_hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::KnownHashEviction;
using records::KnownWireHash;
using records::ReplicatedRecordKind;
using records::SignedReplicatedRecord;
using test_support::parse_message_of;

TEST(KnownWireHashCodec, AdvertiserIsWrittenAsNullWhenUnknown) {
  // The instant is given at +01:00 and is written in UTC, so 10:00 becomes 09:00.
  KnownWireHash hash{"attestation", "abc", base::parse_rfc3339("2026-03-01T10:00:00+01:00"),
                     std::nullopt};
  const std::string written = write_known_wire_hash(hash);
  EXPECT_EQ(written, R"({"kind":"attestation","content_hash":"abc",)"
                     R"("last_advertised_at":"2026-03-01T09:00:00Z","advertised_by":null})");
  EXPECT_EQ(read_known_wire_hash_text(written), hash);
  EXPECT_EQ(read_known_wire_hash_text(R"(["attestation","abc","2026-03-01T09:00:00Z","p"])")
                .advertised_by,
            "p");
  // The array form needs its fourth value even though the advertiser can be unset in the record.
  EXPECT_EQ(
      parse_message_of([] { read_known_wire_hash_text(R"(["k","h","2026-03-01T09:00:00Z"])"); }),
      "invalid length 3, expected struct KnownWireHash with 4 elements");
  EXPECT_EQ(
      parse_message_of([] { read_known_wire_hash_text(R"({"kind":"k","content_hash":"h"})"); }),
      "missing field `last_advertised_at`");
}

TEST(KnownHashEvictionCodec, CountsAndTheirLimits) {
  // `over_bound_by` is the second argument less the third, but not below zero: 12 against 10 gives
  // 2, while 10 and 3 both give 0. An unsigned subtraction without that floor would turn 3 - 10
  // into a huge number.
  EXPECT_EQ(KnownHashEviction::after(4, 10, 10).over_bound_by, 0u);
  EXPECT_EQ(KnownHashEviction::after(4, 12, 10).over_bound_by, 2u);
  EXPECT_EQ(KnownHashEviction::after(0, 3, 10).over_bound_by, 0u);

  // This is the largest unsigned 64-bit value. It must survive the round trip digit for digit,
  // which it would not if it passed through a double.
  const KnownHashEviction big{18446744073709551615u, 7, 0};
  const std::string written = write_known_hash_eviction(big);
  EXPECT_EQ(written, R"({"evicted":18446744073709551615,"remaining":7,"over_bound_by":0})");
  EXPECT_EQ(read_known_hash_eviction_text(written), big);
  EXPECT_EQ(read_known_hash_eviction_text("[1,2,3]"), (KnownHashEviction{1, 2, 3}));

  struct Case {
    const char* input;
    const char* error;
  };
  // The second refused count is one above that largest value. `1.0` is refused by its form,
  // although its value is whole.
  const Case cases[] = {
      {"[1,2]", "invalid length 2, expected struct KnownHashEviction with 3 elements"},
      {R"({"evicted":-1,"remaining":0,"over_bound_by":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"evicted":18446744073709551616,"remaining":0,"over_bound_by":0})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"evicted":1.0,"remaining":0,"over_bound_by":0})",
       "invalid type: floating point `1.0`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_message_of([&] { read_known_hash_eviction_text(c.input); }), c.error);
  }
}

TEST(SignedReplicatedRecordCodec, CanonicalJsonIsAnOrderedValue) {
  // The members arrive in reverse order and the payload has a repeated key, so the written text
  // differs from the input while the record read back from it stays equal.
  SignedReplicatedRecord record = read_signed_replicated_record_text(
      R"({"canonical_json":{"b":{"d":1,"c":2},"a":"x","b":[1e3]},"kind":"identity_occurrence"})");
  EXPECT_EQ(record.kind, ReplicatedRecordKind::identity_occurrence);
  // Keys in byte order; the repeated `b` keeps its last value and numbers keep their text.
  EXPECT_EQ(write_signed_replicated_record(record),
            R"({"kind":"identity_occurrence","canonical_json":{"a":"x","b":[1e3]}})");
  EXPECT_EQ(read_signed_replicated_record_text(write_signed_replicated_record(record)), record);

  // Kind words are case-sensitive, and a record without its payload is refused as well.
  EXPECT_EQ(parse_message_of([] {
              read_signed_replicated_record_text(R"({"kind":"Key_record","canonical_json":1})");
            }),
            "unknown variant `Key_record`, expected one of `key_record`, `identity_occurrence`, "
            "`transport_destination`, `attestation`, `identity_occurrence_revocation`");
  EXPECT_EQ(
      parse_message_of([] { read_signed_replicated_record_text(R"({"kind":"attestation"})"); }),
      "missing field `canonical_json`");

  for (auto kind : {ReplicatedRecordKind::key_record, ReplicatedRecordKind::attestation,
                    ReplicatedRecordKind::identity_occurrence_revocation}) {
    // Converting a kind to its word and back must give the same kind, so the two directions have
    // to agree on the spelling.
    EXPECT_EQ(replicated_record_kind_from_word(replicated_record_kind_word(kind)), kind);
  }
  // The word has an underscore; the form with a space matches nothing and yields an empty result.
  EXPECT_FALSE(replicated_record_kind_from_word("transport destination"));
}

}  // namespace
}  // namespace fenra::codecs
