#pragma once

// The three first-contact operations between an introduction and the directory:
//
// - first_contact_lookup: is a key id known. A directory that cannot be read refuses (code 8):
//   the gate fails closed and never lets a sender through as unknown.
// - first_contact_key_door, the registration Key door: a key record is admitted only after it
//   proves possession of its keys (a hybrid registration whose signed envelope names the record
//   and whose hybrid signature verifies, by its own keys or a registered signer's) and then only
//   as the directory's replicated key apply, or the introduction bridge, accepts it. A record
//   refused by the proof reaches neither.
// - apply_introduced_attestation: an introduced attestation handed to the same door.
//
// The answers carry codes only (the FirstContactRefusal numbers); the detailed texts go to the
// log under `fenra_edge::first_contact`. Nothing is retried or kept between calls; the
// operations may run concurrently and leave the ordering of writes to the directory or bridge.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
struct KeyRecord;
struct Attestation;
struct SignedKeyRecord;
struct SignedAttestation;
}  // namespace fenra::records

namespace fenra::edge {

class IntroductionBridge;

struct FirstContactContext {
  std::shared_ptr<const federation::FederationDirectory> directory;  // never null here
  std::shared_ptr<IntroductionBridge> bridge;                        // may be null
};

// (refused, code). Lookup: known (false, 1), unknown (false, 0), unreadable (true, 8). Key
// door: registered (false, 0), already held unchanged (false, 1), proof failed (true, 6), write
// refused (true, 7).
struct FirstContactAnswer {
  bool refused = false;
  std::uint8_t code = 0;
  bool operator==(const FirstContactAnswer&) const = default;
};

FirstContactAnswer first_contact_lookup(const FirstContactContext& context,
                                        std::string_view key_id);
FirstContactAnswer first_contact_key_door(const FirstContactContext& context,
                                          const records::KeyRecord& record);

// True when newly stored, false when already held; a string is the refusal text.
std::variant<bool, std::string> apply_introduced_attestation(
    const FirstContactContext& context, const records::SignedAttestation& attestation);

// The door bodies handed to the introduction bridge: {"record":{...}} with the key record's
// members in declaration order, and {"attestation":{...}} likewise (the attestation's defaults
// left out).
std::string key_record_door_body(const records::KeyRecord& record);
std::string attestation_door_body(const records::Attestation& attestation);

}  // namespace fenra::edge
