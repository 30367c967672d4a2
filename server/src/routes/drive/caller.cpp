/*
 * Decides whether a request comes from the node's owner, and turns a negative answer into a
 * refusal worded for files or for notes. resolve_drive_owner decides in three steps: the owner
 * gate, then the node's key id, then the owner bound to that key. The read check and the write
 * checks share its verdict and differ in whether a delegate is told apart. DriveContext supplies
 * the key and owner lookups as callables, which run again for each request.
 */
#include "routes/drive/caller.hpp"

#include "node/sign_in/gate.hpp"
#include "node/identity_pins.hpp"
#include "node/sign_in/store.hpp"
#include "node/context.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "node/owner_gate.hpp"

namespace fenra::server::routes::drive {

namespace {

const char* prefix(DriveSurface surface) {
  return surface == DriveSurface::kNotes ? "notes." : "drive.";
}

DriveRefusal owner_session_required(DriveSurface surface) {
  return surface == DriveSurface::kNotes
             ? drive_refusal(403, "notes.owner_session_required",
                             "Sign in as this node's owner to use your notes.")
             : drive_refusal(403, "drive.owner_session_required",
                             "Sign in as this node's owner to use your files.");
}

std::variant<std::string, DriveRefusal> write_check(const http::Request& request,
                                                    const DriveContext& context,
                                                    DriveSurface surface) {
  // One verdict feeds three outcomes: the owner's key id, the general sign-in refusal, or the
  // refusal that explains why a delegate may not author.
  DriveCaller caller = resolve_drive_owner(request, context);
  if (caller.is_owner()) return std::move(*caller.owner_key_id);
  if (!caller.delegated) return owner_session_required(surface);
  return surface == DriveSurface::kNotes
             ? drive_refusal(403, "notes.delegate_may_not_author",
                             "a delegate may not write, change or withdraw a note: it is signed "
                             "into the graph as the owner's own words, and a delegation that "
                             "ends cannot un-sign them")
             : drive_refusal(403, "drive.delegate_may_not_author",
                             "a delegate may not write, change or withdraw a file: the row is "
                             "signed into the graph as the owner's own act, and a delegation "
                             "that ends cannot un-sign it");
}

}  // namespace

DriveContext DriveContext::of(const node::NodeRouterParts& parts) {
  DriveContext context;
  context.cert_store = parts.cert_store;
  const engine::EngineHandle* engine = parts.node.engine;
  // Captures the engine pointer, not parts, so parts may go away but the engine handle must
  // outlive each copy of this callable.
  context.node_key_id = [engine]() -> std::string {
    // A pinned identity wins and the engine is not touched, so a node with a pin gets its key id
    // even when engine is null.
    if (auto pinned = node::pinned_wire_identity()) return *pinned;
    try {
      // Thrown inside the try so that it gains the same prefix as a failed derivation: "resolve
      // this node's derived key id: this server has no Engine".
      if (engine == nullptr) throw std::runtime_error("this server has no Engine");
      return engine::federation_key_id_of(engine->parts().services);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("resolve this node's derived key id: ") + e.what());
    }
  };
  auto directory = parts.cert_store ? parts.cert_store->directory() : nullptr;
  context.node_owner = [directory](std::string_view node_key_id) {
    return node::sign_in::resolve_node_owner(directory, node_key_id);
  };
  return context;
}

DriveCaller resolve_drive_owner(const http::Request& request, const DriveContext& context) {
  DriveCaller not_owner;
  // Every refusal is the surface's one "sign in as the owner", but a delegate is reported as
  // one before its role is looked at.
  node::OwnerGateRefusals refusals;
  // Left at its defaults because its contents are not used: only the step is read below, and the
  // wording comes from owner_session_required or write_check.
  refusals.delegated = node::OwnerRefusal{};
  refusals.empty_bearer = node::EmptyBearer::kMissing;
  auto gated = node::owner_gate(request, context.cert_store.get(), refusals);
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    // The one refusal that sets delegated. The other steps fall through to not_owner, which
    // write_check answers with the plain sign-in refusal.
    if (refused->step == node::OwnerGateStep::kDelegated) return DriveCaller{std::nullopt, true};
    return not_owner;
  }
  std::string node_key_id;
  try {
    // The callable may throw. Swallowing the error here makes an unknown node key count as "not
    // the owner", so access stays closed.
    node_key_id = context.node_key_id();
  } catch (const std::exception&) {
    return not_owner;
  }
  std::optional<std::string> owner = context.node_owner(node_key_id);
  // Passing the gate is not enough: while the node key has no owner bound to it, there is no key
  // id to hand back and nobody is accepted.
  if (!owner) return not_owner;
  return DriveCaller{std::move(owner), false};
}

std::variant<std::string, DriveRefusal> owner_session(const http::Request& request,
                                                      const DriveContext& context,
                                                      DriveSurface surface) {
  DriveCaller caller = resolve_drive_owner(request, context);
  if (caller.is_owner()) return std::move(*caller.owner_key_id);
  // caller.delegated is ignored here, so a delegate reads the same words as a stranger.
  return owner_session_required(surface);
}

std::variant<std::string, DriveRefusal> refuse_delegate_write(const http::Request& request,
                                                              const DriveContext& context) {
  return write_check(request, context, DriveSurface::kFiles);
}

std::variant<std::string, DriveRefusal> refuse_delegate_note_write(const http::Request& request,
                                                                   const DriveContext& context) {
  return write_check(request, context, DriveSurface::kNotes);
}

std::variant<std::string, DriveRefusal> drive_node_key_id(const DriveContext& context,
                                                          DriveSurface surface) {
  // Unlike resolve_drive_owner, this reports the failure. Without pin or engine, a notes request
  // gets 503 "notes.no_node_key", and the message carries the thrown text after its own prefix.
  try {
    return context.node_key_id();
  } catch (const std::exception& e) {
    return drive_refusal(503, std::string(prefix(surface)) + "no_node_key",
                         std::string("resolve this node's key: ") + e.what());
  }
}

}  // namespace fenra::server::routes::drive
