#pragma once

// What a sealed read needs of the at-rest and community-key cascades: the read authorization of
// a viewer, the explanation of an absent blob, and the two openings of an at-rest envelope (the
// invisible tier through the viewer's or this node's key grant, the community tier through the
// community epoch key the viewer's member grant unwraps), plus that epoch key on its own for the
// chunks of a community DAG.
//
// The readers of this folder are written once over BlobStorage and reach the cascades only
// through this interface, which the engine implements over the same store; a test implements it
// over keys of its own. Implementations are thread-safe and bound to one store.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::sealed_read {

using at_rest::AtRestEnvelope;
using at_rest::ByteView;
using CommunityEpochKey = std::array<std::uint8_t, 32>;

class ViewerCascade {
 public:
  virtual ~ViewerCascade() = default;

  // Returns when `viewer_key_id` may read the held blob at its head's tier: a plaintext row
  // admits everyone; at a sealed tier a viewer with no key grant is refused BlobError not
  // granted; a community-tier row without its community binding is refused in the backend
  // class. Changes nothing.
  virtual void require_blob_dek_binding(const BlobHash& sha256, const BlobHead& head,
                                        std::string_view viewer_key_id) const = 0;

  // The refusal that explains a blob with no row: not held, not granted (a viewer without
  // standing in the blob's bound community epoch) or evicted. Never bytes.
  virtual BlobError absent_blob_verdict(const BlobHash& sha256,
                                        std::string_view viewer_key_id) const = 0;

  // Opens an envelope of the invisible tier with the key of the node's self-retention grant or
  // of the wrap addressed to the viewer. A tag that does not verify is BlobError seal did not
  // open naming the blob; other cipher failures are backend "at-rest cascade crypto: ...".
  virtual BlobBytes open_at_rest_envelope(const BlobHash& sha256, std::string_view viewer_key_id,
                                          const AtRestEnvelope& envelope,
                                          const std::optional<ByteView>& aad) const = 0;

  // As open_at_rest_envelope, given the blob's rows as the read already found them: the node's
  // self-retention row, and the viewer's grant (looked up only when there is no self row), so
  // the opening reads neither again; and in place: `in_place` is the envelope's ciphertext as
  // writable memory, the plaintext is written over its start and answered as that span, so a
  // whole blob is opened where it was read. The default opens through open_at_rest_envelope
  // and copies the plaintext there.
  virtual std::span<std::uint8_t> open_at_rest_envelope_in_place(
      const BlobHash& sha256, std::string_view viewer_key_id,
      const at_rest::AtRestEnvelopeView& envelope, std::span<std::uint8_t> in_place,
      const std::optional<ByteView>& aad, const std::optional<WrappedDek>& /*self_row*/,
      const std::optional<WrappedDek>& /*viewer_grant*/) const {
    return copied_in_place(open_at_rest_envelope(sha256, viewer_key_id, copied(envelope), aad),
                           in_place);
  }

  // Opens an envelope of the community tier under the key of the blob's community binding,
  // through the viewer's member grant. Seal did not open for a tag failure; the key refusals
  // (not granted, a destroyed epoch, a wrap for another device) pass through.
  virtual BlobBytes open_community_dek_envelope(const BlobHash& sha256,
                                                std::string_view viewer_key_id,
                                                const AtRestEnvelope& envelope,
                                                const std::optional<ByteView>& aad) const = 0;

  // As open_community_dek_envelope, in place as open_at_rest_envelope_in_place. The default
  // opens through open_community_dek_envelope and copies the plaintext there.
  virtual std::span<std::uint8_t> open_community_dek_envelope_in_place(
      const BlobHash& sha256, std::string_view viewer_key_id,
      const at_rest::AtRestEnvelopeView& envelope, std::span<std::uint8_t> in_place,
      const std::optional<ByteView>& aad) const {
    return copied_in_place(
        open_community_dek_envelope(sha256, viewer_key_id, copied(envelope), aad), in_place);
  }

  // The community epoch key through the member's grant wrap. A member without a wrap is
  // BlobError not granted naming the member and an empty blob address (the caller names the
  // blob it opens).
  virtual CommunityEpochKey open_community_dek_for_member(std::string_view community_key_id,
                                                          std::string_view minter_key_id,
                                                          std::uint64_t epoch,
                                                          std::string_view member_key_id) const = 0;

 private:
  static AtRestEnvelope copied(const at_rest::AtRestEnvelopeView& envelope) {
    return AtRestEnvelope{envelope.nonce,
                          BlobBytes(envelope.ciphertext.begin(), envelope.ciphertext.end())};
  }
  // An opening's plaintext, never longer than its ciphertext, written over the ciphertext.
  static std::span<std::uint8_t> copied_in_place(const BlobBytes& plaintext,
                                                 std::span<std::uint8_t> in_place) {
    if (plaintext.size() > in_place.size()) {
      throw BlobError::backend("an opening answered more bytes than its ciphertext held");
    }
    std::copy(plaintext.begin(), plaintext.end(), in_place.begin());
    return in_place.first(plaintext.size());
  }
};

}  // namespace fenra::federation::sealed_read
