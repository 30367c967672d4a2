#include "fenra/keyring/tpm_signer.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/key_directory.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

constexpr std::size_t kAttestationNonceBytes = 32;

// A stored AK is trusted only after the plug-in quotes with it over this nonce.
constexpr std::array<std::uint8_t, 16> kProbeNonce{};

std::filesystem::path beside(const std::filesystem::path& dir, std::string_view alias,
                             std::string_view suffix) {
  return dir / fmt::format("{}{}", alias, suffix);
}

bool path_exists(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

TpmAttestation without_quote() { return TpmAttestation{"2.0", "unknown", false, {}, {}, {}}; }

}  // namespace

PluginTpmSigner::PluginTpmSigner(std::string alias, const std::filesystem::path& key_dir)
    : alias_(std::move(alias)),
      signer_blob_path_(beside(key_dir, alias_, ".tpmplugin_signer")),
      ak_blob_path_(beside(key_dir, alias_, ".tpmplugin_ak")),
      plugin_(TpmPlugin::load()) {
  if (plugin_.available() != 1) {
    throw KeyringError::not_supported("fenra-tpm-plugin reports no usable TPM device");
  }
  if (!plugin_.has_signer()) {
    throw KeyringError::not_supported("fenra-tpm-plugin has no signer path (ABI v1)");
  }

  std::error_code error;
  std::filesystem::create_directories(key_dir, error);
  if (error) {
    throw KeyringError::storage_failed(fmt::format("create storage dir: {}", error.message()));
  }

  if (path_exists(signer_blob_path_)) {
    key_blob_ = detail::read_file(signer_blob_path_, error);
    if (error) {
      throw KeyringError::storage_failed(fmt::format("read signer blob: {}", error.message()));
    }
  } else {
    key_blob_ = plugin_.signer_create();
    write_file_atomically(signer_blob_path_, key_blob_);
  }
  public_key_ = plugin_.signer_public(key_blob_);
}

Bytes PluginTpmSigner::sign(std::span<const std::uint8_t> message) const {
  std::lock_guard lock(plugin_mutex_);
  if (poisoned_) throw KeyringError::hardware_error("TPM plugin lock poisoned");
  if (!plugin_.has_signer()) {
    throw KeyringError::not_supported("fenra-tpm-plugin has no signer path (ABI v1)");
  }
  try {
    return plugin_.signer_sign(key_blob_, message);
  } catch (const KeyringError&) {
    throw;  // an ordinary failure reported by the plug-in; the signer stays usable
  } catch (const std::exception&) {
    // Something broke mid-call (an impossible output length, exhausted memory): whatever the
    // plug-in did, this signer no longer trusts its own calls.
    poisoned_ = true;
    throw;
  }
}

PlatformAttestation PluginTpmSigner::attestation() const {
  if (!plugin_.has_attestation()) return without_quote();
  std::array<std::uint8_t, kAttestationNonceBytes> nonce{};
  try {
    crypto::fill_random(nonce);
  } catch (const crypto::CryptoError&) {
    return without_quote();
  }
  return attest(nonce);
}

PlatformAttestation PluginTpmSigner::attestation_with_challenge(
    std::span<const std::uint8_t> challenge) const {
  if (!plugin_.has_attestation()) return without_quote();
  return attest(challenge);
}

PlatformAttestation PluginTpmSigner::attest(std::span<const std::uint8_t> nonce) const {
  // Poisoning is not checked here: evidence is still worth giving after a failed signature.
  std::lock_guard lock(plugin_mutex_);
  try {
    std::optional<Bytes> ak_blob;
    if (path_exists(ak_blob_path_)) {
      std::error_code error;
      Bytes stored = detail::read_file(ak_blob_path_, error);
      if (!error) {
        try {
          (void)plugin_.quote(stored, kProbeNonce);
          ak_blob = std::move(stored);
        } catch (const KeyringError&) {
          // The plug-in no longer accepts the stored AK: a new one replaces it below.
        }
      }
    }
    if (!ak_blob) {
      ak_blob = plugin_.ak_create();
      write_file_atomically(ak_blob_path_, *ak_blob);
    }

    TpmQuoteFields quote = plugin_.quote(*ak_blob, nonce);

    TpmAttestation result = without_quote();
    try {
      result.ek_cert = plugin_.ek_certificate();
    } catch (const KeyringError&) {
      // No certificate is no reason to withhold the quote.
    }
    result.quote = TpmQuoteData{std::move(quote.quoted),
                                std::move(quote.signature),
                                std::move(quote.pcr_selection),
                                Bytes(nonce.begin(), nonce.end()),
                                std::nullopt,
                                unix_seconds_now()};
    result.ak_public_key = std::move(quote.ak_public_key);
    return result;
  } catch (const KeyringError&) {
    // Callers recognise usable evidence by the presence of the quote; the cause is dropped.
    return without_quote();
  }
}

void PluginTpmSigner::generate_key(const KeyGenOptions& /*options*/) const {}

bool PluginTpmSigner::has_key(std::string_view /*alias*/) const {
  return path_exists(signer_blob_path_);
}

void PluginTpmSigner::delete_key(std::string_view /*alias*/) const {
  std::error_code error;
  std::filesystem::remove(signer_blob_path_, error);
  if (error) {
    throw KeyringError::storage_failed(fmt::format("delete signer blob: {}", error.message()));
  }
}

StorageDescriptor PluginTpmSigner::storage_descriptor() const {
  return {StorageDescriptor::Hardware{HardwareType::TpmFirmware, signer_blob_path_}};
}

}  // namespace fenra::keyring
