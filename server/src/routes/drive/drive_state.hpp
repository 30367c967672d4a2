#pragma once

// What the drive's routes share: the state each handler holds for the run, the request's query,
// the store's sides over the engine, the rooms a request names and the reading of a room's
// files as this node. Private to the drive routes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "fenra/base/json/value.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/minter_sentinel.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/server/http/message.hpp"
#include "node/conformance/conformance.hpp"
#include "routes/drive/caller.hpp"
#include "routes/drive/cohort.hpp"
#include "routes/drive/download.hpp"
#include "routes/drive/file_error.hpp"
#include "routes/drive/readability.hpp"
#include "routes/families/caller.hpp"

namespace fenra::keyring {
class HardwareSigner;
}

namespace fenra::edge {
class ScopeAddressTable;
}

namespace fenra::server::routes::drive {

namespace files = edge::files;
namespace json = base::json;

inline constexpr std::string_view kDriveTarget = "fenra_server::drive";

struct DriveState {
  DriveContext drive;
  routes::families::HouseholdContext household;
  node::conformance::ConfigRead config;
  const engine::EngineHandle* engine = nullptr;
  // The node's Ed25519 identity half, which the node's key id derives from; null when this
  // process holds no node signer (the engine's own classical signer is used then).
  std::shared_ptr<const keyring::HardwareSigner> node_classical;
  // The key id of the node identity this process signs as; none without a node signer.
  std::optional<std::string> identity_key_id;
  // The edge's scope-address table; null when scope-native addressing is not armed.
  std::shared_ptr<const edge::ScopeAddressTable> scope_table;
};

// ---- the request's query --------------------------------------------------------------------

// The first value of each key; later repeats are ignored.
std::map<std::string, std::string, std::less<>> query_of(std::string_view query);
std::optional<std::string> query_value(const std::map<std::string, std::string, std::less<>>& q,
                                       std::string_view key);

// ---- the store's sides over the engine ------------------------------------------------------

struct StoreSides {
  std::shared_ptr<const fenra::federation::BlobStorage> storage;
  std::shared_ptr<const files::PersistGroupContentStore> store;
  engine::EngineServices services;
  std::shared_ptr<const fenra::federation::StreamReceiptStore> receipts;  // none: the node keeps none
};

StoreSides store_sides(const DriveState& state);
// Makes this node a content-KEM occurrence of its owner, so a self or family write has a
// reader here. Never refuses: a failure is logged and the write goes on (a write that then
// finds no reader is refused by the publish step).
void ensure_owner_content_kem_occurrence(const DriveState& state, const std::string& owner);
// The owner's signer for a file row, through the request's session.
std::variant<routes::families::AuthorSigner, DriveRefusal> drive_author_signer(
    const DriveState& state, const http::Request& request, const std::string& owner,
    const std::string& node_key_id);

// ---- rooms ----------------------------------------------------------------------------------

std::string_view cohort_word(Cohort cohort);
files::ScopeKey room_of(Cohort cohort, const std::string& id);

// Whether the room's members can fetch its bytes from this node: the self room always; a
// family or community room only while the scope-address table holds its group (a community
// room gets one when its chat room is keyed). A group room without one is logged as a warning.
bool room_addressed(const edge::ScopeAddressTable* table, const files::ScopeKey& room);

struct ResolvedRoom {
  Cohort cohort = Cohort::kSelf;
  files::ScopeKey room;
};

// The room a request names; absent cohort is the owner's self room.
std::variant<ResolvedRoom, DriveRefusal> resolve_room(const DriveState& state,
                                                      const std::optional<std::string>& cohort_text,
                                                      const std::optional<std::string>& room_id,
                                                      const std::string& owner);

// ---- reading ----------------------------------------------------------------------------------

inline std::string_view state_of(const files::GroupContentError& error) {
  return open_failure_state(error);
}

inline bool retryable(std::string_view state) {
  return state == "not_fetched" || state == "not_granted" || state == "awaiting_key";
}

// A file of a room as its bytes are read on this node.
class RoomFileReader final : public FileReader {
 public:
  RoomFileReader(std::shared_ptr<const files::PersistGroupContentStore> store, files::FileRow row,
                 std::string viewer)
      : store_(std::move(store)), row_(std::move(row)), viewer_(std::move(viewer)) {}

  std::optional<std::string> next_piece() override {
    const std::uint64_t size = row_.content.size.value_or(0);
    if (next_ >= size) return std::nullopt;
    const std::uint64_t last = std::min(size - 1, next_ | kDownloadBlockMask);
    std::string piece = read_range(next_, last - next_ + 1);
    next_ += piece.size();
    return piece;
  }

  // The file is opened for the viewer at the first read and kept open for the next ones, so
  // that its manifest and keys are found once per download. A refused read drops it: the next
  // read (a retry after a key grant arrives) opens the file again, its checks included.
  std::string read_range(std::uint64_t start, std::uint64_t length) override {
    try {
      if (!opened_) {
        opened_ =
            store_->open_range_reader(row_.content, row_.author_key_id, viewer_, row_.asserted_at);
      }
      return opened_->read(start, start + length - 1);
    } catch (const files::GroupContentError& error) {
      opened_.reset();
      const std::string_view state = state_of(error);
      throw FileReadError(error.what(), retryable(state), std::string(state));
    }
  }

 private:
  std::shared_ptr<const files::PersistGroupContentStore> store_;  // outlives opened_
  files::FileRow row_;
  std::string viewer_;
  std::uint64_t next_ = 0;
  std::unique_ptr<files::PersistGroupContentStore::RangeReader> opened_;
};

// The readability probe over the engine's store, reading as this node. The probe opens only
// the first byte (the whole of a single blob, the manifest and first chunk of a DAG): enough
// to meet every refusal of holding, grant and seal a reader would, without reading a listed
// file whole; a whole read's own refusals are mapped by the handler that reads it.
class StoreProbe final : public ProbeEngine {
 public:
  // `first_byte_opened`: the caller has already read the row's first byte as this node (its
  // sealed descriptor opened), so the read is not repeated.
  StoreProbe(const engine::EngineHandle& engine, const StoreSides& sides,
             const std::string& node_key_id, bool first_byte_opened = false)
      : engine_(engine),
        sides_(sides),
        node_key_id_(node_key_id),
        first_byte_opened_(first_byte_opened) {}

  // An engine without a relational backend holds no community key rows to resolve.
  void resolve_minter_sentinel() const override {
    const engine::EngineParts& parts = engine_.parts();
    if (parts.backend) engine::resolve_minter_sentinel(parts);
  }

  std::optional<fenra::federation::BlobHead> blob_head(
      const std::array<std::uint8_t, 32>& address) const override {
    if (!sides_.storage) return std::nullopt;
    return sides_.storage->blob_head(address);
  }

  std::uint64_t held_stream_bytes(std::string_view stream_id) const override {
    if (!sides_.storage) return 0;
    std::uint64_t held = 0;
    for (const fenra::federation::StreamChunk& chunk : sides_.storage->stream_chunks(stream_id).chunks) {
      held += chunk.plaintext_size;
    }
    return held;
  }

  void open(const files::FileRow& row) const override {
    if (first_byte_opened_) return;
    try {
      sides_.store->read_range(row.content, row.author_key_id, node_key_id_, row.asserted_at, 0, 0);
    } catch (const files::GroupContentError& error) {
      // An empty file has no first byte: it is read whole.
      if (error.kind() != files::GroupContentError::Kind::RangeNotSatisfiable) throw;
      sides_.store->read(row.content, row.author_key_id, node_key_id_, row.asserted_at);
    }
  }

 private:
  const engine::EngineHandle& engine_;
  const StoreSides& sides_;
  const std::string& node_key_id_;
  bool first_byte_opened_;
};

DriveRefusal open_refusal(const files::GroupContentError& error);
// The file row `id` of `room`, or the 404 that says it is not there.
std::variant<files::RoomFile, DriveRefusal> find_room_row(const StoreSides& sides,
                                                          const files::ScopeKey& room,
                                                          const std::string& id,
                                                          const std::string& owner);
std::string tier_name(std::string_view word);
json::Value optional_text(const std::optional<std::string>& text);

// What the row's description gives: its name, its media type and how they were learned:
// "clear" (carried on the row), "opened" (its sealed descriptor opened as this node) or
// "sealed" (it did not open here; name and type unknown).
struct RowDescription {
  std::optional<std::string> name;
  std::optional<std::string> format;
  std::string_view word = "clear";
};

RowDescription describe_row(const StoreSides& sides, const files::FileRow& row,
                            const std::string& node_key_id);
// The name and media type of a file that is being read: a descriptor that does not open here
// leaves the row's own plain fields.
std::pair<std::optional<std::string>, std::optional<std::string>> describe(
    const StoreSides& sides, const files::FileRow& row, const std::string& node_key_id);

// ---- the handlers -----------------------------------------------------------------------------

// POST /v1/files (upload_route.cpp).
http::Response upload_file(const DriveState& state, const http::Request& request);
// GET /v1/drive (listing_route.cpp).
http::Response list_drive(const DriveState& state, const http::Request& request);
// The page the owner's query asks for, once the caller is known to be the owner.
http::Response list_drive_page(const DriveState& state, const std::string& owner,
                               std::string_view query);
// GET /v1/files/{attestation_id} and GET /v1/files/{attestation_id}/custody (file_route.cpp).
http::Response read_file(const DriveState& state, const http::Request& request);
http::Response custody_of_file(const DriveState& state, const http::Request& request);

}  // namespace fenra::server::routes::drive
