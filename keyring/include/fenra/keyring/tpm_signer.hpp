#pragma once

// The HardwareSigner whose key lives in a TPM, reached through the TPM plug-in (ABI 2 or
// later). The key never leaves the plug-in: the signer keeps only the opaque key blob the
// plug-in returned when it made the key, stores it in "<alias>.tpmplugin_signer" in the key
// directory (the blob alone, no header), and hands it back for every signature.
//
// Attestation is a TPM quote by an attestation key (AK) whose opaque blob is kept in
// "<alias>.tpmplugin_ak"; it needs ABI 3 and never fails: whatever goes wrong yields an
// attestation without a quote. A stored AK is replaced only when the plug-in rejects it; one
// that cannot be read (not a regular file, unreadable, too large) is left alone and the
// attestation comes without a quote.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/tpm_plugin.hpp"

namespace fenra::keyring {

class PluginTpmSigner final : public HardwareSigner {
 public:
  // Checks the alias (base::check_path_component) and `key_dir` (base::check_path), loads the
  // plug-in, checks its probe and signer group, creates `key_dir` (and its parents), then reads
  // the key blob from "<alias>.tpmplugin_signer" (a regular file of at most 1 MiB) or, when that
  // file is absent, has the plug-in create a key and stores its blob with
  // create_file_atomically (a blob another process stored meanwhile wins and is read instead).
  // Asks the plug-in for the public key. Throws KeyringError: InvalidConfiguration with the path
  // rule's text; the loader's error unchanged; NotSupported
  // "fenra-tpm-plugin reports no usable TPM device" or "fenra-tpm-plugin has no signer path
  // (ABI v1)"; StorageFailed "create storage dir: ..." or "read signer blob: ..."; the status
  // errors of signer_create and signer_public; the atomic write's errors. On any failure the
  // plug-in library is closed again and no file but a fully written blob is left behind.
  PluginTpmSigner(std::string alias, const std::filesystem::path& key_dir);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::TpmFirmware; }
  // The public key the plug-in gave at construction; no plug-in call.
  Bytes public_key() const override { return public_key_; }
  // The plug-in's signature of `message` as given (the keyring does not hash it), unchanged.
  // Throws HardwareError "TPM plugin lock poisoned" once an earlier call failed abnormally
  // (anything but a KeyringError) while holding the plug-in lock.
  Bytes sign(std::span<const std::uint8_t> message) const override;
  // Over a fresh 32-byte nonce from the operating system's random source.
  PlatformAttestation attestation() const override;
  // The challenge (any length, empty included) is the quote's nonce.
  PlatformAttestation attestation_with_challenge(
      std::span<const std::uint8_t> challenge) const override;
  // The key was created or loaded at construction: nothing to do.
  void generate_key(const KeyGenOptions& options) const override;
  // Whether the signer blob file exists; `alias` is not read. No plug-in call.
  bool has_key(std::string_view alias) const override;
  // Removes the signer blob file (a missing one is success); the AK file stays and this
  // object keeps signing with the blob it holds. Throws StorageFailed "delete signer blob: ...".
  void delete_key(std::string_view alias) const override;
  std::string_view key_id() const noexcept override { return alias_; }
  // Hardware, TpmFirmware, the signer blob path.
  StorageDescriptor storage_descriptor() const override;

  const std::filesystem::path& signer_blob_path() const noexcept { return signer_blob_path_; }
  const std::filesystem::path& ak_blob_path() const noexcept { return ak_blob_path_; }

 private:
  PlatformAttestation attest(std::span<const std::uint8_t> nonce) const;

  std::string alias_;
  std::filesystem::path signer_blob_path_;
  std::filesystem::path ak_blob_path_;
  TpmPlugin plugin_;
  Bytes key_blob_;
  Bytes public_key_;
  // Guards no data: it serialises this signer's plug-in calls (signing and attestation), so
  // the signer never makes two at once and one attestation's AK check, probe, creation and
  // quote never interleave with another's.
  mutable std::mutex plugin_mutex_;
  // Set, under plugin_mutex_, when a plug-in call ended abnormally while the lock was held.
  // Signing refuses from then on; attestation ignores it.
  mutable bool poisoned_ = false;
};

}  // namespace fenra::keyring
