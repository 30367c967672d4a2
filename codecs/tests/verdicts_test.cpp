/*
 * Checks the JSON codecs for verification results, transit eligibility and the fixed word sets
 * that verdict records use. Values go out through the overloaded `write_verdict` and come back
 * through a reader function for their type, so the tables can test both directions from one row.
 * Word sets without a text function of their own here are read through `detail::read_kind` on a
 * `json::Reader`. Error texts are compared in full, including the order in which the accepted
 * words are listed.
 */
#include "fenra/codecs/verdicts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using test_support::parse_message_of;
using namespace records;

TEST(HybridVerifyResultCodec, FormsRoundTrip) {
  struct Case {
    const char* written;
    HybridVerifyResult result;
  };
  // An outcome without data is written as a bare word, while the pending one is an object because
  // it carries a row age. An unset row age is written as null. The last row also covers quotes
  // that need escaping inside the error text.
  const Case cases[] = {
      {R"({"Ok":"HybridVerified"})", VerifyOk{HybridVerified{}}},
      {R"({"Ok":"Ed25519VerifiedFallback"})", VerifyOk{Ed25519VerifiedFallback{}}},
      {R"({"Ok":{"Ed25519VerifiedHybridPending":{"row_age":null}}})",
       VerifyOk{Ed25519VerifiedHybridPending{}}},
      {R"({"Ok":{"Ed25519VerifiedHybridPending":{"row_age":{"secs":5,"nanos":7}}}})",
       VerifyOk{Ed25519VerifiedHybridPending{Duration{5, 7}}}},
      {R"({"Err":"ml-dsa \"half\" mismatch"})", VerifyErr{"ml-dsa \"half\" mismatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The same string serves as expected output and as input, so these rows hold only the form
    // that the writer produces. Other accepted forms are checked after the loop.
    EXPECT_EQ(write_verdict(c.result), c.written);
    EXPECT_EQ(read_hybrid_verify_result_text(c.written), c.result);
  }
  // A missing row age, an empty object, and the one-element array form.
  const HybridVerifyResult pending = VerifyOk{Ed25519VerifiedHybridPending{}};
  EXPECT_EQ(read_hybrid_verify_result_text(R"({"Ok":{"Ed25519VerifiedHybridPending":{}}})"),
            pending);
  EXPECT_EQ(read_hybrid_verify_result_text(R"({"Ok":{"Ed25519VerifiedHybridPending":[null]}})"),
            pending);
  // A duration may also be an array of seconds and nanoseconds, and the unknown member `z` is
  // ignored.
  EXPECT_EQ(read_hybrid_verify_result_text(
                R"({"Ok":{"Ed25519VerifiedHybridPending":{"row_age":[1,2],"z":0}}})"),
            HybridVerifyResult(VerifyOk{Ed25519VerifiedHybridPending{Duration{1, 2}}}));
  // An outcome without data may also be read as an object that maps its word to null.
  EXPECT_EQ(read_hybrid_verify_result_text(R"({"Ok":{"HybridVerified":null}})"),
            HybridVerifyResult(VerifyOk{HybridVerified{}}));
}

TEST(HybridVerifyResultCodec, RowAgeCarriesNanosIntoSeconds) {
  // 1500000000 nanoseconds are one whole second and 500000000 over, so 5 seconds become 6 and the
  // remainder stays in the nanoseconds field.
  EXPECT_EQ(
      read_hybrid_verify_result_text(
          R"({"Ok":{"Ed25519VerifiedHybridPending":{"row_age":{"secs":5,"nanos":1500000000}}}})"),
      HybridVerifyResult(VerifyOk{Ed25519VerifiedHybridPending{Duration{6, 500000000}}}));
  // The seconds are already at the largest 64-bit value, and 1000000000 nanoseconds carry one
  // more. The read has to fail here rather than wrap round to zero.
  EXPECT_EQ(
      parse_message_of([] {
        read_hybrid_verify_result_text(R"({"Ok":{"Ed25519VerifiedHybridPending":{"row_age":)"
                                       R"({"secs":18446744073709551615,"nanos":1000000000}}}})");
      }),
      "overflow deserializing Duration");
}

TEST(HybridVerifyResultCodec, Refusals) {
  struct Case {
    const char* input;
    const char* error;
  };
  // The pending outcome cannot be given as a bare word, and its array form needs its one element,
  // even if that is null. A duration object needs both of its members. With two candidates the
  // message says `A` or `B`; with more it says "one of".
  const Case cases[] = {
      {R"({"Ok":"Ed25519VerifiedHybridPending"})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"Ok":{"Ed25519VerifiedHybridPending":[]}})",
       "invalid length 0, expected struct variant VerifyOutcome::Ed25519VerifiedHybridPending "
       "with 1 element"},
      {R"({"Ok":"hybridVerified"})",
       "unknown variant `hybridVerified`, expected one of `HybridVerified`, "
       "`Ed25519VerifiedHybridPending`, `Ed25519VerifiedFallback`"},
      {R"({"Fine":"HybridVerified"})", "unknown variant `Fine`, expected `Ok` or `Err`"},
      {R"({"Err":null})", "invalid type: null, expected a string"},
      {R"({"Ok":{"Ed25519VerifiedHybridPending":{"row_age":{"secs":1}}}})",
       "missing field `nanos`"},
      {R"({"Ok":{"Ed25519VerifiedHybridPending":{"row_age":{"nanos":1}}}})",
       "missing field `secs`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_message_of([&] { read_hybrid_verify_result_text(c.input); }), c.error);
  }
}

TEST(TransitEligibilityCodec, AbsentValuesAreWrittenAsNull) {
  // The writer spells out unset values as null, but the reader also accepts an object that leaves
  // them out, as the next check shows.
  EXPECT_EQ(write_verdict(TransitEligibility{}),
            R"({"eligible":false,"valid_until":null,"via_root":null})");
  EXPECT_EQ(read_transit_eligibility_text(R"({"eligible":true})"),
            (TransitEligibility{true, std::nullopt, std::nullopt}));
  // The input has a space between date and time and an offset of minus two hours. It is written in
  // UTC, so 12:00 becomes 14:00, and the fraction .25 is filled up to .250.
  const TransitEligibility bounded{true, base::parse_rfc3339("2026-07-01 12:00:00.25-02:00"),
                                   "root"};
  const std::string written = write_verdict(bounded);
  EXPECT_EQ(written,
            R"({"eligible":true,"valid_until":"2026-07-01T14:00:00.250Z","via_root":"root"})");
  EXPECT_EQ(read_transit_eligibility_text(written), bounded);
  // Only the first value is required in the array form; an empty array is refused below.
  EXPECT_EQ(read_transit_eligibility_text("[true]"), (TransitEligibility{true, {}, {}}));
  EXPECT_EQ(read_transit_eligibility_text(R"([false,null,"r"])"),
            (TransitEligibility{false, {}, "r"}));
  EXPECT_EQ(parse_message_of([] { read_transit_eligibility_text("[]"); }),
            "invalid length 0, expected struct TransitEligibility with 3 elements");
  EXPECT_EQ(parse_message_of([] { read_transit_eligibility_text(R"({"via_root":"r"})"); }),
            "missing field `eligible`");
}

TEST(VerdictWords, CaseSensitiveAndListedInOrder) {
  EXPECT_EQ(write_verdict(Reachability::SignerUnreached), R"("SignerUnreached")");
  // A word may also come as an object that names it with null.
  EXPECT_EQ(read_reachability_text(R"({"BeyondDepthCap":null})"), Reachability::BeyondDepthCap);
  EXPECT_EQ(parse_message_of([] { read_reachability_text(R"("reachable")"); }),
            "unknown variant `reachable`, expected one of `Reachable`, `RetractedAtRoot`, "
            "`MissingScope`, `SignerUnreached`, `SubstrateUnavailable`, `NoTrustRoots`, "
            "`BeyondDepthCap`");

  // The word sets that other records carry, read through their tables.
  auto word_error = [](auto kind, const char* text) {
    // The `kind` argument matters for its type, which selects the word table to read with. The
    // reader is built inside the callback, so each call starts afresh on its own text.
    return parse_message_of([&] {
      json::Reader reader(text);
      detail::read_kind(reader, kind);
    });
  };
  EXPECT_EQ(word_error(default_kind<DepthOutcome>(), R"("Within_cap")"),
            "unknown variant `Within_cap`, expected `within_cap` or `beyond_cap_self_verify`");
  EXPECT_EQ(word_error(default_kind<WitnessDiversity>(), R"("Established")"),
            "unknown variant `Established`, expected `established` or `not_established`");
  EXPECT_EQ(word_error(default_kind<DrillFreshness>(), R"("green")"),
            "unknown variant `green`, expected one of `Green`, `Yellow`, `Red`");
  EXPECT_EQ(word_error(default_kind<ConferralPlane>(), R"("delegation")"),
            "unknown variant `delegation`, expected one of `Delegation`, `AccordCoScrub`, "
            "`FamilyQuorum`");
  // Three word sets are read from one array to show that `read_kind` consumes just its own value
  // and leaves the reader ready for the next.
  json::Reader reader(R"(["SlhDsaSha2_256s","InsufficientWitnesses","Community"])");
  reader.begin_array();
  // The reader has to be moved onto an element before its value is read. ASSERT ends the test if
  // there is none, so no read is tried past the end.
  ASSERT_TRUE(reader.next_element());
  EXPECT_EQ(detail::read_kind(reader, default_kind<PqcSignatureAlgorithm>()),
            PqcSignatureAlgorithm::SlhDsaSha2_256s);
  ASSERT_TRUE(reader.next_element());
  EXPECT_EQ(detail::read_kind(reader, default_kind<VerdictBand>()),
            VerdictBand::InsufficientWitnesses);
  ASSERT_TRUE(reader.next_element());
  EXPECT_EQ(detail::read_kind(reader, default_kind<RootKind>()), RootKind::Community);
}

}  // namespace
}  // namespace fenra::codecs
