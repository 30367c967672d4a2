#pragma once

// The hardware-token custody of the owner's Ed25519 half: a key in a PIV slot of a token reached
// through its PKCS#11 module. The slot's key is read and provisioned with OpenSC's `pkcs11-tool`
// as a child process; signatures are made by the module loaded into the process (one C_Sign per
// message). Every call blocks; signatures of one signer are serialized by its own lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::server::routes::self::identity {

struct PivSettings {
  std::string module_path;
  std::string piv_slot = "9c";
  std::string touch_policy = "cached";
  std::string pin_policy = "once";
  // The token's user PIN, handed to the tool through its environment; none: the tool cannot log
  // in (its standard input is closed), so a PIN-protected key does not open.
  std::optional<std::string> pin;
  std::optional<std::string> key_label;
  bool provision = false;
};

// The module path found at the usual install places, slot "9c", touch "cached", PIN "once", no
// PIN, no explicit key label, provisioning off.
PivSettings default_piv_settings();

// The explicit label, else the token's own object label of the slot.
std::string piv_key_label(const PivSettings& settings);

// Opens the slot's Ed25519 key; when it has none and both `mint` and the provisioning flag are
// set, generates one in the token first. KeyringError HardwareNotAvailable when the module is
// missing or the tool cannot run, KeyNotFound when the slot holds no usable key.
std::shared_ptr<const keyring::HardwareSigner> open_piv_signer(const PivSettings& settings,
                                                               std::string alias, bool mint);

}  // namespace fenra::server::routes::self::identity
