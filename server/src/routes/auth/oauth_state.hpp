#pragma once

// The sign-in state every OAuth route shares, built once by the composition: the provider
// registry and the three stores that carry one sign-in between its steps (pending
// authorizations, app hand-off outcomes, web exchange codes). All of it lives in memory only:
// a restart forgets every provider configured since start-up, every unfinished sign-in and
// every uncollected session.
//
// Locks: each store and the registry has its own mutex, held only for a copy, an insert, a
// removal or a prune; no two are ever held together and none across I/O.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::engine {
class EngineHandle;
}

namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::routes::auth {

class OAuthProviderClient;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct ProviderConfig {
  std::string client_id;
  std::string client_secret;  // never answered, never logged
  std::optional<std::string> callback_url;
  base::json::Value metadata;
};

class ProviderRegistry {
 public:
  void insert(std::string word, ProviderConfig config);
  // A copy of the entry, or none.
  std::optional<ProviderConfig> find(std::string_view word) const;
  // (word, client_id) of every provider whose client_id is not blank, in registry order.
  std::vector<std::pair<std::string, std::string>> usable() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ProviderConfig, std::less<>> entries_;
};

// A finished sign-in: `session` (the OAuth session object) when complete, else the failure.
struct SignInOutcome {
  std::optional<base::json::Value> session;
  std::string error;
  std::string reason_id;
  std::string provider;
};

struct PendingAuthorization {
  std::string code_verifier;
  std::optional<std::string> app_nonce;
  std::optional<std::string> redirect_uri;
  std::chrono::steady_clock::time_point expires_at;
};

inline constexpr std::chrono::seconds kPendingLifetime{600};
inline constexpr std::chrono::seconds kOutcomeLifetime{300};
inline constexpr std::chrono::seconds kExchangeCodeLifetime{60};

class SignInFlowStore {
 public:
  // Prunes, then stores under `state` (replacing an entry already there).
  void insert(std::string state, PendingAuthorization pending, std::chrono::steady_clock::time_point now);
  // Prunes, then removes and returns the live entry under `state`.
  std::optional<PendingAuthorization> take(std::string_view state,
                                           std::chrono::steady_clock::time_point now);
  // Prunes, then whether a live entry carries exactly this app nonce.
  bool pending_for_nonce(std::string_view app_nonce, std::chrono::steady_clock::time_point now);

 private:
  void prune(std::chrono::steady_clock::time_point now);
  std::mutex mutex_;
  std::map<std::string, PendingAuthorization, std::less<>> entries_;
};

class HandoffStore {
 public:
  void mark_in_flight(const std::string& app_nonce, std::chrono::steady_clock::time_point now);
  // Stores under the nonce (when given; its in-flight marker goes) and in the RECENT slot.
  void record(const std::optional<std::string>& app_nonce, const SignInOutcome& outcome,
              std::chrono::steady_clock::time_point now);
  // The live outcome under the nonce, taken out (the RECENT slot is emptied with it).
  std::optional<SignInOutcome> claim_by_nonce(std::string_view app_nonce,
                                              std::chrono::steady_clock::time_point now);
  // The live RECENT outcome, taken out.
  std::optional<SignInOutcome> claim_recent(std::chrono::steady_clock::time_point now);
  bool in_flight(std::string_view app_nonce, std::chrono::steady_clock::time_point now);

 private:
  struct Timed {
    SignInOutcome outcome;
    std::chrono::steady_clock::time_point deadline;
  };
  void prune(std::chrono::steady_clock::time_point now);
  std::mutex mutex_;
  std::optional<Timed> recent_;
  std::map<std::string, Timed, std::less<>> by_nonce_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> in_flight_;
};

class WebExchangeStore {
 public:
  // A fresh 43-character code for the outcome; throws when the random source refuses (nothing
  // is stored then).
  std::string mint(const SignInOutcome& outcome, std::chrono::steady_clock::time_point now);
  std::optional<SignInOutcome> redeem(std::string_view code,
                                      std::chrono::steady_clock::time_point now);

 private:
  struct Timed {
    SignInOutcome outcome;
    std::chrono::steady_clock::time_point deadline;
  };
  void prune(std::chrono::steady_clock::time_point now);
  std::mutex mutex_;
  std::map<std::string, Timed, std::less<>> codes_;
};

struct OAuthState {
  std::string fallback_callback_base;
  std::shared_ptr<const node::sign_in::WaCertStore> store;
  const engine::EngineHandle* engine = nullptr;  // the stored callback base; null: fallback only
  std::shared_ptr<ProviderRegistry> registry = std::make_shared<ProviderRegistry>();
  std::shared_ptr<SignInFlowStore> flows = std::make_shared<SignInFlowStore>();
  std::shared_ptr<HandoffStore> handoffs = std::make_shared<HandoffStore>();
  std::shared_ptr<WebExchangeStore> exchanges = std::make_shared<WebExchangeStore>();
  std::shared_ptr<const OAuthProviderClient> client;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
};

// 32 random bytes in base64url without padding (43 characters); throws SessionRandomError.
std::string random_token43(const char* purpose);

}  // namespace fenra::server::routes::auth
