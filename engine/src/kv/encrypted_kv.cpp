// The engine's kv files and the at-rest opener of the MLS state store, over the one encrypted
// key-value store.

#include "fenra/engine/kv/encrypted_kv.hpp"

#include <algorithm>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/named_key.hpp"
#include "kv/content_master_root.hpp"

namespace fenra::engine::kv {

namespace {

using Key = std::array<std::uint8_t, 32>;

// Wipes a key array when it leaves scope.
struct WipeOnExit {
  // The guard borrows this memory, so the buffer must outlive it and must not be resized while the
  // guard is live.
  void* data;
  std::size_t size;
  ~WipeOnExit() { crypto::secure_wipe(data, size); }
};

}  // namespace

// Turns the table layer's KvTableError into the backend kind of EncryptedKvError, so the openers
// below deal with one error type. Other exceptions pass through unchanged.
std::shared_ptr<const KvTable> open_kv_file(const std::string& path) {
  try {
    return store::kv::open_kv_file(path);
  } catch (const store::kv::KvTableError& e) {
    throw EncryptedKvError::backend(e.what());
  }
}

// Same translation of errors as for a file, for a table that has no path.
std::shared_ptr<const KvTable> open_kv_memory() {
  try {
    return store::kv::open_kv_memory();
  } catch (const store::kv::KvTableError& e) {
    throw EncryptedKvError::backend(e.what());
  }
}

// Decodes the base64 master, checks its length, runs the named-key derivation under
// kMlsStateContext and copies the result into a fixed array. A missing, undecodable or wrongly
// sized master is invalid_argument; a failed derivation or a result of the wrong length is crypto.
std::array<std::uint8_t, 32> derive_software_root_key(const std::optional<std::string>& master_key_b64) {
  if (!master_key_b64) {
    throw EncryptedKvError::invalid_argument(
        "content master row says software but carries no key bytes");
  }
  Bytes master;
  try {
    master = base::base64_decode(*master_key_b64);
  } catch (const std::exception& e) {
    throw EncryptedKvError::invalid_argument(std::string("content-master b64: ") + e.what());
  }
  // Set up before the length check, so a master of the wrong size is wiped too when the throw
  // below unwinds.
  WipeOnExit wipe_master{master.data(), master.size()};
  if (master.size() != 32) {
    throw EncryptedKvError::invalid_argument("content master is " + std::to_string(master.size()) +
                                             " bytes, expected 32");
  }
  // The named-key derivation reads the master from a root that holds nothing else and takes
  // no change; the root wipes its copy when it goes.
  Bytes derived;
  try {
    const ContentMasterRoot root(master);
    derived = keyring::derive_symmetric_key(root, ContentMasterRoot::kName,
                                            bytes_of(kMlsStateContext), 32);
  } catch (const std::exception& e) {
    throw EncryptedKvError::crypto(std::string("verify derive_symmetric_key failed: ") + e.what());
  }
  // Must come before the copy: std::copy would run past the end of the 32-byte array if the result
  // were longer.
  if (derived.size() != 32) {
    const std::size_t length = derived.size();
    crypto::secure_wipe(derived.data(), derived.size());
    throw EncryptedKvError::crypto("verify derived a " + std::to_string(length) +
                                   "-byte key; expected 32");
  }
  Key key{};
  std::copy(derived.begin(), derived.end(), key.begin());
  crypto::secure_wipe(derived.data(), derived.size());
  return key;
}

// The base64 text gives away the master as surely as the decoded bytes do, so it is cleared in
// place.
MlsStateKvRequest::~MlsStateKvRequest() {
  if (master_key_b64) crypto::secure_wipe(master_key_b64->data(), master_key_b64->size());
}

namespace {

std::string unreachable_text(const HardwareKeyUnreachable& e) {
  return (e.no_storage ? "no hardware-backed secure storage on this host: "
                       : "the hardware-sealed seed cannot be used: ") +
         e.reason;
}

}  // namespace

// Opens the store with the key that the row's key_kind calls for. A hardware row uses the hardware
// key alone; a software row tries the derived key first and the hardware key only when the store
// refuses the first as a wrong passphrase. In the result, software_rooted and custody describe the
// key that opened the store, which may differ from what the row says.
MlsStateKvOpened open_mls_state_kv(const MlsStateKvRequest& request, const HardwareKeySource& hardware) {
  const std::string context(kMlsStateContext);
  if (request.key_kind == "hardware") {
    HardwareRootedKey hw;
    try {
      hw = hardware(kMlsStateContext);
    } catch (const HardwareKeyUnreachable& e) {
      throw EncryptedKvError::hardware_custody_unavailable(
          "the content master row says hardware; " + unreachable_text(e) +
          "; none is minted in its place (context=" + context + ")");
    }
    // Covers both ways out: the local key is wiped after a successful open and also when opening
    // throws.
    WipeOnExit wipe{hw.key.data(), hw.key.size()};
    MlsStateKvOpened out;
    out.kv = EncryptedKv::open(open_kv_file(request.path), hw.key);
    out.custody = "hardware root (" + hw.description + "); content master row: " +
                  request.content_master_row;
    out.software_rooted = false;
    return out;
  }
  if (request.key_kind == "software") {
    // Derived ahead of the try, so a bad master is reported directly and does not lead to the
    // hardware attempt.
    Key key = derive_software_root_key(request.master_key_b64);
    WipeOnExit wipe{key.data(), key.size()};
    try {
      MlsStateKvOpened out;
      out.kv = EncryptedKv::open(open_kv_file(request.path), key);
      out.custody = "software root: the persisted software content master, HKDF context=" + context +
                    "; content master row: " + request.content_master_row;
      out.software_rooted = true;
      return out;
    } catch (const EncryptedKvError& e) {
      // Only a key mismatch goes on to the second key. A backend failure from open_kv_file, for
      // instance, is rethrown as it stands, since another key would not cure it.
      if (e.kind() != EncryptedKvError::Kind::kWrongPassphrase) throw;
    }
    // A store an older release keyed from the hardware seed under a software row.
    HardwareRootedKey hw;
    try {
      hw = hardware(kMlsStateContext);
    } catch (const HardwareKeyUnreachable& e) {
      // Without hardware storage there is no second key to try, so the answer to the first one
      // stands. If the storage exists but the seed is unusable, the caller is told so, because
      // that key might still have opened the store.
      if (e.no_storage) throw EncryptedKvError::wrong_passphrase();
      throw EncryptedKvError::hardware_custody_unavailable(
          "the store refuses the software-root key, and the only other key it may hold (v49's, "
          "from the hardware-sealed seed) is unreachable: " +
          e.reason);
    }
    WipeOnExit wipe_hw{hw.key.data(), hw.key.size()};
    MlsStateKvOpened out;
    // Opens the file again for the second key. Nothing catches a refusal here, so it reaches the
    // caller.
    out.kv = EncryptedKv::open(open_kv_file(request.path), hw.key);
    out.custody = "legacy-v49-hardware-keyed-under-software-row: hardware root (" + hw.description +
                  "), not re-keyed; content master row: " + request.content_master_row;
    // False although the row says software, because the hardware key is the one in use.
    out.software_rooted = false;
    return out;
  }
  throw EncryptedKvError::invalid_argument("content master row has unknown key_kind " +
                                           request.key_kind);
}

}  // namespace fenra::engine::kv
