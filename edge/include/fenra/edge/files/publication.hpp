#pragma once

// Publishing a file into a room: its bytes sealed into the group content store for the room's
// readers, then the signed file row authored, stored and crossed into the room's federation
// stream. No row is written before the content is fully sealed, so a content that fails its
// declared length or its seal leaves no row behind.
//
// Blocks on the store, the directory and the reader: callers run it on the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/engine/engine_services.hpp"

namespace fenra::federation {
class StreamReceiptStore;
}

namespace fenra::edge::files {

// Content shorter than this is read whole and sealed as one blob; the rest streams into a DAG.
inline constexpr std::uint64_t kWholeReadBound = 1'048'541;

// Why a publication failed; the room is the request's room text.
class PublishError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    SealFailed,
    ReadableByNobody,
    AuthorFailed,
    CrossFailed,
    RowBuildFailed,
    LengthMismatch,
    ReadFailed,
  };
  PublishError(Kind kind, std::string room, std::string cause)
      : base::Error(cause), kind_(kind), room_(std::move(room)), cause_(std::move(cause)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& room() const noexcept { return room_; }
  const std::string& cause() const noexcept { return cause_; }
  std::vector<std::string> excluded;  // ReadableByNobody
  std::uint64_t declared = 0;         // LengthMismatch
  std::uint64_t read = 0;             // LengthMismatch, ReadFailed

 private:
  Kind kind_;
  std::string room_;
  std::string cause_;
};

struct PublishRequest {
  ScopeKey room;
  std::shared_ptr<const records::LocalSigner> signer;  // the author's hybrid signer
  std::string author_key_id;
  std::string media_type;  // already settled
  std::optional<std::string> filename;
};

struct PublishedFile {
  std::string attestation_id;
  ScopeKey room;
  bool crossed = false;
  std::string tier;  // "invisible_encrypted", "community_dek" or "plaintext"
  std::uint64_t granted = 0;
  std::vector<std::string> excluded;
  std::uint64_t size = 0;
};

// What publication writes through; shared for the run.
struct PublicationParts {
  std::shared_ptr<const PersistGroupContentStore> store;
  engine::EngineServices services;  // its directory stores and crosses the row
  // Where the file's tree head is stored; none: the row carries no `stream_sth`.
  std::shared_ptr<const federation::StreamReceiptStore> receipts;
};

// Publishes exactly `declared_size` bytes read from `reader`. Throws PublishError.
PublishedFile publish_content(const PublicationParts& parts, const PublishRequest& request,
                              std::uint64_t declared_size, ContentReader& reader,
                              base::Instant now);
// The same over bytes in memory.
PublishedFile publish_bytes(const PublicationParts& parts, const PublishRequest& request,
                            std::span<const std::uint8_t> content, base::Instant now);

}  // namespace fenra::edge::files
