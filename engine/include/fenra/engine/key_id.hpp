#pragma once

// This node's federation key id: the name under which the node's own key record stands in
// `federation_keys`, and so the `scrub_key_id` and attester of every row the node authors. It is
// always derived from the classical signer (its key-store alias and its 32-byte Ed25519 public
// key, see records::format_key_id); the bare alias is only the input of the derivation and never
// a key id in its own right.
//
// Nothing is cached: each call reads the signer's key again, so a rotated key shows at once.
// Every function here may be called from any thread; a hardware-held key blocks the calling
// thread while the device answers (async callers go through the blocking pool).

#include <string>

namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::engine {

// The node's key id from `services.classical_signer`. Throws records::EngineSignError carrying
// the classical-signing LocalSignerError when the key cannot be read or is not 32 bytes long;
// callers put their own step name in front of its text ("register_self derive key_id: ...").
std::string federation_key_id_of(const EngineServices& services);

// The key id of a LocalSigner's own Ed25519 key under its alias; a signer whose key id already
// names its key that way answers it unchanged. Cannot fail: the signer holds its 32-byte key (a
// hardware-held one was read when the signer was built).
std::string derive_key_id(const records::LocalSigner& signer);

// The writer's key id of a trace batch persisted in process: the derived key id, or the
// signer's alias itself when the derivation fails (the failure is dropped, the batch is still
// written and its traces are verified on their own signatures).
std::string ingest_writer_key_id(const EngineServices& services);

}  // namespace fenra::engine
