#pragma once

// The local signer's Ed25519 half seen as a classical signer, for the parts that take one (the
// attestation, a signer built under another name). It signs and names its key; it holds exactly
// the one key it was built with and makes or deletes none.

#include <memory>

namespace fenra::keyring {
class HardwareSigner;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::edge::assembly {

std::shared_ptr<const keyring::HardwareSigner> classical_signer_of(
    std::shared_ptr<const records::LocalSigner> local);

// The signer under the key id peers address it by: the federation key id of its Ed25519 key
// (its label, a hyphen and the key's fingerprint). A signer already so named is returned as it
// is; one named by a bare keystore alias signs through the same keys under the derived id.
std::shared_ptr<const records::LocalSigner> federation_named(
    std::shared_ptr<const records::LocalSigner> signer);

}  // namespace fenra::edge::assembly
