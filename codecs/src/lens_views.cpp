#include "fenra/codecs/lens_views.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

void write_detection_event_view(const records::DetectionEventView& view, std::string& out) {
  detail::write_record(fields<records::DetectionEventView>, view, out);
}

void write_detection_event_page(const records::DetectionEventPage& page, std::string& out) {
  detail::write_record(fields<records::DetectionEventPage>, page, out);
}

void write_calibration_version_entry(const records::CalibrationVersionEntry& entry,
                                     std::string& out) {
  detail::write_record(fields<records::CalibrationVersionEntry>, entry, out);
}

void write_calibration_version_entries(const std::vector<records::CalibrationVersionEntry>& entries,
                                       std::string& out) {
  detail::write_kind(out, default_kind<std::vector<records::CalibrationVersionEntry>>(), entries);
}

}  // namespace fenra::codecs
