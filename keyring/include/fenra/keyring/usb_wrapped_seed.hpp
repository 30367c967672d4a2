#pragma once

// An accord holder's ML-DSA-65 seed kept on a removable USB drive, wrapped under a key only the
// holder's Ed25519 token can reproduce: the token signs a fixed challenge, HKDF-SHA256 turns
// the (RFC 8032 deterministic) signature into an AES-256-GCM key, and the sealed seed lies in
// one JSON file "{sanitized key id}.fenra-mldsa-usb.json" directly in the USB directory.
//
// File: a JSON object of seven strings, written pretty-printed in this order (byte values in
// lower-case hex despite the `_b64` names):
//   {
//     "schema": "fenra.mldsa-usb-wrap.v1",
//     "key_id": "...",
//     "ed25519_pubkey_b64": "<token public key>",
//     "mldsa65_pubkey_b64": "<1952-byte ML-DSA-65 public key>",
//     "salt_b64": "<32-byte HKDF salt>",
//     "nonce_b64": "<12-byte GCM nonce>",
//     "ciphertext_b64": "<32-byte sealed seed || 16-byte tag>"
//   }
// with no newline after the brace. Reading takes any member order and whitespace, ignores
// other members, and also takes an array of the seven strings in that order.
//
// No state and no locks: the token's calls block the calling thread. Every failure made here is
// KeyringError::InvalidKey (a seed draw refused: KeyGenerationFailed); the token's own errors
// pass through unchanged. Secrets (seed, unwrapped plaintext) are wiped on every path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"

namespace fenra::keyring {

struct WrappedBlob {
  std::string schema;
  std::string key_id;
  std::string ed25519_pubkey_b64;
  std::string mldsa65_pubkey_b64;
  std::string salt_b64;
  std::string nonce_b64;
  std::string ciphertext_b64;
  bool operator==(const WrappedBlob&) const = default;
};

// The pretty-printed file text.
std::string serialize_wrapped_blob(const WrappedBlob& blob);
// Throws base::json::ParseError.
WrappedBlob parse_wrapped_blob(std::string_view text);

// The USB directory joined with the key id (ASCII letters, digits and '-' kept, every other
// character one '_') and ".fenra-mldsa-usb.json".
std::filesystem::path usb_blob_path(const std::filesystem::path& usb_dir, std::string_view key_id);
// "fenra.accord.mldsa-usb-wrap.v1\n" followed by the key id's bytes.
Bytes usb_wrap_challenge(std::string_view key_id);

class UsbWrappedMlDsa65Signer final : public PqcSigner {
 public:
  // Wraps `existing_seed`, or a fresh health-gated seed, under the token's key, writes the file
  // and opens it again at once; when that opening fails the file is removed. Nothing is written
  // when the token's signatures are not deterministic.
  static UsbWrappedMlDsa65Signer provision(
      const std::filesystem::path& usb_dir, std::string_view key_id,
      const HardwareSigner& classical,
      std::optional<std::span<const std::uint8_t, 32>> existing_seed = std::nullopt);
  // Reads and checks the file, re-derives the wrap key with the token and unwraps the seed.
  // Never modifies the USB directory.
  static UsbWrappedMlDsa65Signer open(const std::filesystem::path& usb_dir, std::string_view key_id,
                                      const HardwareSigner& classical);

  UsbWrappedMlDsa65Signer(UsbWrappedMlDsa65Signer&&) noexcept = default;
  UsbWrappedMlDsa65Signer& operator=(UsbWrappedMlDsa65Signer&&) noexcept = default;

  PqcAlgorithm algorithm() const override { return inner_.algorithm(); }
  HardwareType hardware_type() const override { return inner_.hardware_type(); }
  Bytes public_key() const override { return inner_.public_key(); }
  Bytes sign(std::span<const std::uint8_t> message) const override { return inner_.sign(message); }
  PlatformAttestation attestation() const override { return inner_.attestation(); }
  std::string_view key_id() const noexcept override { return key_id_; }
  // SoftwareFile with the blob file's path.
  StorageDescriptor storage_descriptor() const override;

 private:
  UsbWrappedMlDsa65Signer(MlDsa65SoftwareSigner inner, std::string key_id,
                          std::filesystem::path usb_dir)
      : inner_(std::move(inner)), key_id_(std::move(key_id)), usb_dir_(std::move(usb_dir)) {}

  MlDsa65SoftwareSigner inner_;
  std::string key_id_;
  std::filesystem::path usb_dir_;
};

}  // namespace fenra::keyring
