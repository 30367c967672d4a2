/*
 * Writes this node's key ids into the backend and lets boot go on only if each reads back as
 * written. The key id derived through the configuration plane becomes the node key; the self key
 * id is the pinned wire identity, or the derived id when none is pinned. The node key comes first,
 * and a failure there throws before the self key id is touched.
 */
#include "node/node_identity/backend_node_key.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "node/config_plane/config_plane.hpp"
#include "node/identity_pins.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/server/error.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::boot {

namespace {

constexpr std::string_view kComposeTarget = "fenra_server::compose";

}  // namespace

void set_backend_node_key(const engine::EngineHandle& engine) {
  const engine::EngineParts& parts = engine.parts();
  const node::config_plane::ConfigPlane plane = node::config_plane::config_plane_of(engine, nullptr);
  std::string derived;
  try {
    // The lambda borrows `plane` by reference, which works because run blocks until it has the
    // result.
    derived = engine.run([&] { return node::config_plane::node_federation_key_id(plane); });
  } catch (const std::exception& e) {
    // Adds which boot step failed, since the inner error alone would not tell.
    throw NodeError::context("resolve the engine's derived key id for the backend's node key", e);
  }
  parts.backend->set_node_key_id(derived);
  // Read back through the directory, not the backend object that was just written, so the check
  // covers the value that directory readers get.
  const std::optional<std::string> node_key =
      engine.run([&] { return plane.services.directory->node_key_id(); });
  // An empty optional differs from every string, so a key that was never stored fails here just
  // like a wrong one.
  if (node_key != derived) {
    throw NodeError("backend node key did not stick: set " + derived + ", read back " +
                    node_key.value_or("") +
                    " \u2014 the #916 re-wrap would skip every epoch this node minted");
  }
  base::log::info(kComposeTarget,
                  "backend node key SET (FenraEdge#768 / persist #916): epochs this node minted "
                  "are re-wrapped to a member's device that arrives late",
                  {{"node_key_id", derived}});

  // The wire identity, when pinned, is who this node signs as on the wire: the gate compares
  // writers against that key, or a de-admission signed here would never count as its own.
  const std::string declared = node::pinned_wire_identity().value_or(derived);
  // The pin is sampled once, just above, so the wire identity has to be pinned before this
  // function runs; a later pin would not change the self key id set here.
  std::optional<std::string> readback;
  parts.backend->set_self_key_id(declared);
  readback = parts.backend->self_key_id();
  // Logged as well as thrown: the log entry carries both ids as separate fields, whatever the
  // caller does with the exception. An unset id also counts as a mismatch and is shown as an empty
  // string.
  if (readback != declared) {
    base::log::error(
        kComposeTarget,
        "AV-77 peer de-admission gate FAILED TO ARM \u2014 set_self_key_id did not stick, so "
        "de-admission is DORMANT and a de-admitted peer would keep writing. Refusing to boot "
        "rather than serve with a sanction gate that silently does nothing (FenraPersist#543)",
        {{"expected", declared}, {"readback", readback.value_or("")}});
    throw NodeError("AV-77 arm failed: set_self_key_id(" + declared + ") read back as " +
                    readback.value_or(""));
  }
  base::log::info(kComposeTarget,
                  "AV-77 peer de-admission gate ARMED (FenraPersist#543) \u2014 a "
                  "`revocation:peer_admission:v1` row authored by this node now refuses that "
                  "peer's writes; readback confirms the gate is live",
                  {{"self_key_id", declared}});
}

}  // namespace fenra::server::boot
