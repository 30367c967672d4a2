#pragma once

// What adopting a scrub upgrade of a self-signed key row did. Not a failure either way.

#include <cstdint>
#include <string_view>

namespace fenra::records {

enum class AdoptScrubOutcome : std::uint8_t {
  Upgraded,        // the self-signed row was replaced by the offered record
  AlreadyAdopted,  // the row already carries exactly this record; nothing was written
};

constexpr std::string_view word(AdoptScrubOutcome outcome) noexcept {
  return outcome == AdoptScrubOutcome::Upgraded ? "upgraded" : "already_adopted";
}

}  // namespace fenra::records
