#pragma once

// The accord holder's two keys, opened for one signed step: the Ed25519 key in a PIV slot of the
// holder's token (through its PKCS#11 module) and the ML-DSA-65 key whose seed lies wrapped on
// the holder's USB folder, unwrapped with a signature of that same token. Before any PIN attempt
// is spent the public key in the reader is compared with the seated holders', so that another
// holder's token is named rather than tried. Nothing is kept between calls; every failure is a
// ready (status, message) pair for json_error.
//
// Blocking: `ykman` runs, the token open and the unwrap (which waits for a touch) block the
// calling thread. No lock is held.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "routes/accord/token_access.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace fenra::keyring
namespace fenra::verify {
class HardwareRootedSigner;
}
namespace fenra::server::routes::self::identity {
struct PivSettings;
}

namespace fenra::server::routes::accord {

// The request's `pkcs11` object; an absent object means all three absent.
struct HsmHolderRef {
  std::optional<std::string> user_pin;  // secret: handed to the token, never logged
  // Only a choice among the modules the operator allows (admit_token_work); the module loaded
  // is always the admitted one.
  std::optional<std::string> module_path;
  std::optional<std::string> piv_slot;
};

struct HolderError {
  int status = 400;
  std::string message;
};

struct HolderSigners {
  std::shared_ptr<const keyring::HardwareSigner> ed25519;
  std::shared_ptr<const keyring::PqcSigner> mldsa65;
};

// The default PIV settings with the admitted module, and the slot (else "9c") and the PIN (else
// none) of `ref`.
routes::self::identity::PivSettings holder_piv_settings(const HsmHolderRef& ref, const AdmittedModule& module);

// The note a failed open carries about the token's PIN attempts; empty without a count.
std::string pin_attempts_note(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& tries);

// The key id of the seated holder whose token is in the reader when it is not `key_id`'s own;
// none when the guard passes or cannot run. `reader_output` is `ykman piv keys export {slot} -`.
std::optional<std::string> foreign_holder_in_reader(const std::vector<records::ThresholdMember>& seats,
                                                    const std::string& key_id,
                                                    std::string_view reader_output);

// `key_id` and `usb_path` come trimmed; the token is reached through `module`. `seats` are the
// seated holders the wrong-token guard compares against (the program's holder seed).
std::variant<HolderSigners, HolderError> open_holder_signers(
    const std::string& key_id, const std::string& usb_path, const HsmHolderRef& pkcs11,
    const AdmittedModule& module, const std::vector<records::ThresholdMember>& seats);
std::variant<std::shared_ptr<const verify::HardwareRootedSigner>, HolderError>
open_holder_identity(const std::string& key_id, const std::string& usb_path,
                     const HsmHolderRef& pkcs11, const AdmittedModule& module,
                     const std::vector<records::ThresholdMember>& seats);

}  // namespace fenra::server::routes::accord
