#pragma once

// The tier-checked reads: any stored blob read back whole as a named viewer, and the DEK of a
// blob for a key id, each deciding its path from the stored row (its tier and storage kind),
// never from a label the caller supplies. The viewer is authorized and the tombstones folded
// before a body is fetched, so a stranger never counts an access and associated data that does
// not match can only surface as blob_seal_did_not_open, after authorization.
//
// StoreViewerCascade is the at-rest and community-key cascades as the sealed readers reach
// them, bound to one store. Stateless and thread-safe; the references it holds must outlive it.

#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"
#include "fenra/federation/sealed_read/viewer_cascade.hpp"

namespace fenra::federation::at_rest {

class StoreViewerCascade final : public sealed_read::ViewerCascade {
 public:
  StoreViewerCascade(const BlobStorage& store, const FederationDirectory& directory,
                     const audience::AudienceResolver& audience)
      : store_(store), directory_(directory), audience_(audience) {}

  void require_blob_dek_binding(const BlobHash& sha256, const BlobHead& head,
                                std::string_view viewer_key_id) const override;
  BlobError absent_blob_verdict(const BlobHash& sha256,
                                std::string_view viewer_key_id) const override;
  BlobBytes open_at_rest_envelope(const BlobHash& sha256, std::string_view viewer_key_id,
                                  const AtRestEnvelope& envelope,
                                  const std::optional<ByteView>& aad) const override;
  std::span<std::uint8_t> open_at_rest_envelope_in_place(
      const BlobHash& sha256, std::string_view viewer_key_id, const AtRestEnvelopeView& envelope,
      std::span<std::uint8_t> in_place, const std::optional<ByteView>& aad,
      const std::optional<WrappedDek>& self_row,
      const std::optional<WrappedDek>& viewer_grant) const override;
  BlobBytes open_community_dek_envelope(const BlobHash& sha256, std::string_view viewer_key_id,
                                        const AtRestEnvelope& envelope,
                                        const std::optional<ByteView>& aad) const override;
  std::span<std::uint8_t> open_community_dek_envelope_in_place(
      const BlobHash& sha256, std::string_view viewer_key_id, const AtRestEnvelopeView& envelope,
      std::span<std::uint8_t> in_place, const std::optional<ByteView>& aad) const override;
  sealed_read::CommunityEpochKey open_community_dek_for_member(
      std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch,
      std::string_view member_key_id) const override;

 private:
  const BlobStorage& store_;
  const FederationDirectory& directory_;
  const audience::AudienceResolver& audience_;
};

// Opens a self or family envelope under the blob's own DEK (unwrap_blob_dek_for_viewer): a tag
// that does not verify is blob_seal_did_not_open (the cipher's reason dropped); any other
// crypto failure backend "at-rest cascade crypto: {}".
BlobBytes open_sealed_blob_as_viewer(const BlobStorage& store, const BlobHash& at_rest_sha256,
                                     std::string_view viewer_key_id, const AtRestEnvelope& envelope,
                                     const std::optional<ByteView>& associated_data);

// The whole read: head (none: the absent-blob verdict, never content), authorization,
// tombstones, associated data refused at the plaintext tier (present-and-empty included), a
// chunk DAG to the DAG read and its 64 MiB cap, then the body: none is blob_not_held, an
// external reference invalid argument, a chunk DAG the head did not announce backend; inline
// plaintext as stored; a sealed body that is no envelope backend ("... corruption, not
// plaintext"), never served as plaintext; community bodies through the viewer's member grant on
// the blob's epoch; self and family bodies through the per-blob grants, or, when neither the
// viewer nor the node holds one, the first stream position that yields the viewer a key.
BlobBytes read_blob_as_viewer(const sealed_read::SealedStore& store, const BlobHash& at_rest_sha256,
                              std::string_view viewer_key_id,
                              const std::optional<ByteView>& associated_data);

// Memory a whole read puts the stored body into: `place(n)` answers exactly n writable bytes,
// whose contents need not be set, that stay the caller's. It is called at most once, on the
// reading thread, while the backend may hold its transaction.
using WholeBodyPlace = std::function<std::span<std::uint8_t>(std::size_t)>;
// A whole read's plaintext: a span of the placed memory (a sealed body is opened where it was
// placed), or, for a chunk DAG, which is read chunk by chunk and never placed, the DAG read's
// own bytes.
using WholeReadAnswer = std::variant<std::span<std::uint8_t>, BlobBytes>;
// read_blob_as_viewer, its checks, refusals and order, reading a body that is not a chunk DAG
// into the caller's memory: a door that encodes the plaintext sizes that memory for what it
// writes next, and nothing is zeroed or copied on the way. On a refusal the placed memory
// holds no plaintext (a refused open wipes what it wrote).
WholeReadAnswer read_blob_as_viewer_into(const sealed_read::SealedStore& store,
                                         const BlobHash& at_rest_sha256,
                                         std::string_view viewer_key_id,
                                         const std::optional<ByteView>& associated_data,
                                         const WholeBodyPlace& place);

// One body of a batched whole read; the associated data's bytes outlive the call.
struct ViewerRead {
  BlobHash at_rest_sha256;
  std::optional<ByteView> associated_data;
};
// A batched read's answer for one body: its plaintext, or what read_blob_as_viewer would throw.
using ViewerReadAnswer = std::variant<BlobBytes, std::exception_ptr>;
// read_blob_as_viewer for many bodies of one viewer, each with the same checks, refusals and
// answer as alone: the checks of every body run first, in order, then the authorized bodies are
// fetched in one get_blobs_into (one transaction, where a body per read wrote one each), then
// each is opened. A refused body never counts an access. Answers in the order of `reads`.
std::vector<ViewerReadAnswer> read_blobs_as_viewer(const sealed_read::SealedStore& store,
                                                   std::span<const ViewerRead> reads,
                                                   std::string_view viewer_key_id);

// The DEK of a blob at its tier for a key id that is authorized there: the absent-blob verdict,
// authorization and the tombstone fold come first; then self and family through
// unwrap_blob_dek_for_viewer and community through the epoch the blob is bound to. A plaintext
// blob has none: invalid argument "blob {hex} is recorded at the plaintext tier: its description
// is in clear by construction, ...".
Dek descriptor_dek_for_blob(const sealed_read::SealedStore& store, const BlobHash& at_rest_sha256,
                            std::string_view key_id);

}  // namespace fenra::federation::at_rest
