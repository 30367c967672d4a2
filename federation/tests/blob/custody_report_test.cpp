// Custody reports: the envelope this node signs, the strict reader every fold goes through, and
// the fold of one device's reports into its custody of a blob.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/blob/custody_report.hpp"

namespace fenra::federation::blob {
namespace {

using records::Attestation;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The tail shared by the refusals of builder and reader; the tests compare whole messages, so it
// must match to the character.
const std::string kSuffix =
    " (custody:ack:v1, VR 3.1.3.3) — a malformed custody report is refused, never read as an "
    "absent one";

BlobHash blob_of(std::uint8_t fill) {
  BlobHash b;
  b.fill(fill);
  return b;
}

base::Instant at(const char* text) { return base::parse_rfc3339(text); }

// Adds in 128 bits and narrows once at the end. nanos may be negative, which the future-dated case
// uses to set now before the report.
base::Instant plus_nanos(base::Instant t, __int128 nanos) {
  return base::Instant::from_unix_nanos(static_cast<std::int64_t>(t.unix_nanos() + nanos));
}

std::string malformed(const std::string& reason) { return "custody_ack_malformed: " + reason + kSuffix; }

// The message of the refusal `build` throws, or "" when it builds.
template <typename F>
std::string refusal_of(F build) {
  // Also checks the kind, so each refusal caught here is proved an InvalidArgument. The detail is
  // compared because it starts directly with the custody_ack_malformed reason.
  try {
    build();
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind(), FederationError::Kind::InvalidArgument);
    return e.detail();
  }
  return "";
}

// Compares the written text, so member order counts as well as content. The target lands in
// family_key_id or community_id by cohort and is dropped for self. A size of 0 is still written,
// an absent one leaves no member, and the largest u64 keeps its digits, which a double would
// round.
TEST(CustodyEnvelope, BuildsTheSortedEnvelopeOfEachCohort) {
  const BlobHash blob = blob_of(0xab);
  const std::string hex = base::hex_encode(blob);
  struct Case {
    CustodyAckState state;
    std::optional<std::uint64_t> size;
    const char* cohort;
    std::optional<std::string_view> target;
    std::string json;
  };
  const Case cases[] = {
      {CustodyAckState::Here, 0, "self", "ignored",
       R"({"confidence":1.0,"custody_state":"here","dimension":"custody:ack:v1","evidence_refs":[")" +
           hex + R"("],"score":1.0,"size":0})"},
      {CustodyAckState::None, std::nullopt, "family", "fam-1",
       R"({"confidence":1.0,"custody_state":"none","dimension":"custody:ack:v1","evidence_refs":[")" +
           hex + R"("],"family_key_id":"fam-1","score":1.0})"},
      {CustodyAckState::Here, 18446744073709551615u, "community", "com-1",
       R"({"community_id":"com-1","confidence":1.0,"custody_state":"here","dimension":"custody:ack:v1","evidence_refs":[")" +
           hex + R"("],"score":1.0,"size":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cohort);
    EXPECT_EQ(base::json::write_compact(build_custody_envelope(blob, c.state, c.size, c.cohort, c.target)),
              c.json);
  }
}

// The first row breaks two rules, a wrong cohort and a size on a none report, and the cohort is
// the one named. Quotes inside a cohort are escaped in the message. Self needs no target; family
// and community do.
TEST(CustodyEnvelope, RefusesWhatNoReaderWouldAccept) {
  const BlobHash blob = blob_of(0x01);
  const auto here = CustodyAckState::Here;
  const auto none = CustodyAckState::None;
  struct Case {
    CustodyAckState state;
    std::optional<std::uint64_t> size;
    const char* cohort;
    std::optional<std::string_view> target;
    std::string reason;
  };
  const Case cases[] = {
      // The cohort is checked before anything else.
      {none, 5, "federation", std::nullopt, "cohort \"federation\" is not self | family | community"},
      {none, std::nullopt, "affil\"ations", std::nullopt,
       "cohort \"affil\\\"ations\" is not self | family | community"},
      {none, 5, "self", std::nullopt, "a `none` report carries no size"},
      {here, std::nullopt, "self", std::nullopt, "a `here` report carries the blob's size"},
      {here, 1, "family", std::nullopt, "a family report names its family"},
      {none, std::nullopt, "community", std::nullopt, "a community report names its community"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(refusal_of([&] { build_custody_envelope(blob, c.state, c.size, c.cohort, c.target); }),
              malformed(c.reason));
  }
}

// The defaults give a device reporting on itself in a scores row at cohort self, so a test changes
// only what it is about. The envelope must be valid JSON text even when it is meant to make a
// malformed report.
Attestation report_row(const std::string& envelope, std::string type = "scores",
                       std::string cohort = "self") {
  Attestation row;
  row.attestation_id = "r-1";
  row.attesting_key_id = "dev-a";
  row.attested_key_id = "dev-a";
  row.attestation_type = std::move(type);
  row.asserted_at = at("2026-03-01T00:00:00Z");
  row.attestation_envelope = base::json::parse(envelope);
  row.persist_row_hash = "h1";
  row.cohort_scope = std::move(cohort);
  return row;
}

const std::string kHex(64, 'a');
// Must stay below kHex: within one file these strings are initialised in order of definition, and
// kRefs reads kHex. It is one member without a comma, so the callers add their own.
const std::string kRefs = R"("evidence_refs":[")" + kHex + R"("])";

// The score of 0.2 and the missing confidence do not stop the reader. Size 0 is a real size,
// unlike an absent one. Device, row hash, id and time come from the row's own fields; size, digest
// and state come from the envelope.
TEST(CustodyReader, ReadsAWellFormedReportAndKeepsItsRowFields) {
  const CustodyReading here =
      parse_custody_report(report_row(R"({"dimension":"custody:ack:v1","custody_state":"here",)" +
                                      kRefs + R"(,"size":0,"score":0.2})"));
  ASSERT_TRUE(std::holds_alternative<CustodyReport>(here));
  EXPECT_EQ(std::get<CustodyReport>(here),
            (CustodyReport{0u, "dev-a", kHex, "h1", "r-1", at("2026-03-01T00:00:00Z"),
                           CustodyAckState::Here}));
  // What the builder writes, the reader accepts.
  Attestation built = report_row("{}", "scores", "family");
  built.attestation_envelope =
      build_custody_envelope(blob_of(0xaa), CustodyAckState::None, std::nullopt, "family", "f");
  const CustodyReading none = parse_custody_report(built);
  ASSERT_TRUE(std::holds_alternative<CustodyReport>(none));
  EXPECT_EQ(std::get<CustodyReport>(none).state, CustodyAckState::None);
  EXPECT_EQ(std::get<CustodyReport>(none).size, std::nullopt);
}

// The dimension is judged first and must match exactly, so v2 and a trailing blank are other
// dimensions. Row type withdraws, cohort federation and state HERE would each be refused in a
// custody report; here they must not turn "not a report" into an error.
TEST(CustodyReader, AnotherDimensionIsNoReportWhateverElseTheRowCarries) {
  for (const char* envelope :
       {R"({"dimension":"custody:ack:v2","custody_state":"HERE"})",
        R"({"dimension":"custody:ack:v1 ","custody_state":"HERE"})", R"({"dimension":7})",
        R"(["custody:ack:v1"])", R"({"custody_state":"here"})"}) {
    SCOPED_TRACE(envelope);
    EXPECT_TRUE(std::holds_alternative<NotACustodyReport>(
        parse_custody_report(report_row(envelope, "withdraws", "federation"))));
  }
}

// Offending values are quoted back as JSON, so null, -1, 1.5 and "7" can be told apart. A size of
// null still counts as present on a none report. 18446744073709551616 is one above the largest u64
// and must be refused rather than rounded or wrapped. The digest must be 64 characters long and
// lowercase.
TEST(CustodyReader, AMalformedReportIsRefusedNamingItsFirstFault) {
  const std::string dim = R"({"dimension":"custody:ack:v1",)";
  struct Case {
    std::string envelope;
    std::string type;
    std::string cohort;
    std::string reason;
  };
  const Case cases[] = {
      {dim + R"("custody_state":"here",)" + kRefs + R"(,"size":1})", "withdraws", "self",
       "a custody report is a `scores` row, not \"withdraws\""},
      // Both keys missing: only the first is named.
      {dim + R"("size":1})", "scores", "self", "custody_state is REQUIRED on this leaf"},
      {dim + R"("custody_state":null,)" + kRefs + "}", "scores", "self",
       "custody_state null is not a string"},
      {dim + R"("custody_state":"HERE",)" + kRefs + "}", "scores", "self",
       "custody_state \"HERE\" is not `here` | `none`"},
      {dim + R"("custody_state":"none","evidence_refs":")" + kHex + "\"}", "scores", "self",
       "evidence_refs must carry the blob's address digest"},
      {dim + R"("custody_state":"none","evidence_refs":[]})", "scores", "self",
       "evidence_refs must name exactly one blob, not 0"},
      {dim + R"("custody_state":"none","evidence_refs":[")" + kHex + R"(",")" + kHex + R"("]})",
       "scores", "self", "evidence_refs must name exactly one blob, not 2"},
      {dim + R"("custody_state":"none","evidence_refs":[")" + std::string(64, 'A') + R"("]})",
       "scores", "self", "the blob's address digest is not 64 lowercase hex"},
      {dim + R"("custody_state":"none","evidence_refs":[")" + std::string(63, 'a') + R"("]})",
       "scores", "self", "the blob's address digest is not 64 lowercase hex"},
      {dim + R"("custody_state":"none",)" + kRefs + R"(,"size":null})", "scores", "self",
       "a `none` report carries no size"},
      {dim + R"("custody_state":"here",)" + kRefs + "}", "scores", "self",
       "a `here` report carries the blob's size"},
      {dim + R"("custody_state":"here",)" + kRefs + R"(,"size":-1})", "scores", "self",
       "size -1 is not a non-negative integer"},
      {dim + R"("custody_state":"here",)" + kRefs + R"(,"size":1.5})", "scores", "self",
       "size 1.5 is not a non-negative integer"},
      {dim + R"("custody_state":"here",)" + kRefs + R"(,"size":"7"})", "scores", "self",
       "size \"7\" is not a non-negative integer"},
      {dim + R"("custody_state":"here",)" + kRefs + R"(,"size":18446744073709551616})", "scores",
       "self", "size 18446744073709551616 is not a non-negative integer"},
      // Right in every other way, but placed at a cohort bytes never live at.
      {dim + R"("custody_state":"here",)" + kRefs + R"(,"size":3})", "scores", "federation",
       "a custody report is placed at the blob's own cohort (self | family | community), not "
       "\"federation\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const CustodyReading reading = parse_custody_report(report_row(c.envelope, c.type, c.cohort));
    // A malformed report comes back as an alternative of the variant, not as an exception. ASSERT
    // stops the test before std::get would throw on another alternative.
    ASSERT_TRUE(std::holds_alternative<FederationError>(reading));
    const FederationError& error = std::get<FederationError>(reading);
    EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
    EXPECT_EQ(error.detail(), malformed(c.reason));
  }
}

// Keeps the reader's rule that a here report has a size and a none report has not; 9 serves as any
// size. Device and blob are fixed, so only time, row hash and state can decide a fold.
CustodyReport report(CustodyAckState state, base::Instant t, std::string row_hash,
                     std::string id = "r") {
  return CustodyReport{state == CustodyAckState::Here ? std::optional<std::uint64_t>(9) : std::nullopt,
                       "dev-a", kHex, std::move(row_hash), std::move(id), t, state};
}

// The newest report decides, by time and then by row hash. It is live while now minus its time is
// at most 72 hours. A receipt gives Received when the here report has lapsed, is older than the
// receipt or does not exist; at equal times a live here stands.
TEST(CustodyFold, OnlyTheNewestReportDecidesAndLapsesAfterSeventyTwoHours) {
  const base::Instant t = at("2026-03-01T00:00:00Z");
  // 72 hours is 259200 seconds, or 259200000000000 nanoseconds. The cast comes before the product,
  // so the product is worked out in 128 bits.
  const __int128 live = static_cast<__int128>(kCustodyLiveSeconds) * 1'000'000'000;
  const auto here = CustodyAckState::Here;
  const auto none = CustodyAckState::None;
  // The hashes run against the times: z would win over a, but the none is one nanosecond newer and
  // time ranks first.
  const std::vector<CustodyReport> here_then_none = {report(here, t, "z"),
                                                     report(none, plus_nanos(t, 1), "a")};
  const std::vector<CustodyReport> one_here = {report(here, t, "a")};
  // Same time: the greater row hash decides; "ab" > "a" (a prefix is the smaller).
  const std::vector<CustodyReport> tie = {report(none, t, "ab"), report(here, t, "a")};
  struct Case {
    const char* name;
    const std::vector<CustodyReport>* reports;
    base::Instant now;
    std::optional<base::Instant> receipt;
    DeviceCustodyState state;
  };
  const std::vector<CustodyReport> nothing;
  const Case cases[] = {
      {"a later none overrides an earlier here", &here_then_none, plus_nanos(t, 10), std::nullopt,
       DeviceCustodyState::None},
      {"exactly 72 hours old is live", &one_here, plus_nanos(t, live), std::nullopt,
       DeviceCustodyState::Here},
      {"one nanosecond more is lapsed", &one_here, plus_nanos(t, live + 1), std::nullopt,
       DeviceCustodyState::Unknown},
      {"a lapsed report with a receipt", &one_here, plus_nanos(t, live + 1), t,
       DeviceCustodyState::Received},
      {"a report dated in the future is live", &one_here, plus_nanos(t, -live * 2), std::nullopt,
       DeviceCustodyState::Here},
      {"a receipt at the report's time keeps here", &one_here, t, t, DeviceCustodyState::Here},
      {"a receipt one nanosecond later", &one_here, plus_nanos(t, 5), plus_nanos(t, 1),
       DeviceCustodyState::Received},
      {"the greater row hash breaks a tie", &tie, t, std::nullopt, DeviceCustodyState::None},
      {"no report", &nothing, t, std::nullopt, DeviceCustodyState::Unknown},
      {"no report but a receipt", &nothing, t, t, DeviceCustodyState::Received},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceCustody got = fold_device_custody("dev-a", *c.reports, c.receipt, c.now);
    EXPECT_EQ(got.state, c.state);
    // Only Here makes a device challengeable and shows a size; the 9 of a lapsed report must not
    // come through as current custody.
    EXPECT_EQ(got.challengeable, c.state == DeviceCustodyState::Here);
    EXPECT_EQ(got.size.has_value(), c.state == DeviceCustodyState::Here);
    EXPECT_EQ(got.received_at, c.receipt);
    // The newest report's time shows whenever there is one, live or not.
    EXPECT_EQ(got.reported_at.has_value(), !c.reports->empty());
  }
}

// Five rows go in and one report comes out. The broken row is newer than the good here report, yet
// the older one must decide: taking the broken row for none would turn held bytes into missing
// ones. The other rows drop out by device, blob or withdrawal.
TEST(CustodyFold, AMalformedReportIsSkippedWithAWarningAndNeverReadAsNone) {
  const std::string dim = R"({"dimension":"custody:ack:v1",)";
  Attestation older = report_row(dim + R"("custody_state":"here",)" + kRefs + R"(,"size":4})");
  older.attestation_id = "old";
  Attestation broken = report_row(dim + R"("custody_state":"gone",)" + kRefs + "}");
  broken.attestation_id = "new";
  broken.asserted_at = at("2026-03-01T01:00:00Z");
  // A copy of older, so apart from its id it differs by the attesting key alone; its attested key
  // is still dev-a, which shows that the attesting key selects the device.
  Attestation other_device = older;
  other_device.attestation_id = "other";
  other_device.attesting_key_id = "dev-b";
  Attestation other_blob = report_row(dim + R"("custody_state":"none","evidence_refs":[")" +
                                      std::string(64, 'b') + R"("]})");
  other_blob.attestation_id = "other-blob";
  Attestation withdrawn = report_row(dim + R"("custody_state":"none",)" + kRefs + "}");
  withdrawn.attestation_id = "gone";
  // Dated after both older and broken, so if the withdrawn id were ignored, this none would win
  // the fold.
  withdrawn.asserted_at = at("2026-03-01T02:00:00Z");
  const std::vector<Attestation> rows = {broken, older, other_device, other_blob, withdrawn};

  // Set up before the call, since it must be in place to record the warning.
  base::log::Capture capture;
  // The list with "gone" holds withdrawn attestation ids; it has nothing to do with the custody
  // state of the same text in the broken row.
  const std::vector<CustodyReport> reports = custody_reports_of(rows, {"gone"}, "dev-a", kHex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].attestation_id, "old");
  const std::vector<base::log::Event> events = capture.events();
  // One event for five rows: rows of another device or blob and withdrawn ones are left out
  // silently, and the warning is for the malformed row alone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, kCustodyLogTarget);
  EXPECT_EQ(events[0].message, "custody fold skips a malformed report");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].value, "new");
  EXPECT_THAT(*events[0].fields[1].value,
              HasSubstr("custody_ack_malformed: custody_state \"gone\" is not `here` | `none`"));
  // Three hours after the older report, well inside the 72, so it is live and gives Here.
  EXPECT_EQ(fold_device_custody("dev-a", reports, std::nullopt, at("2026-03-01T03:00:00Z")).state,
            DeviceCustodyState::Here);
}

}  // namespace
}  // namespace fenra::federation::blob
