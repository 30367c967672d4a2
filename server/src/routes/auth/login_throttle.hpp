#pragma once

// Failed password sign-ins slow the next ones, per account and per client address. A key
// (an account, an address) has a few failures free; every further failure closes it for a
// delay that doubles with each failure, up to a ceiling. While a key is closed, a sign-in it
// takes part in is refused (429, Retry-After) before its password is looked at, so a guesser
// gains nothing by asking faster. An account also takes one password check at a time: a
// burst of parallel guesses cannot slip in between a check and the failure it records.
//
// A correct password clears its account's failures. An address's failures are never cleared
// by a success (else a guesser holding an account of their own could reset the count between
// guesses at another); like an account's, they are forgotten after a quiet hour.
//
// Thread-safe: one mutex around both tables. The clock is the caller's, so a test drives it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace fenra::server::routes::auth {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Policy {
    std::uint32_t free_failures;  // failures in a row that close nothing
    Clock::duration first_delay;  // the closure after the first failure past the free ones
    Clock::duration ceiling;      // no closure is longer
  };
  // An owner mistyping a few times is not slowed; an account under guessing soon is.
  static constexpr Policy kAccountPolicy{5, std::chrono::seconds(1), std::chrono::minutes(15)};
  // Several people may sign in from one address (a household behind one router, every local
  // process on the loopback), so an address has more room before it is slowed.
  static constexpr Policy kAddressPolicy{20, std::chrono::seconds(1), std::chrono::minutes(15)};
  // A key with no failure for this long starts afresh.
  static constexpr Clock::duration kForgetAfter = std::chrono::hours(1);
  // At most this many keys of each kind are remembered; past it the quietest is dropped.
  static constexpr std::size_t kMaxKeys = 65536;

  explicit LoginThrottle(std::function<Clock::time_point()> now = &Clock::now);

  // An account's turn at a password check, held for the check. Ends the turn when dropped.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();
    // The password did not match (or the account cannot sign in with one): counts a failure
    // for the account and the address.
    void failed();
    // The password matched: the account's failures are cleared.
    void succeeded();

   private:
    friend class LoginThrottle;
    Turn(LoginThrottle& throttle, std::string account, std::string address);
    LoginThrottle* throttle_;
    std::string account_;
    std::string address_;
  };

  // Whole seconds (at least 1) until `address` may sign in again, or none when it may now.
  std::optional<std::chrono::seconds> address_wait(std::string_view address) const;
  // The account's turn, or the whole seconds (at least 1) to wait: the account is closed, or
  // another check of it is running. The address is the one failures are also counted for.
  std::variant<Turn, std::chrono::seconds> take_turn(std::string_view account,
                                                     std::string_view address);

  // The failures counted for a key now (after forgetting), for tests and diagnostics.
  std::uint32_t account_failures(std::string_view account) const;
  std::uint32_t address_failures(std::string_view address) const;

 private:
  struct Entry {
    std::uint32_t failures = 0;
    Clock::time_point last_failure{};
    Clock::time_point open_at{};  // closed before this time
    bool checking = false;        // an account's password check is running
  };
  using Table = std::unordered_map<std::string, Entry>;

  void end_turn(const std::string& account, const std::string& address, int outcome);
  void count_failure(Table& table, const std::string& key, const Policy& policy,
                     Clock::time_point now);
  // The entry of `key`, or null when it has none or it has been forgotten.
  const Entry* live(const Table& table, std::string_view key, Clock::time_point now) const;
  void make_room(Table& table, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  Table accounts_;   // guarded by mutex_
  Table addresses_;  // guarded by mutex_
};

}  // namespace fenra::server::routes::auth
