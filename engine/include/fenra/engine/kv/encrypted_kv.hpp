#pragma once

// The engine's side of the encrypted key-value store (fenra/store/kv.hpp holds the store, its
// table and its sealing): the kv files it opens and the at-rest opener of the MLS state store,
// which picks the store secret from the content master's custody.
//
// Threads: as the store; open_mls_state_kv blocks and runs off the runtime's workers.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/store/kv.hpp"

namespace fenra::engine::kv {

using store::kv::Bytes;
using store::kv::ByteView;
using store::kv::bytes_of;
using store::kv::EncryptedKv;
using store::kv::EncryptedKvError;
using store::kv::KvTable;

// A kv file (store::kv::open_kv_file) with a failure to open it as kBackend.
std::shared_ptr<const KvTable> open_kv_file(const std::string& path);
// A private in-memory kv database, for state that must not outlive the process.
std::shared_ptr<const KvTable> open_kv_memory();

// The store secret of a software content master: its base64 (standard alphabet, canonical
// padding) must decode to 32 bytes, which the named-key derivation turns into the secret.
std::array<std::uint8_t, 32> derive_software_root_key(const std::optional<std::string>& master_key_b64);

// ---- the at-rest opener of the MLS state store ------------------------------------------------

inline constexpr std::string_view kMlsStateContext = "mls-state-at-rest-v1";

// The hardware-rooted key of a context with the key store's description of it.
struct HardwareRootedKey {
  std::array<std::uint8_t, 32> key{};
  std::string description;
};
// Why no hardware-rooted key could be had: the host has no hardware-backed storage, or a seed
// exists but cannot be used; `reason` is the key store's own text.
struct HardwareKeyUnreachable {
  bool no_storage = false;
  std::string reason;
};
// Returns the key, or throws HardwareKeyUnreachable. Never mints a seed.
using HardwareKeySource = std::function<HardwareRootedKey(std::string_view context)>;

struct MlsStateKvRequest {
  std::string path;
  std::string key_kind;  // "hardware" or "software", from the content master row
  std::string content_master_row;
  std::optional<std::string> master_key_b64;
  ~MlsStateKvRequest();
};

struct MlsStateKvOpened {
  std::shared_ptr<EncryptedKv> kv;
  std::string custody;
  bool software_rooted = false;
};

// Blocking: run it off the runtime's workers. Never creates or replaces a content master or a
// seed; when the configured root does not open the store it fails, apart from one retry of a
// software row's store under the hardware key (a store an older release keyed that way).
MlsStateKvOpened open_mls_state_kv(const MlsStateKvRequest& request, const HardwareKeySource& hardware);

}  // namespace fenra::engine::kv
