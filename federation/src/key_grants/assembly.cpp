// assemble_key_grant_set and the emission ledger (see assembly.hpp).

#include "fenra/federation/key_grants/assembly.hpp"

#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "key_grants/digest_text.hpp"

namespace fenra::federation::key_grants {

namespace {

// Turns the axis's digest text into the key that storage finds blobs by; every content branch
// below goes through it. Bad text throws instead of giving an empty result, so a malformed axis
// cannot pass for one that merely has no grants.
BlobHash content_digest(const key_grant_axis::Content& axis) {
  const std::optional<BlobHash> digest = decode_digest_text(axis.at_rest_sha256);
  if (!digest) {
    throw BlobError::invalid_argument("key_grant axis names a non-hex at_rest_sha256 " +
                                      axis.at_rest_sha256);
  }
  return *digest;
}

// A template because at-rest rows and stream rows are different types that share the three members
// read here. The strings are moved out, so the rows are spent afterwards and no caller reads them
// again.
template <typename Row>
std::vector<KeyGrantRecipientWrap> wraps_of(std::vector<Row>& rows) {
  std::vector<KeyGrantRecipientWrap> wraps;
  wraps.reserve(rows.size());
  for (Row& row : rows) {
    wraps.push_back({std::move(row.recipient_key_id), std::move(row.wrap_algorithm),
                     std::move(row.wrapped_dek)});
  }
  return wraps;
}

}  // namespace

// Each branch asks storage for the rows of one axis kind and returns none when there are none, so
// a returned set holds at least one wrap. A content axis with bad digest text throws instead.
std::optional<KeyGrant> assemble_key_grant_set(const BlobStorage& storage,
                                               const KeyGrantAxis& axis) {
  if (const auto* epoch = std::get_if<key_grant_axis::Epoch>(&axis)) {
    std::vector<AtRestGrant> rows = storage.community_dek_member_grants_for_epoch(
        epoch->community_key_id, epoch->minter_key_id, epoch->epoch);
    if (rows.empty()) return std::nullopt;
    return KeyGrant{*epoch, wraps_of(rows)};
  }
  if (const auto* content = std::get_if<key_grant_axis::Content>(&axis)) {
    const BlobHash digest = content_digest(*content);
    std::vector<AtRestGrant> rows = storage.list_at_rest_grants(digest);
    if (rows.empty()) return std::nullopt;
    // The set carries the digest re-encoded from its bytes, not the caller's spelling. Since
    // decoding takes either case, an axis written with "AB" and one written with "ab" give the
    // same text in the set.
    key_grant_axis::Content carried = *content;
    carried.at_rest_sha256 = base::hex_encode(digest);
    return KeyGrant{std::move(carried), wraps_of(rows)};
  }
  // The other two kinds have returned by now, so this get cannot fail. A fourth kind added to the
  // variant would throw std::bad_variant_access here until it had its own branch.
  const auto& stream = std::get<key_grant_axis::Stream>(axis);
  // Only the recorded owner's wraps travel, whatever owner the axis names.
  const std::optional<std::string> owner = storage.stream_key_state(stream.stream_id).owner_key_id;
  // Without a recorded owner there is no one whose wraps could be chosen, so the result is the
  // same as for an empty set.
  if (!owner) return std::nullopt;
  std::vector<StreamDekGrant> rows = storage.stream_dek_grants(
      stream.stream_id, static_cast<std::int64_t>(stream.epoch), *owner);
  if (rows.empty()) return std::nullopt;
  return KeyGrant{stream, wraps_of(rows)};
}

// Only a content axis holds text that must decode, so the other kinds pass untouched. The digest
// itself is dropped; the call is made for its throw.
void check_key_grant_axis(const KeyGrantAxis& axis) {
  if (const auto* content = std::get_if<key_grant_axis::Content>(&axis)) content_digest(*content);
}

std::optional<base::Instant> key_grant_watermark(const BlobStorage& storage,
                                                 const KeyGrantAxis& axis) {
  if (const auto* epoch = std::get_if<key_grant_axis::Epoch>(&axis)) {
    return storage.community_dek_key_grant_watermark(epoch->community_key_id,
                                                     epoch->minter_key_id, epoch->epoch);
  }
  if (const auto* content = std::get_if<key_grant_axis::Content>(&axis)) {
    return storage.blob_key_grant_watermark(content_digest(*content));
  }
  const auto& stream = std::get<key_grant_axis::Stream>(axis);
  return storage.stream_dek_key_grant_watermark(stream.stream_id, stream.epoch);
}

// Uses the same storage keys per kind as key_grant_watermark, so a mark lands on the entry that
// the watermark was read from. The watermark is handed on as given and not compared with the
// current one here.
void mark_key_grant_emitted(const BlobStorage& storage, const KeyGrantAxis& axis,
                            const base::Instant& watermark) {
  if (const auto* epoch = std::get_if<key_grant_axis::Epoch>(&axis)) {
    storage.community_dek_mark_key_grant_emitted(epoch->community_key_id, epoch->minter_key_id,
                                                 epoch->epoch, watermark);
  } else if (const auto* content = std::get_if<key_grant_axis::Content>(&axis)) {
    storage.blob_mark_key_grant_emitted(content_digest(*content), watermark);
  } else {
    const auto& stream = std::get<key_grant_axis::Stream>(axis);
    storage.stream_dek_mark_key_grant_emitted(stream.stream_id, stream.epoch, watermark);
  }
}

// Epochs come first, then blobs, then streams, each in the order storage lists them. For epochs
// and blobs the node itself is filled in as minter or owner; a stream entry brings its own owner.
std::vector<KeyGrantAxis> list_key_grant_dirty(const BlobStorage& storage,
                                               std::string_view node_key_id) {
  std::vector<KeyGrantAxis> dirty;
  for (CommunityDekEpochRef& epoch : storage.community_dek_list_key_grant_dirty(node_key_id)) {
    dirty.push_back(key_grant_axis::Epoch{std::move(epoch.community_key_id),
                                          std::string(node_key_id), epoch.epoch});
  }
  for (const BlobHash& blob : storage.blob_list_key_grant_dirty(node_key_id)) {
    // The scope as the blob's provenance gives it; a blob gone since the list read has no set
    // left to owe.
    const std::optional<BlobProvenance> provenance = storage.blob_provenance(blob);
    if (!provenance) continue;
    dirty.push_back(key_grant_axis::Content{base::hex_encode(blob), provenance->cohort_scope,
                                            std::string(node_key_id)});
  }
  for (StreamDekEpochRef& stream : storage.stream_dek_list_key_grant_dirty(node_key_id)) {
    dirty.push_back(key_grant_axis::Stream{std::move(stream.stream_id), stream.epoch,
                                           std::move(stream.cohort_scope),
                                           std::move(stream.owner_key_id)});
  }
  return dirty;
}

}  // namespace fenra::federation::key_grants
