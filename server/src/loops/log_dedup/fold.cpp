/*
 * Folds repeated log events by hashing level, target and normalized message into one key. admit
 * counts an event under its key and says whether to write it; drain later turns the keys that held
 * events back into summaries and empties the table, so counting starts afresh. A key's sample text
 * comes from its first event.
 */
#include "loops/log_dedup/fold.hpp"

namespace fenra::server::loops::log_dedup {

namespace {

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The digit rule comes first, as digits are hex too: "42" gives "<n>", "1234" and "deadbeef" give
// "<id>", "face" stays. A run with other letters needs eight characters and a digit, so "worker12"
// gives "<id>" and "worker1" stays.
std::string_view placeholder(std::string_view run) {
  bool all_digits = true;
  bool all_hex = true;
  bool has_digit = false;
  for (const char c : run) {
    all_digits = all_digits && is_digit(c);
    all_hex = all_hex && is_hex(c);
    has_digit = has_digit || is_digit(c);
  }
  if (all_digits && run.size() <= 3) return "<n>";
  if (all_hex) {
    if (run.size() > 7 || (run.size() > 3 && has_digit)) return "<id>";
    return run;
  }
  if (run.size() > 7 && has_digit) return "<id>";
  return run;
}

struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      // Without the cast a negative char would sign-extend and alter the high bits of the hash.
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
  }
  void add_byte(unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
};

}  // namespace

std::string normalize_message(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    // Bytes outside ASCII letters and digits are copied singly, so UTF-8 sequences survive;
    // "node-17" becomes "node-<n>".
    if (!ascii_alnum(message[i])) {
      out += message[i++];
      continue;
    }
    std::size_t j = i;
    while (j < message.size() && ascii_alnum(message[j])) ++j;
    out += placeholder(message.substr(i, j - i));
    i = j;
  }
  return out;
}

std::uint64_t fold_key(base::log::Level level, std::string_view target, std::string_view message) {
  Fnv fnv;
  fnv.add(target);
  // 0xFF does not occur in UTF-8 text, so the end of the target cannot run into the level name.
  fnv.add_byte(0xFF);
  fnv.add(base::log::level_name(level));
  fnv.add(normalize_message(message));
  fnv.add_byte(0xFF);
  return fnv.h;
}

bool FoldTable::admit(base::log::Level level, std::string_view target, std::string_view message,
                      Clock::time_point now) {
  if (target == kDedupTarget) return true;
  if (message.find("diag=") != std::string_view::npos ||
      message.find("DIAG#") != std::string_view::npos) {
    return true;
  }
  const std::uint64_t key = fold_key(level, target, message);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // With the table full, events with new keys pass unfolded while known keys go on folding.
    if (entries_.size() >= kMaxFoldKeys) return true;
    it = entries_.emplace(key, Entry{level, std::string(target), std::string(message), now, 0, 0})
             .first;
  }
  Entry& entry = it->second;
  // Counts passed events too: of ten alike, three pass, suppressed ends at 7 and the total at 10.
  ++entry.count;
  if (entry.count <= kPassesPerKey) return true;
  ++entry.suppressed;
  return false;
}

std::vector<FoldSummary> FoldTable::drain(Clock::time_point now) {
  std::vector<FoldSummary> out;
  for (auto& [key, entry] : entries_) {
    if (entry.suppressed == 0) continue;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - entry.first_seen);
    // The strings can be moved out because the table is cleared right after the loop.
    out.push_back(FoldSummary{entry.level, std::move(entry.target), std::move(entry.message),
                              entry.count, entry.suppressed,
                              static_cast<std::uint64_t>(std::max<std::int64_t>(0, secs.count()))});
  }
  entries_.clear();
  return out;
}

std::string summary_message(const FoldSummary& summary) {
  return "event repeated " + std::to_string(summary.total) + " times in past " +
         std::to_string(summary.window_secs) + "s (" + std::to_string(summary.suppressed) +
         " suppressed)";
}

}  // namespace fenra::server::loops::log_dedup
