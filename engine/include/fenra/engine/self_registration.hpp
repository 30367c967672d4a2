#pragma once

// The node's own row in `federation_keys`: minting it from the engine's signer, and re-signing
// it so that its registration envelope binds its subject.
//
// Registration writes a self-signed row (`scrub_key_id` = `key_id` = the derived federation key
// id). With a LocalSigner the row stands for it: its Ed25519 key under its own derived key id and
// its ML-DSA-65 key, signed hybrid (classically when it has no post-quantum half), so it is the
// row that verifies what the node signs. Only an engine without one registers its key-store
// signer, classically. A rebind replaces only the registration proof of a self-signed row the node
// already holds, never what the row claims or its keys; a refusal is an outcome, never an error.
// Only failures to derive, read, sign, canonicalize or store are errors (records::FederationError).
//
// Blocking and stateless: the directory, a hardware-held key and the post-quantum signer are
// reached on the calling thread (async callers go through the blocking pool); no lock is held
// across any of them. A rebind that races another writer of the same row is refused with
// "store_conflict" by the directory's guarded write instead of overwriting it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::records {
struct KeyRecord;
struct SignedKeyRecord;
}  // namespace fenra::records

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::engine {

// What the key-record replacement plan decided for a presented record, read-only and before
// any write: refused with a reason, no stored row (Insert), one of the two anchor-scrub
// transitions (Upgrade, Supersede), a verified rebind (Rebind) or nothing to change.
namespace key_record_plan {
struct Insert {};
struct Upgrade {};
struct Supersede {};
struct Rebind {};
struct Unchanged {};
}  // namespace key_record_plan

using KeyRecordPlan =
    std::variant<records::Refused<records::KeyApplyRefusal>, key_record_plan::Insert,
                 key_record_plan::Upgrade, key_record_plan::Supersede, key_record_plan::Rebind,
                 key_record_plan::Unchanged>;

// The replacement plan over the engine's directory; throws FederationError, which the rebind
// door returns unchanged.
using KeyRecordPlanner =
    std::function<KeyRecordPlan(const federation::FederationDirectory&, const records::KeyRecord&)>;

// The directory's key-record replacement plan in the shape the rebind procedures take it: the
// planner every caller outside tests hands them.
KeyRecordPlan plan_key_record(const federation::FederationDirectory& directory,
                              const records::KeyRecord& offered);

using RebindOutcome =
    std::variant<records::Rebound, records::Unchanged, records::Refused<records::KeyApplyRefusal>>;

// The canonical JSON of an outcome: {"outcome":"rebound"}, {"outcome":"unchanged"} or
// {"outcome":"refused","reason":"<reason word>"}.
std::string rebind_outcome_json(const RebindOutcome& outcome);

struct SelfKeyRegistration {
  std::string identity_type;
  std::string identity_ref;
  std::optional<base::Instant> valid_until;
  // Absent: an empty object. The subject binding is written into it before it is signed.
  std::optional<base::json::Value> registration_envelope;
  std::vector<std::string> roles;
};

// Mints and stores this node's self-signed key record; returns its key id (the derived one,
// never the key-store alias), which callers thread back as the attester of later emissions.
// The key id is recorded in the store's node-key-id slot before anything else can fail, and
// stays there when a later step does. The directory refuses a different row under an existing
// key id; its errors pass unchanged.
std::string register_self_federation_key(const EngineServices& services,
                                         const SetNodeKeyId& set_node_key_id,
                                         const SelfKeyRegistration& registration);

// Re-signs this node's stored row over an envelope that binds its subject, then applies it as
// rebind_key_record does. Unchanged, with nothing signed, when the stored envelope binds already.
RebindOutcome rebind_self_federation_key(const EngineServices& services,
                                         const KeyRecordPlanner& plan,
                                         std::string_view identity_type);

// Applies a self-signed re-signing of a registration the directory holds. A record signed by
// another key is refused ("not_self_signed") without touching the directory.
RebindOutcome rebind_key_record(const EngineServices& services, const KeyRecordPlanner& plan,
                                const records::SignedKeyRecord& record);

}  // namespace fenra::engine
