// The doors over a stream's log and its holders: its producer-signed tree heads (stored only
// after the root is recomputed from the chunks held here and the signatures verify with the
// directory's keys), the heads this node mints over a list of chunk addresses, the RFC 6962
// inclusion and consistency proofs over the chunk hashes this node holds (computed per call,
// nothing cached), the delivery receipts its subscribers signed, and the blobs one attester
// claims to hold. Each call opens the store sides over the engine's backend; nothing is kept
// between calls.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/fixed_list_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/fixed_list.hpp"
#include "fenra/codecs/hybrid_signature.hpp"
#include "fenra/engine/audit/tree_head_json.hpp"
#include "fenra/engine/announcing_signer.hpp"
#include "fenra/engine/audit/tree_head_records.hpp"
#include "fenra/engine/stream_receipt_puts.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/stream_sth.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/verify/transparency.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::codecs {

// A subscriber's receipt as it is put: every member required, others ignored; chunk_root an
// array of 32 integers, signature the hybrid signature's JSON form.
template <>
inline constexpr auto fields<engine::SignedDeliveryReceipt> = table<engine::SignedDeliveryReceipt>(
    "DeliveryReceipt", required("stream_id", &engine::SignedDeliveryReceipt::stream_id),
    required("subscriber_key_id", &engine::SignedDeliveryReceipt::subscriber_key_id),
    required("epoch", &engine::SignedDeliveryReceipt::epoch),
    required("k", &engine::SignedDeliveryReceipt::k),
    required("chunk_root", &engine::SignedDeliveryReceipt::chunk_root, fixed_bytes<32>()),
    required("signature", &engine::SignedDeliveryReceipt::signature));

}  // namespace fenra::codecs

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

std::shared_ptr<const federation::StreamReceiptStore> receipt_store(const engine::EngineHandle& h) {
  return h.parts().backend->stream_receipts();
}

// A byte string as the log's JSON forms write it: an array of its integers.
json::Value byte_array(std::span<const std::uint8_t> bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) out.emplace_back(static_cast<std::uint64_t>(b));
  return json::Value(std::move(out));
}

// The stored signature text, checked as a hybrid signature and written back in its own form.
json::Value signature_value(const federation::BlobBytes& blob) {
  const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
  try {
    return json::parse(codecs::write_hybrid_signature(codecs::read_hybrid_signature_text(text)));
  } catch (const base::Error& error) {
    throw federation::BlobError::backend(std::string("stream-sth signature deserialize: ") +
                                         error.what());
  }
}

// The stored signature and witness texts of a head row, read back; a row that does not read is
// a backend failure.
engine::audit::SignedTreeHead head_of(const federation::StreamTreeHeadRow& row) {
  engine::audit::SignedTreeHead head;
  head.log_id = "stream:" + row.stream_id;
  head.tree_size = row.tree_size;
  head.root_hash = row.root_hash;
  head.timestamp = row.signed_at;
  const std::string_view signature(reinterpret_cast<const char*>(row.signature_blob.data()),
                                   row.signature_blob.size());
  try {
    head.signature = engine::audit::decode_hybrid_signature(signature);
  } catch (const base::Error& error) {
    throw federation::BlobError::backend(std::string("stream-sth signature deserialize: ") +
                                         error.what());
  }
  try {
    head.witness_signatures = engine::audit::decode_witness_signatures(row.witness_signatures);
  } catch (const base::Error& error) {
    throw federation::BlobError::backend(std::string("stream-sth witness sigs deserialize: ") +
                                         error.what());
  }
  return head;
}

constexpr std::string_view kStreamLogPrefix = "stream:";

}  // namespace

void put_stream_sth(engine::EngineHandle& h, const std::string& sth_json,
                    const std::string& producer_key_id) {
  engine::audit::SignedTreeHead head;
  try {
    head = engine::audit::read_stream_tree_head(sth_json);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("put_stream_sth: sth_json parse: ") + error.what());
  }
  const EngineStore store = engine_store(h);
  // A log id that names no stream is refused by the gate before any leaf is looked at.
  std::vector<engine::ChunkHash> leaves;
  if (head.log_id.starts_with(kStreamLogPrefix) && head.log_id.size() > kStreamLogPrefix.size()) {
    leaves = engine::stream_leaves(*store.storage, head.log_id.substr(kStreamLogPrefix.size()));
  }
  engine::put_checked_stream_sth(*store.services.directory, *receipt_store(h), head,
                                 producer_key_id, leaves);
}

std::optional<std::string> latest_stream_sth(engine::EngineHandle& h,
                                             const std::string& stream_id) {
  const std::optional<federation::StreamTreeHeadRow> row =
      receipt_store(h)->latest_stream_sth(stream_id);
  if (!row) return std::nullopt;
  return engine::audit::write_signed_tree_head(head_of(*row));
}

std::optional<std::string> stream_inclusion_proof(engine::EngineHandle& h,
                                                  const std::string& stream_id,
                                                  std::uint64_t leaf_index,
                                                  std::uint64_t tree_size) {
  const std::optional<verify::MerkleProof> proof =
      engine_blob_storage(h)->stream_inclusion_proof(stream_id, leaf_index, tree_size);
  if (!proof) return std::nullopt;
  return verify::write_merkle_proof(*proof);
}

std::optional<std::string> stream_consistency_proof(engine::EngineHandle& h,
                                                    const std::string& stream_id,
                                                    std::uint64_t from_size,
                                                    std::uint64_t to_size) {
  const std::optional<verify::ConsistencyProof> proof =
      engine_blob_storage(h)->stream_consistency_proof(stream_id, from_size, to_size);
  if (!proof) return std::nullopt;
  return engine::audit::write_consistency_proof(*proof);
}

void put_delivery_receipt(engine::EngineHandle& h, const std::string& receipt_json) {
  engine::SignedDeliveryReceipt receipt;
  try {
    receipt = codecs::detail::read_document(receipt_json,
                                            codecs::fields<engine::SignedDeliveryReceipt>, false);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("put_delivery_receipt: receipt_json parse: ") +
                                  error.what());
  }
  const EngineStore store = engine_store(h);
  engine::put_checked_delivery_receipt(*store.services.directory, *receipt_store(h), receipt,
                                       store.services.clock());
}

std::string list_delivery_receipts_for(engine::EngineHandle& h, const std::string& stream_id,
                                       std::int64_t limit) {
  const std::vector<federation::StoredDeliveryReceipt> rows =
      receipt_store(h)->list_stored_delivery_receipts_for(stream_id, limit);
  json::Array out;
  out.reserve(rows.size());
  for (const federation::StoredDeliveryReceipt& row : rows) {
    const federation::DeliveryReceiptRow& receipt = row.receipt;
    json::Object entry;
    entry.push_back("stream_id", stream_id);
    entry.push_back("subscriber_key_id", receipt.subscriber_key_id);
    entry.push_back("epoch", receipt.epoch);
    entry.push_back("k", receipt.k);
    entry.push_back("chunk_root", byte_array(receipt.chunk_root));
    entry.push_back("signature", signature_value(receipt.signature_blob));
    entry.push_back("received_at", base::format_rfc3339(row.received_at));
    out.emplace_back(std::move(entry));
  }
  return json::write_compact(json::Value(std::move(out)));
}

std::string sign_stream_sth_json(engine::EngineHandle& h, const std::string& stream_id,
                                const std::vector<std::string>& chunk_shas_hex,
                                std::uint64_t tree_size) {
  // Every address is parsed, also those past tree_size: a malformed one refuses the call.
  std::vector<engine::ChunkHash> chunk_shas;
  chunk_shas.reserve(chunk_shas_hex.size());
  for (const std::string& hex : chunk_shas_hex) chunk_shas.push_back(parse_sha256_hex(hex));
  // The producer is this node: the key id construction cached on the backend, else the one its
  // classical signer derives, which the hybrid LocalSigner must be.
  const records::LocalSigner& signer =
      engine::announcing_signer(h.parts().local_signer, [&h]() -> std::string {
        std::string node = node_identity(h);
        return node.empty() ? engine::federation_key_id_of(h.parts().services) : node;
      });
  return engine::audit::write_signed_tree_head(engine::produce_stream_sth(
      signer, h.parts().services.clock(), stream_id, chunk_shas, tree_size));
}

std::string list_held_by_json(engine::EngineHandle& h, const std::string& attesting_key_id) {
  const std::vector<federation::BlobHash> held =
      engine_blob_storage(h)->list_held_by(attesting_key_id);
  json::Array out;
  out.reserve(held.size());
  for (const federation::BlobHash& sha : held) out.emplace_back(base::hex_encode(sha));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::py::persist_engine
