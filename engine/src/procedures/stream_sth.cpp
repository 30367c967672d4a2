/*
 * Builds a transparency tree from a stream's chunk hashes and signs a head over its root. The tree
 * builder is separate from the signing so that a head can also be checked by recomputing its root
 * from held chunks. Leaf order determines the root, so hashes must arrive in seq order.
 */
#include "fenra/engine/stream_sth.hpp"

#include <exception>
#include <string>

#include "fenra/engine/announcing_signer.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/verify/transparency.hpp"

namespace fenra::engine {

using federation::BlobError;

// Takes at most tree_size leaves and stops quietly when the hashes run out: size 5 with 3 hashes
// gives a 3-leaf tree. Callers must therefore compare the sizes themselves first.
std::unique_ptr<verify::TransparencyLog> stream_chunk_tree(std::span<const ChunkHash> chunk_shas,
                                                           std::uint64_t tree_size) {
  auto log = std::make_unique<verify::TransparencyLog>();
  for (std::uint64_t i = 0; i < tree_size && i < chunk_shas.size(); ++i) {
    try {
      log->append_leaf(chunk_shas[i]);
    } catch (const std::exception& e) {
      throw BlobError::backend(std::string("stream-sth append leaf: ") + e.what());
    }
  }
  return log;
}

audit::SignedTreeHead produce_stream_sth(const EngineServices& services,
                                         std::string_view stream_id,
                                         std::span<const ChunkHash> chunk_shas,
                                         std::uint64_t tree_size) {
  // Picks the signer and the current time from the services; the other overload does the work with
  // both given explicitly.
  const records::LocalSigner& signer = announcing_signer(services);
  return produce_stream_sth(signer, services.clock(), stream_id, chunk_shas, tree_size);
}

audit::SignedTreeHead produce_stream_sth(const records::LocalSigner& signer,
                                         base::Instant timestamp, std::string_view stream_id,
                                         std::span<const ChunkHash> chunk_shas,
                                         std::uint64_t tree_size) {
  const std::uint64_t n = chunk_shas.size();
  // With 3 hashes, sizes 1 to 3 pass while 0 and 4 are refused, so the builder's early stop cannot
  // yield a tree smaller than the head claims.
  if (tree_size == 0 || tree_size > n) {
    throw BlobError::invalid_argument("produce_stream_sth: tree_size " +
                                      std::to_string(tree_size) + " must be in 1..=" +
                                      std::to_string(n) + " (the chunks held, in seq order)");
  }
  const std::unique_ptr<verify::TransparencyLog> tree = stream_chunk_tree(chunk_shas, tree_size);
  audit::SignedTreeHead head;
  try {
    head.root_hash = tree->root();
  } catch (const std::exception& e) {
    throw BlobError::backend(std::string("stream-sth root: ") + e.what());
  }
  // put_checked_stream_sth requires this prefix and strips it to recover the stream id.
  head.log_id = "stream:" + std::string(stream_id);
  head.tree_size = tree_size;
  head.timestamp = timestamp;
  // The signature covers log id, size, root and timestamp, so changing any of them in the head
  // afterwards invalidates it.
  const std::vector<std::uint8_t> bytes =
      audit::sth_signing_bytes(head.log_id, tree_size, head.root_hash, timestamp);
  try {
    head.signature = signer.sign_hybrid(bytes);
  } catch (const std::exception& e) {
    throw BlobError::backend(std::string("produce_stream_sth: signer: ") + e.what());
  }
  return head;
}

}  // namespace fenra::engine
