/*
 * Gives detection views, pages of them and calibration entries their JSON shape, for output only:
 * no reader is declared here. Each field table fixes the names and order that the matching writer
 * follows. Absence shows in two ways, depending on the member: a cursor or registration time is
 * written as null, while `row_fidelity` disappears.
 */
#pragma once

// The compact JSON texts of the lens read API's detection views and calibration entries,
// appended to the caller's buffer, members in table order. Writing cannot fail.

#include <string>
#include <vector>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/lens_views.hpp"

namespace fenra::codecs {

// There is one word only, so a row that is not a summary has no word of its own and is shown by
// leaving the member out.
template <>
inline constexpr auto enum_words<records::RowFidelity> = word_table<records::RowFidelity>(
    "RowFidelity", EnumForm::bare, {{records::RowFidelity::SummaryOnly, "summary_only"}});

// A view has nine members, or ten when `row_fidelity` is set. That member stands last, so its
// presence does not move the others.
template <>
inline constexpr auto fields<records::DetectionEventView> = table<records::DetectionEventView>(
    "DetectionEventView", required("detection_id", &records::DetectionEventView::detection_id),
    required("trace_id", &records::DetectionEventView::trace_id),
    required("detector", &records::DetectionEventView::detector),
    required("severity", &records::DetectionEventView::severity),
    required("conformity_variant", &records::DetectionEventView::conformity_variant),
    required("conformity_payload", &records::DetectionEventView::conformity_payload),
    required("dozizoz_calibration_version",
             &records::DetectionEventView::dozizoz_calibration_version),
    required("lens_core_version", &records::DetectionEventView::lens_core_version),
    required("ts", &records::DetectionEventView::ts),
    optional_omitted("row_fidelity", &records::DetectionEventView::row_fidelity));

// `next_cursor` is written even when there is none: an empty page without cursor or fidelity gives
// {"items":[],"next_cursor":null}.
template <>
inline constexpr auto fields<records::DetectionEventPage> = table<records::DetectionEventPage>(
    "DetectionEventPage", required("items", &records::DetectionEventPage::items),
    optional_null("next_cursor", &records::DetectionEventPage::next_cursor),
    optional_omitted("row_fidelity", &records::DetectionEventPage::row_fidelity));

// An entry has three members in every case, with null for a missing registration time. The table
// does not check that just one entry is current.
template <>
inline constexpr auto fields<records::CalibrationVersionEntry> =
    table<records::CalibrationVersionEntry>(
        "CalibrationVersionEntry", required("version", &records::CalibrationVersionEntry::version),
        optional_null("registered_at", &records::CalibrationVersionEntry::registered_at),
        required("is_current", &records::CalibrationVersionEntry::is_current));

// Text already in `out` stays in front of the view, so a buffer that is used again must be cleared
// by the caller first.
void write_detection_event_view(const records::DetectionEventView& view, std::string& out);
// The listing routes' body: {"items":[...],"next_cursor":...} and, for summary rows,
// "row_fidelity":"summary_only" last.
void write_detection_event_page(const records::DetectionEventPage& page, std::string& out);
// Writes one object without a separator. Calling this in a loop would run the objects together, so
// a list needs the function below.
void write_calibration_version_entry(const records::CalibrationVersionEntry& entry,
                                     std::string& out);
// The listing route's array of entries.
void write_calibration_version_entries(const std::vector<records::CalibrationVersionEntry>& entries,
                                       std::string& out);

}  // namespace fenra::codecs
