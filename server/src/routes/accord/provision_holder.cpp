/*
 * Turns one request into a portable holder's custody: an ML-DSA-65 key on a USB folder wrapped by
 * a YubiKey, a signed key record and a signed custody attestation. provision_holder parses the
 * body and gets the token work admitted, then provision_portable_holder tests the folder, opens
 * the slot key and gathers the attestation certificates. provision_holder_custody makes the three
 * signatures, and holder_bundle joins the results for the response. Copies also go to the outbox,
 * where a failed write is logged and does not fail the request. The token is asked to sign for
 * custody after the other inputs are in hand.
 */
#include "routes/accord/provision_holder.hpp"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>

#include "routes/accord/accord_object.hpp"
#include "routes/accord/outbox.hpp"
#include "routes/accord/yubikey_tools.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/sign_in/text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pkcs11_signer.hpp"
#include "fenra/keyring/usb_wrapped_seed.hpp"
#include "fenra/verify/federation_identity.hpp"
#include "fenra/verify/self_at_login.hpp"
#include "routes/self/identity/token_signer.hpp"

namespace fenra::codecs {
// An explicit specialisation must be declared before a use that would instantiate it, so this
// table stands ahead of the request's, whose pkcs11 member holds this type.
template <>
inline constexpr auto fields<server::routes::accord::HsmHolderRef> = table<server::routes::accord::HsmHolderRef>(
    "HsmHolderRef", optional_null("user_pin", &server::routes::accord::HsmHolderRef::user_pin),
    optional_null("module_path", &server::routes::accord::HsmHolderRef::module_path),
    optional_null("piv_slot", &server::routes::accord::HsmHolderRef::piv_slot));
// Required here means present in the JSON; a blank key_id or mldsa_usb_path still parses and is
// refused later by provision_holder, after trimming.
template <>
inline constexpr auto fields<server::routes::accord::ProvisionHolderRequest> =
    table<server::routes::accord::ProvisionHolderRequest>(
        "ProvisionHolderRequest",
        required("key_id", &server::routes::accord::ProvisionHolderRequest::key_id),
        required("mldsa_usb_path", &server::routes::accord::ProvisionHolderRequest::mldsa_usb_path),
        optional_null("pkcs11", &server::routes::accord::ProvisionHolderRequest::pkcs11),
        optional_null("attestation_9c_der_base64",
                      &server::routes::accord::ProvisionHolderRequest::attestation_9c_der_base64),
        optional_null("attestation_chain_ders_base64",
                      &server::routes::accord::ProvisionHolderRequest::attestation_chain_ders_base64));
}  // namespace fenra::codecs

namespace fenra::server::routes::accord {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::accord_provision";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The view is built with an explicit length, so zero bytes inside a certificate or key are hashed
// like the rest.
std::string hex_sha256(std::span<const std::uint8_t> bytes) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// An exit code of 1 reads "Some(1)"; a child that left no code reads "None".
std::string exit_word(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

// Three outcomes: both members at their defaults when a certificate was found, generated set when
// one was made, error set when the repair failed. The last two never occur together.
struct SlotRepair {
  bool generated = false;  // false with no error: the slot had its certificate already
  std::optional<std::string> error;
};

// A slot whose key has no certificate is not listed by the token's PKCS#11 module: a
// self-signed one is generated over the slot's own public key when the PIN allows.
SlotRepair repair_slot_certificate(const routes::self::identity::PivSettings& settings,
                                   const std::string& key_id) {
  // The trailing "-" sends the certificate to standard output. A child that does not start, exits
  // non-zero or prints nothing counts as having no certificate, and control goes on to the repair.
  const Child present = run_child("ykman", {"piv", "certificates", "export", settings.piv_slot, "-"});
  if (present.started && present.exit_code == 0 && !present.out.empty()) return {};
  // A self-signed certificate needs a signature by the slot's private key, which the PIN unlocks,
  // so without a PIN the repair stops here.
  if (!settings.pin) {
    return {false, "slot " + settings.piv_slot +
                       " has a key but no certificate, and no PIN was supplied to generate one"};
  }
  const ToolResult key = run_ykman({"piv", "keys", "export", settings.piv_slot, "-"});
  if (!key.ok) return {false, "export slot " + settings.piv_slot + " public key: " + key.error};
  // The public key exported just above is fed to the child's standard input, which the final "-"
  // names as the key source. The private key stays on the token and signs there.
  const Child made = run_child("ykman",
                               {"piv", "certificates", "generate", "--pin", *settings.pin,
                                "--subject", "CN=fenra-accord-" + key_id, settings.piv_slot, "-"},
                               {}, key.output);
  if (!made.started) return {false, "run `ykman certificates generate`: " + made.start_error};
  if (!made.input_error.empty()) return {false, "write pubkey to ykman: " + made.input_error};
  // The exit code is optional, and an empty optional compares unequal to 0, so a child without a
  // code is also taken as failed.
  if (made.exit_code != 0) {
    return {false, "`ykman piv certificates generate " + settings.piv_slot + "` failed (exit " +
                       exit_word(made.exit_code) + "): " + std::string(routes::auth::text::trim(made.err))};
  }
  return {true, std::nullopt};
}

// Gives the bytes, or the decoder's message as text so that the caller can put the request field's
// name in front of it. Surrounding whitespace, such as a pasted final newline, is trimmed first.
std::variant<std::vector<std::uint8_t>, std::string> decode_der(std::string_view text) {
  try {
    return base::base64_decode(routes::auth::text::trim(text));
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// Failures end in a warning here because the caller returns the same bundle in its response; the
// file is a copy.
void write_bundle(const json::Value& bundle, const std::string& key_id) {
  try {
    const fs::path dir = outbox_dir() / "accord_holder";
    // outbox_object_path merely computes a path, so the folder has to exist before the stream is
    // opened. The literal kind in the folder name and in the call below must stay the same.
    fs::create_directories(dir);
    const fs::path path = outbox_object_path("accord_holder", key_id);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << json::write_pretty(bundle);
    // Closing flushes the buffer, so the stream is tested after it; a full disk may not show
    // before then.
    out.close();
    if (!out) throw std::runtime_error("write " + path.string() + " failed");
    base::log::info(kTarget,
                    "accord provision-holder: holder bundle saved to the MRG outbox (pass to "
                    "verify to wrap + register)",
                    {{"path", path.string()}});
  } catch (const std::exception& error) {
    base::log::warn(kTarget, "accord provision-holder: could NOT write the holder bundle to the outbox",
                    {{"error", error.what()}});
  }
}

}  // namespace

// Makes all three signatures or returns the text of the first failure, never a partly filled
// custody. Nothing in this function removes what the wrap has written to usb_dir, so a failure in
// the second or third signature leaves that file behind.
std::variant<HolderCustody, std::string> provision_holder_custody(
    const std::string& usb_dir, const std::shared_ptr<const keyring::HardwareSigner>& slot,
    const std::string& key_id, const std::vector<std::uint8_t>& attestation_9c_der,
    const std::vector<std::vector<std::uint8_t>>& chain_ders, const std::string& provisioned_at) {
  try {
    // Sign one: the wrap, written and opened again before anything is signed with it.
    auto mldsa = std::make_shared<const keyring::UsbWrappedMlDsa65Signer>(
        keyring::UsbWrappedMlDsa65Signer::provision(usb_dir, key_id, *slot));
    const std::vector<std::uint8_t> mldsa_public = mldsa->public_key();
    // Joins the token's Ed25519 key and the USB's ML-DSA-65 key into the one signer used for both
    // the record and the envelope.
    const auto signer = verify::require_ed25519_hardware_key(key_id, slot, mldsa);

    // Sign two: the holder's own key record.
    HolderCustody custody;
    // provisioned_at goes into the record here, into the envelope's signed_at and into the
    // attestation's created_at, so the three carry the same time.
    custody.holder_record = verify::build_federation_self_record(*signer, "accord_holder",
                                                                 provisioned_at, std::nullopt, {});

    // Sign three: the custody envelope (its members in byte order of their names).
    json::Array chain_sha, chain_hex;
    // Both arrays are filled in one pass, so entry i of the digests belongs to entry i of the hex
    // certificates. The digests go inside the signed envelope and the certificates outside it;
    // hashing each decoded certificate ties it back to what was signed.
    for (const auto& der : chain_ders) {
      chain_sha.push_back(json::Value(hex_sha256(der)));
      chain_hex.push_back(json::Value(base::hex_encode(der)));
    }
    // A new member has to be pushed at its sorted place: "mldsa65_public_key_sha256" comes before
    // "signed_at", and "yubikey_attestation_chain_sha256" before
    // "yubikey_piv_attestation_9c_sha256" because 'a' sorts below 'p'.
    json::Object envelope;
    envelope.push_back("custody_tier", json::Value("portable_2fa"));
    envelope.push_back("ed25519_public_key_base64", json::Value(base::base64_encode(slot->public_key())));
    envelope.push_back("holder_key_id", json::Value(key_id));
    // An ML-DSA-65 public key is 1952 bytes, so the envelope holds its 64-digit SHA-256, while the
    // 32-byte Ed25519 key is given in full.
    envelope.push_back("mldsa65_public_key_sha256", json::Value(hex_sha256(mldsa_public)));
    envelope.push_back("signed_at", json::Value(provisioned_at));
    envelope.push_back("yubikey_attestation_chain_sha256", json::Value(std::move(chain_sha)));
    envelope.push_back("yubikey_piv_attestation_9c_sha256",
                       json::Value(hex_sha256(attestation_9c_der)));
    // The envelope is moved into the call and must not be used afterwards. The body below takes
    // the value handed back with the signatures instead of building the envelope a second time.
    const verify::SignedCanonicalValue signed_envelope =
        signer->sign_canonical_value(json::Value(std::move(envelope)));

    json::Object body;
    body.push_back("ed25519_signature_base64", json::Value(signed_envelope.signatures.ed25519));
    body.push_back("mldsa65_signature_base64", json::Value(signed_envelope.signatures.ml_dsa_65));
    body.push_back("signed_envelope", signed_envelope.value);
    body.push_back("yubikey_attestation_chain_hex", json::Value(std::move(chain_hex)));
    body.push_back("yubikey_piv_attestation_9c_hex",
                   json::Value(base::hex_encode(attestation_9c_der)));
    custody.custody_attestation.kind = "accord_holder_custody_attestation";
    custody.custody_attestation.key_id = key_id;
    custody.custody_attestation.created_at = provisioned_at;
    custody.custody_attestation.body = json::Value(std::move(body));
    return custody;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// The attestation is written to its signed-object text and parsed again, so it sits in the bundle
// as a nested object and not as a quoted string.
json::Value holder_bundle(const HolderCustody& custody, const std::string& key_id) {
  json::Object bundle;
  bundle.push_back("custody_attestation",
                   json::parse(verify::signed_mrg_object_text(custody.custody_attestation)));
  bundle.push_back("holder_record", codecs::key_record_value(custody.holder_record));
  bundle.push_back("key_id", json::Value(key_id));
  return json::Value(std::move(bundle));
}

// Expects trimmed, non-empty fields and a module already admitted by the caller. The steps run
// from cheap to costly, folder, slot key, certificates, then signatures, so a bad input ends the
// request before the holder is asked for the custody signatures. Failures before signing answer
// 400.
http::Response provision_portable_holder(const ProvisionHolderRequest& request,
                                         const AdmittedModule& module) {
  const std::string& path = request.mldsa_usb_path;
  const std::string& key_id = request.key_id;
  // With the error_code overload a missing or unreadable path gives false instead of throwing, and
  // so gets the same answer as a path that is a plain file.
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    return node::sign_in::json_error(400, "the ML-DSA USB path is not a directory: " + path +
                                     " \u2014 insert your USB key and choose its folder");
  }
  {
    // Really writes a file, since a read-only mount can refuse a write that the folder's
    // permission bits would allow. The process id in the name keeps two processes from using the
    // same probe.
    const fs::path probe = fs::path(path) / (".fenra-accord-write-probe-" + std::to_string(::getpid()));
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (out) out << "fenra";
    out.close();
    if (!out) {
      // errno is read before the remove below, which could overwrite it.
      const std::string why = std::error_code(errno, std::generic_category()).message();
      fs::remove(probe, ec);
      return node::sign_in::json_error(400, "the ML-DSA USB path is not writable (" + path + "): " + why +
                                       " \u2014 check the USB is mounted read-write");
    }
    fs::remove(probe, ec);
  }
  // An absent pkcs11 member is treated as a reference with no field set, so the settings are built
  // by the same call in both cases.
  const routes::self::identity::PivSettings settings =
      holder_piv_settings(request.pkcs11.value_or(HsmHolderRef{}), module);
  const std::string& slot_name = settings.piv_slot;
  base::log::info(kTarget, "accord provision-holder: opening the holder's YubiKey Ed25519 (slot " +
                               slot_name + ")");

  // A slot that has its certificate needs no repair and logs nothing.
  if (const SlotRepair repair = repair_slot_certificate(settings, request.key_id); repair.error) {
    base::log::warn(kTarget,
                    "accord provision-holder: could not auto-generate the slot certificate \u2014 "
                    "the open may fail",
                    {{"error", *repair.error}});
  } else if (repair.generated) {
    base::log::info(kTarget,
                    "accord provision-holder: auto-generated the slot certificate (ykcs11 "
                    "enumeration fix)");
  }

  // Declared outside the try because the custody step needs it later; the shared pointer also lets
  // the combined signer hold the same open key.
  std::shared_ptr<const keyring::HardwareSigner> slot;
  try {
    keyring::Pkcs11SignerConfig config;
    config.module_path = settings.module_path;
    config.user_pin = settings.pin;
    // The key is looked up on the token by the label derived from these settings, so the label and
    // the slot repaired above must come from the same settings object.
    config.object_label = routes::self::identity::piv_key_label(settings);
    slot = keyring::Pkcs11Signer::create("accord-holder", std::move(config));
  } catch (const std::exception& e) {
    const std::string error = e.what();
    base::log::warn(kTarget,
                    "accord provision-holder: could NOT open the YubiKey slot key (even after the "
                    "cert auto-fix) \u2014 check the YubiKey is inserted, FIPS-approved, and the "
                    "PIN correct");
    // The upgrade advice needs two signs: an error text that speaks of a missing key, and a probe
    // that answers a definite false. A probe result of true or of no value falls through to the
    // general message, and for other errors the probe is not run at all.
    const bool missing_key = error.find("Key not found") != std::string::npos ||
                             error.find("Private key") != std::string::npos;
    if (missing_key && pkcs11_ed25519_probe(settings.module_path) == std::optional<bool>(false)) {
      return node::sign_in::json_error(
          400, "your YubiKey slot-" + slot_name +
                   " is fine, but this HOST's PKCS#11 module (ykcs11/yubico-piv-tool) is TOO OLD "
                   "to use an Ed25519 PIV key \u2014 it can't expose the private key to the signer "
                   "(root cause: " +
                   error +
                   "). UPGRADE yubico-piv-tool to \u2265 2.5.0 (Ubuntu 24.04 ships 2.2.0): `sudo "
                   "add-apt-repository ppa:yubico/stable && sudo apt update && sudo apt install "
                   "ykcs11`, then retry. No change to the YubiKey is needed.");
    }
    return node::sign_in::json_error(
        400, "couldn't open your YubiKey's slot-" + slot_name + " key: " + error +
                 " \u2014 check the YubiKey is inserted + FIPS-approved, the PIN is correct, and "
                 "slot " +
                 slot_name +
                 " holds an Ed25519 key (the node tried to auto-generate the slot certificate; if "
                 "that also failed the PIN may be missing or wrong).");
  }

  std::vector<std::uint8_t> attestation;
  // A supplied attestation replaces the ykman read, which lets a host without ykman get past this
  // step.
  if (request.attestation_9c_der_base64) {
    auto decoded = decode_der(*request.attestation_9c_der_base64);
    if (auto* why = std::get_if<std::string>(&decoded)) {
      return node::sign_in::json_error(400, "bad attestation_9c_der_base64: " + *why);
    }
    attestation = std::move(std::get<std::vector<std::uint8_t>>(decoded));
  } else {
    // The slot attested is the one from the settings, even though the request and envelope names
    // say 9c. The output is raw DER, copied byte for byte below.
    const ToolResult read = run_ykman({"piv", "keys", "attest", "-F", "DER", slot_name, "-"});
    if (!read.ok) {
      return node::sign_in::json_error(400, "couldn't read the slot-" + slot_name +
                                       " PIV attestation via ykman: " + read.error +
                                       " \u2014 install yubikey-manager, or supply "
                                       "attestation_9c_der_base64");
    }
    attestation.assign(read.output.begin(), read.output.end());
  }

  std::vector<std::vector<std::uint8_t>> chain;
  if (request.attestation_chain_ders_base64) {
    const auto& given = *request.attestation_chain_ders_base64;
    // The given order is kept in the chain. The message counts from zero, so a bad second entry is
    // reported as attestation_chain_ders_base64[1].
    for (std::size_t i = 0; i < given.size(); ++i) {
      auto decoded = decode_der(given[i]);
      if (auto* why = std::get_if<std::string>(&decoded)) {
        return node::sign_in::json_error(
            400, "bad attestation_chain_ders_base64[" + std::to_string(i) + "]: " + *why);
      }
      chain.push_back(std::move(std::get<std::vector<std::uint8_t>>(decoded)));
    }
  } else {
    // Slot f9 holds the YubiKey's own attestation certificate, the issuer of the slot attestation
    // read above; build_attestation_chain starts from it.
    const ToolResult device = run_ykman({"piv", "certificates", "export", "-F", "DER", "f9", "-"});
    if (!device.ok) {
      return node::sign_in::json_error(400, "couldn't export the f9 device attestation cert via ykman: " +
                                       device.error +
                                       " \u2014 install yubikey-manager, or supply "
                                       "attestation_chain_ders_base64");
    }
    chain = build_attestation_chain(std::vector<std::uint8_t>(device.output.begin(), device.output.end()));
  }

  // This has to be logged before the call below, which does not return until all three signatures
  // are made or one of them fails.
  base::log::info(kTarget,
                  "accord provision-holder: YubiKey opened + attestation read; now signing \u2014 "
                  "TOUCH the YubiKey for EACH blink (3 signs: ML-DSA wrap, holder record, custody "
                  "attestation)",
                  {{"key_id", key_id}});
  const std::string provisioned_at = accord_now_text();
  auto produced = provision_holder_custody(path, slot, key_id, attestation, chain, provisioned_at);
  if (auto* error = std::get_if<std::string>(&produced)) {
    base::log::warn(kTarget, "accord provision-holder: custody provisioning FAILED",
                    {{"key_id", key_id}, {"error", *error}});
    // 500 rather than 400: the request's inputs were accepted by this point and the failure came
    // while the custody was being produced.
    return node::sign_in::json_error(500, "provision portable holder: " + *error);
  }
  const HolderCustody& custody = std::get<HolderCustody>(produced);
  base::log::info(kTarget,
                  "accord provision-holder: all 3 signs complete \u2014 holder record + custody "
                  "attestation produced",
                  {{"key_id", key_id}});
  // This file holds the attestation alone, while write_bundle saves it together with the holder
  // record. The attempt has its own catch, so a failure here still leaves the bundle to be written
  // and returned.
  try {
    const fs::path written = verify::write_mrg_outbox(custody.custody_attestation, key_id);
    base::log::info(kTarget, "accord provision-holder: custody attestation written to the MRG outbox",
                    {{"path", written.string()}});
  } catch (const std::exception& error) {
    base::log::warn(kTarget,
                    "accord provision-holder: could NOT write the custody attestation to the MRG "
                    "outbox",
                    {{"error", error.what()}});
  }
  // One value serves both outputs, indented in the file and compact in the response, so the two
  // have the same content.
  const json::Value bundle = holder_bundle(custody, key_id);
  write_bundle(bundle, key_id);
  return http::Response::json(200, json::write_compact(bundle));
}

// Checks the text of the request first, then asks for admission, and hands on to the work on the
// folder and token only when both succeed.
http::Response provision_holder(const TokenAccess& access, const http::Request& request) {
  ProvisionHolderRequest body;
  try {
    body = codecs::detail::read_document(request.body, codecs::fields<ProvisionHolderRequest>, true);
  } catch (const std::exception& error) {
    return node::sign_in::json_error(400, "bad request: " + std::string(error.what()));
  }
  // Trimming comes before the empty checks, so a key_id of two spaces is refused. The trimmed id
  // is the one that ends up in the signed records and file names.
  body.key_id = std::string(routes::auth::text::trim(body.key_id));
  body.mldsa_usb_path = std::string(routes::auth::text::trim(body.mldsa_usb_path));
  if (body.key_id.empty()) return node::sign_in::json_error(400, "key_id must not be empty");
  if (body.mldsa_usb_path.empty()) {
    return node::sign_in::json_error(400, "mldsa_usb_path must not be empty \u2014 insert your USB key and "
                                 "choose its folder");
  }
  // Nothing of the host is touched (USB folder, tools, module) before both checks pass.
  auto admitted = admit_token_work(access, request.header("authorization"),
                                   body.pkcs11 ? body.pkcs11->module_path : std::nullopt);
  // The refusal brings its own status and message, which are passed on unchanged.
  if (const auto* refused = std::get_if<TokenRefusal>(&admitted)) {
    return node::sign_in::json_error(refused->status, refused->message);
  }
  return provision_portable_holder(body, std::get<AdmittedModule>(admitted));
}

}  // namespace fenra::server::routes::accord
