// The blob error's sentences, class tokens and integer conversions.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation {
namespace {

// Equal bytes give a hash whose hex text is easy to write down: 0xaa renders as 64 times 'a', the
// text in kAa.
BlobHash filled(std::uint8_t byte) {
  BlobHash hash{};
  hash.fill(byte);
  return hash;
}

const std::string kAa(64, 'a');
const std::string kBb(64, 'b');

// Each table row pairs a factory call with the kind, token and full sentence it must give, so a
// changed word in a message fails here. Hashes render as lowercase hex, scores as the shortest
// decimal (1.0 prints as 1), and database and community names as quoted, escaped text.
TEST(BlobErrors, EveryVariantRendersItsSentenceUnderItsOwnToken) {
  using K = BlobError::Kind;
  struct Case {
    BlobError error;
    K kind;
    std::string token;
    std::string text;
  };
  // The rows stand in the order of BlobError::Kind, which the last loop checks against the enum's
  // values. A new kind therefore goes in at its own position in the enum, not simply at the end.
  const Case cases[] = {
      {BlobError::hash_mismatch(filled(0xaa), filled(0xbb)), K::HashMismatch,
       "blob_hash_mismatch", "blob hash mismatch: expected sha256=" + kAa + ", computed=" + kBb},
      {BlobError::inline_size_exceeded(9, 8), K::InlineSizeExceeded, "blob_inline_size_exceeded",
       "inline blob size 9 exceeds deployment cap 8 bytes; use BlobBody::External for larger "
       "payloads"},
      {BlobError::invalid_argument("x"), K::InvalidArgument, "blob_invalid_argument",
       "invalid argument: x"},
      {BlobError::attestation_emission_failed("y"), K::AttestationEmissionFailed,
       "blob_attestation_emission_failed", "attestation emission failed: y"},
      {BlobError::trust_below_threshold("key-7", 0.25, 1.0), K::TrustBelowThreshold,
       "blob_trust_below_threshold", "trust score 0.25 for key_id=key-7 is below threshold 1"},
      {BlobError::hash_matched_known_bad(HashDatabaseId{"ncmec\"x"}, 0.1, 0.75),
       K::HashMatchedKnownBad, "blob_hash_matched_known_bad",
       "hash matched known-bad database HashDatabaseId(\"ncmec\\\"x\") (score 0.1 >= threshold "
       "0.75)"},
      {BlobError::range_not_satisfiable(10, 4), K::RangeNotSatisfiable,
       "blob_range_not_satisfiable", "range start 10 not satisfiable for blob of size 4"},
      {BlobError::range_spans_external_chunk(filled(0xaa)), K::RangeSpansExternalChunk,
       "blob_range_spans_external_chunk",
       "range spans an External chunk (sha256=" + kAa +
           "); persist cannot dereference it \u2014 fetch the chunk from its external ref "
           "directly"},
      {BlobError::not_granted("v-1", filled(0xaa)), K::NotGranted, "blob_not_granted",
       "viewer v-1 holds no key_grant for blob " + kAa},
      {BlobError::chunk_key_not_yet_granted(filled(0xaa), "v-1", filled(0xbb),
                                            key_grant_need::Stream{"s-1", 3}, 7),
       K::ChunkKeyNotYetGranted, "blob_chunk_key_not_yet_granted",
       "viewer v-1 is authorized on blob " + kAa + " but holds no key yet for its chunk seq 7 (" +
           kBb + "): key_grant:stream:v1 for stream s-1 epoch 3"},
      {BlobError::not_held(filled(0xaa)), K::NotHeld, "blob_not_held",
       "blob " + kAa + " is not held by this substrate"},
      {BlobError::disk_pressure_proxy_refused("critical", "serve"), K::DiskPressureProxyRefused,
       "blob_disk_pressure_proxy_refused",
       "disk pressure (critical): refusing to serve federation-proxied content; local + family "
       "content is unaffected \u2014 fetch from another holder"},
      {BlobError::quarantine_withheld("h-1"), K::QuarantineWithheld, "blob_quarantine_withheld",
       "withheld from serving: local holder h-1 is quarantined"},
      {BlobError::epoch_not_current("c\"1", 4), K::EpochNotCurrent, "blob_epoch_not_current",
       "community \"c\\\"1\" epoch 4 is not the current enabled epoch \u2014 a rotated or "
       "destroyed epoch accepts no new content (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)"},
      {BlobError::evicted(filled(0xaa), "c-1", 2, base::parse_rfc3339("2026-05-01T12:00:00Z")),
       K::Evicted, "blob_evicted",
       "blob " + kAa +
           " was evicted at 2026-05-01 12:00:00 UTC by the retention sweep of community \"c-1\" "
           "epoch 2 (BLOB_ENCRYPTION_AT_REST.md \u00a711.5)"},
      {BlobError::not_party_to("family", std::nullopt), K::NotPartyTo, "blob_not_party_to",
       "not party to family content: this node holds nothing it cannot access "
       "(BLOB_REPLICATION.md \u00a74)"},
      {BlobError::seal_did_not_open(filled(0xaa)), K::SealDidNotOpen, "blob_seal_did_not_open",
       "blob " + kAa +
           " did not open: authorized, but the AEAD tag did not verify \u2014 almost always an "
           "associated-data mismatch, not a permissions problem"},
      {BlobError::withdrawn(filled(0xaa), "row-1", "w-1"), K::Withdrawn, "blob_withdrawn",
       "blob " + kAa +
           " is withdrawn: its binding row row-1 was retired by w-1 (VR 2.3 at the bytes plane)"},
      {BlobError::backend("z"), K::Backend, "blob_backend", "backend: z"},
  };
  std::set<std::string> tokens;
  std::set<K> kinds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.class_token(), c.token);
    // The free function must give the same token from the kind alone as the error object gives.
    EXPECT_EQ(blob_error_class_token(c.kind), c.token);
    EXPECT_EQ(c.error.what(), c.text);
    // Collected to find duplicates: a token or kind used twice makes its set smaller than
    // kKindCount, and so does a kind without a row.
    tokens.insert(c.token);
    kinds.insert(c.kind);
  }
  // Nineteen variants, nineteen distinct tokens, the table ordered as the variant index.
  EXPECT_EQ(tokens.size(), BlobError::kKindCount);
  EXPECT_EQ(kinds.size(), BlobError::kKindCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i);
  }
}

TEST(BlobErrors, CommunityAndInstantForms) {
  // A named community is quoted after "content", with escapes.
  EXPECT_EQ(std::string(BlobError::not_party_to("community", std::string("c\\1\n")).what()),
            "not party to community content of community \"c\\\\1\\n\": this node holds "
            "nothing it cannot access (BLOB_REPLICATION.md \u00a74)");
  // The length 3 is needed, because a string built from the literal alone would end at its NUL
  // byte. The NUL must come out as a backslash and a 0. The 22 characters compared are 10 for the
  // first word and its blank, 6 for the quoted name and 6 for the blank and "epoch".
  EXPECT_EQ(std::string(BlobError::epoch_not_current(std::string("a\0b", 3), 0).what())
                .substr(0, 22),
            "community \"a\\0b\" epoch");
  // An eviction at 250 ms shows three fraction digits; 250 µs six.
  const auto evicted_text = [](std::string_view at) {
    const std::string text =
        BlobError::evicted(filled(1), "c", 1, base::parse_rfc3339(at)).what();
    const auto start = text.find(" at ") + 4;
    return text.substr(start, text.find(" by ") - start);
  };
  // Whole seconds print no fraction, as in the table above; the two cases here show that the
  // digits follow the finest part that is not zero.
  EXPECT_EQ(evicted_text("2026-05-01T12:00:00.250Z"), "2026-05-01 12:00:00.250 UTC");
  EXPECT_EQ(evicted_text("2026-05-01T12:00:00.000250Z"), "2026-05-01 12:00:00.000250 UTC");
  // Scores: the shortest decimal, never an exponent.
  EXPECT_EQ(std::string(BlobError::trust_below_threshold("k", 1e-7, 12345678.0).what()),
            "trust score 0.0000001 for key_id=k is below threshold 12345678");
  EXPECT_EQ(key_grant_need_text(key_grant_need::Content{kBb}), "key_grant:content:v1 for " + kBb);
}

// Each conversion is tried at its last good value and at the first bad one. A refusal throws,
// where a plain cast could wrap around unnoticed.
TEST(BlobErrors, IntegerConversionsRefuseWhatDoesNotFit) {
  // The result is the start plus one, so the largest start accepted is one below the i32 maximum:
  // 2147483647 is refused below although it fits an i32 itself. Lengths are not shifted and may be
  // 2147483647.
  EXPECT_EQ(range_start_to_i32(2147483646), 2147483647);
  EXPECT_EQ(range_length_to_i32(2147483647), 2147483647);
  EXPECT_EQ(size_bytes_to_i64(9223372036854775807ULL, SizeColumn::SqliteInteger),
            9223372036854775807LL);
  EXPECT_EQ(stored_size_bytes(0), 0U);

  // Returns class token and message together, so a refusal with the right wording but the wrong
  // class fails. Exceptions other than BlobError pass through and fail the test.
  const auto text_of = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const BlobError& error) {
      return std::string(error.class_token()) + " | " + error.what();
    }
    return "no error";
  };
  EXPECT_EQ(text_of([] { range_start_to_i32(2147483647); }),
            "blob_backend | backend: range_start exceeds i32");
  EXPECT_EQ(text_of([] { range_length_to_i32(2147483648ULL); }),
            "blob_backend | backend: range length exceeds i32");
  // The value is one above the i64 maximum. Both column kinds refuse it, and the kind shows only
  // in the type named by the sentence, INTEGER here and BIGINT next.
  EXPECT_EQ(text_of([] { size_bytes_to_i64(9223372036854775808ULL, SizeColumn::SqliteInteger); }),
            "blob_invalid_argument | invalid argument: size_bytes exceeds i64 \u2014 "
            "federation_blobs.size_bytes is INTEGER");
  EXPECT_EQ(text_of([] { size_bytes_to_i64(9223372036854775808ULL, SizeColumn::PostgresBigint); }),
            "blob_invalid_argument | invalid argument: size_bytes exceeds i64 \u2014 "
            "federation_blobs.size_bytes is BIGINT");
  // The negative number is read from a stored column, so it is a backend error, whereas the
  // oversized size above is an invalid argument.
  EXPECT_EQ(text_of([] { stored_size_bytes(-1); }),
            "blob_backend | backend: size_bytes column went negative \u2014 schema CHECK violated");
}

}  // namespace
}  // namespace fenra::federation
