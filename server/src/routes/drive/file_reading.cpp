// Reading a room's files as this node: the refusal an open failure maps to, the row a
// request names, and what a row's description gives.

#include "routes/drive/drive_state.hpp"

#include <optional>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/files/publication.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/conformance/conformance.hpp"
#include "node/sign_in/store.hpp"
#include "routes/drive/caller.hpp"
#include "node/content_sides.hpp"
#include "routes/drive/custody_view.hpp"
#include "routes/drive/device_roster.hpp"
#include "routes/drive/download.hpp"
#include "routes/drive/file_error.hpp"
#include "routes/drive/readability.hpp"
#include "routes/families/caller.hpp"

namespace fenra::server::routes::drive {

DriveRefusal open_refusal(const files::GroupContentError& error) {
  const std::string_view state = state_of(error);
  return readability_refusal(state, open_failure_message(state, error.what()));
}

// The file row `id` of `room`, or the 404 that says it is not there.
std::variant<files::RoomFile, DriveRefusal> find_room_row(const StoreSides& sides,
                                                          const files::ScopeKey& room,
                                                          const std::string& id,
                                                          const std::string& owner) {
  std::optional<files::RoomFile> found;
  try {
    found = files::lookup_file_row(*sides.services.directory, id);
  } catch (const std::exception& error) {
    return drive_refusal(503, "drive.listing_failed",
                         "list " + room.text() + ": read row " + id + ": " + error.what());
  }
  if (found) {
    std::optional<records::Attestation> row;
    try {
      row = sides.services.directory->get_attestation(id);
    } catch (const std::exception&) {
    }
    if (row && files::file_of_room(*row, room)) return std::move(*found);
  }
  (void)owner;
  return drive_refusal(404, "drive.not_in_room", id + " is not a file row in " + room.text());
}

std::string tier_name(std::string_view word) {
  const auto tier = fenra::federation::parse_crypto_tier(word);
  return std::string(tier ? fenra::federation::crypto_tier_name(*tier) : word);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

RowDescription describe_row(const StoreSides& sides, const files::FileRow& row,
                            const std::string& node_key_id) {
  if (!row.content.sealed_descriptor) return {row.filename, row.format, "clear"};
  try {
    const files::SealedDescription description = files::parse_sealed_description(
        sides.store->open_descriptor(row.content, row.author_key_id, node_key_id, row.asserted_at));
    return {description.name, description.format, "opened"};
  } catch (const std::exception&) {
    return {std::nullopt, std::nullopt, "sealed"};
  }
}

// The name and media type of a file that is being read: a descriptor that does not open here
// leaves the row's own plain fields.
std::pair<std::optional<std::string>, std::optional<std::string>> describe(
    const StoreSides& sides, const files::FileRow& row, const std::string& node_key_id) {
  RowDescription description = describe_row(sides, row, node_key_id);
  if (description.word == "sealed") return {row.filename, row.format};
  return {std::move(description.name), std::move(description.format)};
}

}  // namespace fenra::server::routes::drive
