// GET /v1/drive: the owner's files, room by room, a page at a time.

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/files/publication.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/page_reads.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/consent/consent_stance.hpp"
#include "node/conformance/conformance.hpp"
#include "node/sign_in/store.hpp"
#include "routes/drive/caller.hpp"
#include "routes/drive/cohort.hpp"
#include "node/content_sides.hpp"
#include "routes/drive/custody_view.hpp"
#include "routes/drive/device_roster.hpp"
#include "routes/drive/download.hpp"
#include "routes/drive/drive_cursor.hpp"
#include "routes/drive/drive_state.hpp"
#include "routes/drive/file_error.hpp"
#include "routes/drive/page_reads.hpp"
#include "routes/drive/readability.hpp"
#include "routes/drive/withdrawals.hpp"
#include "routes/families/caller.hpp"

namespace fenra::server::routes::drive {

namespace {

namespace log = base::log;

constexpr std::size_t kListDefault = 100;
constexpr std::size_t kListMax = 500;

// The rooms a listing reads: the one the query names, or every room of the owner (the self
// room, then families, then communities, each in ascending id order).
std::variant<std::vector<ResolvedRoom>, DriveRefusal> listing_rooms(
    const DriveState& state, const std::map<std::string, std::string, std::less<>>& query,
    const std::string& owner) {
  const std::optional<std::string> cohort = query_value(query, "cohort");
  if (cohort) {
    auto room = resolve_room(state, cohort, query_value(query, "room_id"), owner);
    if (auto* refusal = std::get_if<DriveRefusal>(&room)) return std::move(*refusal);
    return std::vector<ResolvedRoom>{std::move(std::get<ResolvedRoom>(room))};
  }
  std::vector<ResolvedRoom> rooms{{Cohort::kSelf, files::ScopeKey::self(owner)}};
  try {
    const fenra::federation::FederationDirectory& directory = *state.engine->parts().services.directory;
    std::vector<std::string> families;
    for (const records::Family& family : directory.list_families_for_member_active(owner)) {
      families.push_back(family.family_key_id);
    }
    std::vector<std::string> communities;
    for (const records::Community& community :
         directory.list_communities_for_member_active(owner)) {
      communities.push_back(community.community_key_id);
    }
    std::sort(families.begin(), families.end());
    families.erase(std::unique(families.begin(), families.end()), families.end());
    std::sort(communities.begin(), communities.end());
    communities.erase(std::unique(communities.begin(), communities.end()), communities.end());
    for (const std::string& id : families)
      rooms.push_back({Cohort::kFamily, room_of(Cohort::kFamily, id)});
    for (const std::string& id : communities) {
      rooms.push_back({Cohort::kCommunity, room_of(Cohort::kCommunity, id)});
    }
  } catch (const std::exception& error) {
    return drive_refusal(503, "drive.store_unavailable",
                         std::string("build_caller_admission: ") + error.what());
  }
  return rooms;
}

// The listing's flag words: exactly "true", "yes" or "1".
bool flag_on(const std::optional<std::string>& value) {
  return value && (*value == "true" || *value == "yes" || *value == "1");
}

std::string room_label(const ResolvedRoom& room) {
  return std::string(cohort_word(room.cohort)) + ":" + room.room.id;
}

// A store of the page's, lent to what takes shared ones for as long as the page is read.
template <typename T>
std::shared_ptr<const T> unowned(const T& store) {
  return std::shared_ptr<const T>(&store, [](const T*) {});
}

// A file row collected for the page, with the room it was read in.
struct ListedRow {
  const ResolvedRoom* room = nullptr;
  files::RoomFile file;
  std::optional<Withdrawal> withdrawal;  // already worked out while the row was collected
};

// The `replaces_attestation_id` text of an object envelope, else null.
json::Value replaces_of(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return nullptr;
  const json::Value* member = row.attestation_envelope.as_object().find("replaces_attestation_id");
  return member != nullptr && member->is_string() ? *member : json::Value(nullptr);
}

}  // namespace

http::Response list_drive(const DriveState& state, const http::Request& request) {
  auto owner_check = owner_session(request, state.drive);
  if (auto* refusal = std::get_if<DriveRefusal>(&owner_check)) return refusal->response();
  return list_drive_page(state, std::get<std::string>(owner_check), request.query);
}

http::Response list_drive_page(const DriveState& state, const std::string& owner,
                               std::string_view query_text) {
  const auto query = query_of(query_text);
  std::size_t limit = kListDefault;
  if (auto text = query_value(query, "limit")) {
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t wanted = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), wanted);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return drive_refusal(400, "drive.bad_query", "`limit` is not an unsigned integer").response();
    }
    limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, kListMax));
  }
  auto room_choice = listing_rooms(state, query, owner);
  if (auto* refusal = std::get_if<DriveRefusal>(&room_choice)) return refusal->response();
  const std::vector<ResolvedRoom>& rooms = std::get<std::vector<ResolvedRoom>>(room_choice);
  const bool include_withdrawn = flag_on(query_value(query, "include_withdrawn"));

  // The page starts in the cursor's room, which must be one of this request's rooms.
  std::size_t first_room = 0;
  std::optional<records::AttestationCursor> start_at;
  if (const std::optional<std::string> after = query_value(query, "after")) {
    const std::optional<DriveCursor> cursor = decode_drive_cursor(*after);
    const auto named = cursor ? std::find_if(rooms.begin(), rooms.end(),
                                             [&](const ResolvedRoom& room) {
                                               return room_label(room) == cursor->room;
                                             })
                              : rooms.end();
    if (named == rooms.end()) {
      return drive_refusal(400, "drive.bad_cursor",
                           "`after` is not a cursor this drive issued \u2014 pass back a page's "
                           "`resume` verbatim")
          .response();
    }
    first_room = static_cast<std::size_t>(named - rooms.begin());
    start_at = cursor->at;
  }

  StoreSides engine_sides;
  try {
    engine_sides = store_sides(state);
  } catch (const std::exception& error) {
    return drive_refusal(503, "drive.store_unavailable", error.what()).response();
  }
  // The page reads through stores that read each thing once and, once its rows are known,
  // everything its rows need in one read per kind.
  const std::shared_ptr<store::Backend>& backend = state.engine->parts().backend;
  const std::unique_ptr<store::PageReads> batch = backend ? store::page_reads(backend) : nullptr;
  const PageDirectory directory(*engine_sides.services.directory, batch.get());
  StoreSides sides = engine_sides;
  sides.services.directory = unowned(directory);
  std::optional<PageBlobs> page_blobs;
  if (engine_sides.storage) {
    page_blobs.emplace(*engine_sides.storage, batch.get());
    sides.storage = unowned(*page_blobs);
  }
  std::optional<PageReceipts> page_receipts;
  if (engine_sides.receipts) {
    page_receipts.emplace(*engine_sides.receipts, batch.get());
    sides.receipts = unowned(*page_receipts);
  }
  sides.store = node::engine_content_store(*state.engine, sides.storage, sides.services,
                                           state.drive.node_key_id);

  // Rows, room by room: live rows up to the page size, each room's withdrawn rows after its
  // live ones when asked for (those do not count against the page).
  std::vector<ListedRow> collected;
  std::set<std::string> seen;
  std::optional<DriveCursor> resume;
  std::size_t count = 0;
  for (std::size_t i = first_room; i < rooms.size(); ++i) {
    const ResolvedRoom& room = rooms[i];
    if (count >= limit) {
      resume = DriveCursor{room_label(room), std::nullopt};
      break;
    }
    const std::string room_text = room.room.text();
    files::RoomFilePage live;
    try {
      live = files::list_room_file_page(directory, room.room, owner,
                                        i == first_room ? start_at : std::nullopt, limit - count,
                                        files::RoomFileMode::Live);
    } catch (const std::exception& error) {
      return drive_refusal(503, "drive.listing_failed", "list " + room_text + ": " + error.what())
          .response();
    }
    count += live.files.size();
    for (files::RoomFile& file : live.files) {
      seen.insert(file.file.attestation_id);
      collected.push_back({&room, std::move(file), std::nullopt});
    }
    if (include_withdrawn) {
      std::optional<records::AttestationCursor> at;
      do {
        files::RoomFilePage withdrawn;
        try {
          withdrawn = files::list_room_file_page(directory, room.room, owner, at, kListMax,
                                                 files::RoomFileMode::Withdrawn);
        } catch (const std::exception& error) {
          return drive_refusal(
                     503, "drive.listing_failed",
                     "list " + room_text + ": list withdrawn in " + room_text + ": " + error.what())
              .response();
        }
        for (files::RoomFile& file : withdrawn.files) {
          // Kept only when the re-derivation confirms the withdrawal.
          auto confirmed = rederive_withdrawals(directory, file.file.attestation_id);
          if (auto* failure = std::get_if<std::string>(&confirmed)) {
            return drive_refusal(503, "drive.listing_failed", "list " + room_text + ": " + *failure)
                .response();
          }
          if (!std::get<Withdrawal>(confirmed).withdrawn_by) continue;
          if (seen.insert(file.file.attestation_id).second) {
            collected.push_back({&room, std::move(file), std::get<Withdrawal>(confirmed)});
          }
        }
        at = std::move(withdrawn.next_cursor);
      } while (at);
    }
    if (live.next_cursor) {
      resume = DriveCursor{room_label(room), std::move(live.next_cursor)};
      break;
    }
  }

  auto node_key = drive_node_key_id(state.drive);
  if (auto* refusal = std::get_if<DriveRefusal>(&node_key)) return refusal->response();
  const std::string& node_key_id = std::get<std::string>(node_key);

  // Everything the entries read, for all of them at once.
  {
    std::vector<std::string> ids;
    std::vector<std::string> hashes;
    std::vector<fenra::federation::BlobHash> addresses;
    std::vector<std::string> streams;
    for (const ListedRow& listed : collected) {
      const files::FileRow& row = listed.file.file;
      ids.push_back(row.attestation_id);
      if (const auto address = pointer_address(row)) {
        addresses.push_back(*address);
        hashes.push_back(base::hex_encode(*address));
      }
      if (const auto stream = file_stream_id(row)) streams.push_back(*stream);
    }
    try {
      directory.prime(ids, hashes);
      if (page_blobs) {
        page_blobs->prime(addresses, {std::string(fenra::federation::at_rest::kSelfRetentionRecipient),
                                      node_key_id});
      }
      if (page_receipts) page_receipts->prime(streams);
    } catch (const std::exception&) {
      // Each entry then reads what it needs itself, and meets the failure where it would have.
    }
  }

  // The roster is read once per page; without it no entry shows custody.
  std::optional<std::vector<OwnerDevice>> roster;
  auto devices = list_owner_devices(directory, owner, node::consent::self_key_ids(node_key_id));
  if (auto* error = std::get_if<std::string>(&devices)) {
    log::warn(kDriveTarget,
              "drive: the device roster could not be read \u2014 rows list with `custody: null`",
              {{"error", *error}});
  } else {
    roster = std::move(std::get<std::vector<OwnerDevice>>(devices));
  }

  json::Array entries;
  for (const ListedRow& listed : collected) {
    const files::FileRow& row = listed.file.file;
    std::variant<Withdrawal, std::string> withdrawal = Withdrawal{};
    if (listed.withdrawal) {
      withdrawal = *listed.withdrawal;
    } else {
      withdrawal = rederive_withdrawals(directory, row.attestation_id);
    }
    if (auto* failure = std::get_if<std::string>(&withdrawal)) {
      return drive_refusal(503, "drive.listing_failed",
                           "list " + listed.room->room.id + ": " + *failure)
          .response();
    }
    const bool withdrawn = std::get<Withdrawal>(withdrawal).withdrawn_by.has_value();
    if (withdrawn && !include_withdrawn) continue;
    // Opening a sealed descriptor reads the blob's first byte as this node, exactly as the
    // probe below does (same viewer, same associated data), so the probe skips its read for a
    // row whose descriptor opened: each read is one access stamped on the store's single
    // writer, and a second one per row both serialised concurrent listings and counted every
    // listed file as read twice. Not for a row with a stream: the descriptor opens on a DAG's
    // adopted manifest, which the store refuses to read as the file until it is promoted.
    const RowDescription description = describe_row(sides, row, node_key_id);
    const bool opened_by_description = description.word == "opened" && !row.content.stream_id;
    std::string bytes = "withdrawn";
    std::string detail = "withdrawn by its author \u2014 the bytes are no longer served anywhere";
    json::Value size = nullptr;
    if (!withdrawn) {
      bytes = "here";
      detail = "the bytes are on this device";
      if (row.content.size) size = json::Value(*row.content.size);
      const StoreProbe probe(*state.engine, sides, node_key_id, opened_by_description);
      const ReadabilityProbe readability = probe_readability(row, probe);
      if (const auto* unreadable = std::get_if<Unreadable>(&readability)) {
        bytes = unreadable->state;
        detail = unreadable->message;
        size = nullptr;
      }
    }
    json::Value replaces = nullptr;
    json::Value envelope = nullptr;
    try {
      if (const std::optional<records::Attestation> stored =
              directory.get_attestation(row.attestation_id)) {
        replaces = replaces_of(*stored);
        envelope = codecs::attestation_value(*stored);
      }
    } catch (const std::exception&) {
      // A row that cannot be read again shows neither.
    }
    json::Object item;
    item.push_back("asserted_at", base::format_rfc3339(row.asserted_at));
    item.push_back("attestation_id", row.attestation_id);
    item.push_back("author_key_id", row.author_key_id);
    item.push_back("bytes", bytes);
    item.push_back("cohort", std::string(cohort_word(listed.room->cohort)));
    json::Value custody = nullptr;
    if (roster && !withdrawn) {
      json::Object held;
      held.push_back("devices_total", static_cast<std::uint64_t>(roster->size()));
      // Receipts are read once per file; unreadable ones leave only this count unknown.
      const std::optional<std::vector<ReceiptSummary>> receipts =
          list_file_receipts(row, row.attestation_id, sides.receipts.get());
      held.push_back("received_on", receipts ? json::Value(devices_received_on(*roster, *receipts))
                                             : json::Value(nullptr));
      custody = json::Value(std::move(held));
    }
    item.push_back("custody", std::move(custody));
    item.push_back("description", std::string(description.word));
    item.push_back("detail", detail);
    item.push_back("envelope", std::move(envelope));
    item.push_back("filename", optional_text(description.name));
    item.push_back("media_type", optional_text(description.format));
    item.push_back("replaces", std::move(replaces));
    item.push_back("room_id", listed.room->room.id);
    item.push_back("size", std::move(size));
    item.push_back("withdrawn", withdrawn);
    entries.emplace_back(std::move(item));
  }
  if (page_blobs) page_blobs->flush_accesses();
  json::Array room_list;
  for (const ResolvedRoom& room : rooms) {
    json::Object room_item;
    room_item.push_back("cohort", std::string(cohort_word(room.cohort)));
    room_item.push_back("room", room.room.text());
    room_list.emplace_back(std::move(room_item));
  }
  json::Object out;
  out.push_back("entries", std::move(entries));
  out.push_back("limit", static_cast<std::uint64_t>(limit));
  out.push_back("resume",
                resume ? json::Value(encode_drive_cursor(*resume)) : json::Value(nullptr));
  out.push_back("rooms", std::move(room_list));
  return http::Response::json(200, json::write_compact(json::Value(std::move(out))));
}


}  // namespace fenra::server::routes::drive
