#pragma once

// Content and blob chunks between nodes: what a waiting fetch is handed, the node's source of
// chunks that the chunk responder serves from, and the scope-derived addresses a chunk request
// may arrive on.
//
// Threads: a BlobChunkSource and a ScopeAddressing are shared by every dispatch run and may be
// called from several threads at once; their calls block while they read the store.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/records/blob_refusals.hpp"
#include "fenra/records/content_bodies.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::federation {
class BlobStorage;
class FederationDirectory;
}
namespace fenra::edge::blob_swarm {
class RevocationRegister;
}

namespace fenra::edge {

// What a content fetch receives: the bytes, the display name of the peer's miss reason
// ("NotHeld", ...), or where an external copy is held.
struct ContentOutcome {
  enum class Kind : std::uint8_t { Bytes, Miss, External };
  Kind kind = Kind::Bytes;
  std::vector<std::uint8_t> bytes;  // Bytes
  std::string miss;                 // Miss
  std::string external_uri;         // External
  std::string external_sha256_hex;  // External
};

// What a chunk fetch receives: the chunk, or the display name of the miss reason.
struct ChunkOutcome {
  enum class Kind : std::uint8_t { Bytes, Miss };
  Kind kind = Kind::Bytes;
  std::vector<std::uint8_t> bytes;
  std::string miss;
};

// (blob digest, chunk digest): the key of a waiting chunk fetch.
using ChunkKey = std::pair<records::Digest32, records::Digest32>;

// Why the source refuses a chunk it may hold.
enum class BlobChunkRefusal : std::uint8_t {
  Withdrawn = 0,
  Revoked = 1,
  PolicyDenied = 2,
  DiskPressure = 3,
  ChunkNotInNamedDag = 4,
};
// The miss reason a refusal is answered with (ChunkNotInNamedDag answers policy_denied).
records::MissReason miss_reason_for(BlobChunkRefusal refusal) noexcept;

struct ChunkRead {
  enum class Kind : std::uint8_t { Bytes, NotHeld, Refused };
  Kind kind = Kind::NotHeld;
  std::vector<std::uint8_t> bytes;                       // Bytes
  BlobChunkRefusal refusal = BlobChunkRefusal::Withdrawn;  // Refused
};

// The node's store of chunks as the chunk responder sees it. Throws nothing: a failure to read
// is an answer (not held; scope none).
class BlobChunkSource {
 public:
  virtual ~BlobChunkSource() = default;
  virtual ChunkRead read_chunk(const records::Digest32& blob, const records::Digest32& chunk,
                               std::string_view requester_key_id) const = 0;
  // The audience of the blob, or none when it cannot be determined.
  virtual std::optional<records::CohortScope> chunk_scope(const records::Digest32& blob) const = 0;
  // Whether chunk_scope gives real answers.
  virtual bool answers_scope() const = 0;
};

// The chunk source over the engine's blob store. A fetch names a blob and one chunk: the blob's
// own address answers its bytes (a chunk DAG's manifest as its canonical text); any other chunk
// is served only when it belongs to the named DAG: listed by a stream that a row placing the
// blob names (with a directory), by the DAG's stored manifest, or as a page the store relates to
// the named paged root. A blob this node does not
// store is not held; a chunk outside the DAG is refused ChunkNotInNamedDag; stored bytes that do
// not hash to the chunk are refused PolicyDenied and never sent. With a revocation register, a
// blob whose every reference was withdrawn is refused Withdrawn before anything is read.
//
// The blob's scope: with a directory, the bytes' community-DEK binding, else the scope of the
// first row placing the blob that projects one; without, the stored audience ("self" SelfOnly,
// "family" Family, "community" the Cohort of the blob's community, the wider audiences Public).
// Anything else cannot be determined, and none is never read as Public.
std::shared_ptr<BlobChunkSource> blob_storage_chunk_source(
    std::shared_ptr<const federation::BlobStorage> storage,
    std::shared_ptr<const blob_swarm::RevocationRegister> revocations = nullptr,
    std::shared_ptr<const federation::FederationDirectory> directory = nullptr);

// A scope-derived address of a node: the audience it serves, the group whose secret derives
// it, the node that holds it, and its 16-byte destination.
struct AddressBinding {
  records::CohortScope scope;
  std::string group_id;
  std::string holder_key_id;
  records::ScopeDiscriminator destination{};
};

// The scope-derived addresses this node has installed. Scope-native addressing is armed exactly
// when the edge holds one.
class ScopeAddressing {
 public:
  virtual ~ScopeAddressing() = default;
  virtual std::optional<AddressBinding> lookup_scope_destination(
      const records::ScopeDiscriminator& discriminator) const = 0;
};

// The arrival address of a fetch and how the request reached it, or the refusal of its
// in-link discriminator.
struct ScopeArrival {
  std::optional<AddressBinding> binding;
  records::ArrivalKind via = records::ArrivalKind::DerivedAddress;
  std::optional<records::ScopeDiscriminatorRefusal> refusal;
};

// Where a request arrived. Without a discriminator, at `reply_path` (none: the identity-plane
// link). A discriminator on an arrival at a derived address is refused
// DiscriminatorOnDerivedAddress; on the identity-plane link it is admitted only as an address
// `addressing` holds for `local_key_id`, else refused DiscriminatorUnheld (a node without a
// table holds none).
ScopeArrival resolve_scope_destination(
    const ScopeAddressing* addressing, const std::optional<AddressBinding>& reply_path,
    const std::optional<records::ScopeDiscriminator>& discriminator,
    std::string_view local_key_id);

// "public", "self", "family", "cohort"; "federation" for no binding.
std::string_view scope_kind_word(const records::CohortScope& scope) noexcept;
std::string_view arrival_scope_word(const std::optional<AddressBinding>& binding) noexcept;

// Lower-case hex of 32 bytes, and its reading back (64 characters of either case, or none).
std::string hex32(const records::Digest32& digest);
std::optional<records::Digest32> decode_hex32(std::string_view text) noexcept;

}  // namespace fenra::edge
