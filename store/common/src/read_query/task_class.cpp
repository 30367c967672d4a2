/*
 * Classifies tasks by their id and names the classes.
 */
#include "fenra/store/common/read_query/task_class.hpp"

namespace fenra::store::read_query {

std::string_view word(TaskClass task_class) {
  // The enum value is the index, so the word table must keep the enum's order.
  return kTaskClassWords[static_cast<std::size_t>(task_class)];
}

// The first match wins: "discord_wakeup_1" is a wakeup ritual, but "qa_wakeup" is a QA evaluation.
TaskClass task_class_from_task_id(std::string_view task_id) {
  if (task_id.starts_with("qa_") || task_id.starts_with("qa-eval")) return TaskClass::kQaEval;
  if (task_id.starts_with("real_user_discord_")) return TaskClass::kRealUserDiscord;
  if (task_id.starts_with("real_user_cli_")) return TaskClass::kRealUserCli;
  if (task_id.starts_with("real_user_api_")) return TaskClass::kRealUserApi;
  if (task_id.find("wakeup") != std::string_view::npos) return TaskClass::kWakeupRitual;
  if (task_id.starts_with("discord_")) return TaskClass::kDiscord;
  return TaskClass::kOther;
}

}  // namespace fenra::store::read_query
