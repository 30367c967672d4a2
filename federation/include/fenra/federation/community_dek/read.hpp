#pragma once

// The read side of the community_dek tier. A reader is authorized only by its own member grant
// on the epoch that sealed the blob, never by the community's current epoch or its present
// membership: a member removed after a blob was sealed keeps reading it while its grant row
// for that epoch exists, and a member granted only later epochs cannot read it. The DEK then
// comes from open_community_dek_grant.
//
// Written once over BlobStorage (and FederationDirectory where an eviction must be explained);
// no transaction spans the steps and no lock is taken. Nothing is written except the access
// that get_blob counts on the row. Any thread.

#include <optional>
#include <span>
#include <string_view>

#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/minting.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::community_dek {

using AssociatedData = std::optional<std::span<const std::uint8_t>>;

// The DEK that sealed the blob, for the viewer. Invalid argument "at-rest blob {hex} carries no
// community-DEK binding" (an evicted binding is not told apart here); not_granted (viewer,
// blob) without a grant row on the binding's epoch, also when the grant goes away before it is
// opened; the grant opening's other errors unchanged.
Dek resolve_blob_community_dek(const BlobStorage& store, const BlobHash& at_rest_sha256,
                               std::string_view viewer_key_id);

// Opens a parsed envelope of the blob under that DEK and the caller's associated data. A tag
// that does not verify is seal_did_not_open (the cipher's text dropped); other crypto failures
// "community DEK cascade crypto: {cause}".
BlobBytes open_with_blob_community_dek(const BlobStorage& store, const BlobHash& at_rest_sha256,
                                       std::string_view viewer_key_id,
                                       const at_rest::AtRestEnvelope& envelope,
                                       const AssociatedData& associated_data);
// The same opening in place (at_rest::aes_gcm_open_in_place): the plaintext is written over the
// envelope's ciphertext, `in_place` being that memory, and answered as its span there.
std::span<std::uint8_t> open_with_blob_community_dek_in_place(
    const BlobStorage& store, const BlobHash& at_rest_sha256, std::string_view viewer_key_id,
    const at_rest::AtRestEnvelopeView& envelope, std::span<std::uint8_t> in_place,
    const AssociatedData& associated_data);

// The viewer read, with no associated data; authorization before the body, so a stranger
// never counts an access. No binding: invalid argument as above. An evicted binding: evicted
// for a viewer entitled to its epoch, not_granted otherwise, with nothing more read. No grant
// row: not_granted. No row: not_held. A body that is not inline: invalid argument "at-rest blob
// {hex} is not an inline body". A body that is no envelope: "community DEK cascade crypto:
// {cause}".
BlobBytes read_blob_for_community_viewer(const BlobStorage& store,
                                         const FederationDirectory& directory,
                                         const BlobHash& at_rest_sha256,
                                         std::string_view viewer_key_id);

// Opens a sealed body by the tier its caller recorded for it, with the caller's associated
// data: the row first (none, or a body that is not inline: not_held), then an envelope parse
// that treats a malformed body as corruption ("blob {hex} is recorded at tier {Tier} but its
// body is not an at-rest envelope ({cause}) — corruption, not plaintext"). CommunityDek: as
// open_with_blob_community_dek (an evicted epoch is refused like any other: its grant lookup or
// opening refuses). InvisibleEncrypted: the blob's own key from this node's self-retention
// grant or the viewer's grant (none: not_granted), a tag that does not verify
// seal_did_not_open, other crypto failures "at-rest cascade crypto: {cause}". Plaintext is
// never passed (callers read plaintext rows themselves) and is refused as invalid argument.
BlobBytes read_community_dek_blob(const BlobStorage& store, const BlobHash& at_rest_sha256,
                                  std::string_view viewer_key_id, CryptoTier tier,
                                  const AssociatedData& associated_data);

}  // namespace fenra::federation::community_dek
