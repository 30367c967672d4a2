#pragma once
// Who is asking the drive: every drive and notes route serves the node's owner alone. The
// bearer is resolved afresh on every request, so an ended session, a revoked delegation or a
// changed owner binding takes effect on the next one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "routes/drive/refusal.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::drive {

// What the drive's owner check reads; every member is shared for the run.
struct DriveContext {
  std::shared_ptr<const node::sign_in::WaCertStore> cert_store;
  // This node's key id; throws with the derivation's error text.
  std::function<std::string()> node_key_id;
  // The owner of a node key, none when unowned or unresolvable.
  std::function<std::optional<std::string>(std::string_view)> node_owner;

  // The node's own wiring: the pinned node identity else the engine signer's key id, and the
  // owner binding read from the sign-in store's federation directory.
  static DriveContext of(const node::NodeRouterParts& parts);
};

// The verdict of resolve_drive_owner: the owner (with the owner's key id), or not the owner,
// telling whether the bearer was a delegate's.
struct DriveCaller {
  std::optional<std::string> owner_key_id;
  bool delegated = false;
  bool is_owner() const { return owner_key_id.has_value(); }
};

// Never fails: every failure on the way (header, token, store, node key, ownership) is
// "not the owner".
DriveCaller resolve_drive_owner(const http::Request& request, const DriveContext& context);

// Which surface a refusal is worded for.
enum class DriveSurface { kFiles, kNotes };

// The read handlers' check: the owner's key id, or 403 "<surface>.owner_session_required"
// whether or not the caller was a delegate.
std::variant<std::string, DriveRefusal> owner_session(const http::Request& request,
                                                      const DriveContext& context,
                                                      DriveSurface surface = DriveSurface::kFiles);

// The write handlers' check: as owner_session, but a delegate gets its own refusal, since a
// drive row is signed as the owner's own act.
std::variant<std::string, DriveRefusal> refuse_delegate_write(const http::Request& request,
                                                              const DriveContext& context);
std::variant<std::string, DriveRefusal> refuse_delegate_note_write(const http::Request& request,
                                                                   const DriveContext& context);

// This node's key id, or 503 "<surface>.no_node_key". Asked only after the owner check.
std::variant<std::string, DriveRefusal> drive_node_key_id(
    const DriveContext& context, DriveSurface surface = DriveSurface::kFiles);

}  // namespace fenra::server::routes::drive
