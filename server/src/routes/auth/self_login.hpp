#pragma once

// POST /v1/self/login: the owner's app and agent join the owner's identity in one signed step.
// The signer must already be the identity key or one of its active occurrences; the engine then
// records the two devices, the partnership, the delegation to the agent and the self-content
// re-grant. An admin-eligible signer is also given its ROOT certificate. No session is minted.
//
// Threads: the handler runs on the blocking pool (store and blob work); it keeps no state
// between requests and takes no lock of its own.

#include <memory>
#include <string>
#include <vector>

#include "fenra/server/http/router.hpp"

namespace fenra::engine {
class EngineHandle;
}

namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::routes::auth {


struct SelfLoginState {
  const engine::EngineHandle* engine = nullptr;
  std::shared_ptr<const node::sign_in::WaCertStore> certs;
  // `auth.admin_key_ids` as resolved when the routes were built.
  std::vector<std::string> admin_key_ids;
};

// Whether `signer` equals one entry of `admin_key_ids` once that entry is stripped of Unicode
// white space; an entry that strips to nothing never matches.
bool admin_eligible(const std::vector<std::string>& admin_key_ids, std::string_view signer);

http::Response self_login(const SelfLoginState& state, const http::Request& request);

// POST /v1/self/login on the blocking pool; empty without an engine or certificate store.
http::Router self_login_router(SelfLoginState state);

}  // namespace fenra::server::routes::auth
