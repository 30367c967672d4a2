#pragma once

// The stream keys of self and family streams, as a reader finds them. A stream is sealed under
// one key per (stream, epoch); the node that sealed it keeps the key self-retained in a stream
// key row and hands it to readers as v2 hybrid wraps, one per (stream, epoch, sealer,
// recipient). A reader takes a wrap only from a sealer that speaks for the stream's owner (the
// owner itself or a key of its self collective), so a set of wraps for a stream id this node
// knows under another owner grants nothing.
//
// Written once over BlobStorage; reads only; no transaction around the reads (a row written
// meanwhile may or may not be seen); any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/sealed_read/chunk_open.hpp"

namespace fenra::federation::sealed_read {

// The grant of (stream, epoch) addressed to `recipient_key_id` whose sealer speaks for the
// stream's registered owner: the first such grant by ascending sealer key id. None for a stream
// with no registered owner. A failure of the self-collective question is backend "stream grant
// sealer: {federation error}" and ends the walk.
std::optional<StreamDekRecipientGrant> stream_grant_for_recipient(
    const BlobStorage& store, const audience::AudienceResolver& audience,
    std::string_view stream_id, std::string_view recipient_key_id, std::uint64_t epoch);

// The key of (stream, epoch) for the recipient: none without an acceptable grant; from this
// node's self-retention wrap when this node sealed the epoch and the grant's sealer owns it;
// otherwise the grant's wrap opened with this node's content-KEM identity, a failure being
// backend "stream {id} epoch {n}: the wrap addressed to {recipient} does not open with this
// node's content-KEM identity — that occurrence's private half lives on another device
// ({unwrap error})".
std::optional<StreamEpochKey> open_stream_dek_for_recipient(
    const BlobStorage& store, const audience::AudienceResolver& audience,
    std::string_view stream_id, std::string_view recipient_key_id, std::uint64_t epoch);

}  // namespace fenra::federation::sealed_read
