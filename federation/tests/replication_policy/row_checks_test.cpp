// The checks every backend runs on a replicated row before binding it, and the values the row
// paths form: each refusal with its kind token and its text, at the boundaries that matter.

#include "fenra/federation/replication_policy/row_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::federation::replication_policy {
namespace {

using records::FederationError;
using records::RevocationBoundReason;

// Feeds single rows and column values to the checks and compares the exact result, mostly through
// tables of cases. Checks that throw are wrapped in closures and passed to `outcome`, which turns
// a refusal into text, so passing and refused cases share one equality test. The revocation bound
// check returns its reason instead of throwing and is compared directly, as are the functions that
// form a signer set, a timestamp, a digest, a cell number or a route row. Instants are parsed from
// RFC 3339 text, so the tests do not depend on a clock.
base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// "token: text" of the refusal, or "passed".
std::string outcome(const std::function<void()>& body) {
  // Catches FederationError alone; an exception of another type leaves the function and fails the
  // test instead of passing for a refusal.
  try {
    body();
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + ": " + error.what();
  }
  return "passed";
}

// Nothing is trimmed or folded to one case before comparing, so "Service", "phone " and the empty
// text are refused.
TEST(ReplicatedRowChecks, ClosedSetColumnsCompareExactly) {
  struct Case {
    std::function<void()> check;
    std::string expected;
  };
  // The tail shared by the device class refusals, which also pins the order in which the set is
  // printed.
  const std::string device_set = " is not in the closed set {phone, laptop, server, embedded, "
                                 "agent, service}";
  // The refused value is printed in quotes with inner quotes escaped, so the text a"b appears as
  // "a\"b" in the message. For a quorum, 2/3 passes while 4/3, asking for more votes than there
  // are members, is refused as not parsing.
  const Case cases[] = {
      {[] { validate_device_class("service"); }, "passed"},
      {[] { validate_device_class("phone"); }, "passed"},
      {[] { validate_device_class("Service"); },
       "federation_device_class_rejected: device_class \"Service\"" + device_set},
      {[] { validate_device_class("phone "); },
       "federation_device_class_rejected: device_class \"phone \"" + device_set},
      {[] { validate_device_class(""); },
       "federation_device_class_rejected: device_class \"\"" + device_set},
      {[] { validate_device_class("a\"b"); },
       "federation_device_class_rejected: device_class \"a\\\"b\"" + device_set},
      {[] { validate_observed_region("apac"); }, "passed"},
      {[] { validate_observed_region("APAC"); },
       "federation_region_rejected: observed_region \"APAC\" is not in the closed set {us, eu, "
       "apac}"},
      {[] { validate_observed_region("us-east"); },
       "federation_region_rejected: observed_region \"us-east\" is not in the closed set {us, "
       "eu, apac}"},
      {[] { check_consensus_protocol_form("quorum:2/3"); }, "passed"},
      {[] { check_consensus_protocol_form("founder_only"); }, "passed"},
      {[] { check_consensus_protocol_form("quorum:4/3"); },
       "federation_consensus_protocol_malformed: consensus_protocol \"quorum:4/3\" does not parse "
       "into a canonical shape (founder_only / unanimous / majority / quorum:m/n / "
       "weighted:rubric / custom:id)"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.check), c.expected);
}

// Sets just the subject hash, which the refusal text must repeat, and the instant under test.
records::Revocation revocation_at(base::Instant scrub) {
  records::Revocation r;
  r.revoked_key_sha256_ed25519_raw = std::string(64, 'c');
  r.scrub_timestamp = scrub;
  return r;
}

TEST(ReplicatedRowChecks, TheScrubInstantMayStandAtMostTheToleranceAhead) {
  const base::Instant now = at("2026-03-01T12:00:00Z");
  // Adds to the seconds but replaces the nanoseconds, which gives the intended offset because
  // `now` falls on a whole second. Negative seconds give an instant in the past.
  const auto ahead = [&](std::int64_t seconds, std::uint32_t nanos) {
    base::Instant scrub = now;
    scrub.seconds += seconds;
    scrub.nanos = nanos;
    return revocation_at(scrub);
  };
  // The tolerance is inclusive: exactly 300 seconds ahead passes. There is no matching limit
  // backwards, as the row 365 days old shows next.
  EXPECT_EQ(outcome([&] { check_revocation_scrub_skew(ahead(300, 0), now); }), "passed");
  EXPECT_EQ(outcome([&] { check_revocation_scrub_skew(ahead(-365 * 86400, 0), now); }),
            "passed");
  // One nanosecond more is refused. The message gives the lead in whole seconds, so it reads 300s
  // ahead against a 300s tolerance, and the excess shows only in the printed timestamp.
  EXPECT_EQ(outcome([&] { check_revocation_scrub_skew(ahead(300, 1), now); }),
            "federation_revocation_scrub_skew: anti-rollback ceiling: revocation for subject " +
                std::string(64, 'c') +
                " scrub_timestamp 2026-03-01 12:05:00.000000001 UTC is 300s ahead of this node's "
                "clock, beyond the 300s tolerance. The scrub instant is a MONOTONIC LATCH per "
                "subject key, so a future-dated one blocks every later de-admission of this key "
                "(FenraPersist#659)");
  // The nanoseconds of the tolerance count too.
  EXPECT_EQ(outcome([&] { check_revocation_scrub_skew(ahead(300, 1), now, 300, 1); }), "passed");
}

// The check compares the `revoked_after` member of the envelope with the typed column of the row
// and returns a reason on the first rule broken, or nothing when they agree or both are absent.
TEST(ReplicatedRowChecks, TheHistoryBoundMustBeTheSignedInstant) {
  struct Case {
    const char* name;
    // Spliced into the envelope unquoted, so a text member has to bring its own quotes, while null
    // and 17 stand as they are.
    std::optional<const char*> envelope_member;  // JSON text; none: the member is absent
    // RFC 3339 text for the typed column; when absent, the column stays unset.
    std::optional<const char*> row_bound;
    std::optional<RevocationBoundReason> fault;
  };
  // Some cases break two rules and so fix the order of the checks. "yesterday" without a row bound
  // is reported as unparsable, not as a missing typed bound. The bound one nanosecond after
  // effective_at is also finer than a microsecond, but is reported as too late. Instants are
  // compared, not texts: 01:00 at +01:00 equals 00:00Z.
  const Case cases[] = {
      {"no bound anywhere", std::nullopt, std::nullopt, std::nullopt},
      {"null member, no row bound", "null", std::nullopt, std::nullopt},
      {"row bound, no member", std::nullopt, "2026-01-01T00:00:00Z",
       RevocationBoundReason::EnvelopeBoundAbsent},
      {"row bound, null member", "null", "2026-01-01T00:00:00Z",
       RevocationBoundReason::EnvelopeBoundAbsent},
      {"member, no row bound", R"("2026-01-01T00:00:00Z")", std::nullopt,
       RevocationBoundReason::TypedBoundAbsent},
      {"member as a number", "17", "2026-01-01T00:00:00Z", RevocationBoundReason::BoundNotRfc3339},
      {"member not an instant", R"("yesterday")", std::nullopt,
       RevocationBoundReason::BoundNotRfc3339},
      {"same instant in another offset", R"("2026-01-01T01:00:00+01:00")",
       "2026-01-01T00:00:00Z", std::nullopt},
      {"a nanosecond apart", R"("2026-01-01T00:00:00.000000001Z")", "2026-01-01T00:00:00Z",
       RevocationBoundReason::TypedBoundDiverges},
      {"equal to effective_at", R"("2026-02-01T00:00:00Z")", "2026-02-01T00:00:00Z",
       std::nullopt},
      {"a nanosecond after effective_at", R"("2026-02-01T00:00:00.000000001Z")",
       "2026-02-01T00:00:00.000000001Z", RevocationBoundReason::BoundAfterEffective},
      {"sub-microsecond", R"("2026-01-01T00:00:00.0000015Z")", "2026-01-01T00:00:00.0000015Z",
       RevocationBoundReason::BoundSubMicrosecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::Revocation r;
    // The same for every case: bounds in January lie before it, and a bound equal to it is still
    // accepted.
    r.effective_at = at("2026-02-01T00:00:00Z");
    r.revocation_envelope =
        base::json::parse(c.envelope_member
                              ? std::string(R"({"revoked_after":)") + *c.envelope_member + "}"
                              : std::string("{}"));
    if (c.row_bound) r.revoked_after = at(*c.row_bound);
    EXPECT_EQ(check_revocation_bound(r), c.fault);
  }
  // An envelope that is not an object holds no bound.
  records::Revocation r;
  r.revocation_envelope = base::json::parse("[]");
  EXPECT_EQ(check_revocation_bound(r), std::nullopt);
  // With a row bound set, the array gives the same reason as an object lacking the member.
  r.revoked_after = at("2026-01-01T00:00:00Z");
  EXPECT_EQ(check_revocation_bound(r), RevocationBoundReason::EnvelopeBoundAbsent);
}

TEST(ReplicatedRowChecks, SignerSetsInstantsAndDigestsAreFormedOneWay) {
  const std::vector<records::RosterCosignature> cosigners = {{"a", "", {}}, {"b", "", {}},
                                                             {"a", "", {}}};
  // The signer is merged with the cosigners and repeats are dropped: b with a, b, a gives two
  // keys, with a ahead of b although b is passed first.
  EXPECT_EQ(signer_key_set("b", cosigners), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(signer_key_set("z", {}), std::vector<std::string>{"z"});

  struct Case {
    const char* instant;
    const char* text;
  };
  // The fraction is cut to microseconds, not rounded: .123456789 becomes .123456. It is then
  // written with no digits, three or six, whichever suffices: 120000 microseconds gives .120, 500
  // ns gives no fraction, and 1 microsecond gives .000001. The offset is written as +00:00, not Z.
  const Case instants[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {"2026-05-01T12:00:00.120000789Z", "2026-05-01T12:00:00.120+00:00"},
      {"2026-05-01T12:00:00.123456789Z", "2026-05-01T12:00:00.123456+00:00"},
      {"2026-05-01T12:00:00.000000500Z", "2026-05-01T12:00:00+00:00"},
      {"2026-05-01T12:00:00.000001Z", "2026-05-01T12:00:00.000001+00:00"},
  };
  for (const Case& c : instants) EXPECT_EQ(rfc3339_micros(at(c.instant)), c.text) << c.instant;

  // Empty input is hashed like any other, and the digest comes as 64 lower-case hex digits.
  EXPECT_EQ(sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// H3 indexes built by hand: mode 1, base cell 20, the used digits 0 and the rest 7.
constexpr const char* kRes7 = "872800000ffffff";
// The second hex digit holds the resolution. Each unused digit is three one-bits, so the trailing
// run of ones shrinks from 24 bits at resolution 7 to 21 here and 18 in kRes9. Changing the
// resolution digit alone would therefore not give a valid cell.
constexpr const char* kRes8 = "8828000001fffff";
constexpr const char* kRes9 = "89280000003ffff";

TEST(ReplicatedRowChecks, ALocationCellIsLowerCaseHexOfAValidRoughCell) {
  // The literal is split after \xA7 because a hex escape takes in every hex digit that follows,
  // and would otherwise swallow the 0 of the section number.
  const std::string bound =
      " exceeds the \xC2\xA7" "0.8.1 rough-only bound (7) \xE2\x80\x94 over-precise location is "
      "refused";
  struct Case {
    std::string cell;
    // The resolution stated beside the cell. It is compared with the encoded one before the rough
    // bound applies, so kRes9 stated as 8 is refused for the disagreement although 9 is also above
    // 7.
    std::uint8_t resolution;
    std::string expected;
  };
  // Upper-case digits get their own refusal, apart from characters that are not hex. The cell of
  // 17 digits is made of hex digits but does not fit in 64 bits, and is refused as not hex. In
  // 8729c0000ffffff the first of the seven used digits is 7, the value reserved for unused digits,
  // so the number parses but is no valid cell.
  const Case cases[] = {
      {kRes7, 7, "passed"},
      {std::string("00") + kRes7, 7, "passed"},  // leading zeros read as the same value
      {"", 0, "federation_invalid_argument: invalid argument: location_proof cell_id must be "
              "lowercase hex (got )"},
      {"872800000FFFFFF", 7, "federation_invalid_argument: invalid argument: location_proof "
                             "cell_id must be lowercase hex (got 872800000FFFFFF)"},
      {"87280000zffffff", 7, "federation_invalid_argument: invalid argument: location_proof "
                             "cell_id is not hex: 87280000zffffff"},
      {"1872800000ffffff0", 7, "federation_invalid_argument: invalid argument: location_proof "
                               "cell_id is not hex: 1872800000ffffff0"},
      {"8729c0000ffffff", 7, "federation_invalid_argument: invalid argument: location_proof "
                             "cell_id is not a valid H3 cell: 8729c0000ffffff"},
      {kRes9, 8, "federation_invalid_argument: invalid argument: location_proof cell_resolution 8 "
                 "disagrees with cell_id's encoded resolution 9"},
      {kRes8, 8, "federation_invalid_argument: invalid argument: location_proof resolution 8" +
                     bound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { (void)validate_location_cell(c.cell, c.resolution); }), c.expected)
        << c.cell;
  }
  // On success the check returns the cell as its 64-bit number.
  EXPECT_EQ(validate_location_cell(kRes7, 7), 0x872800000ffffffULL);
}

TEST(ReplicatedRowChecks, HexColumnsAndEncryptionKeysAreCheckedBeforeBinding) {
  struct Case {
    std::function<void()> check;
    std::string expected;
  };
  // 32 and 31 bytes both encode to 44 base64 characters, so the length of the text cannot tell
  // them apart and the check has to count decoded bytes.
  const std::string key32 = base::base64_encode(std::vector<std::uint8_t>(32, 1));
  const std::string key31 = base::base64_encode(std::vector<std::uint8_t>(31, 1));
  // 1184 bytes is the size of an ML-KEM-768 public key. Here too the short form encodes to the
  // same length, 1580 characters.
  const std::string kem = base::base64_encode(std::vector<std::uint8_t>(1184, 2));
  const std::string kem_short = base::base64_encode(std::vector<std::uint8_t>(1183, 2));
  // Hex columns accept the empty text and upper-case digits, unlike the location cell. The
  // refusals name the column and repeat the value, followed by the reason: "abc" has an odd number
  // of digits, and "zz" fails at position 0. Absent encryption keys pass.
  const Case cases[] = {
      {[] { check_hex_bindable("original_content_hash", ""); }, "passed"},
      {[] { check_hex_bindable("original_content_hash", "00FF"); }, "passed"},
      {[] { check_hex_bindable("original_content_hash", "abc"); },
       "federation_invalid_argument: invalid argument: original_content_hash must be hex (the SQL "
       "backends bind it as bytes and cannot store abc): Odd number of digits"},
      {[] { check_hex_bindable("original_content_hash", "zz"); },
       "federation_invalid_argument: invalid argument: original_content_hash must be hex (the SQL "
       "backends bind it as bytes and cannot store zz): Invalid character 'z' at position 0"},
      {[] { check_encryption_pubkeys(std::nullopt); }, "passed"},
      {[&] { check_encryption_pubkeys(records::EncryptionPubkeys{key32, kem}); }, "passed"},
      // The X25519 key is reported first even when the ML-KEM key is wrong too.
      {[&] { check_encryption_pubkeys(records::EncryptionPubkeys{key31, "%%"}); },
       "federation_invalid_argument: invalid argument: encryption_pubkeys.x25519_base64 must be "
       "32 raw bytes, got 31"},
      {[&] { check_encryption_pubkeys(records::EncryptionPubkeys{key32, kem_short}); },
       "federation_invalid_argument: invalid argument: encryption_pubkeys.ml_kem_768_base64 must "
       "be 1184 raw bytes, got 1183"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.check), c.expected);
  // Compared by prefix because the decoder's own reason follows the colon. Four characters is a
  // proper base64 length, so it is the characters that make this text invalid.
  EXPECT_TRUE(outcome([&] {
                check_encryption_pubkeys(records::EncryptionPubkeys{"!!!!", kem});
              }).starts_with("federation_invalid_argument: invalid argument: "
                             "encryption_pubkeys.x25519_base64 not valid base64: "));
}

TEST(ReplicatedRowChecks, ABindingProjectsItsRootedRouteRow) {
  records::OccurrenceTransportBinding binding;
  // Neither key text is valid base64, and both are expected in the route unchanged: the projection
  // copies them and decodes just the destination hash.
  binding.reticulum_x25519_pubkey_base64 = "x-key";
  binding.reticulum_ed25519_pubkey_base64 = "ed-key";
  std::vector<std::uint8_t> hash(16);
  // Sixteen distinct rising bytes, A0 to AF, so a swapped or lost byte would show in the hex
  // destination.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0xA0 + i);
  binding.destination_hash_base64 = base::base64_encode(hash);
  binding.app_name = "fenra";
  const base::Instant asserted = at("2026-05-01T10:00:00.123Z");

  const records::TransportDestination route = project_route(binding, "dev-1", asserted);
  // The whole row is compared, so fields not set here must be left at their defaults by the
  // projection as well.
  records::TransportDestination expected;
  expected.occurrence_key_id = "dev-1";
  expected.transport_kind = "reticulum";
  expected.destination = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  expected.asserted_at = asserted;
  expected.transport_ed25519_pubkey_base64 = "ed-key";
  expected.transport_x25519_pubkey_base64 = "x-key";
  expected.binding_provenance = records::BindingProvenance::rooted;
  expected.epoch = 0;
  EXPECT_EQ(route, expected);
  // Projecting the same binding again gives an equal row, so the result may not depend on a clock
  // or a counter.
  EXPECT_EQ(project_route(binding, "dev-1", asserted), route);

  // A hash without its padding is not the canonical form.
  std::string unpadded = binding.destination_hash_base64;
  // Sixteen bytes leave one byte over after five groups of three, hence two padding characters.
  // The assertion makes sure that the cut below removes padding and not data.
  ASSERT_EQ(unpadded.substr(unpadded.size() - 2), "==");
  binding.destination_hash_base64 = unpadded.substr(0, unpadded.size() - 2);
  const std::string refused = outcome([&] { (void)project_route(binding, "dev-1", asserted); });
  // The start and the end are matched separately because the decoder's own reason stands between
  // the brackets.
  EXPECT_TRUE(refused.starts_with(
      "federation_invalid_argument: invalid argument: project_route: "
      "transport_binding.destination_hash_base64 is not valid base64 ("))
      << refused;
  EXPECT_TRUE(refused.ends_with(
      ") \xE2\x80\x94 refusing to project a route row with an unnormalizable destination"))
      << refused;
}

}  // namespace
}  // namespace fenra::federation::replication_policy
