#pragma once

// One accord-holder seat that a roster change adds. The role is free text at this layer; the
// roster logic judges it.

#include <optional>
#include <string>

namespace fenra::records {

struct SeatAdd {
  std::string key_id;               // the key that takes the new seat
  std::optional<std::string> role;  // none: a seat without a stated role

  bool operator==(const SeatAdd&) const = default;
};

}  // namespace fenra::records
