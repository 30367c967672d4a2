#pragma once

// A hard case: the store's durable record that something noteworthy happened to a target (a
// missed consent deadline, an overdue promotion, a witness equivocation...). `event_id` is
// unique; a second event under a known id is ignored, so a condition that still stands is
// recorded once however often it is seen.

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

struct HardCaseEvent {
  std::string event_id;
  std::string kind;  // an open vocabulary
  std::optional<std::string> target_key_id;
  std::optional<std::string> subject_key_id;
  base::json::Value detail;
  base::Instant emitted_at;  // UTC

  bool operator==(const HardCaseEvent&) const = default;
};

}  // namespace fenra::records
