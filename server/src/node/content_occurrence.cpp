#include "node/content_occurrence.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "node/identity_pins.hpp"
#include "node/content_sides.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/content_occurrence.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::node {

namespace {

namespace log = base::log;
using Outcome = std::variant<ProvisionedOccurrence, std::string>;

// The owner's occurrence held under the node key: the local row (what this node's reads use)
// and the signed row of the plane (what other nodes admit), either possibly absent.
struct Found {
  std::optional<records::IdentityOccurrence> local;
  std::optional<records::SignedIdentityOccurrence> plane;
  const records::IdentityOccurrence* row() const {
    if (local) return &*local;
    if (plane) return &plane->identity_occurrence;
    return nullptr;
  }
};

// The owner's signed occurrence under the node key: read by the owner's key, not by walking the
// whole plane (every chat send and drive write comes through here).
std::optional<records::SignedIdentityOccurrence> plane_row(const federation::FederationDirectory& directory,
                                                           const std::string& owner, const std::string& node) {
  for (records::SignedIdentityOccurrence& signed_row : directory.list_signed_identity_occurrences_for(owner)) {
    if (signed_row.identity_occurrence.occurrence_key_id == node) return std::move(signed_row);
  }
  return std::nullopt;
}

Found find_occurrence(const federation::FederationDirectory& directory, const std::string& owner,
                      const std::string& node) {
  Found found;
  try {
    for (records::IdentityOccurrence& o : directory.list_identity_occurrences_for(owner)) {
      if (o.occurrence_key_id == node) {
        found.local = std::move(o);
        break;
      }
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("list occurrences for " + owner + ": " + e.what());
  }
  try {
    found.plane = plane_row(directory, owner, node);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("list the signed occurrence plane: ") + e.what());
  }
  return found;
}

// Stores the occurrence under the host class and the content-KEM keys: signed under the node
// key when this process holds its signer (so replication carries it to the owner's other
// nodes), else as a local row.
void store_occurrence(const ContentOccurrenceSides& sides, const std::string& owner, const std::string& node,
                      const records::EncryptionPubkeys& keys, const std::optional<base::Instant>& valid_until) {
  if (sides.node_signer) {
    const records::SignedIdentityOccurrence occurrence = engine::sign_content_only_occurrence(
        *sides.node_signer,
        engine::ContentOnlyOccurrence{owner, node, sides.device_class, keys.x25519_base64, keys.ml_kem_768_base64,
                                      std::nullopt, valid_until},
        sides.clock ? sides.clock() : base::Instant::now());
    sides.directory->put_identity_occurrence(occurrence);
    if (sides.kick) sides.kick("content occurrence published");
    return;
  }
  records::IdentityOccurrence local;
  local.identity_key_id = owner;
  local.occurrence_key_id = node;
  local.device_class = sides.device_class;
  local.asserted_at = sides.clock ? sides.clock() : base::Instant::now();
  local.valid_until = valid_until;
  local.encryption_pubkeys = keys;
  sides.directory->put_identity_occurrence_local(local);
}

records::EncryptionPubkeys content_kem_keys(const ContentOccurrenceSides& sides) {
  try {
    const federation::ContentKemPublicKeys keys = sides.storage->load_or_init_content_kem_identity();
    return {keys.content_x25519_pubkey_b64, keys.content_ml_kem_768_pubkey_b64};
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("load the content-KEM identity: ") + e.what());
  }
}

enum class Decision { Created, Reclassed, ReclassNeedsSigner, Drifted, Current };

struct Decided {
  Decision decision;
  std::string from;  // the stored class, for the re-class outcomes
  records::EncryptionPubkeys keys;  // this node's content-KEM keys, as the pass read them
  Found found;                      // the occurrence as the pass found it
};

Decided decide(const Found& found, const std::string& node, const std::string& device_class,
               const records::EncryptionPubkeys& keys) {
  const records::IdentityOccurrence* row = found.row();
  if (row == nullptr) return {Decision::Created, {}, keys, found};
  if (row->device_class != device_class) {
    // Only the row's signer can re-issue it; a row this node wrote locally is its own.
    const bool ours = !found.plane || found.plane->attesting_key_id == node;
    return {ours ? Decision::Reclassed : Decision::ReclassNeedsSigner, row->device_class, keys, found};
  }
  if (row->encryption_pubkeys != keys) return {Decision::Drifted, {}, keys, found};
  return {Decision::Current, {}, keys, found};
}

// What the pass did, as the procedure reports it; the re-class outcomes name the class found
// and this host's.
records::ContentOccurrenceOutcome outcome_of(const Decided& decided, const std::string& device_class) {
  namespace o = records::content_occurrence_outcome;
  switch (decided.decision) {
    case Decision::Created: return o::Created{};
    case Decision::Reclassed: return o::Reclassed{decided.from, device_class};
    case Decision::ReclassNeedsSigner: return o::ReclassNeedsSigner{decided.from, device_class};
    case Decision::Drifted: return o::Drifted{};
    case Decision::Current: return o::AlreadyCurrent{};
  }
  return o::AlreadyCurrent{};
}

// One pass of find, decide and act, the drift overwrite aside (the caller logs and repeats).
Outcome publish_pass(const ContentOccurrenceSides& sides, const std::string& owner, const std::string& node,
                     const std::optional<std::string>& engine_key, Decided& decided) {
  const records::EncryptionPubkeys keys = content_kem_keys(sides);
  const Found found = find_occurrence(*sides.directory, owner, node);
  decided = decide(found, node, sides.device_class, keys);
  const std::optional<base::Instant> valid_until =
      found.row() != nullptr ? found.row()->valid_until : std::optional<base::Instant>{};
  switch (decided.decision) {
    case Decision::Created:
      try {
        store_occurrence(sides, owner, node, keys, std::nullopt);
      } catch (const std::exception& e) {
        return "register content occurrence " + node + ": " + e.what();
      }
      break;
    case Decision::Reclassed:
      try {
        store_occurrence(sides, owner, node, keys, valid_until);
      } catch (const std::exception& e) {
        return "reclass content occurrence " + node + ": " + e.what();
      }
      break;
    case Decision::ReclassNeedsSigner:
      log::warn(kEdgeOccurrenceTarget,
                "content occurrence is SIGNED under another device_class \u2014 left as it is; only its signer (the "
                "owner) can re-issue it under the new class, so the replication audience follows the old class "
                "until then (FENRAEdge#799)",
                {{"identity", owner}, {"occurrence", node}, {"from", decided.from}, {"to", sides.device_class}});
      break;
    case Decision::Drifted:
      break;
    case Decision::Current:
      // Held here but missing from the plane: published again so the owner's other nodes learn
      // of it; the keys stay, so every grant already wrapped to them still opens.
      if (!found.plane && sides.node_signer) {
        try {
          store_occurrence(sides, owner, node, keys, valid_until);
        } catch (const std::exception& e) {
          log::warn(kEdgeOccurrenceTarget,
                    "content occurrence held here but NOT published \u2014 the owner's other nodes cannot wrap "
                    "keys to this node until it is",
                    {{"identity", owner}, {"occurrence", node}, {"error", e.what()}});
        }
      }
      break;
  }
  if (engine_key && *engine_key != node) {
    log::info(kBackendTarget,
              "content occurrence provisioned under the WIRE node key \u2014 this install is actor/node split and "
              "the owner-binding names the node, not the engine",
              {{"occurrence", node}, {"engine_key", *engine_key},
               {"owner", owner}});
  }
  return ProvisionedOccurrence{node, outcome_of(decided, sides.device_class)};
}

}  // namespace

Outcome provision_content_occurrence(const ContentOccurrenceSides& sides, const std::string& owner) {
  try {
    if (!sides.directory) return std::string("this node has no directory");
    if (!sides.storage) return std::string(kNoReadBackend);
    std::optional<std::string> engine_key;
    try {
      if (sides.engine_key) engine_key = sides.engine_key();
    } catch (const std::exception&) {
      engine_key.reset();  // absent: the occurrence is the engine's own
    }
    std::string node;
    try {
      node = sides.node_key_id();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    // An engine key other than the node key: an install whose actor and node keys are split.
    Decided decided{};
    Outcome pass = publish_pass(sides, owner, node, engine_key, decided);
    if (auto* error = std::get_if<std::string>(&pass)) return *error;
    switch (decided.decision) {
      case Decision::Reclassed:
        log::warn(kBackendTarget,
                  "content occurrence RE-CLASSED to this host's device class \u2014 self and family content reach "
                  "it again (persist v53 S1)",
                  {{"occurrence", node}, {"from", decided.from}, {"to", sides.device_class}});
        break;
      case Decision::ReclassNeedsSigner:
        log::warn(kBackendTarget,
                  "content occurrence carries the wrong device class and is the owner's signed row \u2014 re-issued "
                  "by the self_at_login fold when the owner's pen is present (persist v53 S1)",
                  {{"occurrence", node}, {"from", decided.from}, {"to", sides.device_class}});
        break;
      case Decision::Drifted: {
        const records::EncryptionPubkeys& keys = decided.keys;
        const Found& found = decided.found;
        std::optional<base::Instant> valid_until;
        try {
          records::IdentityOccurrence overwritten = *found.row();
          valid_until = overwritten.valid_until;
          overwritten.encryption_pubkeys = keys;
          overwritten.asserted_at = sides.clock ? sides.clock() : base::Instant::now();
          // A signed row is not replaced by a local write; the publication below replaces it.
          sides.directory->put_identity_occurrence_local(overwritten);
        } catch (const std::exception& e) {
          return "overwrite the drifted 0.5.207 occurrence " + node + ": " + e.what();
        }
        if (sides.node_signer) {
          try {
            store_occurrence(sides, owner, node, keys, valid_until);
          } catch (const std::exception& e) {
            return "register content occurrence " + node + ": " + e.what();
          }
        }
        Decided again{};
        Outcome repeated = publish_pass(sides, owner, node, engine_key, again);
        if (auto* error = std::get_if<std::string>(&repeated)) return *error;
        log::info(kBackendTarget,
                  "content occurrence migrated from 0.5.207's SelfEncKeys pubkeys to the content-KEM identity "
                  "(FenraServer#596)",
                  {{"identity", owner},
                   {"occurrence", node},
                   {"again", records::debug_text(outcome_of(again, sides.device_class))}});
        break;
      }
      case Decision::Created:
      case Decision::Current: break;
    }
    return ProvisionedOccurrence{node, outcome_of(decided, sides.device_class)};
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::string derived_node_key_id(const engine::EngineServices& services) {
  if (auto pinned = node::pinned_wire_identity()) return *pinned;
  try {
    return engine::federation_key_id_of(services);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("resolve this node's derived key id: ") + e.what());
  }
}

ContentOccurrenceSides engine_occurrence_sides(const engine::EngineHandle& engine,
                                               std::function<void(std::string_view)> kick) {
  const engine::EngineParts& parts = engine.parts();
  if (!parts.backend) throw std::runtime_error(std::string(kNoReadBackend));
  ContentOccurrenceSides sides;
  sides.directory = parts.services.directory;
  sides.storage = node::engine_blob_storage(engine);
  const engine::EngineServices services = parts.services;
  sides.engine_key = [services] { return engine::federation_key_id_of(services); };
  sides.node_key_id = [services] { return derived_node_key_id(services); };
  // A node publishes only its own occurrence: the signer must name the node key.
  if (parts.local_signer) {
    try {
      if (engine::derive_key_id(*parts.local_signer) == derived_node_key_id(services)) {
        sides.node_signer = parts.local_signer;
      }
    } catch (const std::exception&) {
      // No node key: the procedure reports that itself.
    }
  }
  sides.device_class = std::string(kOwnOccurrenceClass);
  sides.clock = services.clock;
  sides.kick = std::move(kick);
  return sides;
}

std::variant<ProvisionedOccurrence, std::string> provision_owner_content_occurrence(
    const engine::EngineHandle& engine, const std::string& owner_key_id, std::function<void(std::string_view)> kick) {
  try {
    return provision_content_occurrence(engine_occurrence_sides(engine, std::move(kick)), owner_key_id);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace fenra::server::node
