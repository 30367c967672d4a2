/*
 * Keeps secret blobs as AES-256-GCM files in one directory, under a 32-byte master key that a TPM
 * plug-in seals. The constructor needs the plug-in once: it unseals the master from an existing
 * seal file, or mints a new one and stores it sealed. From then on master_ stays in memory, and
 * storing or loading derives a separate key from it for the given key_id. File names are built
 * from the alias and a sanitized key_id, and listing takes the names apart again.
 */
#include "fenra/keyring/tpm_blob_storage.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "fenra/base/json/utf8.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/key_directory.hpp"
#include "fenra/keyring/prior_install_archive.hpp"
#include "fenra/keyring/tpm_plugin.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kTarget = "fenra_keyring::tpm_storage";
// Feeds every blob key derivation: with another value, blobs already on disk no longer decrypt.
constexpr std::string_view kBlobKeySalt = "FENRA-TPM-blob-v2";
// Shared by blob_path and list_blobs. The seal file ends in .tpmplugin_seal instead, so a listing
// does not pick it up.
constexpr std::string_view kBlobSuffix = ".tpmp_blob";
constexpr std::string_view kBackend = "fenra-tpm-plugin";
// A sealed 32-byte key is a few hundred bytes in any plug-in's format; anything near this is
// not a seal file and is refused before it is read whole.
constexpr std::size_t kSealFileLimit = 1 << 20;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wider than ASCII: the alphabetic property covers letters of all scripts, and the three number
// categories add characters such as ½.
bool letter_or_number(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The raw key_id goes into the derivation, not its sanitized form, so a blob opens just with the
// exact id it was stored under. The intermediate buffer is wiped because it holds a second copy of
// the key.
crypto::SecretBytes<32> blob_key(const crypto::SecretBytes<32>& master, std::string_view key_id) {
  std::vector<std::uint8_t> okm =
      crypto::hkdf_sha256(master.bytes(), bytes_of(kBlobKeySalt), bytes_of(key_id), 32);
  crypto::SecretBytes<32> key(std::span<const std::uint8_t>(okm).first<32>());
  detail::wipe(okm);
  return key;
}

// The master of an existing seal file (steps of an existing install).
void unseal_existing(const TpmPlugin& plugin, const std::filesystem::path& seal_path,
                     crypto::SecretBytes<32>& master) {
  std::error_code error;
  detail::FileContent sealed =
      detail::read_regular_file(seal_path, kSealFileLimit, detail::Links::Refuse, error);
  if (error) throw KeyringError::storage_failed("read seal file: " + error.message());
  // An oversized file comes back without an error, so its length is checked apart from it. A file
  // of exactly 1048576 bytes still passes.
  if (sealed.length > kSealFileLimit) {
    throw KeyringError::storage_failed("read seal file: " +
                                       std::make_error_code(std::errc::file_too_large).message());
  }
  Bytes unsealed = plugin.unseal(sealed.bytes);
  // Set up before the size check so that the plain master is wiped on the throwing path as well.
  detail::WipeOnExit wipe(unsealed);
  if (unsealed.size() != 32) {
    throw KeyringError::hardware_error(
        fmt::format("unsealed master has {} bytes, expected {}", unsealed.size(), 32));
  }
  master = crypto::SecretBytes<32>(std::span<const std::uint8_t>(unsealed).first<32>());
}

// A new master: drawn, sealed, stored, then proven by one more unseal before it may supersede
// what an earlier backend left.
void mint_master(const TpmPlugin& plugin, const std::string& alias,
                 const std::filesystem::path& dir, const std::filesystem::path& seal_path,
                 crypto::SecretBytes<32>& master) {
  try {
    crypto::fill_random(master.mutable_bytes());
  } catch (const crypto::CryptoError& e) {
    throw KeyringError::key_generation_failed(e.what());
  }
  // Sealing comes before any write: if it fails, no seal file is left behind and the next
  // construction mints again.
  const Bytes sealed = plugin.seal(master.bytes());
  // Once this file exists, later constructions take the unseal branch and keep using this master.
  write_file_atomically(seal_path, sealed);

  bool round_trip = false;
  try {
    Bytes back = plugin.unseal(sealed);
    // The size test must come first: std::equal reads as many master bytes as `back` holds, so a
    // longer result would run past the 32 bytes.
    round_trip = back.size() == 32 && std::equal(back.begin(), back.end(), master.bytes().begin());
    detail::wipe(back);
  } catch (const KeyringError&) {
    // A failed unseal counts as a failed round trip and does not fail the constructor; the new
    // master stays in use and the earlier keys stay where they are.
    round_trip = false;
  }
  if (round_trip) {
    (void)archive_prior_install_keys(alias, dir, kBackend);
  } else {
    base::log::warn(kTarget,
                    "TPM master was written but did not round-trip through the plugin; NOT "
                    "superseding any prior-install key material (FenraVerify#292)",
                    {{"alias", alias}});
  }
}

}  // namespace

// Makes a key_id usable inside a file name. For example, "db/key.1" becomes "db_key_1": separators
// and dots are replaced, while letters and numbers of any script keep their bytes. The mapping
// loses information, so the id cannot be recovered from the result.
std::string sanitize_tpm_blob_name(std::string_view key_id) {
  std::string out;
  out.reserve(key_id.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key_id.data());
  const auto length = static_cast<std::int32_t>(key_id.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Advances i past one character, and sets c negative for an ill-formed sequence, which is why
    // c >= 0 is tested before the property lookups.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && (c == '-' || letter_or_number(c))) {
      out.append(
          key_id.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out.push_back('_');  // one '_' per character (an ill-formed sequence counts as one)
    }
  }
  return out;
}

PluginTpmSecureBlobStorage::PluginTpmSecureBlobStorage(std::string alias,
                                                       std::filesystem::path storage_dir)
    : alias_(std::move(alias)), storage_dir_(std::move(storage_dir)) {
  // The alias prefixes every file name: a separator in it would place files elsewhere.
  detail::require_path_component("alias", alias_);
  detail::require_path("storage_dir", storage_dir_);

  const TpmPlugin plugin = TpmPlugin::load();
  // Anything but exactly 1 counts as unusable, other non-zero values included.
  if (plugin.available() != 1) {
    throw KeyringError::not_supported("fenra-tpm-plugin reports no usable TPM device");
  }
  std::error_code error;
  std::filesystem::create_directories(storage_dir_, error);
  if (error) throw KeyringError::storage_failed("create storage dir: " + error.message());

  const std::filesystem::path seal_path = storage_dir_ / (alias_ + ".tpmplugin_seal");
  // An existing seal file that cannot be read or unsealed makes the constructor throw. Minting
  // over it would replace the master and leave the stored blobs undecryptable.
  if (detail::has_metadata(seal_path)) {
    unseal_existing(plugin, seal_path, master_);
  } else {
    mint_master(plugin, alias_, storage_dir_, seal_path, master_);
  }
  // `plugin` is released here: the library is closed and blob operations never reach it.
}

PluginTpmSecureBlobStorage::~PluginTpmSecureBlobStorage() = default;

std::filesystem::path PluginTpmSecureBlobStorage::blob_path(std::string_view key_id) const {
  return storage_dir_ / fmt::format("{}.{}{}", alias_, sanitize_tpm_blob_name(key_id), kBlobSuffix);
}

void PluginTpmSecureBlobStorage::store_blob(std::string_view key_id,
                                            std::span<const std::uint8_t> plaintext) {
  const crypto::SecretBytes<32> key = blob_key(master_, key_id);
  std::array<std::uint8_t, crypto::kAes256GcmNonceBytes> nonce{};
  Bytes file;
  try {
    // A key_id has the same key on each store, and GCM breaks down if a nonce repeats under one
    // key, so each store draws a fresh one.
    crypto::fill_random(nonce);
    const Bytes sealed = crypto::aes256_gcm_seal(key.bytes(), nonce, plaintext);
    file.reserve(nonce.size() + sealed.size());
    // The file is the nonce followed by the sealed data. load_blob splits at the same fixed
    // length, so the two must change together.
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed.begin(), sealed.end());
  } catch (const crypto::CryptoError& e) {
    throw KeyringError::storage_failed(std::string("encrypt: ") + e.what());
  }
  write_file_atomically(blob_path(key_id), file);
}

Bytes PluginTpmSecureBlobStorage::load_blob(std::string_view key_id) const {
  std::error_code error;
  const Bytes file =
      detail::read_regular_file(blob_path(key_id), SIZE_MAX, detail::Links::Refuse, error).bytes;
  // A missing file gets its own error kind, so callers can tell an absent key from a failed read.
  if (error == std::errc::no_such_file_or_directory) {
    throw KeyringError::key_not_found(std::string(key_id));
  }
  if (error) {
    throw KeyringError::storage_failed(fmt::format("read blob {}: {}", key_id, error.message()));
  }
  const crypto::SecretBytes<32> key = blob_key(master_, key_id);
  // Must precede the split below: first<>() on a shorter span is undefined behaviour.
  if (file.size() < crypto::kAes256GcmNonceBytes) {
    throw KeyringError::storage_failed("ciphertext too short");
  }
  const std::span<const std::uint8_t> bytes(file);
  try {
    // GCM authenticates the data, so a wrong key or a changed byte ends in the error below and not
    // in garbled plaintext.
    return crypto::aes256_gcm_open(key.bytes(), bytes.first<crypto::kAes256GcmNonceBytes>(),
                                   bytes.subspan(crypto::kAes256GcmNonceBytes));
  } catch (const crypto::CryptoError& e) {
    throw KeyringError::storage_failed(std::string("decrypt (wrong key / corrupt): ") + e.what());
  }
}

// A lookup that fails counts as absent. True says that the name exists, not that the blob can be
// read or decrypted.
bool PluginTpmSecureBlobStorage::blob_exists(std::string_view key_id) const {
  std::error_code error;
  return std::filesystem::exists(blob_path(key_id), error) && !error;
}

void PluginTpmSecureBlobStorage::delete_blob(std::string_view key_id) {
  const std::filesystem::path path = blob_path(key_id);
  // Deleting an absent blob succeeds, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw KeyringError::storage_failed(
        fmt::format("delete blob {}: {}", key_id, detail::last_error().message()));
  }
}

std::vector<std::string> PluginTpmSecureBlobStorage::list_blobs() const {
  std::error_code error;
  std::filesystem::directory_iterator it(storage_dir_, error);
  if (error) throw KeyringError::storage_failed("read storage dir: " + error.message());
  const std::string prefix = alias_ + ".";
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().native();
    // The length test stops prefix and suffix from sharing a dot. With alias "a", the name
    // "a.tpmp_blob" passes both text tests, but its 11 characters are fewer than 2 + 10; without
    // the test the length below would wrap around.
    if (!base::json::is_valid_utf8(name) || name.size() < prefix.size() + kBlobSuffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(kBlobSuffix)) {
      continue;
    }
    // "a.db_key.tpmp_blob" has 18 characters, and 18 - 2 - 10 leaves the six of "db_key". This is
    // the sanitized name, which can differ from the key_id that was stored.
    names.push_back(name.substr(prefix.size(), name.size() - prefix.size() - kBlobSuffix.size()));
  }
  return names;
}

std::string PluginTpmSecureBlobStorage::describe() const {
  return fmt::format(
      "PluginTpmSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Backend: fenra-tpm-plugin "
      "(dlopen)\n- Hardware backed: true",
      alias_, storage_dir_.string());
}

}  // namespace fenra::keyring
