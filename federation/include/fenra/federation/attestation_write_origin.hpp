#pragma once

// Where an attestation write comes from. Every attestation write carries its origin down to the
// admission gate, and the directory capsule proxy turns each origin into its own DirectoryOp
// (PutAttestation, PutAttestationAuthored, PutAttestationSynced).

#include <string>
#include <variant>

namespace fenra::federation {

namespace write_origin {

// A direct write of an attestation: the plain put_attestation.
struct Direct {
  bool operator==(const Direct&) const = default;
};

// A write of an attestation that this node authored.
struct Authored {
  bool operator==(const Authored&) const = default;
};

// A write of an attestation received from a peer whose key id the transport authenticated.
struct Synced {
  std::string authenticated_peer_key_id;
  bool operator==(const Synced&) const = default;
};

}  // namespace write_origin

using AttestationWriteOrigin =
    std::variant<write_origin::Direct, write_origin::Authored, write_origin::Synced>;

}  // namespace fenra::federation
