// Detection events: the canonical object that is signed, the signature shape checks, the
// engine record's JSON and the read view.

#include <gtest/gtest.h>

#include <cmath>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/lens_views.hpp"
#include "fenra/lens/detection.hpp"
#include "fenra/lens/detection_store.hpp"
#include "fenra/lens/trace.hpp"

namespace fenra::lens {
namespace {

namespace json = base::json;

// Sets only what the tests look at and leaves the other members at their defaults. The repeated
// digest byte makes the expected hex easy to build.
DetectionInput cold_start_input() {
  DetectionInput in;
  in.trace_id = "trace-1";
  in.body_sha256.fill(0xab);
  in.detector = "manifold_conformity";
  in.conformity = Indeterminate{CohortColdStart{}};
  in.lens_core_version = "1.4.4";
  return in;
}

TEST(DetectionEvent, CanonicalObjectCarriesThirteenMembers) {
  const DetectionInput in = cold_start_input();
  const PreparedDetection a = prepare_detection(in, "lens-abcdefghij");
  const PreparedDetection b = prepare_detection(in, "lens-abcdefghij");
  // Each preparation draws a new id, and the bytes differ with it. The bytes that get signed and
  // the event assembled afterwards must therefore come from one and the same PreparedDetection.
  EXPECT_NE(a.detection_id, b.detection_id);
  EXPECT_NE(a.canonical_bytes, b.canonical_bytes);
  const json::Value canonical = json::parse(a.canonical_bytes);
  EXPECT_EQ(canonical.as_object().size(), 13u);
  EXPECT_EQ(canonical.find("conformity_variant")->as_string(), "indeterminate");
  EXPECT_EQ(json::write_compact(*canonical.find("conformity_payload")),
            R"({"reason":"cohort_cold_start"})");
  // 32 bytes of 0xab become 64 lower-case hex characters.
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(canonical.find("body_sha256_hex")->as_string(), hex);
  const std::string ts = canonical.find("ts")->as_string();
  // The signed form writes UTC as "+00:00", while the event's JSON, checked further down, ends in
  // "Z". The two are not interchangeable as text.
  EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
}

TEST(DetectionEvent, PayloadsOfTheVariants) {
  // JSON has no NaN, so such a score is written as null. The observed time is cut to whole
  // milliseconds and not rounded: 2000900000 ns is 2000.9 ms and appears as 2000. Members come out
  // in sorted order.
  const std::pair<ManifoldConformity, const char*> cases[] = {
      {Numeric{std::nan("")}, R"({"score":null})"},
      {Numeric{0.5}, R"({"score":0.5})"},
      {Indeterminate{SampleSizeBelowGate{3, 500}},
       R"({"current":3,"gate":500,"reason":"sample_size_below_gate"})"},
      {Indeterminate{AxisAwaitingCalibration{CalibrationFamily::DistributiveAccess}},
       R"({"family":"distributive_access","reason":"axis_awaiting_calibration"})"},
      {Unavailable{
           SloBreach{std::chrono::milliseconds(1500), std::chrono::nanoseconds(2000900000)}},
       R"({"budget_ms":1500,"observed_ms":2000,"reason":"slo_breach"})"},
      {Unavailable{DetectorPanic{"d1"}}, R"({"detector":"d1","reason":"detector_panic"})"},
  };
  for (const auto& [conformity, text] : cases) {
    EXPECT_EQ(json::write_compact(conformity_payload(conformity)), text);
  }
}

TEST(DetectionEvent, TimestampFractions) {
  EXPECT_EQ(offset_timestamp({1767225600, 0}), "2026-01-01T00:00:00+00:00");
  // A fraction of 120000000 ns is written with three digits, ".120", while a zero fraction above
  // is left out altogether.
  EXPECT_EQ(offset_timestamp({1767225600, 120000000}), "2026-01-01T00:00:00.120+00:00");
}

TEST(DetectionEvent, AssembleChecksShapesAndWritesByteArrays) {
  const DetectionInput in = cold_start_input();
  const PreparedDetection p = prepare_detection(in, "k");
  // In the first pair both lengths are wrong, and the expected text names the Ed25519 one, which
  // fixes the order of the checks. The second pair gets past it and fails on the other.
  const std::pair<std::size_t, std::size_t> bad[] = {{63, 3308}, {64, 3308}};
  const char* texts[] = {"signature shape: ed25519_sig length is 63, expected 64",
                         "signature shape: ml_dsa_65_sig length is 3308, expected 3309"};
  for (int i = 0; i < 2; ++i) {
    try {
      assemble_detection(in, p, std::vector<std::uint8_t>(bad[i].first),
                         std::vector<std::uint8_t>(bad[i].second), "k");
      FAIL();
    } catch (const EventError& e) {
      EXPECT_EQ(std::string(e.what()), texts[i]);
    }
  }
  const DetectionEvent ev = assemble_detection(in, p, std::vector<std::uint8_t>(64, 1),
                                               std::vector<std::uint8_t>(3309, 2), "k");
  const json::Value doc = json::parse(detection_event_json(ev));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.as_object()) keys.push_back(k);
  // Fifteen is also the number of members read_detection_event requires, so a member dropped by
  // the writer would make the event unreadable there.
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_EQ(keys.front(), "detection_id");
  EXPECT_EQ(keys.back(), "ts");
  // Byte fields are written as arrays with one number per byte, the form byte_member reads back,
  // and not as hex or base64.
  EXPECT_EQ(doc.find("body_sha256")->as_array().size(), 32u);
  EXPECT_EQ(doc.find("ml_dsa_65_sig")->as_array().size(), 3309u);
  EXPECT_TRUE(doc.find("ts")->as_string().ends_with("Z"));
  // Compares lengths only: the array must hold one element for each byte that was signed.
  EXPECT_EQ(std::string(doc.find("canonical_bytes")->as_array().size(), 'x').size(),
            p.canonical_bytes.size());

  std::string view;
  // The view is a second, smaller rendering of the same event for readers; the members listed
  // below must be absent from it, not merely null.
  codecs::write_detection_event_view(detection_event_view(ev), view);
  const json::Value v = json::parse(view);
  for (const char* hidden : {"body_sha256", "cohort_cell", "canonical_bytes", "ed25519_sig",
                             "ml_dsa_65_sig", "signing_key_id", "row_fidelity"}) {
    EXPECT_EQ(v.find(hidden), nullptr) << hidden;
  }
  EXPECT_EQ(v.find("detection_id")->as_string(), p.detection_id);
}

// The severity words in index order: each reads from the event's JSON as a string or as a
// one-member object holding null, and is written back as itself; another word, or the same word
// in another case, is refused naming it and listing the three.
TEST(DetectionEvent, SeverityWordsRoundTripAndOthersAreRefused) {
  const DetectionInput in = cold_start_input();
  // One event is assembled once and has its severity changed in the loop. That works because
  // read_detection_event does not verify signatures, so the altered events still parse.
  DetectionEvent ev = assemble_detection(in, prepare_detection(in, "k"),
                                         std::vector<std::uint8_t>(64, 1),
                                         std::vector<std::uint8_t>(3309, 2), "k");
  const Severity severities[] = {Severity::Info, Severity::Warning, Severity::Critical};
  const std::string words[] = {"info", "warning", "critical"};
  for (int i = 0; i < 3; ++i) {
    ev.severity = severities[i];
    const std::string text = detection_event_json(ev);
    const std::string quoted = "\"severity\":\"" + words[i] + "\"";
    // This has to be an ASSERT: the replacements below use the position found, and
    // std::string::replace throws when it is npos.
    ASSERT_NE(text.find(quoted), std::string::npos) << text;
    EXPECT_EQ(read_detection_event(text).severity, severities[i]);
    EXPECT_EQ(severity_word(severities[i]), words[i]);
    EXPECT_EQ(parse_severity(words[i]), severities[i]);

    std::string object_form = text;
    // Swaps the whole member, key included, so the rest of the document stays as the writer
    // produced it.
    object_form.replace(text.find(quoted), quoted.size(),
                        "\"severity\":{\"" + words[i] + "\":null}");
    EXPECT_EQ(read_detection_event(object_form).severity, severities[i]);

    std::string upper = words[i];
    // Shifts only the first letter, as in "info" to "Info", which is enough to show that matching
    // is case-sensitive.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    std::string refused = text;
    refused.replace(text.find(quoted), quoted.size(), "\"severity\":\"" + upper + "\"");
    try {
      read_detection_event(refused);
      // ADD_FAILURE records the problem and lets the loop go on to the remaining words, where FAIL
      // would leave the test.
      ADD_FAILURE() << upper << " was read";
    } catch (const LensValueError& e) {
      EXPECT_EQ(std::string(e.what()), "DetectionEvent JSON decode: unknown variant `" + upper +
                                           "`, expected one of `info`, `warning`, `critical`");
    }
    // The parser itself answers with nullopt and does not throw; the refusal checked above is
    // added by read_detection_event.
    EXPECT_EQ(parse_severity(upper), std::nullopt);
  }
  EXPECT_EQ(parse_severity(""), std::nullopt);
}

}  // namespace
}  // namespace fenra::lens
