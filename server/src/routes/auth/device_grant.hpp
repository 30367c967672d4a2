#pragma once

// Device grants: how an agent comes to act for the node's owner. The agent asks for a device
// code and a short user code (POST /v1/auth/device/code) and polls (POST /v1/auth/device/token);
// or the owner delegates in one step (POST /v1/auth/device/delegate), signing a delegates_to
// edge to the agent and handing it the user code as a PIN for POST /v1/auth/device/claim. An
// approved grant is collected once, as a "dgrant:" bearer, and only while the delegation still
// reaches the agent. Wire words follow RFC 8628 (statuses are this node's: 428 pending, 410
// expired).
//
// The store lives in memory only; a restart forgets every grant. Locks: "grants lock" over
// the grants, "user_index lock" over the user-code index; the only nesting is grants then
// index (taking a grant out); neither is held across a directory read, a signature or an
// emission.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/sign_in/session.hpp"
#include "node/sign_in/verify.hpp"
#include "fenra/server/http/message.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::routes::auth {


struct GrantConstraints {
  std::optional<std::vector<std::string>> actions_allow;
  std::vector<std::string> actions_deny;
  std::optional<std::string> goal;

  bool empty() const { return !actions_allow && actions_deny.empty() && !goal; }
};

struct GrantApproval {
  std::string approved_by;
  std::string issuer_key_id;
  node::sign_in::UserRole approver_role = node::sign_in::UserRole::SYSTEM_ADMIN;
};
enum class GrantStatus { Pending, Approved, Denied };

struct DeviceGrant {
  std::string user_code;
  std::string client_id;
  std::string scope;
  GrantConstraints constraints;
  GrantStatus status = GrantStatus::Pending;
  std::optional<GrantApproval> approval;  // set exactly when Approved
  std::uint64_t expires_at = 0;           // Unix seconds; live while now < expires_at
};

inline constexpr std::uint64_t kGrantLifetime = 600;
inline constexpr std::uint64_t kDelegatedTokenLifetime = 3600;

// "ABCD-EFGH" over the 32-symbol alphabet without I, O, 0 and 1; throws SessionRandomError
// ("CSPRNG for device/user code").
std::string mint_user_code();
// 43 base64url characters of 32 random bytes; same failure.
std::string mint_device_code();

class DeviceGrantStore {
 public:
  using Clock = std::function<std::uint64_t()>;  // Unix seconds, 0 before the epoch
  explicit DeviceGrantStore(Clock clock = {});

  std::uint64_t now() const { return clock_(); }
  void insert(const std::string& device_code, DeviceGrant grant);
  std::optional<std::string> device_code_for(std::string_view user_code) const;
  std::optional<DeviceGrant> read(std::string_view device_code) const;
  // Sets the approval when the grant is still there; false when it is gone.
  bool approve(std::string_view device_code, GrantApproval approval);

  // One poll (token or claim route): what the grant says now. An expired or an approved grant
  // is taken out under the grants lock, so of two concurrent polls only one finds it approved.
  struct Poll {
    enum class Kind { Unknown, WrongClient, Expired, Pending, Denied, Collected } kind;
    std::optional<DeviceGrant> grant;  // Collected: the grant as taken
  };
  Poll poll(std::string_view device_code, const std::optional<std::string_view>& client_id);

 private:
  void take_locked(std::map<std::string, DeviceGrant, std::less<>>::iterator at);

  Clock clock_;
  mutable std::mutex grants_mutex_;  // "grants lock"
  std::map<std::string, DeviceGrant, std::less<>> grants_;
  mutable std::mutex index_mutex_;  // "user_index lock"
  std::map<std::string, std::string, std::less<>> user_index_;
};

// Whether the issuer still reaches the target under the scope; throws on a store failure.
using Reachability = std::function<bool(std::string_view issuer, std::string_view target,
                                        std::string_view scope)>;

struct DeviceGrantContext {
  std::shared_ptr<DeviceGrantStore> store;
  std::shared_ptr<const node::sign_in::WaCertStore> certs;
  std::shared_ptr<const fenra::federation::FederationDirectory> directory;
  // The engine's services: the directory the owner's and agents' rows are written through.
  std::shared_ptr<const engine::EngineServices> services;
  std::filesystem::path keys_dir;  // <home>/user
  std::string default_alias;       // node key id + "-user"
  Reachability reachable;          // default: reachable_under_scope over `directory`, depth 4
};

http::Response handle_device_code(const DeviceGrantContext& context, const http::Request& request);
http::Response handle_device_token(const DeviceGrantContext& context, const http::Request& request);
http::Response handle_device_claim(const DeviceGrantContext& context, const http::Request& request);
http::Response handle_device_delegate(const DeviceGrantContext& context,
                                      const http::Request& request);

// The owner's own session: not delegated, SYSTEM_ADMIN with full_access. The caller, or the
// refusal (401 "missing bearer session token", 503 "store: ...", 401 "invalid or expired
// session", 403 "device-grant approval requires the owner (SYSTEM_ADMIN) role").
std::variant<node::sign_in::AuthenticatedCaller, http::Response> device_grant_owner_gate(
    const http::Request& request, const node::sign_in::WaCertStore& store);

// The owner's delegates_to edges still in force, in the order the directory lists them:
// each whose scope (a text, or the first text of a list) is neither empty nor "infra:..." and
// through which the owner still reaches the delegate. A failed read only shortens the list.
struct ActOnBehalfDelegation {
  std::string client_id;
  std::string scope;
  std::string attestation_id;
};
std::vector<ActOnBehalfDelegation> live_act_on_behalf_delegations(
    const fenra::federation::FederationDirectory& directory, std::string_view owner_key_id);

http::Router device_grant_router(DeviceGrantContext context);

}  // namespace fenra::server::routes::auth
