#pragma once

// Reading a blob stored as a chunk DAG, and any blob by an inclusive byte range, as a viewer.
//
// Reads decide their path from the data: the tier from the row head, the form of the body from
// what the store reads back, and a sealed manifest's own tier must agree with both; any
// disagreement is refused in the backend class, never answered with bytes of the wrong kind. A
// read authorizes first and decrypts second, so a wrong associated data surfaces as a seal that
// did not open, never as a permissions refusal. External references are never followed.
//
// Written once over BlobStorage. A page's chunks are found one after another on the caller's
// thread, because each may add to the read's ChunkReadContext; their bodies are then read in one
// get_blobs and, for several large chunks, hashed and opened on a few threads the read starts
// and joins (a BlobRangeReader's reads on threads it keeps), each into its own slice of the
// output. The refusal reported is the first in chunk order, the one a chunk-by-chunk read meets;
// on any failure the partial output is discarded.
// Nothing outlives a call, but in a BlobRangeReader, which keeps what its reads found.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/sealed_read/chunk_open.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"

namespace fenra::federation::sealed_read {

// An inclusive plaintext range, start <= end_inclusive.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end_inclusive = 0;
};

// Opens the chunks of the flat page `manifest` that cover `start`..=`end_inclusive` (offsets in
// the page's plaintext, already bounded by the caller) and appends the wanted slice of each to
// `out`. A v4 page's chunks open under their epoch's stream key, every other page's under their
// own key grant; chunks of size 0 are never opened. Refusals (backend): a page without stream id
// (before anything else, an empty range included), a covered chunk without seq, a covered v4
// chunk without epoch, a chunk that opens to another size than its entry.
void open_chunk_dag_range(const SealedStore& store, const BlobHash& dag_sha,
                          const blob::ParsedManifest& manifest, std::string_view viewer_key_id,
                          CryptoTier tier, const std::optional<ByteView>& caller_aad,
                          std::uint64_t start, std::uint64_t end_inclusive,
                          ChunkReadContext& context, BlobBytes& out);

// The content of the chunk_dag blob at `sha256` whose head the caller read, authorized the
// viewer on and folded the tombstones of: the whole plaintext (at most 64 MiB; a larger DAG is
// refused and read by range) or the range, clamped to the plaintext. A whole read of a
// stream-keyed DAG also proves that every chunk opened under a stream key and that each epoch's
// counters run from 0 to a last chunk.
BlobBytes read_chunk_dag_as(const SealedStore& store, const BlobHash& sha256,
                            const BlobHead& head, std::string_view viewer_key_id,
                            const std::optional<ByteView>& caller_aad,
                            const std::optional<ByteRange>& range);

// The decrypting range read of any blob: refuses start > end before reading anything, answers
// the absent-blob verdict, authorizes the viewer at every tier, folds the tombstones, refuses an
// External reference, then reads a chunk DAG through read_chunk_dag_as, a plaintext inline row
// by range from storage, and a sealed inline row by opening it whole and slicing.
BlobBytes read_blob_range_as(const SealedStore& store, const BlobHash& sha256,
                             std::string_view viewer_key_id, std::uint64_t start,
                             std::uint64_t end_inclusive,
                             const std::optional<ByteView>& caller_aad);

// One viewer's ranged reads of one blob, many over its life, as a download reads a file block
// by block. Opening does what read_blob_range_as does before any bytes (the absent-blob verdict,
// the viewer's authorization, the tombstones, the External refusal) and, for a sealed chunk DAG,
// opens its manifest; each read() then answers what read_blob_range_as would for its range, the
// refusals included, while reading and opening only the chunks it covers: each chunk's address,
// tag and size are still checked on every read. The manifest, the opened pages of a root and
// the epoch keys found for the chunks (with the member grants found for them) are kept for the
// reader's life; the keys live in its ChunkReadContext and are wiped when the reader is dropped.
// The buffers the chunks' stored bodies are read into are kept from one read to the next, and so
// are the threads its reads hash and open chunks on: started by the first read that spreads its
// chunks (none on a machine of one core, or for reads too small to spread), joined when the
// reader is dropped.
// A reader read block after block (a read that starts where the one before it ended) reads the
// next block of the same length ahead: its chunks' keys are found on the caller's thread, its
// bodies read, checked and opened on a thread of the reader while the asked block is opened or
// sent. The block made ahead is handed out only when that very range is asked for next, and a
// refusal met in it only then; another range drops it. A reader that met a refusal reads ahead
// no more. Chunks that open through the viewer cascade are never read ahead. Dropping the reader
// waits for a block in progress ahead (one at most) and joins its threads.
// A blob that is not a sealed chunk DAG is read by read_blob_range_as on every read.
//
// Threads: a reader is used by one thread at a time; it borrows `store`, which outlives it and
// is read by the reader's own threads as well.
struct ReaderWorkspace;

class BlobRangeReader {
 public:
  BlobRangeReader(const SealedStore& store, const BlobHash& sha256, std::string viewer_key_id,
                  std::optional<BlobBytes> caller_aad);
  BlobRangeReader(const BlobRangeReader&) = delete;
  BlobRangeReader& operator=(const BlobRangeReader&) = delete;
  ~BlobRangeReader();

  BlobBytes read(std::uint64_t start, std::uint64_t end_inclusive);
  // The same bytes as a string, as a body handed to the network takes them, without a copy.
  std::string read_string(std::uint64_t start, std::uint64_t end_inclusive);

 private:
  std::optional<ByteView> aad() const;
  template <typename Out>
  void read_to(std::uint64_t start, std::uint64_t end_inclusive, Out& out);

  const SealedStore& store_;
  BlobHash sha256_;
  std::string viewer_key_id_;
  std::optional<BlobBytes> caller_aad_;
  CryptoTier tier_ = CryptoTier::Plaintext;
  std::optional<blob::ParsedManifest> manifest_;  // set only for a sealed chunk DAG
  std::map<std::uint64_t, blob::ParsedManifest> pages_;
  std::unique_ptr<ChunkReadContext> context_;
  // The chunk bodies of the last reads, whose buffers the next ones fill again, the threads its
  // reads open chunks on, and the read made ahead with the thread that makes it.
  std::unique_ptr<ReaderWorkspace> workspace_;
};

}  // namespace fenra::federation::sealed_read
