/*
 * Checks the JSON forms of a trust root verdict and of the optional trusted grant that wraps one.
 * Text is read into records, compared, and written back against exact strings, so member order,
 * defaults and null handling are all fixed here. The two shared constants hold one verdict as it
 * may arrive and as it is written, and the grant tests embed the written one. Refusals are
 * compared in two ways: `error_of` yields the message with its line and column, `parse_message_of`
 * the message without them.
 */
#include "fenra/codecs/trust_root_verdict.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/trusted_grant.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::CharterQuorum;
using records::DrillFreshness;
using records::HardwareClass;
using records::HolderHardware;
using records::RootKind;
using records::TrustRootVerdict;
using test_support::error_of;
using test_support::parse_message_of;

// A short input that ends at `valid`; the members that follow it in the written form take their
// defaults.
constexpr const char* kMinimal =
    R"({"edge_exists":true,"root_self_declares":false,"charter_has_recovery":false,)"
    R"("last_drill_at":null,"drill_freshness":"Red","halt_latched":null,"valid":true})";
// Writing adds the root kind, the holder list and the attested flag even at their defaults. An
// unset `charter_quorum` or `bounded_until` gets no key, unlike `last_drill_at` and
// `halt_latched`, which appear as null.
constexpr const char* kMinimalWritten =
    R"({"edge_exists":true,"root_self_declares":false,"charter_has_recovery":false,)"
    R"("last_drill_at":null,"drill_freshness":"Red","halt_latched":null,"valid":true,)"
    R"("root_kind":"Key","holders_hardware":[],"holders_hardware_attested":false})";

TEST(TrustRootVerdictCodec, MinimalVerdictTakesItsDefaults) {
  const TrustRootVerdict verdict = read_trust_root_verdict_text(kMinimal);
  // Only the two true flags are set, so the comparison also depends on the record's own defaults,
  // among them `Red` freshness and a root kind of `Key`.
  TrustRootVerdict expected;
  expected.edge_exists = true;
  expected.valid = true;
  EXPECT_EQ(verdict, expected);
  EXPECT_EQ(write_trust_root_verdict(verdict), kMinimalWritten);
  // The array form may stop after its seventh value, `valid`; the refusals below show that six are
  // too few.
  EXPECT_EQ(read_trust_root_verdict_text(R"([true,false,false,null,"Red",null,true])"), verdict);
}

TEST(TrustRootVerdictCodec, FullVerdictRoundTripsByteForByte) {
  TrustRootVerdict verdict;
  verdict.edge_exists = true;
  verdict.root_self_declares = true;
  verdict.charter_has_recovery = true;
  verdict.last_drill_at = "2026-01-01T00:00:00Z";
  verdict.drill_freshness = DrillFreshness::Yellow;
  // False is distinct from unset here: the minimal verdict writes this member as null, this one as
  // `false`.
  verdict.halt_latched = false;
  verdict.valid = true;
  verdict.root_kind = RootKind::Community;
  // The order is distinct holders, required, roster size, the same as in the written object and in
  // the array `[3,2,5]` read below.
  verdict.charter_quorum = CharterQuorum{3, 2, 5};
  // The two holders cover both sides of the optional fields: h1 has a class and a `layer_b` but no
  // refusal, h2 the reverse. Unset fields of a holder are written as null, while the array-form
  // input below leaves out h2's `class` and `layer_b` and still reads the same.
  verdict.holders_hardware = {
      HolderHardware{"h1", HardwareClass::ExternalSecureElement, true, true, std::nullopt},
      HolderHardware{"h2", std::nullopt, false, std::nullopt, "no attestation"}};
  verdict.holders_hardware_attested = true;
  verdict.bounded_until = "2026-06-01T00:00:00.123Z";
  const std::string written =
      R"({"edge_exists":true,"root_self_declares":true,"charter_has_recovery":true,)"
      R"("last_drill_at":"2026-01-01T00:00:00Z","drill_freshness":"Yellow","halt_latched":false,)"
      R"("valid":true,"root_kind":"Community","charter_quorum":{"distinct_holders":3,)"
      R"("required":2,"roster_size":5},"holders_hardware":[{"key_id":"h1",)"
      R"("class":"ExternalSecureElement","layer_a":true,"layer_b":true,"refusal":null},)"
      R"({"key_id":"h2","class":null,"layer_a":false,"layer_b":null,)"
      R"("refusal":"no attestation"}],"holders_hardware_attested":true,)"
      R"("bounded_until":"2026-06-01T00:00:00.123Z"})";
  EXPECT_EQ(write_trust_root_verdict(verdict), written);
  EXPECT_EQ(read_trust_root_verdict_text(written), verdict);
  // The twelve-value array form, a quorum array and word objects read the same.
  EXPECT_EQ(read_trust_root_verdict_text(
                R"([true,true,true,"2026-01-01T00:00:00Z",{"Yellow":null},false,true,"Community",)"
                R"([3,2,5],[["h1",{"ExternalSecureElement":null},true,true,null],)"
                R"({"key_id":"h2","layer_a":false,"refusal":"no attestation"}],true,)"
                R"("2026-06-01T00:00:00.123Z"])"),
            verdict);
  // The value tree lists the keys in sorted order.
  std::string tree;
  // The minimal verdict also shows that unset `charter_quorum` and `bounded_until` get no entry in
  // the value tree.
  base::json::write_compact(trust_root_verdict_value(read_trust_root_verdict_text(kMinimal)), tree);
  EXPECT_EQ(tree,
            R"({"charter_has_recovery":false,"drill_freshness":"Red","edge_exists":true,)"
            R"("halt_latched":null,"holders_hardware":[],"holders_hardware_attested":false,)"
            R"("last_drill_at":null,"root_kind":"Key","root_self_declares":false,"valid":true})");
}

TEST(TrustRootVerdictCodec, Refusals) {
  // Holds the members that the cases share, without `drill_freshness`, and ends in a comma so that
  // a case can append its own. It is 130 characters long, which the expected columns build on:
  // adding `"drill_freshness":"red"` brings 23 more, so the error falls on the closing quote at
  // column 153. Changing this text shifts the columns of the cases that use it.
  const std::string head =
      R"({"edge_exists":true,"root_self_declares":false,"charter_has_recovery":false,)"
      R"("last_drill_at":null,"halt_latched":null,"valid":true,)";
  struct Case {
    // An owning string, since most inputs are joined at run time from `head` and a tail.
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {head + R"("drill_freshness":"red"})",
       "unknown variant `red`, expected one of `Green`, `Yellow`, `Red` at line 1 column 153"},
      {head + R"("drill_freshness":"Red","charter_quorum":{"distinct_holders":1,"required":1}})",
       "missing field `roster_size` at line 1 column 206"},
      {head + R"("drill_freshness":"Red","charter_quorum":[1,-1,1]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 176"},
      {head + R"("drill_freshness":"Red","holders_hardware":null})",
       "invalid type: null, expected a sequence at line 1 column 177"},
      {head + R"("drill_freshness":"Red","holders_hardware":[["h",null,true,null]]})",
       "invalid length 4, expected struct HolderHardware with 5 elements at line 1 column 194"},
      {head + R"("drill_freshness":"Red","holders_hardware":[{"key_id":"h","class":"Tpm",)"
              R"("layer_a":true}]})",
       "unknown variant `Tpm`, expected one of `AndroidKeystore`, `AndroidStrongbox`, "
       "`IosSecureEnclave`, `MacOsSecureEnclave`, `TpmDiscrete`, `TpmFirmware`, `IntelSgx`, "
       "`SoftwareOnly`, `AwsCloudHsm`, `AzureHsm`, `GcpCloudHsm`, `YubiHsm`, "
       "`ExternalSecureElement` at line 1 column 201"},
      {head + R"("drill_freshness":"Red","root_kind":"key"})",
       "unknown variant `key`, expected one of `Key`, `Family`, `Community` at line 1 column "
       "171"},
      {head + R"("drill_freshness":"Red","valid":true})",
       "duplicate field `valid` at line 1 column 161"},
      {head + "\"drill_freshness\":\"Red\",\"holders_hardware_attested\":1}",
       "invalid type: integer `1`, expected a boolean at line 1 column 183"},
      {R"([true,false,false,null,"Red",null])",
       "invalid length 6, expected struct TrustRootVerdict with 12 elements at line 1 column 34"},
      {head.substr(0, head.size() - 1) + "}",
       "missing field `drill_freshness` at line 1 column 130"},
      {head + "}", "trailing comma at line 1 column 131"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The position is part of the comparison, so this also checks where the reader stops. In the
    // quorum case that lacks `roster_size`, for instance, column 206 is the closing brace of the
    // inner object, not the end of the input.
    EXPECT_EQ(error_of([&] { read_trust_root_verdict_text(c.input); }), c.error);
  }
}

TEST(TrustedGrantCodec, FormsAndDefaults) {
  const std::string verdict = kMinimalWritten;
  // The codec works on an optional grant, with JSON null as its empty state in both directions.
  EXPECT_EQ(read_trusted_grant_text("null"), std::nullopt);
  EXPECT_EQ(write_trusted_grant(std::nullopt), "null");

  const auto grant = read_trusted_grant_text(
      R"({"root_key_id":"r","grant_attestation_id":"g","verdict":)" + verdict + "}");
  ASSERT_TRUE(grant.has_value());
  // The input has no `conferral_plane`; the default is filled in on reading and then written out
  // explicitly.
  EXPECT_EQ(grant->conferral_plane, records::ConferralPlane::Delegation);
  // The grant embeds the fuller written form, and it must equal the verdict read from the shorter
  // one.
  EXPECT_EQ(grant->verdict, read_trust_root_verdict_text(kMinimal));
  const std::string written = R"({"root_key_id":"r","grant_attestation_id":"g","verdict":)" +
                              verdict + R"(,"conferral_plane":"Delegation"})";
  EXPECT_EQ(write_trusted_grant(grant), written);
  // Three values suffice in the array form because the fourth, the plane, has a default.
  EXPECT_EQ(read_trusted_grant_text(R"(["r","g",)" + verdict + "]"), grant);
  auto by_quorum = *grant;
  by_quorum.conferral_plane = records::ConferralPlane::FamilyQuorum;
  EXPECT_EQ(read_trusted_grant_text(R"(["r","g",)" + verdict + R"(,"FamilyQuorum"])"), by_quorum);

  EXPECT_EQ(parse_message_of([] { read_trusted_grant_text(R"(["r","g"])"); }),
            "invalid length 2, expected struct TrustedGrant with 4 elements");
  // The outer object lacks `grant_attestation_id` as well, but the empty verdict is read first and
  // its error is the one reported.
  EXPECT_EQ(
      parse_message_of([] { read_trusted_grant_text(R"({"root_key_id":"r","verdict":{}})"); }),
      "missing field `edge_exists`");
  EXPECT_EQ(
      parse_message_of([&] {
        // Words are matched whole, so `Scrub` does not select `AccordCoScrub`.
        read_trusted_grant_text(R"({"root_key_id":"r","grant_attestation_id":"g","verdict":)" +
                                verdict + R"(,"conferral_plane":"Scrub"})");
      }),
      "unknown variant `Scrub`, expected one of `Delegation`, `AccordCoScrub`, "
      "`FamilyQuorum`");
}

}  // namespace
}  // namespace fenra::codecs
