/*
 * Pins the compact JSON written for detection events, pages of them and calibration versions. The
 * writers append to a string the caller owns, so the tests clear or reset it between calls. A full
 * row and its summary share one sample, which lets the expected texts show exactly what the
 * summary changes.
 */
#include "fenra/codecs/lens_views.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

using records::CalibrationVersionEntry;
using records::DetectionEventView;

// The values are picked to show formatting: a score of 0.50 must keep its trailing zero, the
// calibration version is negative, and half a second is written as .500. No fidelity mark is set,
// so a full row has no row_fidelity member.
DetectionEventView view() {
  DetectionEventView v;
  v.detection_id = "9b2f";
  v.trace_id = "t";
  v.detector = "d";
  v.severity = "high";
  v.conformity_variant = "numeric";
  v.conformity_payload = base::json::parse(R"({"score":0.50})");
  v.dozizoz_calibration_version = -1;
  v.lens_core_version = "1.2";
  v.ts = base::parse_rfc3339("2025-01-02T03:04:05.5Z");
  return v;
}

TEST(DetectionEventViewWriter, FullAndSummaryRows) {
  std::string out;
  write_detection_event_view(view(), out);
  EXPECT_EQ(out, R"({"detection_id":"9b2f","trace_id":"t","detector":"d","severity":"high",)"
                 R"("conformity_variant":"numeric","conformity_payload":{"score":0.50},)"
                 R"("dozizoz_calibration_version":-1,"lens_core_version":"1.2",)"
                 R"("ts":"2025-01-02T03:04:05.500Z"})");
  DetectionEventView summary = view();
  // The payload member stays in its place as null, and the mark is added at the end of the row.
  summary.make_summary();
  summary.ts = base::parse_rfc3339("2025-01-02T03:04:05Z");
  out = "[";  // appends to what the caller holds
  write_detection_event_view(summary, out);
  EXPECT_EQ(out, R"([{"detection_id":"9b2f","trace_id":"t","detector":"d","severity":"high",)"
                 R"("conformity_variant":"numeric","conformity_payload":null,)"
                 R"("dozizoz_calibration_version":-1,"lens_core_version":"1.2",)"
                 R"("ts":"2025-01-02T03:04:05Z","row_fidelity":"summary_only"})");
}

TEST(DetectionEventPageWriter, ItemsCursorAndFidelityMark) {
  records::DetectionEventPage page;
  std::string out;
  write_detection_event_page(page, out);
  // The cursor is written as null when there is none, but an unset fidelity mark leaves no member.
  EXPECT_EQ(out, R"({"items":[],"next_cursor":null})");

  DetectionEventView second = view();
  second.detection_id = "c0de";
  page.items = {view(), second};
  // The quote inside the cursor must come out escaped.
  page.next_cursor = "c0de\"";
  out.clear();
  write_detection_event_page(page, out);
  // The expected page is assembled from separately written rows, so this check covers the
  // separators and the frame around them.
  std::string first_text, second_text;
  write_detection_event_view(view(), first_text);
  write_detection_event_view(second, second_text);
  EXPECT_EQ(out, R"({"items":[)" + first_text + "," + second_text + R"(],"next_cursor":"c0de\""})");

  // A summary page: each row carries its own mark and a null payload, the page its mark last.
  for (DetectionEventView& v : page.items) v.make_summary();
  // The page has its own mark, set apart from the marks on its rows.
  page.row_fidelity = records::RowFidelity::SummaryOnly;
  page.next_cursor.reset();
  out.clear();
  write_detection_event_page(page, out);
  EXPECT_EQ(out.find(R"({"items":[{"detection_id":"9b2f")"), 0u);
  EXPECT_NE(out.find(R"("conformity_payload":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("row_fidelity":"summary_only"},{"detection_id":"c0de")"),
            std::string::npos);
  EXPECT_TRUE(out.ends_with(
      R"("row_fidelity":"summary_only"}],"next_cursor":null,"row_fidelity":"summary_only"})"));
  // None of the sample values holds a space, so whitespace found here could come only from the
  // writer.
  EXPECT_EQ(out.find_first_of(" \n\t"), std::string::npos);
}

TEST(CalibrationVersionEntryWriter, NullRegistrationAndArrays) {
  std::string out;
  write_calibration_version_entry({3, std::nullopt, true}, out);
  EXPECT_EQ(out, R"({"version":3,"registered_at":null,"is_current":true})");
  out.clear();
  // An unregistered version is written with a null date, unlike the fidelity mark, which is left
  // out when unset. The entries come out in the order given.
  write_calibration_version_entries(
      {{3, std::nullopt, true}, {2, base::parse_rfc3339("2025-01-01T00:00:00Z"), false}}, out);
  EXPECT_EQ(out, R"([{"version":3,"registered_at":null,"is_current":true},)"
                 R"({"version":2,"registered_at":"2025-01-01T00:00:00Z","is_current":false}])");
}

}  // namespace
}  // namespace fenra::codecs
