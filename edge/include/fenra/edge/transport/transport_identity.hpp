#pragma once

// Where the mesh transport's identity lives and how it is chosen: a file of its 64 private bytes
// (X25519 private key, then the Ed25519 seed), or an entry in a keystore that a file, when one
// exists, is adopted into once. Also the two checks over transport identities the inbound path
// uses: whether a stored binding heals a live one, and the announce record an own-announce frame
// becomes once its keys are the ones the link proved.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "fenra/edge/transport/announce_stages.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"

namespace bravindle::driver {
class NodeIdentity;
}

namespace fenra::keyring {
class TransportKeystore;
}

namespace fenra::edge::transport {

// The identity of the file at `path`; a missing file is made (its missing directories too),
// holding a fresh identity, readable by the owner only. Throws TransportError::Config.
bravindle::driver::NodeIdentity load_or_create_file_identity(const std::filesystem::path& path);

// The identity kept under `key_id`. With no entry, the file at `path` is adopted when it exists
// (stored, then moved aside as "<stem>.migrated-<unix seconds>"), else one is generated inside
// the keystore. The keystore never falls back to the file: once configured its entry is what
// counts. Throws TransportError::Config.
bravindle::driver::NodeIdentity load_keystore_identity(const std::filesystem::path& path,
                                                       std::string_view key_id,
                                                       keyring::TransportKeystore& keystore);

// What healing a live binding from the stored one would do: 0 nothing to heal (the live binding
// is rooted and owns its key), 1 the stored binding is not rooted, 2 it is rooted under another
// identity (or one whose Ed25519 half is no key), 3 it is rooted under the same identity. An
// absent live identity hash equals no stored one.
std::uint8_t heal_verdict(BindingTier live_provenance, bool live_owns_key,
                          const std::optional<std::array<std::uint8_t, 16>>& live_identity_hash,
                          const StoredTransportBinding& stored);

// The record announce Stage 1 takes for an own-announce frame that arrived on a link which
// proved `link_public_keys`; none when the frame's keys differ from them in any byte. The
// record's destination check says whether the frame names the destination ("fenra", "edge")
// its keys derive.
std::optional<AnnounceView> announce_from_fann_frame(
    const OwnAnnounce& frame, std::span<const std::uint8_t, 64> link_public_keys);

}  // namespace fenra::edge::transport
