// Named keys: 32-byte Ed25519 seeds stored as the blob "named.{key_id}" in the handle's
// secret-blob storage. Every call holds the handle's named-key lock from the storage's
// acquisition until it returns; a failure caught at the boundary meanwhile poisons the slot.

#include <cstring>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/error.hpp"
#include "frame.hpp"
#include "handle.hpp"

using namespace fenra::verify_ffi;
namespace log = fenra::base::log;

namespace {

// The prefix separates named keys from other blobs in the same storage. Changing it would make
// keys already stored unreachable under their ids.
constexpr std::string_view kBlobPrefix = "named.";

// Callers must have ruled out null first, as the pointer is dereferenced unchecked. It must come
// from fenra_verify_init.
VerifyHandle& record(void* handle) { return *static_cast<VerifyHandle*>(handle); }

// The id "alpha" becomes "named.alpha". Listing undoes this by cutting the prefix off, so both
// must use the same constant.
std::string blob_name(std::string_view key_id) {
  return std::string(kBlobPrefix) + std::string(key_id);
}

}  // namespace

extern "C" {

VerifyStatus fenra_verify_has_named_key(void* handle, const char* key_id) {
  return guarded(kTarget, "PANIC in fenra_verify_has_named_key: ", [&]() -> VerifyStatus {
    log::debug(kTarget, "fenra_verify_has_named_key called");
    if (handle == nullptr || key_id == nullptr) {
      log::error(kTarget, "has_named_key: null arguments");
      return FENRA_VERIFY_INVALID_ARGUMENT;
    }
    const std::string_view id(key_id);
    // Arguments are checked before the storage is acquired, so a bad id neither takes the lock nor
    // causes the storage to be created.
    if (!is_utf8(id)) {
      log::error(kTarget, "has_named_key: invalid key_id string");
      return FENRA_VERIFY_INVALID_ARGUMENT;
    }
    auto guard = acquire_named_key_storage(record(handle));
    // The reason has already been logged by acquire_named_key_storage, so nothing is added here.
    if (!guard) return FENRA_VERIFY_INTERNAL_ERROR;
    if (guard->storage().blob_exists(blob_name(id))) {
      log::debug(kTarget, "Named key exists", {{"key_id", id}});
      // The answer travels in the status itself: 1 for present, 0 for absent. Callers must compare
      // with 1 and must not treat every nonzero value as present, since errors come back the same
      // way.
      return 1;
    }
    log::debug(kTarget, "Named key not found", {{"key_id", id}});
    return 0;
  });
}

VerifyStatus fenra_verify_get_named_key_public(void* handle, const char* key_id, uint8_t** out,
                                               size_t* out_len) {
  return guarded(kTarget, "PANIC in fenra_verify_get_named_key_public: ", [&]() -> VerifyStatus {
    log::debug(kTarget, "fenra_verify_get_named_key_public called");
    if (handle == nullptr || key_id == nullptr || out == nullptr || out_len == nullptr) {
      log::error(kTarget, "get_named_key_public: null arguments");
      return FENRA_VERIFY_INVALID_ARGUMENT;
    }
    const std::string_view id(key_id);
    if (!is_utf8(id)) {
      log::error(kTarget, "get_named_key_public: invalid key_id string");
      return FENRA_VERIFY_INVALID_ARGUMENT;
    }
    auto guard = acquire_named_key_storage(record(handle));
    if (!guard) return FENRA_VERIFY_INTERNAL_ERROR;
    fenra::keyring::Bytes seed;
    // The guard lives outside this try block, so a KeyringError caught here does not unwind
    // through it and the slot is not poisoned. Any KeyringError from the load is answered as a
    // missing key, whatever its cause; the log keeps the details.
    try {
      seed = guard->storage().load_blob(blob_name(id));
    } catch (const fenra::keyring::KeyringError& error) {
      log::error(kTarget, std::string("get_named_key_public: key not found: ") + error.what());
      return FENRA_VERIFY_NO_KEY;
    }
    const std::size_t length = seed.size();
    // This must come before the fixed-size span below: building a 32-byte span over a shorter
    // buffer would be undefined behaviour.
    if (length != 32) {
      fenra::crypto::secure_wipe(seed.data(), seed.size());
      log::error(kTarget,
                 "get_named_key_public: stored seed has wrong length: " + std::to_string(length));
      return FENRA_VERIFY_INTERNAL_ERROR;
    }
    // The expanded key pair wipes itself when it goes out of scope.
    const fenra::crypto::Ed25519PublicKey public_key =
        fenra::crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32))
            .public_key();
    // public_key is a separate value that outlives the temporary key pair, so the seed is no
    // longer needed. Wiping it before the output is written also covers the return taken when
    // write_buffer fails.
    fenra::crypto::secure_wipe(seed.data(), seed.size());
    if (!write_buffer(public_key, out, out_len)) {
      log::error(kTarget, "get_named_key_public: malloc failed");
      return FENRA_VERIFY_INTERNAL_ERROR;
    }
    log::debug(kTarget, "Named key public key returned", {{"key_id", id}});
    return FENRA_VERIFY_SUCCESS;
  });
}

VerifyStatus fenra_verify_delete_named_key(void* handle, const char* key_id) {
  return guarded(kTarget, "PANIC in fenra_verify_delete_named_key: ", [&]() -> VerifyStatus {
    log::debug(kTarget, "fenra_verify_delete_named_key called");
    if (handle == nullptr || key_id == nullptr) {
      log::error(kTarget, "delete_named_key: null arguments");
      return FENRA_VERIFY_INVALID_ARGUMENT;
    }
    const std::string_view id(key_id);
    if (!is_utf8(id)) {
      log::error(kTarget, "delete_named_key: invalid key_id string");
      return FENRA_VERIFY_INVALID_ARGUMENT;
    }
    auto guard = acquire_named_key_storage(record(handle));
    if (!guard) return FENRA_VERIFY_INTERNAL_ERROR;
    // Success is reported whenever delete_blob returns without throwing; no separate check is made
    // that the key existed beforehand.
    try {
      guard->storage().delete_blob(blob_name(id));
    } catch (const fenra::keyring::KeyringError& error) {
      log::error(kTarget, std::string("delete_named_key: delete failed: ") + error.what());
      return FENRA_VERIFY_INTERNAL_ERROR;
    }
    log::info(kTarget, "Named key deleted", {{"key_id", id}});
    return FENRA_VERIFY_SUCCESS;
  });
}

VerifyStatus fenra_verify_list_named_keys(void* handle, char** out) {
  return guarded(kTarget, "PANIC in fenra_verify_list_named_keys: ", [&]() -> VerifyStatus {
    log::debug(kTarget, "fenra_verify_list_named_keys called");
    if (handle == nullptr || out == nullptr) {
      log::error(kTarget, "list_named_keys: null arguments");
      return FENRA_VERIFY_INVALID_ARGUMENT;
    }
    auto guard = acquire_named_key_storage(record(handle));
    if (!guard) return FENRA_VERIFY_INTERNAL_ERROR;
    std::vector<std::string> names;
    try {
      // Only the names are fetched; no seed is loaded in order to list the keys.
      names = guard->storage().list_blobs();
    } catch (const fenra::keyring::KeyringError& error) {
      log::error(kTarget, std::string("list_named_keys: list failed: ") + error.what());
      return FENRA_VERIFY_INTERNAL_ERROR;
    }
    fenra::base::json::Array ids;
    for (const std::string& name : names) {
      // Blobs without the prefix are passed over. "named.alpha" is listed as "alpha", and a blob
      // called just "named." would be listed as an empty id.
      if (name.size() >= kBlobPrefix.size() && name.starts_with(kBlobPrefix)) {
        ids.push_back(fenra::base::json::Value(name.substr(kBlobPrefix.size())));
      }
    }
    log::debug(kTarget, "Found " + std::to_string(ids.size()) + " named keys");
    // The result is a compact JSON array such as ["alpha","beta"], in the order in which
    // list_blobs returned the names. With no named keys it is [], which is a success and not an
    // error.
    const std::string text =
        fenra::base::json::write_compact(fenra::base::json::Value(std::move(ids)));
    // The output is a zero-terminated string with no separate length, unlike the buffer returned
    // for a public key.
    if (!write_c_string(text, out)) {
      log::error(kTarget,
                 "list_named_keys: CString creation failed: nul byte found in provided data");
      return FENRA_VERIFY_INTERNAL_ERROR;
    }
    return FENRA_VERIFY_SUCCESS;
  });
}

}  // extern "C"
