#pragma once

// The tree head a publisher commits a file's chunks with, carried inside the file row, and the
// delivery receipt a node that pulled the file signs against it: emitted as a receipt row of
// this node, stored here, and stored again by every node the row reaches (the publisher's
// included), so each knows which devices received the file.
//
// An inline file (a pointer without a stream id, one blob) is a stream of one chunk named by
// its 32-byte content address; the stream id is that address in lower-case hexadecimal.
//
// Threads: pure functions over their arguments; they block on the directory, the stores and the
// signers, so callers run them off the event loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {
class BlobStorage;
class StreamReceiptStore;
}  // namespace fenra::federation
namespace fenra::records {
class LocalSigner;
class PublicKeyLookup;
}  // namespace fenra::records

namespace fenra::edge::files {

// The pointer's stream id; else its content address decoded (exactly 32 bytes) and written
// again in lower-case hexadecimal; else none.
std::optional<std::string> inline_stream_id(const BlobPointer& pointer);

// The signed tree head as a file row carries it (member `stream_sth`).
struct StreamSthClaim {
  std::string stream_id;
  std::uint64_t tree_size = 0;
  std::string root_hash;  // 64 lower-case hex digits
  std::string timestamp;  // RFC 3339, offset "+00:00"
  std::string producer_key_id;
  std::string sig_ed25519;    // standard base64
  std::string sig_ml_dsa_65;  // standard base64
  bool operator==(const StreamSthClaim&) const = default;
};

base::json::Value stream_sth_claim_json(const StreamSthClaim& claim);
// None unless `value` is an object whose seven members are present with their JSON types (the
// tree size a non-negative integer). The texts are not checked here.
std::optional<StreamSthClaim> read_stream_sth_claim(const base::json::Value& value);

// Where a tree head is stored and the keys it is verified with.
struct StreamHeadSides {
  const federation::BlobStorage* storage = nullptr;          // none: no head is made
  const federation::StreamReceiptStore* receipts = nullptr;  // none: no head is made
  const records::PublicKeyLookup* directory = nullptr;
};

// Signs, stores (through the checked put) and answers the claim of `pointer`'s content, by
// `signer` under `producer_key_id`, at `now`; none when `sides` lacks a store. Throws
// base::Error with these texts, nothing stored:
//   "inline file: address {} is not 32 bytes of hex"
//   "stream {}: chunks: {}"                         (the chunk listing's failure)
//   "stream {}: no chunks to commit to"
//   "stream {}: signer {} has no ML-DSA-65 half — a stream STH is the full hybrid or nothing
//    (VR 5.3.2.4.3)"
//   "stream {}: signer {}: {}"                      (the signer's failure)
//   "stream {}: put_stream_sth: {}"                 (the checked put's refusal)
std::optional<StreamSthClaim> produce_inline_stream_sth(const StreamHeadSides& sides,
                                                        const records::LocalSigner& signer,
                                                        std::string_view producer_key_id,
                                                        const BlobPointer& pointer,
                                                        base::Instant now);

// What receipting a pulled file came to. The words are "emitted", "not_emitted_no_sth",
// "not_emitted_sth_refused" and "not_emitted_failed".
struct ReceiptOutcome {
  enum class Kind : std::uint8_t { Emitted, NoSth, SthRefused, Failed };
  Kind kind = Kind::Emitted;
  std::string reason;       // every kind but Emitted
  std::string receipt_row;  // Emitted: the receipt row's attestation id
  std::uint64_t k = 0;      // Emitted
};
std::string_view receipt_outcome_word(ReceiptOutcome::Kind kind) noexcept;

// What a node needs to receipt a file it pulled: its stores, its directory and the engine
// services that sign and emit as this node.
struct ReceiptSides {
  StreamHeadSides heads;
  engine::EngineServices services;
};

// Receipts `row`, a file row whose bytes this node now holds, and logs the outcome under
// `fenra_edge::receipts` (INFO when emitted, WARN otherwise). None, and nothing logged, when the
// row is no file row, its pointer names no stream, or this node already holds its own receipt
// of the stream at the pointer's epoch. Never throws.
std::optional<ReceiptOutcome> receipt_pulled_file(const ReceiptSides& sides,
                                                  const records::Attestation& row);

// The dimension of the receipt rows of `name` (a stream id): "delivery_receipt:{name}:v1".
std::string delivery_receipt_dimension(std::string_view name);

// Whether `row` is a receipt row (its envelope's dimension "delivery_receipt:{stream}:v1").
bool is_receipt_row(const records::Attestation& row);

// Stores the receipt a replicated receipt row carries once its subscriber is the row's signer,
// it names the stream of its dimension and its signature verifies (the checked put). Throws
// base::Error "receipt row {id}: {cause}" for a malformed or refused receipt, and the store's
// failure inside the same text.
void admit_receipt_row(const records::PublicKeyLookup& directory,
                       const federation::StreamReceiptStore& receipts,
                       const records::Attestation& row, base::Instant received_at);

}  // namespace fenra::edge::files
