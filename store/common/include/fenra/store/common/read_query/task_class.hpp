#pragma once

// TaskClass: the class of a task, derived from its task id alone.

#include <array>
#include <cstdint>
#include <string_view>

namespace fenra::store::read_query {

enum class TaskClass : std::uint8_t {
  kQaEval,
  kDiscord,
  kRealUserDiscord,
  kRealUserCli,
  kRealUserApi,
  kWakeupRitual,
  kOther,
};
// Indexed by the enumerator's value; the JSON form of a class is its word.
inline constexpr std::array<std::string_view, 7> kTaskClassWords = {
    "qa_eval",       "discord", "real_user_discord", "real_user_cli", "real_user_api",
    "wakeup_ritual", "other"};

std::string_view word(TaskClass task_class);

// The reported class of a task id, first match wins, bytes compared case-sensitively: "qa_" or
// "qa-eval" prefix, then the three "real_user_*_" prefixes, then "wakeup" anywhere, then the
// "discord_" prefix, else other. Total: every text has a class.
TaskClass task_class_from_task_id(std::string_view task_id);

}  // namespace fenra::store::read_query
