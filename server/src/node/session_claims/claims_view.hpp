#pragma once

// The owner's read-only view of which device answers in each exchange, and the owner of this
// node found through any key id the node acts as. Reads only; blocking on the directory; any
// thread.

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "node/session_claims/session_claims.hpp"

namespace fenra::server::loops::session_claims {

// The labels of the owner's devices, by occurrence key id.
using DeviceLabels = std::map<std::string, std::string, std::less<>>;

// {attended, owner_key_id, sessions, this_device, ttl_seconds}: one session object per exchange
// with a live claim, in (community, session) order. The text of the first failing read
// otherwise.
std::variant<base::json::Value, std::string> session_claims_view(
    const ClaimsNode& node, const SessionClaimsState& state, const std::string& owner_key_id,
    const std::string& this_device, const DeviceLabels& labels,
    base::Instant now = base::Instant::now());

struct SelfOwner {
  std::string node_key_id;  // the key id of this node the owner binding names
  std::string owner_key_id;
  bool operator==(const SelfOwner&) const = default;
};

// The owner of the first of this node's key ids that has one: the process's wire identity, its
// pinned node signer's key id, then the key ids `key_id` stands for. A failing lookup counts as
// no owner for that key id. Never fails.
std::optional<SelfOwner> find_self_owner(const federation::FederationDirectory& directory,
                                         const std::string& key_id);
// The same over an explicit list of candidates, in order, each once.
std::optional<SelfOwner> find_owner_among(const federation::FederationDirectory& directory,
                                          const std::vector<std::string>& candidates);

}  // namespace fenra::server::loops::session_claims
