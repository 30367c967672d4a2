/*
 * Holds the in-memory state that carries a sign-in from one request to the next: provider
 * settings, pending authorizations, finished outcomes and one-time codes. The public methods of
 * each class take its mutex, and those of the three stores then prune expired entries before they
 * work. The caller passes in the current time, so expiry moves only when a store is used. The
 * private prune functions expect the mutex to be held already; locking it again there would
 * deadlock.
 */
#include "routes/auth/oauth_state.hpp"

#include <array>

#include "node/sign_in/session.hpp"
#include "node/sign_in/text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::server::routes::auth {

using TimePoint = std::chrono::steady_clock::time_point;

// 32 bytes are 256 bits, and at 6 bits a character that needs 43 characters. A failure of the
// random source surfaces as SessionRandomError carrying the purpose text.
std::string random_token43(const char* purpose) {
  std::array<std::uint8_t, 32> bytes{};
  try {
    crypto::fill_random(bytes);
  } catch (const std::exception&) {
    throw node::sign_in::SessionRandomError(purpose);
  }
  return base::base64_encode(bytes, base::Base64Alphabet::kUrlSafe,
                             base::Base64Padding::kUnpadded);
}

void ProviderRegistry::insert(std::string word, ProviderConfig config) {
  std::lock_guard lock(mutex_);
  // Configuring a known word again replaces its whole entry; no old field is merged in.
  entries_.insert_or_assign(std::move(word), std::move(config));
}

std::optional<ProviderConfig> ProviderRegistry::find(std::string_view word) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(word);
  if (found == entries_.end()) return std::nullopt;
  // Returned by value, so the caller can go on using it after the lock is released, even if the
  // entry is replaced meanwhile.
  return found->second;
}

std::vector<std::pair<std::string, std::string>> ProviderRegistry::usable() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [word, config] : entries_) {
    // Trimming serves only the blank test; the client_id is handed out as stored.
    if (!text::trim(config.client_id).empty()) out.emplace_back(word, config.client_id);
  }
  return out;
}

void SignInFlowStore::prune(TimePoint now) {
  // An entry whose expiry equals now is already gone.
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

void SignInFlowStore::insert(std::string state, PendingAuthorization pending, TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  entries_.insert_or_assign(std::move(state), std::move(pending));
}

// A state works once: the entry leaves the map under the same lock that found it, so of two
// concurrent calls with one state only one gets it.
std::optional<PendingAuthorization> SignInFlowStore::take(std::string_view state, TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  const auto found = entries_.find(state);
  if (found == entries_.end()) return std::nullopt;
  PendingAuthorization pending = std::move(found->second);
  entries_.erase(found);
  return pending;
}

bool SignInFlowStore::pending_for_nonce(std::string_view app_nonce, TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  // The map is keyed by state, so finding a nonce takes a scan. Entries without a nonce match
  // nothing, not even an empty one.
  for (const auto& [state, pending] : entries_) {
    if (pending.app_nonce && *pending.app_nonce == app_nonce) return true;
  }
  return false;
}

void HandoffStore::prune(TimePoint now) {
  std::erase_if(by_nonce_, [&](const auto& entry) { return entry.second.deadline <= now; });
  if (recent_ && recent_->deadline <= now) recent_.reset();
  // Markers keep their start time, not a deadline, so their age is compared: one set at second 100
  // is dropped at second 400, just as an outcome recorded then would be.
  std::erase_if(in_flight_, [&](const auto& entry) { return now - entry.second >= kOutcomeLifetime; });
}

void HandoffStore::mark_in_flight(const std::string& app_nonce, TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  // Marking the same nonce again restarts its 300 seconds.
  in_flight_.insert_or_assign(app_nonce, now);
}

void HandoffStore::record(const std::optional<std::string>& app_nonce, const SignInOutcome& outcome,
                          TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  const TimePoint deadline = now + kOutcomeLifetime;
  // Removing the marker and storing the outcome share one lock, so no other call sees the nonce
  // with neither. Without a nonce, only the RECENT slot receives the outcome.
  if (app_nonce) {
    in_flight_.erase(*app_nonce);
    by_nonce_.insert_or_assign(*app_nonce, Timed{outcome, deadline});
  }
  recent_ = Timed{outcome, deadline};
}

std::optional<SignInOutcome> HandoffStore::claim_by_nonce(std::string_view app_nonce,
                                                          TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  const auto found = by_nonce_.find(app_nonce);
  if (found == by_nonce_.end()) return std::nullopt;
  Timed timed = std::move(found->second);
  by_nonce_.erase(found);
  if (timed.deadline <= now) return std::nullopt;
  // The same outcome sits in the RECENT slot: claiming it by nonce ends that copy too.
  recent_.reset();
  return std::move(timed.outcome);
}

std::optional<SignInOutcome> HandoffStore::claim_recent(TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  if (!recent_) return std::nullopt;
  Timed timed = std::move(*recent_);
  // Moving out of the optional leaves it engaged with a moved-from value, so it must be reset or
  // the next claim would return an emptied outcome.
  recent_.reset();
  if (timed.deadline <= now) return std::nullopt;
  return std::move(timed.outcome);
}

bool HandoffStore::in_flight(std::string_view app_nonce, TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  return in_flight_.find(app_nonce) != in_flight_.end();
}

void WebExchangeStore::prune(TimePoint now) {
  std::erase_if(codes_, [&](const auto& entry) { return entry.second.deadline <= now; });
}

std::string WebExchangeStore::mint(const SignInOutcome& outcome, TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  // Drawn before the map is touched; if it throws, the lock is released and the stored codes stay
  // as they were.
  std::string code = random_token43("CSPRNG for web exchange code");
  codes_.insert_or_assign(code, Timed{outcome, now + kExchangeCodeLifetime});
  return code;
}

// Unknown, expired and already redeemed codes all give none, so a caller cannot tell them apart. A
// code minted at second 100 works until just before second 160.
std::optional<SignInOutcome> WebExchangeStore::redeem(std::string_view code, TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  const auto found = codes_.find(code);
  if (found == codes_.end()) return std::nullopt;
  SignInOutcome outcome = std::move(found->second.outcome);
  codes_.erase(found);
  return outcome;
}

}  // namespace fenra::server::routes::auth
