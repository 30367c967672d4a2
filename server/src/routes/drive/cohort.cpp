/*
 * Turns the audience word of a drive request into a Cohort, and that Cohort into the key the file
 * is scoped to. Both steps return a 400 refusal as a value, so the caller must check the first
 * before using the second.
 */
#include "routes/drive/cohort.hpp"

#include "fenra/base/text.hpp"

namespace fenra::server::routes::drive {

std::variant<Cohort, DriveRefusal> parse_cohort(const std::optional<std::string>& word) {
  // Words match exactly: "Family" or an empty word is refused, and only an absent one defaults to
  // self.
  if (!word || *word == "self") return Cohort::kSelf;
  if (*word == "family") return Cohort::kFamily;
  if (*word == "community") return Cohort::kCommunity;
  return drive_refusal(400, "drive.unknown_cohort",
                       "unknown cohort " +
                           base::quoted_debug(*word, base::DebugEscapes::kUnicodeControls) +
                           " — use self | family | community");
}

std::variant<std::string, DriveRefusal> require_cohort_id(Cohort cohort,
                                                          const std::optional<std::string>& room_id,
                                                          const std::string& owner_key_id) {
  switch (cohort) {
    case Cohort::kSelf:
      // A room id sent along with self is ignored.
      return owner_key_id;
    case Cohort::kFamily:
      if (!room_id) {
        return drive_refusal(400, "drive.family_id_required",
                             "A family file needs to name its family. There is no default family.");
      }
      return *room_id;
    case Cohort::kCommunity:
      if (!room_id) {
        return drive_refusal(400, "drive.community_id_required",
                             "A community file needs to name its room.");
      }
      return *room_id;
  }
  // Reached only by a Cohort value outside the three cases, which is then scoped to the owner.
  return owner_key_id;
}

}  // namespace fenra::server::routes::drive
