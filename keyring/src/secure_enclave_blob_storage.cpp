/*
 * Seals blobs with a wrapper key held in the keychain or Secure Enclave and keeps the ciphertext
 * as one file per blob in a directory. The constructor creates the directory and makes sure the
 * wrapper key exists, and store_blob and load_blob later find that key by its tag to encrypt or
 * decrypt. File names carry the alias and the blob's name, which is how several aliases share a
 * directory and how list_blobs finds its own entries. Plaintext passes through memory only; what
 * reaches the disk is already encrypted.
 */
#include "fenra/keyring/secure_enclave_blob_storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/prior_install_archive.hpp"
#include "file_util.hpp"
#include "secure_enclave_wrapper_key.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kTarget = "fenra_keyring::secure_enclave_storage";
constexpr std::string_view kBlobSuffix = ".blob";

std::string os_error(int code) { return std::error_code(code, std::system_category()).message(); }

std::string platform_text(std::string_view what, const std::optional<std::string>& error) {
  return error ? fmt::format("{}: {}", what, *error) : std::string(what);
}

}  // namespace

// The tag is built from alias_, not from the parameter, which has been moved from by then; this
// needs alias_ to be declared before wrapper_key_tag_, as members are initialised in declaration
// order. Alias "wallet" gives "wallet_blob_ecies_wrapper", which differs from the plain alias that
// SecureEnclaveSigner uses as its tag.
SecureEnclaveSecureBlobStorage::SecureEnclaveSecureBlobStorage(
    std::string alias, std::filesystem::path storage_dir,
    std::shared_ptr<const EnclaveKeychain> keychain)
    : alias_(std::move(alias)),
      storage_dir_(std::move(storage_dir)),
      wrapper_key_tag_(alias_ + "_blob_ecies_wrapper"),
      keychain_(std::move(keychain)) {
  base::log::info(kTarget, "Creating SecureEnclaveSecureBlobStorage",
                  {{"alias", alias_},
                   {"storage_dir", storage_dir_.string()},
                   {"wrapper_key_tag", wrapper_key_tag_}});
  std::error_code ec;
  std::filesystem::create_directories(storage_dir_, ec);
  if (ec) {
    throw KeyringError::storage_failed("Failed to create storage directory: " + ec.message());
  }
  // The directory comes first so that an unusable path fails before a wrapper key is minted.
  const auto origin = detail::ensure_wrapper_key(
      *keychain_, wrapper_key_tag_, alias_,
      {.generating = "Generating ECIES wrapper key for blob storage",
       .generated = "ECIES wrapper key generated for blob storage",
       .entitlement =
           "Secure Enclave unavailable: the process is not code-signed with the entitlement the "
           "Secure Enclave and keychain require; using a keychain-held P-256 wrapper key "
           "(software-grade custody) instead",
       .keychain_minted =
           "Secure Enclave unavailable — wrapper key minted in the KEYCHAIN (software-grade). NOT "
           "superseding any prior-install key material: a backend that fell back is not a "
           "higher tier (FenraVerify#292)"});
  hardware_backed_ = origin == detail::WrapperKeyOrigin::Enclave;
  // A fresh enclave key supersedes key files an earlier software backend left for this alias;
  // a keychain fallback is no higher tier and leaves them.
  if (hardware_backed_) archive_prior_install_keys(alias_, storage_dir_, "secure-enclave");
}

// Alias "wallet" and key "seed" give "wallet.seed.blob", as long as sanitising leaves "seed"
// unchanged.
std::filesystem::path SecureEnclaveSecureBlobStorage::blob_path(std::string_view key_id) const {
  return storage_dir_ /
         fmt::format("{}.{}{}", alias_, detail::sanitize_blob_name(key_id), kBlobSuffix);
}

void SecureEnclaveSecureBlobStorage::store_blob(std::string_view key_id,
                                                std::span<const std::uint8_t> plaintext) {
  const auto key = detail::find_wrapper_key(*keychain_, wrapper_key_tag_);
  // Encryption comes before any file is opened, so a keychain failure leaves the stored blob as it
  // was.
  auto sealed = keychain_->ecies_encrypt(*key, plaintext);
  switch (sealed.status) {
    case EnclaveKeychain::CryptResult::Status::Ok:
      break;
    case EnclaveKeychain::CryptResult::Status::NoPublicKey:
      throw KeyringError::hardware_error("Failed to get public key from wrapper key");
    case EnclaveKeychain::CryptResult::Status::Failed:
      throw KeyringError::hardware_error(platform_text("ECIES encryption failed", sealed.error));
  }
  const auto path = blob_path(key_id);
  auto temp = path;
  temp += ".tmp";
  // The blob is written beside its final path and then renamed over it, so a reader sees the old
  // or the new blob, not half of one. O_TRUNC clears what an interrupted write left in the
  // temporary file; the ".tmp" ending keeps such a leftover out of list_blobs.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw KeyringError::storage_failed("Failed to create blob file: " + os_error(errno));
  {
    detail::Fd owned(fd);
    if (const auto ec = detail::write_all(fd, sealed.data)) {
      throw KeyringError::storage_failed("Failed to write blob: " + ec.message());
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) throw KeyringError::storage_failed("Failed to rename blob: " + ec.message());
  base::log::debug(kTarget, "Stored ECIES-encrypted blob",
                   {{"key_id", key_id}, {"path", path.string()}, {"hw_backed", hardware_backed_}});
}

Bytes SecureEnclaveSecureBlobStorage::load_blob(std::string_view key_id) const {
  const auto path = blob_path(key_id);
  // Checked before the wrapper key is looked up, so a missing blob gives KeyNotFound whatever
  // state the keychain is in; store_ed25519_seed depends on that kind to decide that it may mint.
  if (!blob_exists(key_id)) throw KeyringError::key_not_found(std::string(key_id));
  std::ifstream in(path, std::ios::binary);
  Bytes sealed;
  if (in) sealed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that did not open has its fail bit set without end-of-file, so it is reported here and
  // not passed on as an empty ciphertext.
  if (!in && !in.eof())
    throw KeyringError::storage_failed("Failed to read blob: " + os_error(errno));
  const auto key = detail::find_wrapper_key(*keychain_, wrapper_key_tag_);
  auto opened = keychain_->ecies_decrypt(*key, sealed);
  if (opened.status != EnclaveKeychain::CryptResult::Status::Ok) {
    throw KeyringError::hardware_error(platform_text("ECIES decryption failed", opened.error));
  }
  base::log::debug(kTarget, "Loaded ECIES-encrypted blob", {{"key_id", key_id}});
  return std::move(opened.data);
}

bool SecureEnclaveSecureBlobStorage::blob_exists(std::string_view key_id) const {
  std::error_code ec;
  return std::filesystem::exists(blob_path(key_id), ec) && !ec;
}

// Deleting an absent blob is no error, and the wrapper key stays, because other blobs of this
// alias are sealed with it.
void SecureEnclaveSecureBlobStorage::delete_blob(std::string_view key_id) {
  if (!blob_exists(key_id)) return;
  std::error_code ec;
  std::filesystem::remove(blob_path(key_id), ec);
  if (ec) throw KeyringError::storage_failed("Failed to delete blob: " + ec.message());
  base::log::info(kTarget, "Deleted blob", {{"key_id", key_id}});
}

std::vector<std::string> SecureEnclaveSecureBlobStorage::list_blobs() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(storage_dir_, ec);
  if (ec) throw KeyringError::storage_failed("Failed to read storage directory: " + ec.message());
  const std::string prefix = alias_ + ".";
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The length test keeps the two dots apart: for alias "a", "a.blob" has 6 characters but needs
    // at least 2 + 5 = 7, and without the test the length 6 - 2 - 5 would wrap below zero.
    // "a.x.blob" has 8 and yields "x".
    if (name.size() >= prefix.size() + kBlobSuffix.size() && name.starts_with(prefix) &&
        name.ends_with(kBlobSuffix)) {
      names.push_back(name.substr(prefix.size(), name.size() - prefix.size() - kBlobSuffix.size()));
    }
  }
  return names;
}

std::string SecureEnclaveSecureBlobStorage::describe() const {
  std::string listed = "[";
  try {
    const auto names = list_blobs();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) listed += ", ";
      listed += "\"" + names[i] + "\"";
    }
  } catch (const KeyringError&) {
    // An unreadable directory lists as empty.
  }
  listed += "]";
  return fmt::format(
      "SecureEnclaveSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Wrapper key tag: {}\n- "
      "Hardware backed (SE): {}\n- Stored keys: {}",
      alias_, storage_dir_.string(), wrapper_key_tag_, hardware_backed_ ? "true" : "false", listed);
}

}  // namespace fenra::keyring
