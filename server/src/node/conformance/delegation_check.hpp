#pragma once

// The one check every owner-only handler runs before it acts: may this caller's delegation
// perform this action verb? A caller without a delegation (the owner's own session, any
// undelegated caller) may do everything; four verbs stay the owner's alone whatever a scope says.
// Pure: no I/O, no log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/server/http/message.hpp"

namespace fenra::server::node::sign_in {
struct DelegationConstraints;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::node::conformance {

enum class DelegatedAction : std::uint8_t {
  ClaimRemote,
  Announce,
  Peer,
  ConfigWrite,
  SetAge,
  MeshRelay,
  Delegate,
  Wipe,
  AccordHalt,
  ChatAuthor,
  ChatRead,
  ChatCreate,
  ReadNodeState,
};

std::string_view action_token(DelegatedAction action) noexcept;
// delegate, wipe, accord_halt, chat_author.
bool on_never_list(DelegatedAction action) noexcept;

struct DelegationDenial {
  std::string detail;
  std::optional<std::string> goal;
  std::string denied_by;  // never_list, action_deny or action_allow
  std::string verb;
  bool operator==(const DelegationDenial&) const = default;
};

// None: permitted. `delegation` is the caller's (none for an undelegated caller); its purpose is
// the scope's goal.
std::optional<DelegationDenial> delegation_permits(
    const std::optional<node::sign_in::DelegationConstraints>& delegation, DelegatedAction action);

// None when permitted; else 403 {error "delegation_denied", denied_by, verb, goal, detail}.
std::optional<http::Response> delegation_denied_response(
    const std::optional<node::sign_in::DelegationConstraints>& delegation, DelegatedAction action);

}  // namespace fenra::server::node::conformance
