#pragma once
// The audience a drive request names, and the room key it resolves to.

#include <optional>
#include <string>
#include <variant>

#include "routes/drive/refusal.hpp"

namespace fenra::server::routes::drive {

enum class Cohort { kSelf, kFamily, kCommunity };

// Absent means self. An unknown word is 400 "drive.unknown_cohort".
std::variant<Cohort, DriveRefusal> parse_cohort(const std::optional<std::string>& word);

// The room's scope key: the owner's key id for self, the named family or community otherwise;
// a family or community without a room id is refused.
std::variant<std::string, DriveRefusal> require_cohort_id(Cohort cohort,
                                                          const std::optional<std::string>& room_id,
                                                          const std::string& owner_key_id);

}  // namespace fenra::server::routes::drive
