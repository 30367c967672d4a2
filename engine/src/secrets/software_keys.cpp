/*
 * Keeps software master keys in one process-wide map from key reference to key bytes, guarded by a
 * single mutex. Storing replaces, lookup hands back a copy, and the stored bytes are wiped before
 * a replace or an erase lets go of them.
 */
#include "fenra/engine/secrets/software_keys.hpp"

#include <map>
#include <mutex>

#include "fenra/crypto/secret.hpp"

namespace fenra::engine::secrets {

namespace {

struct KeyStore {
  std::mutex mutex;  // guards keys
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, MasterKeyBytes, std::less<>> keys;
};

KeyStore& key_store() {
  static KeyStore* store = new KeyStore();  // never destroyed: engines may outlive statics
  return *store;
}

}  // namespace

std::optional<MasterKeyBytes> lookup_software_key(std::string_view key_ref) {
  auto& store = key_store();
  std::lock_guard lock(store.mutex);
  const auto found = store.keys.find(key_ref);
  if (found == store.keys.end()) return std::nullopt;
  return found->second;
}

void store_software_key(std::string_view key_ref, const MasterKeyBytes& bytes) {
  auto& store = key_store();
  std::lock_guard lock(store.mutex);
  auto [slot, inserted] = store.keys.try_emplace(std::string(key_ref));
  // An existing entry is wiped before the new bytes are copied in; a fresh one has nothing to
  // wipe.
  if (!inserted) crypto::secure_wipe(slot->second.data(), slot->second.size());
  slot->second = bytes;
}

void forget_software_key(std::string_view key_ref) {
  auto& store = key_store();
  std::lock_guard lock(store.mutex);
  const auto found = store.keys.find(key_ref);
  if (found == store.keys.end()) return;
  crypto::secure_wipe(found->second.data(), found->second.size());
  store.keys.erase(found);
}

}  // namespace fenra::engine::secrets
