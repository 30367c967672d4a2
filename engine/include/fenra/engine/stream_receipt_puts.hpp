#pragma once

// The checked doors in front of the stream receipt store. A tree head is stored only after this
// node recomputes its root from the leaves it holds and verifies the producer's hybrid signature
// with the keys the federation directory has for the producer; a delivery receipt only after the
// subscriber's hybrid signature verifies the same way. Keys are never taken from the signature
// records under check. The store beneath then enforces what needs the stored rows (equivocation,
// the receipt's join against a published head).
//
// Threads: pure functions over their arguments; they block on the directory and the stores.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/engine/audit/merkle_log.hpp"
#include "fenra/engine/stream_sth.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"

namespace fenra::records {
class PublicKeyLookup;
}
namespace fenra::federation {
class BlobStorage;
}

namespace fenra::engine {

// The leaves of a stream's log: its stored chunk hashes in seq order. A stream of which this
// node stores no chunks and whose id is 64 lower-case hex digits is an inline file's: its one
// leaf is that 32-byte content address. Throws what the chunk listing throws.
std::vector<ChunkHash> stream_leaves(const federation::BlobStorage& storage,
                                     std::string_view stream_id);

// Stores `head` signed by `producer_key_id` once its log id names a stream, the first tree_size
// of `leaves` reproduce its root, the signature verifies (strict hybrid: a head without its
// post-quantum half is refused) and so does every witness cosignature, each with the view of an
// earlier head it carries; the cosignatures are stored as they came. Refusals are
// federation::BlobError invalid argument, nothing written:
//   "put_stream_sth: log_id {quoted} is not a stream log (expected `stream:<id>`)"
//   "put_stream_sth: empty stream_id in log_id"
//   "put_stream_sth: STH claims tree_size {n} but persist holds only {held} chunks for the stream"
//   "put_stream_sth: root mismatch — STH claims {hex} but persist's {n} chunks reproduce {hex}
//    (anti-equivocation gate)"
//   "put_stream_sth: producer signature verification failed for key_id={id}: {reason}"
//   "put_stream_sth: witness {quoted} cosigned this STH twice — a duplicate inflates every
//    downstream witness count (FenraPersist#657)"
//   "put_stream_sth: witness {quoted} cosignature carries a §10.3.1 consistency proof that does
//    not chain to this STH: {reason}"
//   "put_stream_sth: witness cosignature verification failed for witness_id={id}: {reason}"
// Then the store's own refusals.
void put_checked_stream_sth(const records::PublicKeyLookup& directory,
                            const federation::StreamReceiptStore& receipts,
                            const audit::SignedTreeHead& head, std::string_view producer_key_id,
                            std::span<const ChunkHash> leaves);

// The bytes a delivery receipt's signature covers: "fenra-delivery-receipt/v1", the subscriber
// key id and the stream id each after its u32le length (saturated), u64le epoch, the 32-byte
// root, u64le k.
std::vector<std::uint8_t> delivery_receipt_signing_bytes(std::string_view subscriber_key_id,
                                                         std::string_view stream_id,
                                                         std::uint64_t epoch,
                                                         const federation::BlobHash& chunk_root,
                                                         std::uint64_t k);

// A receipt as it is put: the row's fields and the subscriber's signature.
struct SignedDeliveryReceipt {
  std::string stream_id;
  std::string subscriber_key_id;
  std::uint64_t epoch = 0;
  std::uint64_t k = 0;
  federation::BlobHash chunk_root{};
  records::HybridSignature signature;
};

// Stores the receipt, received at `received_at`, once the subscriber's signature verifies; a
// failure is invalid argument "put_delivery_receipt: subscriber signature verification failed
// for key_id={id}: {reason}", before the widths and the join are looked at. Then the store's
// own refusals.
void put_checked_delivery_receipt(const records::PublicKeyLookup& directory,
                                  const federation::StreamReceiptStore& receipts,
                                  const SignedDeliveryReceipt& receipt, base::Instant received_at);

}  // namespace fenra::engine
