/*
 * Opens a holder's Ed25519 token key and USB-wrapped ML-DSA-65 key as a pair and can join them
 * into one hardware-rooted identity. open_holder_signers checks the folder, compares the public
 * key in the reader, opens the token and then unwraps the seed. That order puts the checks that
 * cost no PIN attempt first, and the unwrap needs the token key already open. Exceptions from
 * opening, unwrapping and joining are caught and become HolderError values with text for the
 * operator.
 */
#include "routes/accord/holder_signer.hpp"

#include <exception>
#include <filesystem>

#include "routes/accord/yubikey_tools.hpp"
#include "node/sign_in/text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pkcs11_signer.hpp"
#include "fenra/keyring/usb_wrapped_seed.hpp"
#include "fenra/verify/federation_identity.hpp"
#include "fenra/verify/self_at_login.hpp"
#include "routes/self/identity/token_signer.hpp"

namespace fenra::server::routes::accord {

namespace fs = std::filesystem;

namespace {

// Standard output as UTF-8 text, lines that begin "-----" dropped, the rest joined and
// trimmed, then standard base64; none when that fails or holds fewer than 32 bytes.
std::optional<std::string> reader_key(std::string_view output) {
  std::string body;
  std::size_t start = 0;
  // `start` may equal the size: output that ends in a newline yields one last empty line, and
  // empty output yields a single empty line, so neither needs a special case. When no newline is
  // left, `end` becomes the size and `start` moves past it, which ends the loop.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // With CRLF line ends a carriage return would otherwise stay inside the joined base64.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("-----")) body.append(line);
    start = end + 1;
  }
  std::vector<std::uint8_t> der;
  try {
    der = base::base64_decode(routes::auth::text::trim(body));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // An Ed25519 public key in SubjectPublicKeyInfo form is 44 bytes, a 12-byte header followed by
  // the raw 32-byte key, so the last 32 bytes are the key. They are encoded again because the
  // seats hold their keys as base64 text.
  if (der.size() < 32) return std::nullopt;
  return base::base64_encode(std::span<const std::uint8_t>(der).last(32));
}

}  // namespace

// Starting from the defaults keeps the settings that a request cannot name. The PIN is assigned
// even when the request has none, so a default PIN would not be carried over.
routes::self::identity::PivSettings holder_piv_settings(const HsmHolderRef& ref, const AdmittedModule& module) {
  routes::self::identity::PivSettings settings = routes::self::identity::default_piv_settings();
  settings.module_path = module.path();
  settings.piv_slot = ref.piv_slot.value_or("9c");
  settings.pin = ref.user_pin;
  return settings;
}

// The texts begin with a space because they are appended to a finished sentence. For example, 2 of
// 3 gives " This token has 2 of 3 PIN attempts left.", 1 of 3 gives the warning, and 0 gives the
// unlock advice whatever the maximum is.
std::string pin_attempts_note(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& tries) {
  if (!tries) return {};
  const auto [left, max] = *tries;
  if (left == 0) {
    return " This token's PIN is now LOCKED \u2014 unlock it with the PUK (`ykman piv access "
           "unblock-pin`) before retrying.";
  }
  if (left == 1) {
    return " WARNING: 1 of " + std::to_string(max) +
           " PIN attempts left \u2014 one more wrong PIN LOCKS this token and it will need the PUK.";
  }
  return " This token has " + std::to_string(left) + " of " + std::to_string(max) +
         " PIN attempts left.";
}

// Only a match with another seat gives a name. A `key_id` without a seat, output that is not a
// key, the holder's own key and a key that no seat has all give none, and the caller then goes on
// to open the token.
std::optional<std::string> foreign_holder_in_reader(const std::vector<records::ThresholdMember>& seats,
                                                    const std::string& key_id,
                                                    std::string_view reader_output) {
  const records::ThresholdMember* own = nullptr;
  for (const records::ThresholdMember& seat : seats) {
    if (seat.member_id == key_id) {
      own = &seat;
      break;
    }
  }
  if (own == nullptr) return std::nullopt;
  const std::optional<std::string> key = reader_key(reader_output);
  if (!key || *key == own->ed25519_public_key_base64) return std::nullopt;
  for (const records::ThresholdMember& seat : seats) {
    if (seat.ed25519_public_key_base64 == *key) return seat.member_id;
  }
  return std::nullopt;
}

std::variant<HolderSigners, HolderError> open_holder_signers(
    const std::string& key_id, const std::string& usb_path, const HsmHolderRef& pkcs11,
    const AdmittedModule& module, const std::vector<records::ThresholdMember>& seats) {
  // The error_code overload does not throw, so a missing path and a failed query both count as no
  // directory.
  std::error_code ec;
  if (!fs::is_directory(usb_path, ec)) {
    return HolderError{400, "the ML-DSA USB path is not a directory: " + usb_path +
                                " \u2014 insert the SAME USB key you provisioned this holder with"};
  }
  const routes::self::identity::PivSettings settings = holder_piv_settings(pkcs11, module);

  // The export reads only the public key: the guard spends no PIN attempt.
  bool seated = false;
  // Without a seat for `key_id` there is no key to compare with, so the export is not run.
  for (const records::ThresholdMember& seat : seats) seated = seated || seat.member_id == key_id;
  if (seated) {
    const Child exported = run_child("ykman", {"piv", "keys", "export", settings.piv_slot, "-"});
    // A `ykman` that cannot be started skips the guard instead of failing the step. Output that
    // holds no key has the same effect, because the comparison then returns none.
    if (exported.started) {
      if (const auto reader = foreign_holder_in_reader(seats, key_id, exported.out)) {
        std::string remaining;
        if (const auto tries = ykman_pin_tries()) {
          remaining = " " + std::to_string(tries->first) + " of " + std::to_string(tries->second) +
                      " PIN attempts remain.";
        }
        return HolderError{400, "the YubiKey in the reader is " + *reader +
                                    ", but this step is signing as " + key_id +
                                    ". No PIN attempt has been spent. Insert " + key_id +
                                    "'s YubiKey (and its USB), or switch this step to " + *reader +
                                    "." + remaining};
      }
    }
  }

  std::shared_ptr<const keyring::HardwareSigner> ed25519;
  // The label is made from the same settings whose slot the guard exported, so the check and the
  // open speak of one slot.
  try {
    keyring::Pkcs11SignerConfig config;
    config.module_path = settings.module_path;
    config.user_pin = settings.pin;
    config.object_label = routes::self::identity::piv_key_label(settings);
    ed25519 = keyring::Pkcs11Signer::create("accord-holder", std::move(config));
  } catch (const std::exception& error) {
    // The attempts are counted after the failure, so the note takes this try into account.
    return HolderError{400, "couldn't open your YubiKey's slot-" + settings.piv_slot +
                                " key: " + error.what() +
                                " \u2014 is the YubiKey inserted and the PIN correct?" +
                                pin_attempts_note(ykman_pin_tries())};
  }

  // The seed is unwrapped with the token key, so this step must follow the token open. `ed25519`
  // is only borrowed for the unwrap and is moved into the result once that has succeeded.
  try {
    auto mldsa = std::make_shared<const keyring::UsbWrappedMlDsa65Signer>(
        keyring::UsbWrappedMlDsa65Signer::open(usb_path, key_id, *ed25519));
    return HolderSigners{std::move(ed25519), std::move(mldsa)};
  } catch (const std::exception& error) {
    return HolderError{400, "couldn't re-open the USB-wrapped ML-DSA key for '" + key_id +
                                "' at " + usb_path + ": " + error.what() +
                                " \u2014 is this the SAME USB + YubiKey pair you provisioned this "
                                "holder with?"};
  }
}

std::variant<std::shared_ptr<const verify::HardwareRootedSigner>, HolderError>
open_holder_identity(const std::string& key_id, const std::string& usb_path,
                     const HsmHolderRef& pkcs11, const AdmittedModule& module,
                     const std::vector<records::ThresholdMember>& seats) {
  auto opened = open_holder_signers(key_id, usb_path, pkcs11, module, seats);
  // A failed open keeps its own status and text; 500 is left for the joining step below, which
  // starts with both keys already open.
  if (auto* error = std::get_if<HolderError>(&opened)) return std::move(*error);
  HolderSigners& signers = std::get<HolderSigners>(opened);
  try {
    return verify::require_ed25519_hardware_key(key_id, std::move(signers.ed25519),
                                                std::move(signers.mldsa65));
  } catch (const std::exception& error) {
    return HolderError{500, "build hardware-rooted identity: " + std::string(error.what())};
  }
}

}  // namespace fenra::server::routes::accord
