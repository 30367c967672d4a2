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

// The plug-in's key and AK blobs are small opaque structures; a file beyond this is not one.
constexpr std::size_t kMaxPluginBlobBytes = 1 << 20;

std::filesystem::path beside(const std::filesystem::path& dir, std::string_view alias,
                             std::string_view suffix) {
  return dir / fmt::format("{}{}", alias, suffix);
}

// The signer blob path, once the alias and the directory have passed the path rules (checked
// here, in the first member initialiser, before the plug-in is loaded or any file touched).
std::filesystem::path checked_signer_blob_path(std::string_view alias,
                                               const std::filesystem::path& key_dir) {
  detail::require_path_component("alias", alias);
  detail::require_path("key_dir", key_dir);
  return beside(key_dir, alias, ".tpmplugin_signer");
}

// A stored plug-in blob: its bytes, or `error` set (ENOENT when there is none, EFBIG when the
// file is too large to be one).
Bytes read_plugin_blob(const std::filesystem::path& path, std::error_code& error) {
  detail::FileContent content =
      detail::read_regular_file(path, kMaxPluginBlobBytes, detail::Links::Refuse, error);
  if (!error && content.length > kMaxPluginBlobBytes) {
    error = std::make_error_code(std::errc::file_too_large);
  }
  return std::move(content.bytes);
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
      signer_blob_path_(checked_signer_blob_path(alias_, key_dir)),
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

  // The stored blob is the key. Only when there is none is a key created, and its blob is
  // published only while the name is still free: a blob another process stored first wins and
  // is read in the next round (ours was never used and is dropped). A blob that cannot be read
  // is an error and stays as it is.
  for (int round = 0;; ++round) {
    if (round == detail::kMaxPublishRounds) {
      throw KeyringError::storage_failed(
          fmt::format("read signer blob: {} was created and removed by another writer {} times "
                      "in a row",
                      signer_blob_path_.string(), detail::kMaxPublishRounds));
    }
    key_blob_ = read_plugin_blob(signer_blob_path_, error);
    if (!error) break;
    if (error != std::errc::no_such_file_or_directory) {
      throw KeyringError::storage_failed(fmt::format("read signer blob: {}", error.message()));
    }
    key_blob_ = plugin_.signer_create();
    if (create_file_atomically(signer_blob_path_, key_blob_)) break;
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
    std::error_code error;
    Bytes stored = read_plugin_blob(ak_blob_path_, error);
    if (!error) {
      try {
        (void)plugin_.quote(stored, kProbeNonce);
        ak_blob = std::move(stored);
      } catch (const KeyringError&) {
        // The plug-in no longer accepts the stored AK: a new one replaces it below.
      }
    } else if (error != std::errc::no_such_file_or_directory) {
      // A stored AK that cannot be read is kept for its owner to look at, not replaced.
      return without_quote();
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
