#pragma once

// The self re-wrap step of a reconcile pass: self files are sealed for the owner's devices that
// existed when they were written, so a device the owner adds later gets the owner's earlier self
// files re-wrapped to it here, once per (owner, device, encryption key) for the life of the
// process. Only a node that holds the owner's pen re-wraps. Never fails the pass: anything not
// done is retried on the next tick.
//
// State: the attendance register, a process-wide set of done keys behind a mutex, never held
// across a directory call. Runs on the pass's thread and blocks on the directory.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::engine {
class EngineHandle;
struct EngineServices;
}
namespace fenra::records {
struct IdentityOccurrence;
}

namespace fenra::federation {
class BlobStorage;
}

namespace fenra::server::loops::reconcile {

struct SelfRewrapSteps {
  // The node's owner; none: nothing to do.
  std::function<std::optional<std::string>(const std::string& node_key_id)> node_owner;
  // The nodes the owner holds, and the owner's identity occurrences; each throws on failure.
  std::function<std::vector<std::string>(const std::string& owner)> owned_nodes;
  std::function<std::vector<records::IdentityOccurrence>(const std::string& owner)> occurrences;
  // None when the owner's signer is here; else the refusal text.
  std::function<std::optional<std::string>()> owner_signer_refusal;
  // Whether `node` (this device) acts now in the re-wrap of the owner's self files to `device`:
  // the owner's session claim on that exchange. Unset: nobody acts.
  std::function<bool(const std::string& owner, const std::string& node, const std::string& device)>
      claimed_here;
  // Re-wraps the owner's self files to the device; throws on failure.
  std::function<void(const std::string& owner, const std::string& device)> rekey;
  std::function<void(std::string_view reason)> kick;
};

// The session-claim exchange of one device's re-wrap: every device of the owner names it alike.
inline constexpr std::string_view kRewrapClaimKind = "self_rewrap";
std::string rewrap_claim_subject(std::string_view device);

// The engine's blob storage for the re-wrap's key-grant emission; none (logged) when the engine
// holds no blob store, and re-wrapped sets then wait for the next boot's pending pass.
std::shared_ptr<const federation::BlobStorage> rewrap_blob_storage(const engine::EngineHandle& engine);

// The steps over the engine's directory, the node's consent signer and the session claims. With
// the engine's blob storage, a re-wrap also emits the key-grant sets it left owing, so the new
// wraps travel to the device; without it they wait for the node's next pending pass.
SelfRewrapSteps self_rewrap_steps(
    const engine::EngineServices& services,
    std::shared_ptr<const federation::BlobStorage> storage = nullptr);

// `node_key_ids`: the keys this node acts as (its own devices are never targets).
void rewrap_self_for_new_devices(const std::vector<std::string>& node_key_ids,
                                 const SelfRewrapSteps& steps);

// Forgets every re-wrap done (tests, and a process that stops serving).
void clear_attendance_register();

}  // namespace fenra::server::loops::reconcile
