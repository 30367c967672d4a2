#pragma once

// The group content store: content a room or a drive shares (a file body, an attachment, a
// preview) sealed once into the engine's blob store at the tier its audience demands, and read
// back by the pointer the rows carry. Every stored blob or chunk is bound to the row that names
// it by associated data over (author key id, asserted instant, content field); the same three
// values must be presented to open it again, and the data itself is never stored.
//
// Threads: a store holds only shared handles on the engine's parts and no lock of its own, so
// one value may serve several callers at once. Every operation blocks on the store (and on the
// reader it is given): async callers run it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"

namespace fenra::federation {
class BlobStorage;
class BlobError;
class FederationDirectory;
}  // namespace fenra::federation
namespace fenra::federation::blob {
struct BlobCustodyView;
}

namespace fenra::edge::files {

inline constexpr std::size_t kSealChunkBytes = 262'144;
inline constexpr std::size_t kSealedDescriptorCap = 4'096;

enum class ContentField : std::uint8_t { Body = 0, Attachment = 1, Preview = 2 };
std::string_view content_field_word(ContentField field) noexcept;  // "body", "attachment", ...
std::optional<ContentField> content_field_of_word(std::string_view word) noexcept;

// The one error of the store; what() is the variant's full text.
class GroupContentError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    NotGranted,
    AwaitingKey,
    NotHeld,
    Withdrawn,
    Evicted,
    SealDidNotOpen,
    RangeNotSatisfiable,
    DeclaredSizeMismatch,
    ReadFailed,
    Substrate,
  };
  GroupContentError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}

  // An engine blob error by its class; `context` names what was being read (empty for seals).
  static GroupContentError of_blob(const federation::BlobError& error, std::string_view context);
  static GroupContentError declared_size_mismatch(std::uint64_t declared, std::uint64_t total);
  static GroupContentError read_failed(std::uint64_t read, std::string_view cause);
  static GroupContentError substrate(std::string_view text);

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The associated data binding content to its row: the label, then length-prefixed author key
// id, asserted instant (cut to milliseconds, RFC 3339 with three fraction digits) and field.
std::vector<std::uint8_t> blob_aad(std::string_view author_key_id, base::Instant asserted_at,
                                   ContentField field);

// What a content is.
struct SealedDescription {
  std::optional<std::string> name;
  std::string format;
  std::optional<std::string> codec;
  bool operator==(const SealedDescription&) const = default;
};
// The canonical JSON of the description (absent members left out).
std::string sealed_description_json(const SealedDescription& description);
// The strict reading: exactly `format` (a text) and optionally `name` and `codec` (texts), each
// once. Throws GroupContentError Substrate with the parser's reason.
SealedDescription parse_sealed_description(std::string_view text);

// A streamed content source. read() fills a prefix of `out` and answers its length; 0 is the end
// of the stream. A read that was interrupted throws ReadInterrupted and is retried; any other
// exception ends the seal.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
};
// A content source over bytes in memory; the bytes outlive the reader.
class SpanReader final : public ContentReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t n = out.size() < bytes_.size() ? out.size() : bytes_.size();
    if (n != 0) std::memcpy(out.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};
class ReadInterrupted : public base::Error {
 public:
  using base::Error::Error;
};

struct SealRequest {
  std::string cohort_scope;
  std::optional<std::string> community_key_id;
  std::string author_key_id;
  base::Instant asserted_at;
  ContentField content_field = ContentField::Body;
  std::optional<SealedDescription> description;
  std::vector<std::string> descriptor_key_ids;
};

// A seal's pointer and the engine's report of the write, passed through.
struct SealOutcome {
  BlobPointer pointer;
  std::string tier;                   // the resolved tier's word
  std::vector<std::string> granted;   // occurrences the content key was granted to
  std::vector<std::string> excluded;  // occurrences without a usable content-KEM key
  std::size_t members_granted = 0;    // members of the roster with at least one grant
  std::uint64_t chunk_count = 0;      // chunks of a chunk DAG; 0 for one blob
};

// The plaintext layout of a sealed chunk DAG: each chunk in manifest order with the offset of
// its first byte and its size.
struct DagLayoutChunk {
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const DagLayoutChunk&) const = default;
};
struct DagLayout {
  std::string stream_id;  // the manifest's
  std::vector<DagLayoutChunk> chunks;
  std::uint64_t total_size = 0;
  bool operator==(const DagLayout&) const = default;
};

// What the store needs of the engine; every member is shared for the run.
struct ContentStoreParts {
  std::shared_ptr<const federation::BlobStorage> storage;
  std::shared_ptr<const federation::FederationDirectory> directory;
  // The node's hybrid announcing signer; null on an engine without a post-quantum signer, which
  // refuses every seal.
  std::shared_ptr<const records::LocalSigner> signer;
  // Resolves the minter sentinel of older community key rows. Throws; empty: nothing to do.
  std::function<void()> resolve_minter_sentinel;
  // Emits one pending key-grant set as this node. Throws federation::BlobError.
  std::function<void(const federation::key_grants::KeyGrantAxis&)> emit_key_grant_set;
  // This node's federation key id. Throws when it cannot be derived.
  std::function<std::string()> node_key_id;
};

// One read of read_many; the pointer outlives the call.
struct ContentRead {
  const BlobPointer* pointer = nullptr;
  std::string_view author_key_id;
  base::Instant asserted_at;
};
using ContentReadAnswer = std::variant<std::vector<std::uint8_t>, std::exception_ptr>;

class PersistGroupContentStore {
 public:
  explicit PersistGroupContentStore(ContentStoreParts parts) : parts_(std::move(parts)) {}

  // One blob. Evicts nothing on failure.
  SealOutcome seal(const SealRequest& request, std::span<const std::uint8_t> content) const;
  // A chunk DAG over in-memory bytes.
  SealOutcome seal_chunked(const SealRequest& request, std::span<const std::uint8_t> content) const;
  // A chunk DAG over a stream of exactly `declared_size` bytes, held one chunk at a time. A
  // refused seal at a sealed tier evicts the chunks it wrote.
  SealOutcome seal_streamed(const SealRequest& request, std::uint64_t declared_size,
                            ContentReader& reader) const;

  std::vector<std::uint8_t> read(const BlobPointer& pointer, std::string_view author_key_id,
                                 std::string_view viewer_key_id, base::Instant asserted_at) const;
  // read() of many pointers for one viewer, each answer (bytes, or the exception read() would
  // throw) as read() gives it alone; the bodies that pass their checks are fetched together.
  std::vector<ContentReadAnswer> read_many(std::span<const ContentRead> reads,
                                           std::string_view viewer_key_id) const;
  // Bytes start..=end_inclusive, the end clamped; a start at or past the end is refused.
  std::vector<std::uint8_t> read_range(const BlobPointer& pointer, std::string_view author_key_id,
                                       std::string_view viewer_key_id, base::Instant asserted_at,
                                       std::uint64_t start, std::uint64_t end_inclusive) const;
  // One viewer's reads of one file by range, as a download reads it block by block. Opening
  // runs read_range's checks of the pointer, the row and the viewer (with its refusals), and
  // opens a sealed DAG's manifest once; each read() then answers what read_range would, every
  // chunk it covers still checked against its address and tag. The keys found for the chunks
  // stay with the reader, wiped when it is dropped. The reader borrows this store, which must
  // outlive it, and serves one thread at a time.
  class RangeReader {
   public:
    virtual ~RangeReader() = default;
    // The bytes as a string, the form a body handed to the network takes.
    virtual std::string read(std::uint64_t start, std::uint64_t end_inclusive) = 0;
  };
  std::unique_ptr<RangeReader> open_range_reader(const BlobPointer& pointer,
                                                 std::string_view author_key_id,
                                                 std::string_view viewer_key_id,
                                                 base::Instant asserted_at) const;
  // The descriptor plaintext, authenticated against the row's associated data first.
  std::string open_descriptor(const BlobPointer& pointer, std::string_view author_key_id,
                              std::string_view viewer_key_id, base::Instant asserted_at) const;
  // The engine's custody view of the pointer's blob for `viewer_key_id` at `now`: who can open
  // it, who announced it, the copies known and each entitled device's own report. The viewer is
  // authorized as for a read; refusals come back as the store's error kinds (not held, not
  // granted, evicted, ...), a pointer whose address does not decode as Substrate.
  federation::blob::BlobCustodyView custody(const BlobPointer& pointer,
                                            std::string_view viewer_key_id,
                                            base::Instant now) const;
  // The layout of the sealed chunk DAG the pointer names, its manifest opened for the viewer
  // under the row's associated data. Substrate, before any store read: an address that does
  // not decode, a pointer naming no stream, a plaintext pointer (read it by range); after the
  // opening (whose refusals keep their own kinds): a manifest of another stream, chunk sizes
  // that do not sum to its total_size. A v3 root lists no chunks of its own, so only a root of
  // total_size 0 lays out (as nothing).
  DagLayout sealed_dag_layout(const BlobPointer& pointer, std::string_view author_key_id,
                              std::string_view viewer_key_id, base::Instant asserted_at) const;
  // The pointer with its description re-sealed under `new_name` as this node.
  BlobPointer rename(const BlobPointer& pointer, std::string_view author_key_id,
                     const std::optional<std::string>& new_name, base::Instant asserted_at) const;

  const ContentStoreParts& parts() const { return parts_; }

 private:
  ContentStoreParts parts_;
};

}  // namespace fenra::edge::files
