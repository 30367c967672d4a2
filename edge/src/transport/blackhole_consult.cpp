#include "transport/blackhole_consult.hpp"

#include <algorithm>
#include <thread>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"

namespace fenra::edge::transport {

namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "fenra_edge::transport::reticulum";

// The refusal's fields in their debug forms: the hash as "[1, 2, 3]", an optional text as None
// or Some("text") with quotes and backslashes escaped.
std::string bytes_debug(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string optional_debug(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// Counts a refusal on its rule. Runs on a thread of its own, owning its store share and hash,
// so the refusal never waits for the directory.
void record_blackhole_hit(const std::shared_ptr<BlackholeStore>& store,
                          const std::array<std::uint8_t, 16>& hash) {
  try {
    store->blackhole_record_hit(hash);
  } catch (const std::exception& e) {
    log::warn(kTarget,
              "blackhole_record_hit failed; the rule blocked the send correctly but the hits "
              "counter did not advance",
              {{"hash_clone", base::hex_encode(hash)}, {"error", e.what()}});
  }
}

}  // namespace

BlackholeConsult::BlackholeConsult(std::shared_ptr<BlackholeStore> store, Clock clock)
    : store_(std::move(store)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void BlackholeConsult::invalidate() {
  std::lock_guard lock(mutex_);
  ++generation_;
  rules_.reset();
  fetched_at_.reset();
}

void BlackholeConsult::consult(std::span<const std::uint8_t> hash) {
  if (!store_) return;
  std::shared_ptr<const std::vector<BlackholeRecord>> rules;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // A clock that reads earlier than the last read keeps the cache fresh.
    if (fetched_at_ && (now < *fetched_at_ || now - *fetched_at_ < kBlackholeCacheFreshness))
      rules = rules_;
    generation = generation_;
  }
  if (!rules) {
    std::vector<BlackholeRecord> read;
    try {
      read = store_->blackhole_list();
    } catch (const std::exception& e) {
      throw TransportError::io(std::string("blackhole_list (check): ") + e.what());
    }
    rules = std::make_shared<const std::vector<BlackholeRecord>>(std::move(read));
    std::lock_guard lock(mutex_);
    // A rule changed while the table was read: this read serves this consult alone.
    if (generation_ == generation) {
      rules_ = rules;
      fetched_at_ = clock_();
    }
  }

  const base::Instant now = base::Instant::now();
  const auto rule = std::find_if(rules->begin(), rules->end(), [&](const BlackholeRecord& r) {
    return std::equal(r.identity_hash.begin(), r.identity_hash.end(), hash.begin(), hash.end());
  });
  if (rule == rules->end()) return;
  const std::optional<std::string> until =
      rule->until ? std::optional(base::format_rfc3339_offset(*rule->until)) : std::nullopt;
  if (!rule->until || *rule->until > now) {
    std::thread(record_blackhole_hit, store_, rule->identity_hash).detach();
    throw TransportError::peer_blackholed(bytes_debug(hash), optional_debug(rule->reason),
                                          optional_debug(until));
  }
  // Expired (an end equal to now has expired): reclaimed here, the send proceeds either way.
  try {
    store_->blackhole_remove(rule->identity_hash);
    log::debug(kTarget, "expired blackhole rule reclaimed at consult time (opportunistic prune)",
               {{"identity_hash", base::hex_encode(hash)}, {"until", *until}});
  } catch (const std::exception& e) {
    log::warn(kTarget,
              "expired blackhole rule consulted but could not be reclaimed; send proceeds — the "
              "row lingers until the next consult or background prune",
              {{"identity_hash", base::hex_encode(hash)}, {"error", e.what()}});
  }
  invalidate();
}

}  // namespace fenra::edge::transport
