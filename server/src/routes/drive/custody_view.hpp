#pragma once

// Where one file's bytes are, as far as this device can know it: the owner's devices with the
// delivery receipts each signed, this node's own custody of the blob (who can open it, the
// announced copies), and a note for each thing that cannot be known from here. A read only;
// blocks on the directory and the blob store, so the route runs on the blocking pool.

#include <optional>
#include <string>
#include <vector>

#include "routes/drive/device_roster.hpp"
#include "routes/drive/refusal.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/federation/blob/blob_custody.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::federation {
class FederationDirectory;
class StreamReceiptStore;
}  // namespace fenra::federation
namespace fenra::edge::files {
class PersistGroupContentStore;
struct FileRow;
}  // namespace fenra::edge::files
namespace fenra::records {
struct Attestation;
}

namespace fenra::server::routes::drive {

// Everything the view joins, read before it is assembled.
struct FileCustodyFacts {
  std::string attestation_id;
  std::string cohort;  // "self", "family" or "community"
  std::string room_id;
  std::string row_tier;            // the row's own tier word, shown when no copy is here
  std::string row_content_sha256;  // the row's content pointer, shown when no copy is here
  std::string author_device;
  bool this_device_is_author = false;
  // None: this device holds no copy (its bytes were never fetched here).
  std::optional<fenra::federation::blob::BlobCustodyView> engine;
  std::vector<OwnerDevice> devices;                     // the custody summary's order
  std::optional<std::vector<ReceiptSummary>> receipts;  // none: they could not be read
  base::Instant checked_at;
};

// The 200 body: members in ascending name order, instants in RFC 3339 with "+00:00".
std::string file_custody_body(const FileCustodyFacts& facts);

// The device that wrote the file: the `producer_key_id` of the signed tree head claim the row's
// envelope carries as `stream_sth`, else (no member, or one that does not read as the claim)
// the row's author key id.
std::string author_device_of(const records::Attestation& row);

// Whether `author_device` is one of the key ids of the device marked as this one, or this
// node's identity key id.
bool this_device_wrote(const std::string& author_device, const std::vector<OwnerDevice>& devices,
                       const std::optional<std::string>& identity_key_id);

// Where the view reads from, for one request.
struct CustodySources {
  const edge::files::PersistGroupContentStore* store = nullptr;
  const fenra::federation::FederationDirectory* directory = nullptr;
  const fenra::federation::StreamReceiptStore* receipts = nullptr;  // none: the node keeps none
};

// The view of a found, standing row of the owner's room, from the engine's custody of its blob
// on: a refusal of the custody read, of the device roster, or 200 with the body.
// `node_key_id` is this node's key id, `this_node_key_ids` every key id it acts as (its own
// first), `identity_key_id` the key id of this node's identity.
http::Response file_custody_view(const CustodySources& sources, const edge::files::FileRow& row,
                                 const std::string& cohort, const std::string& room_id,
                                 const std::string& owner, const std::string& node_key_id,
                                 const std::vector<std::string>& this_node_key_ids,
                                 const std::optional<std::string>& identity_key_id);

}  // namespace fenra::server::routes::drive
