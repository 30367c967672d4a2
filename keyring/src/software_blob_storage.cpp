#include "fenra/base/json/utf8.hpp"
#include "fenra/keyring/software_blob_storage.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kTarget = "fenra_keyring::software_storage";
constexpr std::string_view kBlobKeySalt = "FENRA-blob-storage-v1";
constexpr std::string_view kBlobSuffix = ".blob";

using Key = std::array<std::uint8_t, 32>;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[noreturn]] void storage_failed(std::string_view what, const std::string& detail) {
  throw KeyringError::storage_failed(fmt::format("{}{}", what, detail));
}

// The blob key is bound to the identifier as the caller gave it, not to its file name.
std::vector<std::uint8_t> derive_blob_key(const Key& master, std::string_view key_id) {
  return crypto::hkdf_sha256(master, bytes_of(kBlobKeySalt), bytes_of(key_id), 32);
}

// Reads an existing master key file into `key`; false when the file vanished before it could
// be opened.
bool read_master_key(const std::filesystem::path& path, Key& key) {
  std::error_code error;
  detail::FileContent content =
      detail::read_regular_file(path, key.size(), detail::Links::Refuse, error);
  detail::WipeOnExit wipe_content(content.bytes);
  if (error == std::errc::no_such_file_or_directory) return false;
  if (error) storage_failed("Failed to read master key: ", error.message());
  if (content.length != key.size()) {
    storage_failed("Invalid master key length: ", std::to_string(content.length));
  }
  std::copy(content.bytes.begin(), content.bytes.end(), key.begin());
  return true;
}

// Draws a key and publishes it as the key file only if no key file exists by then; false when
// another instance or process published first (its key is the one to use).
bool create_master_key(const std::filesystem::path& path, Key& key) {
  try {
    crypto::fill_random(key);
  } catch (const crypto::CryptoError& e) {
    storage_failed("Failed to generate master key: ", e.what());
  }
  // Published complete and never replaced: a racing reader sees no key file or all 32 bytes.
  const std::error_code error = detail::publish_new_file(path, key);
  if (error == std::errc::file_exists) return false;
  if (error) storage_failed("Failed to write master key: ", error.message());
  (void)detail::chmod_retrying(path, 0600);
  return true;
}

}  // namespace

struct SoftwareSecureBlobStorage::MasterKey {
  // Guards `key`: readers copy it out under the shared lock; it is set once, under the
  // exclusive lock, and never changes afterwards.
  std::shared_mutex mutex;
  std::optional<Key> key;
  // Held while the key file is read or created, so that concurrent first uses of one instance
  // never create two keys. Taken before `mutex`, never while holding it.
  std::mutex load_mutex;

  ~MasterKey() {
    if (key) detail::wipe(*key);
  }

  bool copy_out(Key& out) {
    std::shared_lock lock(mutex);
    if (!key) return false;
    out = *key;
    return true;
  }

  // The master key into `out` (which the caller wipes), loading or creating the key file on
  // first use.
  void obtain(const std::filesystem::path& path, Key& out) {
    if (copy_out(out)) return;
    std::lock_guard load(load_mutex);
    if (copy_out(out)) return;
    for (int round = 0; round < detail::kMaxPublishRounds; ++round) {
      if (read_master_key(path, out)) {
        store(out);
        base::log::debug(kTarget, "Loaded existing master key");
        return;
      }
      if (create_master_key(path, out)) {
        store(out);
        base::log::info(kTarget, "Generated and stored random master key");
        return;
      }
      // Lost the race to another process: its key file exists now, unless it vanished again.
    }
    storage_failed("Failed to write master key: ",
                   fmt::format("{} was created and removed by another writer {} times in a row",
                               path.string(), detail::kMaxPublishRounds));
  }

  void store(const Key& value) {
    std::unique_lock lock(mutex);
    key = value;
  }
};

SoftwareSecureBlobStorage::SoftwareSecureBlobStorage(std::string alias,
                                                     std::filesystem::path storage_dir)
    : alias_(std::move(alias)),
      storage_dir_(std::move(storage_dir)),
      master_key_(std::make_unique<MasterKey>()) {
  detail::require_path_component("alias", alias_);
  detail::require_path("storage_dir", storage_dir_);
  std::error_code error;
  std::filesystem::create_directories(storage_dir_, error);
  if (error) storage_failed("Failed to create storage directory: ", error.message());
  base::log::info(kTarget, "SoftwareSecureBlobStorage initialized",
                  {{"alias", alias_}, {"storage_dir", storage_dir_.string()}});
}

SoftwareSecureBlobStorage::~SoftwareSecureBlobStorage() = default;

std::filesystem::path SoftwareSecureBlobStorage::blob_path(std::string_view key_id) const {
  // Separators are sanitized away; a NUL would cut the name short at the system call and so
  // reach another blob's file.
  detail::require_path("key_id", key_id);
  return storage_dir_ /
         fmt::format("{}.{}{}", alias_, detail::sanitize_blob_name(key_id), kBlobSuffix);
}

void SoftwareSecureBlobStorage::store_blob(std::string_view key_id,
                                           std::span<const std::uint8_t> plaintext) {
  const std::filesystem::path path = blob_path(key_id);
  Key master{};
  detail::WipeOnExit wipe_master(master);
  master_key_->obtain(storage_dir_ / (alias_ + ".master.key"), master);
  std::vector<std::uint8_t> blob_key = derive_blob_key(master, key_id);
  detail::WipeOnExit wipe_blob_key(blob_key);

  std::array<std::uint8_t, crypto::kAes256GcmNonceBytes> nonce{};
  Bytes file;
  try {
    crypto::fill_random(nonce);
    const Bytes sealed = crypto::aes256_gcm_seal(
        std::span<const std::uint8_t>(blob_key).first<crypto::kAes256GcmKeyBytes>(), nonce,
        plaintext);
    file.reserve(nonce.size() + sealed.size());
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed.begin(), sealed.end());
  } catch (const crypto::CryptoError& e) {
    storage_failed("Encryption failed: ", e.what());
  }

  std::error_code error;
  detail::TempFile temp = detail::write_temp_file(path, file, error);
  if (error) storage_failed("Failed to write blob: ", error.message());
  if (std::filesystem::rename(temp.path, path, error); error) {
    ::unlink(temp.path.c_str());
    storage_failed("Failed to rename blob: ", error.message());
  }
  (void)detail::chmod_retrying(path, 0600);
  (void)detail::fsync_directory(storage_dir_);
  base::log::debug(kTarget, "Stored encrypted blob", {{"key_id", key_id}, {"path", path.string()}});
}

Bytes SoftwareSecureBlobStorage::load_blob(std::string_view key_id) const {
  const std::filesystem::path path = blob_path(key_id);
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) {
    throw KeyringError::key_not_found(std::string(key_id));
  }
  const Bytes file = detail::read_regular_file(path, SIZE_MAX, detail::Links::Refuse, error).bytes;
  if (error == std::errc::no_such_file_or_directory) {
    throw KeyringError::key_not_found(std::string(key_id));
  }
  if (error) storage_failed("Failed to read blob: ", error.message());

  Key master{};
  detail::WipeOnExit wipe_master(master);
  master_key_->obtain(storage_dir_ / (alias_ + ".master.key"), master);
  std::vector<std::uint8_t> blob_key = derive_blob_key(master, key_id);
  detail::WipeOnExit wipe_blob_key(blob_key);

  if (file.size() < crypto::kAes256GcmNonceBytes) {
    throw KeyringError::storage_failed("Encrypted data too short");
  }
  const std::span<const std::uint8_t> bytes(file);
  Bytes plaintext;
  try {
    plaintext = crypto::aes256_gcm_open(
        std::span<const std::uint8_t>(blob_key).first<crypto::kAes256GcmKeyBytes>(),
        bytes.first<crypto::kAes256GcmNonceBytes>(), bytes.subspan(crypto::kAes256GcmNonceBytes));
  } catch (const crypto::CryptoError& e) {
    storage_failed("Decryption failed: ", e.what());
  }
  base::log::debug(kTarget, "Loaded encrypted blob", {{"key_id", key_id}});
  return plaintext;
}

bool SoftwareSecureBlobStorage::blob_exists(std::string_view key_id) const {
  std::error_code error;
  return std::filesystem::exists(blob_path(key_id), error) && !error;
}

void SoftwareSecureBlobStorage::delete_blob(std::string_view key_id) {
  const std::filesystem::path path = blob_path(key_id);
  if (::unlink(path.c_str()) != 0) {
    // Already absent (never stored, or deleted meanwhile) is success, silently.
    if (errno == ENOENT) return;
    storage_failed("Failed to delete blob: ", detail::last_error().message());
  }
  base::log::info(kTarget, "Deleted blob", {{"key_id", key_id}});
}

std::vector<std::string> SoftwareSecureBlobStorage::list_blobs() const {
  std::error_code error;
  std::filesystem::directory_iterator it(storage_dir_, error);
  if (error) storage_failed("Failed to read storage directory: ", error.message());
  const std::string prefix = alias_ + ".";
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().native();
    if (!base::json::is_valid_utf8(name) || name.size() < prefix.size() + kBlobSuffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(kBlobSuffix)) {
      continue;
    }
    names.push_back(name.substr(prefix.size(), name.size() - prefix.size() - kBlobSuffix.size()));
  }
  return names;
}

std::string SoftwareSecureBlobStorage::describe() const {
  std::size_t stored = 0;
  try {
    stored = list_blobs().size();
  } catch (const KeyringError&) {
    // A directory that cannot be listed describes as holding nothing.
  }
  return fmt::format(
      "SoftwareSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Hardware backed: false\n- "
      "Stored keys: {}",
      alias_, storage_dir_.string(), stored);
}

}  // namespace fenra::keyring
