// The checks run before the store is touched, so a forged head or receipt never reaches the
// writer; the store's transaction then decides what needs the stored rows.

#include "fenra/engine/stream_receipt_puts.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/audit/tree_head_records.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::engine {

namespace {

using federation::BlobError;

constexpr std::string_view kStreamLogPrefix = "stream:";
constexpr std::string_view kReceiptDomain = "fenra-delivery-receipt/v1";

void append_u32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_u64le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  const std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  append_u32le(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(text.size(), cap)));
  out.insert(out.end(), text.begin(), text.end());
}

// The verifier's reason when `signature` does not verify over `message` by `key_id`, under the
// strict policy: the post-quantum half is handed over unless the record says classical only,
// and a record without it is refused.
std::optional<std::string> hybrid_refusal(const records::PublicKeyLookup& directory,
                                          std::span<const std::uint8_t> message,
                                          std::string_view key_id,
                                          const records::HybridSignature& signature) {
  const std::string classical = base::base64_encode(signature.classical.signature);
  std::optional<std::string> pqc;
  if (signature.mode != records::HybridMode::ClassicalOnly) {
    pqc = base::base64_encode(signature.pqc.signature);
  }
  try {
    (void)records::verify_hybrid_via_directory(
        directory, message, key_id, classical,
        pqc ? std::optional<std::string_view>(*pqc) : std::nullopt,
        records::HybridPolicy::strict(), std::nullopt);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// The stored form of a signature. A head keeps its signature as it came, public keys included:
// the head read back is the one that was put. A receipt carries the two signatures and no
// public keys, so every node stores the same bytes for one receipt, whether it signed it itself
// or received it inside a row (which carries no keys). Carried keys are never the ones that
// verify; the directory's are.
federation::BlobBytes signature_bytes(records::HybridSignature signature, bool keep_keys) {
  if (!keep_keys) {
    signature.classical.public_key.clear();
    signature.pqc.public_key.clear();
  }
  const std::string json = audit::encode_hybrid_signature(signature);
  return federation::BlobBytes(json.begin(), json.end());
}

// Each cosignature in list order, the first failing one ending the put: a witness named twice
// (before its second signature is looked at), a view of an earlier head that does not chain to
// this one, a signature that does not verify over the head's signing bytes by the witness's
// directory keys. No quorum: an empty list passes.
void check_witness_cosignatures(const records::PublicKeyLookup& directory,
                                const audit::SignedTreeHead& head,
                                std::span<const std::uint8_t> message) {
  std::set<std::string_view> seen;
  for (const audit::WitnessSignature& witness : head.witness_signatures) {
    const std::string quoted =
        base::quoted_debug(witness.witness_id, base::DebugEscapes::kAsciiControls);
    if (!seen.insert(witness.witness_id).second) {
      throw BlobError::invalid_argument(
          "put_stream_sth: witness " + quoted +
          " cosigned this STH twice \u2014 a duplicate inflates every downstream witness count "
          "(FenraPersist#657)");
    }
    try {
      verify::verify_witness_consistency(witness.consistency_proof, head.tree_size, head.root_hash);
    } catch (const verify::TransparencyError& error) {
      throw BlobError::invalid_argument(
          "put_stream_sth: witness " + quoted +
          " cosignature carries a \u00a710.3.1 consistency proof that does not chain to this "
          "STH: " +
          error.what());
    }
    if (const auto reason =
            hybrid_refusal(directory, message, witness.witness_id, witness.signature)) {
      throw BlobError::invalid_argument(
          "put_stream_sth: witness cosignature verification failed for witness_id=" +
          witness.witness_id + ": " + *reason);
    }
  }
}

}  // namespace

std::vector<ChunkHash> stream_leaves(const federation::BlobStorage& storage,
                                     std::string_view stream_id) {
  const federation::StreamChunks held = storage.stream_chunks(stream_id);
  std::vector<federation::StreamChunk> chunks = held.chunks;
  std::sort(chunks.begin(), chunks.end(),
            [](const auto& a, const auto& b) { return a.seq < b.seq; });
  std::vector<ChunkHash> leaves;
  leaves.reserve(chunks.size());
  for (const federation::StreamChunk& chunk : chunks) leaves.push_back(chunk.chunk_sha);
  if (leaves.empty()) {
    if (const auto address = federation::stream_inline_leaf_address(stream_id)) {
      leaves.push_back(*address);
    }
  }
  return leaves;
}

void put_checked_stream_sth(const records::PublicKeyLookup& directory,
                            const federation::StreamReceiptStore& receipts,
                            const audit::SignedTreeHead& head, std::string_view producer_key_id,
                            std::span<const ChunkHash> leaves) {
  if (!head.log_id.starts_with(kStreamLogPrefix)) {
    throw BlobError::invalid_argument(
        "put_stream_sth: log_id " +
        base::quoted_debug(head.log_id, base::DebugEscapes::kAsciiControls) +
        " is not a stream log (expected `stream:<id>`)");
  }
  const std::string stream_id = head.log_id.substr(kStreamLogPrefix.size());
  if (stream_id.empty()) throw BlobError::invalid_argument("put_stream_sth: empty stream_id in log_id");
  if (leaves.size() < head.tree_size) {
    throw BlobError::invalid_argument(
        "put_stream_sth: STH claims tree_size " + std::to_string(head.tree_size) +
        " but persist holds only " + std::to_string(leaves.size()) + " chunks for the stream");
  }
  const std::unique_ptr<verify::TransparencyLog> tree = stream_chunk_tree(leaves, head.tree_size);
  ChunkHash computed{};
  try {
    computed = tree->root();
  } catch (const std::exception& error) {
    throw BlobError::backend(std::string("stream-sth root: ") + error.what());
  }
  if (computed != head.root_hash) {
    throw BlobError::invalid_argument(
        "put_stream_sth: root mismatch \u2014 STH claims " + base::hex_encode(head.root_hash) +
        " but persist's " + std::to_string(head.tree_size) + " chunks reproduce " +
        base::hex_encode(computed) + " (anti-equivocation gate)");
  }
  const std::vector<std::uint8_t> message =
      audit::sth_signing_bytes(head.log_id, head.tree_size, head.root_hash, head.timestamp);
  if (const auto reason = hybrid_refusal(directory, message, producer_key_id, head.signature)) {
    throw BlobError::invalid_argument(
        "put_stream_sth: producer signature verification failed for key_id=" +
        std::string(producer_key_id) + ": " + *reason);
  }
  check_witness_cosignatures(directory, head, message);
  federation::StreamTreeHeadRow row;
  row.stream_id = stream_id;
  row.tree_size = head.tree_size;
  row.root_hash = head.root_hash;
  row.signed_at = head.timestamp;
  row.producer_key_id = std::string(producer_key_id);
  row.signature_blob = signature_bytes(head.signature, true);
  row.witness_signatures = audit::encode_witness_signatures(head.witness_signatures);
  receipts.put_stream_sth(row);
}

std::vector<std::uint8_t> delivery_receipt_signing_bytes(std::string_view subscriber_key_id,
                                                         std::string_view stream_id,
                                                         std::uint64_t epoch,
                                                         const federation::BlobHash& chunk_root,
                                                         std::uint64_t k) {
  std::vector<std::uint8_t> out(kReceiptDomain.begin(), kReceiptDomain.end());
  out.reserve(subscriber_key_id.size() + stream_id.size() + 81);
  append_text(out, subscriber_key_id);
  append_text(out, stream_id);
  append_u64le(out, epoch);
  out.insert(out.end(), chunk_root.begin(), chunk_root.end());
  append_u64le(out, k);
  return out;
}

void put_checked_delivery_receipt(const records::PublicKeyLookup& directory,
                                  const federation::StreamReceiptStore& receipts,
                                  const SignedDeliveryReceipt& receipt, base::Instant received_at) {
  const std::vector<std::uint8_t> message = delivery_receipt_signing_bytes(
      receipt.subscriber_key_id, receipt.stream_id, receipt.epoch, receipt.chunk_root, receipt.k);
  if (const auto reason =
          hybrid_refusal(directory, message, receipt.subscriber_key_id, receipt.signature)) {
    throw BlobError::invalid_argument(
        "put_delivery_receipt: subscriber signature verification failed for key_id=" +
        receipt.subscriber_key_id + ": " + *reason);
  }
  federation::DeliveryReceiptRow row;
  row.stream_id = receipt.stream_id;
  row.subscriber_key_id = receipt.subscriber_key_id;
  row.epoch = receipt.epoch;
  row.k = receipt.k;
  row.chunk_root = receipt.chunk_root;
  row.signature_blob = signature_bytes(receipt.signature, false);
  receipts.put_delivery_receipt(row, received_at);
}

}  // namespace fenra::engine
