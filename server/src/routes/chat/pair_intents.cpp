/*
 * Keeps a person's pair-chat requests as one small JSON list that is parsed, changed in memory and
 * written back whole. Recording and removing each take the process-wide lock, load the current
 * list, edit it and pass it to the save, which does no locking itself. A caller already holding
 * the lock must not call either of them, because std::mutex is not recursive. Parse errors travel
 * as text up to the loader, which logs them and carries on with an empty list.
 */
#include "routes/chat/pair_intents.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::routes::chat {

namespace json = base::json;

namespace {

constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";

// Combined with the process id it keeps temporary names apart: process 4242 writes
// `pair-intents.json.4242.0.tmp`, then `pair-intents.json.4242.1.tmp`.
std::atomic<std::uint64_t> g_save_counter{0};

// The first token decides which of the two shapes is read. Any problem throws, and
// parse_pair_intents then gives up the whole list, so one bad entry hides the good ones.
PairIntent read_entry(json::Reader& reader) {
  PairIntent intent;
  if (reader.peek_value() == json::Token::Array) {
    reader.begin_array();
    if (!reader.next_element()) throw std::runtime_error("a pair intent needs three values");
    intent.pair_id = reader.read_string();
    if (!reader.next_element()) throw std::runtime_error("a pair intent needs three values");
    intent.contact_person = reader.read_string();
    if (!reader.next_element()) throw std::runtime_error("a pair intent needs three values");
    intent.asked_at = base::parse_rfc3339(reader.read_string_view());
    reader.end_array();
    return intent;
  }
  reader.begin_object();
  std::set<std::string, std::less<>> seen;
  while (auto key = reader.next_key()) {
    const std::string name(*key);
    const bool known = name == "pair_id" || name == "contact_person" || name == "asked_at";
    // Only the three known names enter `seen`: a second `pair_id` throws, while a repeated unknown
    // key is skipped each time.
    if (known && !seen.insert(name).second) {
      throw std::runtime_error("duplicate field `" + name + "`");
    }
    if (name == "pair_id") {
      intent.pair_id = reader.read_string();
    } else if (name == "contact_person") {
      intent.contact_person = reader.read_string();
    } else if (name == "asked_at") {
      intent.asked_at = base::parse_rfc3339(reader.read_string_view());
    } else {
      reader.skip_value();
    }
  }
  // Reports the first gap in this order: an object with just `pair_id` fails with "missing field
  // `contact_person`".
  for (const char* name : {"pair_id", "contact_person", "asked_at"}) {
    if (!seen.contains(name)) throw std::runtime_error(std::string("missing field `") + name + "`");
  }
  return intent;
}

}  // namespace

std::mutex& pair_intents_lock() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static std::mutex lock;
  return lock;
}

std::variant<std::vector<PairIntent>, std::string> parse_pair_intents(std::string_view text) {
  try {
    json::Reader reader(text);
    std::vector<PairIntent> intents;
    reader.begin_array();
    while (reader.next_element()) intents.push_back(read_entry(reader));
    reader.finish();
    return intents;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Writes the object shape for every entry, so one that was read as an array becomes an object at
// the next save.
std::string encode_pair_intents(const std::vector<PairIntent>& intents) {
  std::string out = "[";
  for (std::size_t i = 0; i < intents.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"pair_id\":";
    json::write_string(intents[i].pair_id, out);
    out += ",\"contact_person\":";
    json::write_string(intents[i].contact_person, out);
    out += ",\"asked_at\":";
    json::write_string(base::format_rfc3339(intents[i].asked_at), out);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::vector<PairIntent> load_pair_intents(const std::filesystem::path& user_dir) {
  const auto path = user_dir / kPairIntentsFile;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives no warning, since having no file is the normal state
  // without intents.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  auto parsed = parse_pair_intents(text.str());
  if (auto* error = std::get_if<std::string>(&parsed)) {
    base::log::warn(kLogTarget,
                    "pair intents unreadable \u2014 nothing is auto-accepted until the person "
                    "asks again",
                    {{"path", path.string()}, {"error", *error}});
    return {};
  }
  return std::move(std::get<std::vector<PairIntent>>(parsed));
}

std::optional<std::string> save_pair_intents(const std::filesystem::path& user_dir,
                                             const std::vector<PairIntent>& intents) {
  const auto path = user_dir / kPairIntentsFile;
  std::error_code ec;
  // Removing a file that does not exist sets no error code, so saving an empty list twice succeeds
  // both times.
  if (intents.empty()) {
    std::filesystem::remove(path, ec);
    if (ec) return "remove pair intents at " + path.string() + ": " + ec.message();
    return std::nullopt;
  }
  // The temporary sits in the same folder so that the rename stays within one filesystem.
  const auto temporary =
      user_dir / ("pair-intents.json." + std::to_string(::getpid()) + "." +
                  std::to_string(g_save_counter.fetch_add(1)) + ".tmp");
  const std::string body = encode_pair_intents(intents);
  {
    // The inner scope closes the stream before the rename. Flushing before the test makes a
    // failure of buffered writes, such as a full disk, show in the stream state while the old file
    // is still in place.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
    if (!out) {
      return "write pair intents at " + path.string() + ": cannot write " + temporary.string();
    }
  }
  // Replaces the old file in one step, so a load running without the lock sees either the whole
  // old list or the whole new one.
  std::filesystem::rename(temporary, path, ec);
  if (ec) return "write pair intents at " + path.string() + ": " + ec.message();
  return std::nullopt;
}

std::optional<std::string> remove_pair_intent(const std::filesystem::path& user_dir,
                                              std::string_view pair_id) {
  // Held from the load to the save; otherwise two requests could start from the same list and the
  // later save would undo the earlier one.
  std::lock_guard<std::mutex> held(pair_intents_lock());
  std::vector<PairIntent> intents = load_pair_intents(user_dir);
  const auto before = intents.size();
  std::erase_if(intents, [&](const PairIntent& intent) { return intent.pair_id == pair_id; });
  if (intents.size() == before) return std::nullopt;
  return save_pair_intents(user_dir, intents);
}

void forget_pair_intent(const std::filesystem::path& user_dir, std::string_view pair_id,
                        std::string_view why) {
  // An empty result covers both a dropped entry and no match, so the info line below also appears
  // when there was nothing to remove.
  if (auto error = remove_pair_intent(user_dir, pair_id)) {
    base::log::warn(kLogTarget, "pair intent could not be removed",
                    {{"pair_id", pair_id}, {"why", why}, {"error", *error}});
    return;
  }
  base::log::info(kLogTarget, "pair intent removed", {{"pair_id", pair_id}, {"why", why}});
}

std::optional<std::string> record_pair_intent(const std::filesystem::path& user_dir,
                                              const PairIntent& intent) {
  std::lock_guard<std::mutex> held(pair_intents_lock());
  std::vector<PairIntent> intents = load_pair_intents(user_dir);
  for (const auto& entry : intents) {
    // Both fields must match. The same pair id with another contact becomes a second entry, and
    // remove_pair_intent later drops the two together.
    if (entry.pair_id == intent.pair_id && entry.contact_person == intent.contact_person) {
      return std::nullopt;
    }
  }
  intents.push_back(intent);
  return save_pair_intents(user_dir, intents);
}

}  // namespace fenra::server::routes::chat
