#pragma once

// The local signer's Ed25519 half seen as a classical signer, for the parts that take one (the
// attestation, a signer built under another name): the records library's local-signer adapter,
// which signs and names its key and refuses key management and platform attestation.

#include <memory>
#include <string>

namespace fenra::keyring {
class HardwareSigner;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::edge::assembly {

std::shared_ptr<const keyring::HardwareSigner> classical_signer_of(
    std::shared_ptr<const records::LocalSigner> local);

// The signer under the node's federation key id when the signer is named by a bare alias and
// that id is the one its alias and key derive (the label, a hyphen and the key's fingerprint):
// it then signs through the same keys under the id peers address the node by. A signer whose
// key id already names its key, or any other, is returned as it is.
std::shared_ptr<const records::LocalSigner> federation_named(
    std::shared_ptr<const records::LocalSigner> signer, const std::string& federation_key_id);

}  // namespace fenra::edge::assembly
