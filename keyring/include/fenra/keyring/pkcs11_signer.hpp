#pragma once

// A classical key (Ed25519 or ECDSA P-256) held on an external token and reached through the
// token vendor's PKCS#11 module, loaded at run time. The key must already be on the token: this
// signer neither creates nor deletes token objects.
//
// Construction opens one read-only session, logs in when a PIN is configured, finds the private
// key and its public key and closes the session again; every sign opens, logs in and closes a
// session of its own. The signer keeps no session or login state between calls and takes no
// lock: concurrent signs use their own sessions on the module, initialised for the operating
// system's locking. A token that keeps the user logged in across sessions makes a concurrent
// login (and so that sign) fail; nothing here retries. The module stays loaded while any signer
// built on it lives, and is never finalised.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::keyring {

struct Pkcs11SignerConfig {
  std::filesystem::path module_path;
  std::optional<std::string> user_pin;      // secret; without it no login is done
  std::optional<std::string> object_label;  // CKA_LABEL of the private (and public) key
  std::optional<Bytes> object_id;           // CKA_ID of the private (and public) key
  // Index into the slots that have a token present, in the module's order.
  std::uint32_t slot_index = 0;
};

class Pkcs11Signer final : public HardwareSigner {
 public:
  // Throws KeyringError: HardwareError for every PKCS#11 failure ("load PKCS#11 module: ...",
  // "C_Initialize: ...", "C_Login: ...", ...), KeyNotFound when the key is not on the token,
  // NotSupported for a key type other than EC or EC_EDWARDS.
  static std::shared_ptr<HardwareSigner> create(std::string alias, Pkcs11SignerConfig config);

  ~Pkcs11Signer() override;

  ClassicalAlgorithm algorithm() const override { return algorithm_; }
  HardwareType hardware_type() const override { return HardwareType::ExternalSecureElement; }
  // The key read at construction: 65-byte uncompressed P-256 point or 32-byte Ed25519 key.
  Bytes public_key() const override { return public_key_; }
  // P-256: the token's raw r || s over SHA-256 of the message. Ed25519: pure EdDSA, one part.
  Bytes sign(std::span<const std::uint8_t> message) const override;
  PlatformAttestation attestation() const override;
  void generate_key(const KeyGenOptions& options) const override;
  // Whether `alias` is the signer's alias; the token is not asked.
  bool has_key(std::string_view alias) const override { return alias == alias_; }
  void delete_key(std::string_view alias) const override;
  std::string_view key_id() const noexcept override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

  struct Module;  // the loaded library and its function list

 private:
  Pkcs11Signer(std::string alias, Pkcs11SignerConfig config, std::shared_ptr<Module> module,
               unsigned long slot, ClassicalAlgorithm algorithm, Bytes public_key,
               std::optional<Bytes> private_key_id);

  Pkcs11SignerConfig config_;
  std::string alias_;
  std::shared_ptr<Module> module_;
  unsigned long slot_;
  ClassicalAlgorithm algorithm_;
  Bytes public_key_;
  std::optional<Bytes> private_key_id_;  // when the token gave the private key a non-empty id
};

}  // namespace fenra::keyring
