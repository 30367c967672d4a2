// Out-of-line anchors of the three keyring interfaces, and the default challenge attestation.

#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"

namespace fenra::keyring {

HardwareSigner::~HardwareSigner() = default;

PlatformAttestation HardwareSigner::attestation_with_challenge(
    std::span<const std::uint8_t> /*challenge*/) const {
  return attestation();
}

PqcSigner::~PqcSigner() = default;

SecureBlobStorage::~SecureBlobStorage() = default;

}  // namespace fenra::keyring
