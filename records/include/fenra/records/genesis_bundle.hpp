#pragma once

// A genesis bundle: what a founding ceremony produces to seed a node's trust root. It names the
// family it founds, the key records of the accord holders and of the serving nodes, the
// founding rows (delegation and other attestation rows, then the family and community
// records), and the holders' authorizations of the bundle. The bundle itself is not a signed
// row; the authorizations are hybrid signatures over a digest of its signed body, checked by
// the genesis layer, not here.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::records {

// One holder's authorization; both signatures are carried as text, undecoded.
struct GenesisAuthorization {
  std::string holder_key_id;
  std::string signature_classical;  // base64 of the 64-byte Ed25519 signature
  std::string signature_pqc;        // base64 of the 3309-byte ML-DSA-65 signature

  bool operator==(const GenesisAuthorization&) const = default;
};

using GenesisRosterRecord = std::variant<SignedFamily, SignedCommunity>;

struct GenesisBundle {
  std::uint32_t version = 0;  // any value is accepted
  std::string family_key_id;
  std::vector<SignedKeyRecord> holders;
  std::vector<SignedKeyRecord> serve_nodes;
  std::string consensus_protocol;                   // e.g. "quorum:2/3"; kept unparsed
  std::vector<SignedAttestation> attestations;      // the row elements, in wire order
  std::vector<GenesisRosterRecord> roster_records;  // the family and community elements
  std::vector<GenesisAuthorization> authorizations;
  std::string produced_at;  // RFC 3339 text, kept unchanged

  bool operator==(const GenesisBundle&) const = default;
};

// The bundle as read from the wire, before its `attestations` list is split by element kind.
struct GenesisBundleWireIn {
  std::uint32_t version = 0;
  std::string family_key_id;
  std::vector<SignedKeyRecord> holders;
  std::vector<SignedKeyRecord> serve_nodes;
  std::string consensus_protocol;
  std::vector<base::json::Value> attestations;
  std::vector<GenesisAuthorization> authorizations;
  std::string produced_at;

  bool operator==(const GenesisBundleWireIn&) const = default;
};

}  // namespace fenra::records
