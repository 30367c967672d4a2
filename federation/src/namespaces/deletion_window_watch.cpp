/*
 * Judges an envelope's deletion deadline against a caller-supplied `now`; a missing or non-string
 * deadline counts as no window, and whether the content is still present matters only once the
 * deadline has passed.
 */
#include "fenra/federation/namespaces/deletion_window_watch.hpp"

namespace fenra::federation::namespaces {

DeletionWindowStatus deletion_window_status(const base::json::Value& envelope,
                                            bool content_present, base::Instant now) {
  const base::json::Value* window = envelope.find("deletion_window");
  if (window == nullptr || !window->is_string()) return DeletionWindowStatus::NoWindow;
  base::Instant deadline;
  try {
    deadline = base::parse_rfc3339_strict(window->as_string());
  } catch (const base::InstantParseError&) {
    return DeletionWindowStatus::Malformed;
  }
  // A deadline exactly equal to `now` is still within the window.
  if (deadline >= now) return DeletionWindowStatus::WithinWindow;
  return content_present ? DeletionWindowStatus::Breach : DeletionWindowStatus::DeletedInTime;
}

}  // namespace fenra::federation::namespaces
