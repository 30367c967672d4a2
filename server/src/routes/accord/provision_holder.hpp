#pragma once

// Provisioning an accord holder on the machine their token and USB key are plugged into: the
// Ed25519 key already in a PIV slot, a fresh ML-DSA-65 key wrapped onto the USB folder under
// that slot key, the holder's self-signed key record and the custody attestation binding both
// keys to the token's attestation chain. Nothing is registered in the directory: the custody
// attestation and the holder bundle go to the signed-object outbox and back to the caller.
//
// Blocking: the `ykman` runs, the token open and the three signs (each waiting for a touch)
// block the calling thread; no lock is held. The PIN is handed to the token and to `ykman` and
// is never logged or answered.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "routes/accord/holder_signer.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/verify/federation_self_record.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::keyring {
class HardwareSigner;
}

namespace fenra::server::routes::accord {

struct ProvisionHolderRequest {
  std::string key_id;
  std::string mldsa_usb_path;
  std::optional<HsmHolderRef> pkcs11;
  std::optional<std::string> attestation_9c_der_base64;
  std::optional<std::vector<std::string>> attestation_chain_ders_base64;
};

struct HolderCustody {
  records::KeyRecord holder_record;
  verify::SignedMrgObject custody_attestation;
};

// The three signs, in order: the ML-DSA-65 wrap (the seed file lands in `usb_dir`), the holder
// record, the custody envelope. An error text otherwise; a wrap that does not open again leaves
// no seed file.
std::variant<HolderCustody, std::string> provision_holder_custody(
    const std::string& usb_dir, const std::shared_ptr<const keyring::HardwareSigner>& slot,
    const std::string& key_id, const std::vector<std::uint8_t>& attestation_9c_der,
    const std::vector<std::vector<std::uint8_t>>& chain_ders, const std::string& provisioned_at);

// {"custody_attestation", "holder_record", "key_id"}.
base::json::Value holder_bundle(const HolderCustody& custody, const std::string& key_id);

// The handler of POST /v1/accord/provision-holder: the request's own checks, the owner's session
// and the module (admit_token_work), then the procedure.
http::Response provision_holder(const TokenAccess& access, const http::Request& request);
// `request` passed the route's checks; `key_id` and `mldsa_usb_path` come trimmed; the token is
// reached through `module`.
http::Response provision_portable_holder(const ProvisionHolderRequest& request,
                                         const AdmittedModule& module);

}  // namespace fenra::server::routes::accord
