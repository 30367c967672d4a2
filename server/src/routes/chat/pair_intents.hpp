#pragma once
// The owner's standing requests for pair chats that the contact's node must open:
// `pair-intents.json` in the user seed directory, one compact JSON array of
// {pair_id, contact_person, asked_at}. It lets the node accept the invitation the owner asked
// for when it arrives, without a second request. An empty list is never written: the file is
// removed instead, so a missing file means no intents.
//
// Every read-modify-write holds the one process-wide pair_intents_lock(); plain loads do not.
// Writes go to a temporary file in the same folder and are renamed over the file in one step.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::server::routes::chat {

struct PairIntent {
  std::string pair_id;
  std::string contact_person;
  base::Instant asked_at;
  bool operator==(const PairIntent&) const = default;
};

inline constexpr std::string_view kPairIntentsFile = "pair-intents.json";

std::mutex& pair_intents_lock();

// The parsed file, or the parser's error text. An entry is an object with exactly one of each
// key (others ignored) or a three-element array in key order; `asked_at` may carry any offset.
std::variant<std::vector<PairIntent>, std::string> parse_pair_intents(std::string_view text);
std::string encode_pair_intents(const std::vector<PairIntent>& intents);

// Never fails: a missing or unreadable file is no intents (an unreadable one is warned of and
// left as it is).
std::vector<PairIntent> load_pair_intents(const std::filesystem::path& user_dir);
// The caller holds pair_intents_lock(). The error text on failure.
std::optional<std::string> save_pair_intents(const std::filesystem::path& user_dir,
                                             const std::vector<PairIntent>& intents);
// Takes the lock. Drops every entry of `pair_id`; nothing dropped writes nothing.
std::optional<std::string> remove_pair_intent(const std::filesystem::path& user_dir,
                                              std::string_view pair_id);
// remove_pair_intent and its log line.
void forget_pair_intent(const std::filesystem::path& user_dir, std::string_view pair_id,
                        std::string_view why);
// Takes the lock. Adds the intent unless an entry has its pair id and contact already (its
// asked_at is then left as it was).
std::optional<std::string> record_pair_intent(const std::filesystem::path& user_dir,
                                              const PairIntent& intent);

}  // namespace fenra::server::routes::chat
