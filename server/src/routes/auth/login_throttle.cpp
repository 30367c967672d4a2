/*
 * Keeps one table of failures per account and one per address, and turns the counts into closure
 * times. take_turn either answers how long to wait or marks the account as under check and hands
 * out a Turn; the Turn reports back once through end_turn, by failed, succeeded or its destructor.
 * end_turn then clears, counts or leaves the entries. No timer removes old entries: lookups treat
 * a forgotten one as absent, it is reset when its key is used again, and make_room sweeps the rest
 * when a table is full.
 */
#include "routes/auth/login_throttle.hpp"

#include <algorithm>
#include <utility>

namespace fenra::server::routes::auth {

namespace {

using Clock = LoginThrottle::Clock;

// The whole seconds from `now` to `until`, rounded up, at least 1.
std::chrono::seconds wait_until(Clock::time_point now, Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
  return std::max(left, std::chrono::seconds(1));
}

// The closure after `failures` failures in a row, none within the free ones.
Clock::duration closure_after(std::uint32_t failures, const LoginThrottle::Policy& policy) {
  // With kAccountPolicy (5 free, 1 s first), 5 failures close nothing, 6 close for 1 s, 7 for 2 s,
  // 8 for 4 s, and 16 would give 1024 s but are cut to the 900 s ceiling. The loop stops once the
  // ceiling is reached, so a very large count cannot overflow the duration.
  if (failures <= policy.free_failures) return Clock::duration::zero();
  Clock::duration delay = policy.first_delay;
  for (std::uint32_t i = policy.free_failures + 1; i < failures && delay < policy.ceiling; ++i) {
    delay *= 2;
  }
  return std::min(delay, policy.ceiling);
}

bool forgotten(const auto& entry, Clock::time_point now) {
  return !entry.checking && now >= entry.open_at &&
         now - entry.last_failure >= LoginThrottle::kForgetAfter;
}

}  // namespace

LoginThrottle::LoginThrottle(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// Keeps a plain pointer to the throttle, so the throttle must outlive the turns it hands out.
LoginThrottle::Turn::Turn(LoginThrottle& throttle, std::string account, std::string address)
    : throttle_(&throttle), account_(std::move(account)), address_(std::move(address)) {}

// The source is left with a null throttle_, so its destructor does nothing. take_turn depends on
// this: its temporary Turn is destroyed while mutex_ is still held, and a call to end_turn there
// would lock the same mutex again.
LoginThrottle::Turn::Turn(Turn&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      account_(std::move(other.account_)),
      address_(std::move(other.address_)) {}

LoginThrottle::Turn::~Turn() {
  if (throttle_ != nullptr) throttle_->end_turn(account_, address_, 0);
}

void LoginThrottle::Turn::failed() {
  // The pointer is cleared before the call, so the destructor or a second report finds null and
  // the turn is not ended twice.
  if (throttle_ != nullptr) std::exchange(throttle_, nullptr)->end_turn(account_, address_, -1);
}

void LoginThrottle::Turn::succeeded() {
  if (throttle_ != nullptr) std::exchange(throttle_, nullptr)->end_turn(account_, address_, 1);
}

const LoginThrottle::Entry* LoginThrottle::live(const Table& table, std::string_view key,
                                                Clock::time_point now) const {
  const auto it = table.find(std::string(key));
  if (it == table.end() || forgotten(it->second, now)) return nullptr;
  return &it->second;
}

std::optional<std::chrono::seconds> LoginThrottle::address_wait(std::string_view address) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  const Entry* entry = live(addresses_, address, now);
  if (entry == nullptr || now >= entry->open_at) return std::nullopt;
  return wait_until(now, entry->open_at);
}

std::variant<LoginThrottle::Turn, std::chrono::seconds> LoginThrottle::take_turn(
    std::string_view account, std::string_view address) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  std::optional<std::chrono::seconds> wait;
  if (const Entry* entry = live(addresses_, address, now);
      entry != nullptr && now < entry->open_at) {
    wait = wait_until(now, entry->open_at);
  }
  auto it = accounts_.find(std::string(account));
  if (it != accounts_.end()) {
    Entry& entry = it->second;
    // Reset in place rather than erased, so `it` stays valid for the marking below.
    if (forgotten(entry, now)) entry = Entry{};
    if (now < entry.open_at) {
      wait = std::max(wait.value_or(std::chrono::seconds(0)), wait_until(now, entry.open_at));
    } else if (entry.checking) {
      // Another check of this account is running; its outcome decides the next.
      wait = std::max(wait.value_or(std::chrono::seconds(0)), std::chrono::seconds(1));
    }
  }
  // Refused before anything is inserted, so refused attempts do not add keys to the table.
  if (wait) return *wait;
  if (it == accounts_.end()) {
    make_room(accounts_, now);
    it = accounts_.emplace(std::string(account), Entry{}).first;
  }
  it->second.checking = true;
  return Turn(*this, std::string(account), std::string(address));
}

void LoginThrottle::end_turn(const std::string& account, const std::string& address, int outcome) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(account);
  if (it != accounts_.end()) it->second.checking = false;
  if (outcome > 0) {
    if (it != accounts_.end()) accounts_.erase(it);
    return;
  }
  if (outcome < 0) {
    count_failure(accounts_, account, kAccountPolicy, now);
    count_failure(addresses_, address, kAddressPolicy, now);
    return;
  }
  // Neither outcome (the check itself failed): nothing is counted.
  if (it != accounts_.end() && it->second.failures == 0) accounts_.erase(it);
}

void LoginThrottle::count_failure(Table& table, const std::string& key, const Policy& policy,
                                  Clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end()) {
    make_room(table, now);
    it = table.emplace(key, Entry{}).first;
  }
  Entry& entry = it->second;
  if (forgotten(entry, now)) entry = Entry{};
  ++entry.failures;
  entry.last_failure = now;
  const Clock::duration closure = closure_after(entry.failures, policy);
  // The clock is read before the lock is taken, so a thread with an earlier reading may get here
  // later; the max keeps it from shortening a closure already set.
  if (closure > Clock::duration::zero()) entry.open_at = std::max(entry.open_at, now + closure);
}

void LoginThrottle::make_room(Table& table, Clock::time_point now) {
  if (table.size() < kMaxKeys) return;
  std::erase_if(table, [now](const auto& item) { return forgotten(item.second, now); });
  if (table.size() < kMaxKeys) return;
  auto quietest = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    // An account under check is kept, since dropping its mark would let a second check of it
    // start.
    if (it->second.checking) continue;
    if (quietest == table.end() || it->second.last_failure < quietest->second.last_failure) {
      quietest = it;
    }
  }
  if (quietest != table.end()) table.erase(quietest);
}

std::uint32_t LoginThrottle::account_failures(std::string_view account) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  const Entry* entry = live(accounts_, account, now);
  return entry == nullptr ? 0 : entry->failures;
}

std::uint32_t LoginThrottle::address_failures(std::string_view address) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  const Entry* entry = live(addresses_, address, now);
  return entry == nullptr ? 0 : entry->failures;
}

}  // namespace fenra::server::routes::auth
