// GET /v1/files/{attestation_id} (the file as JSON, raw, ranged or streamed) and
// GET /v1/files/{attestation_id}/custody.

#include <memory>
#include <optional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/files/publication.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/consent/consent_stance.hpp"
#include "node/conformance/conformance.hpp"
#include "node/sign_in/store.hpp"
#include "routes/drive/caller.hpp"
#include "node/content_sides.hpp"
#include "routes/drive/custody_view.hpp"
#include "routes/drive/device_roster.hpp"
#include "routes/drive/download.hpp"
#include "routes/drive/drive_state.hpp"
#include "routes/drive/file_error.hpp"
#include "routes/drive/read_headers.hpp"
#include "routes/drive/readability.hpp"
#include "routes/drive/withdrawals.hpp"
#include "routes/families/caller.hpp"

namespace fenra::server::routes::drive {

namespace {

// owner's session, the room, the stores, the file's row (not withdrawn) and this node's key.
struct StandingFile {
  std::string owner;
  ResolvedRoom resolved;
  // Held by value, so the stores stay reachable for as long as the StandingFile does; both routes
  // below take references and raw pointers into it.
  StoreSides sides;
  files::RoomFile entry;
  std::string node_key_id;
};

// Both routes pass through these checks in this order: session, room, stores, row, withdrawal,
// node key. The first one that fails decides the refusal, and the struct is returned only once
// every field is filled.
std::variant<StandingFile, DriveRefusal> standing_file(const DriveState& state,
                                                       const http::Request& request,
                                                       const std::string& id) {
  StandingFile out;
  auto owner_check = owner_session(request, state.drive);
  if (auto* refusal = std::get_if<DriveRefusal>(&owner_check)) return std::move(*refusal);
  out.owner = std::get<std::string>(owner_check);
  const auto query = query_of(request.query);
  // The owner from the session goes in with the query's `cohort` and `room_id`, so the room is
  // settled for that owner before any row is looked up.
  auto room =
      resolve_room(state, query_value(query, "cohort"), query_value(query, "room_id"), out.owner);
  if (auto* refusal = std::get_if<DriveRefusal>(&room)) return std::move(*refusal);
  out.resolved = std::get<ResolvedRoom>(room);
  try {
    out.sides = store_sides(state);
  } catch (const std::exception& error) {
    return drive_refusal(503, "drive.store_unavailable", error.what());
  }
  // A row that exists but belongs to another room gets the same 404 as an id that is not there at
  // all; only a lookup that throws becomes a 503.
  auto found = find_room_row(out.sides, out.resolved.room, id, out.owner);
  if (auto* refusal = std::get_if<DriveRefusal>(&found)) return std::move(*refusal);
  out.entry = std::get<files::RoomFile>(std::move(found));
  // Whether the row is withdrawn is worked out from the directory on each request. A string in the
  // result means that could not be done, and the request then ends in a 503 instead of treating
  // the file as live.
  auto withdrawal =
      rederive_withdrawals(*out.sides.services.directory, out.entry.file.attestation_id);
  if (auto* failure = std::get_if<std::string>(&withdrawal)) {
    return drive_refusal(503, "drive.listing_failed",
                         "list " + out.resolved.room.text() + ": " + *failure);
  }
  if (const auto& by = std::get<Withdrawal>(withdrawal).withdrawn_by) {
    return withdrawn_refusal(*by);
  }
  auto node_key = drive_node_key_id(state.drive);
  if (auto* refusal = std::get_if<DriveRefusal>(&node_key)) return std::move(*refusal);
  out.node_key_id = std::get<std::string>(node_key);
  return out;
}

}  // namespace

http::Response read_file(const DriveState& state, const http::Request& request) {
  const std::string id(request.param("attestation_id").value_or(""));
  auto standing = standing_file(state, request, id);
  if (auto* refusal = std::get_if<DriveRefusal>(&standing)) return refusal->response();
  // `file` and the references drawn from it below point into `standing`, which has to stay alive
  // and unmoved until the function returns.
  const StandingFile& file = std::get<StandingFile>(standing);
  const auto query = query_of(request.query);
  const StoreSides& sides = file.sides;
  const files::FileRow& row = file.entry.file;
  const std::string& node_key_id = file.node_key_id;
  const std::uint64_t size = row.content.size.value_or(0);
  const std::optional<std::string> raw = query_value(query, "raw");
  // Only these three exact words pick the raw form; `raw=TRUE` or an empty `raw` gets JSON.
  const bool raw_form = raw && (*raw == "1" || *raw == "yes" || *raw == "true");

  // Above the cap the file is never held whole: the JSON form refuses it, the raw form streams.
  // The refusal stands on the row's size alone, so it comes before any state of the bytes here
  // that a caller might wait out.
  const bool too_large = size > WHOLE_READ_CAP;
  if (!raw_form && too_large) return too_large_for_whole_read(size).response();
  // The probe runs before any content is read, so a file that cannot be read here is answered with
  // its state and message, in both the raw and the JSON form.
  const StoreProbe probe(*state.engine, sides, node_key_id);
  const ReadabilityProbe readability = probe_readability(row, probe);
  if (const auto* unreadable = std::get_if<Unreadable>(&readability)) {
    return readability_refusal(unreadable->state, unreadable->message).response();
  }
  const auto [filename, media_type] = describe(sides, row, node_key_id);

  // Stays empty for a file above the cap. Only the raw form gets this far with such a file, and it
  // returns from the streaming branch without using `whole`.
  std::vector<std::uint8_t> whole;
  if (!too_large) {
    try {
      whole = sides.store->read(row.content, row.author_key_id, node_key_id, row.asserted_at);
    } catch (const files::GroupContentError& error) {
      return open_refusal(error).response();
    }
    // Checked only when the row declares a size. A row declaring 5000 bytes whose content opens to
    // 300 is answered with a 500, so the shorter bytes are not passed off as the file.
    if (row.content.size && whole.size() != *row.content.size) {
      return drive_refusal(
                 500, "drive.seal_mismatch",
                 "the bytes did not open under this row \u2014 the row and the bytes disagree: "
                 "the row declares " +
                     std::to_string(*row.content.size) + " bytes and the bytes here are " +
                     std::to_string(whole.size()) +
                     " \u2014 a pulled chunk-DAG stored as its manifest reads exactly like this "
                     "(FenraEdge#717)")
          .response();
    }
  }
  if (!raw_form) {
    json::Object out;
    out.push_back("attestation_id", row.attestation_id);
    out.push_back("bytes_base64", base::base64_encode(whole));
    // The digest and the `size` below are taken from the opened bytes, not copied from the row, so
    // they describe exactly what `bytes_base64` decodes to.
    out.push_back("content_digest", base::hex_encode(crypto::sha256(whole)));
    out.push_back("content_digest_alg", "sha-256");
    out.push_back("filename", optional_text(filename));
    out.push_back("media_type", optional_text(media_type));
    out.push_back("size", static_cast<std::uint64_t>(whole.size()));
    return http::Response::json(200, json::write_compact(json::Value(std::move(out))));
  }

  http::Response response;
  response.headers.emplace_back("content-type", download_content_type(media_type));
  response.headers.emplace_back("content-disposition", content_disposition_value(filename));
  response.headers.emplace_back("accept-ranges", "bytes");
  // Keeps a browser from guessing a type other than the content-type sent above.
  response.headers.emplace_back("x-content-type-options", "nosniff");
  if (!too_large) {
    const std::string body(whole.begin(), whole.end());
    // Needs the complete body, which is why only this branch sends it; the streamed answer sets
    // its headers before all the bytes have been read.
    response.headers.emplace_back("repr-digest", repr_digest_value(body));
    response.body = body;
    return response;
  }

  // Captures the engine handle by copy, so the callable holds no reference to `state`.
  const auto spawn = [engine = state.engine](std::function<void()> task) {
    engine->spawn_detached(std::move(task));
  };
  // Shared because the download task captures it by value and may still be reading after this
  // function has returned.
  auto reader = std::make_shared<RoomFileReader>(sides.store, row, node_key_id);
  std::optional<ByteRange> range;
  // Three outcomes: an unsatisfiable range is refused, a usable one is kept, and any other verdict
  // leaves `range` empty so the whole file is streamed. A header value that is not valid is
  // treated as if none had been sent.
  if (auto header = request.header("range"); header && is_valid_header_value(*header)) {
    const RangeVerdict verdict = parse_byte_range(*header, size);
    if (std::holds_alternative<RangeUnsatisfiable>(verdict)) return range_not_satisfiable(size);
    if (auto* wanted = std::get_if<ByteRange>(&verdict)) range = *wanted;
  }
  std::shared_ptr<DownloadBody> body;
  if (range) {
    body = start_download(spawn, [reader, range = *range](DownloadChannel& channel) {
      ranged_download_task(channel, *reader, range.first, range.last);
    });
  } else {
    body = start_download(spawn, [reader, size, id = row.attestation_id](DownloadChannel& channel) {
      whole_download_task(channel, *reader, size, id);
    });
  }
  // Looked at before the response is handed back, because a failure at the very start can still
  // become a proper refusal here; once the headers are out, the status can no longer change.
  if (auto first = body->first()) {
    if (auto* failure = std::get_if<DownloadFailure>(&*first)) {
      return first_chunk_refusal(*failure).response();
    }
  }
  if (range) {
    response.status = 206;
    response.headers.emplace_back("content-range", "bytes " + std::to_string(range->first) + "-" +
                                                       std::to_string(range->last) + "/" +
                                                       std::to_string(size));
    // Both ends of the range are inclusive, hence the +1: first 100 and last 199 give `bytes
    // 100-199/<size>` and a length of 100.
    response.headers.emplace_back("content-length", std::to_string(range->last - range->first + 1));
  } else {
    response.headers.emplace_back("content-length", std::to_string(size));
  }
  // The response shares ownership of the body, so the remaining chunks can be drawn after this
  // function returns.
  response.producer = body;
  return response;
}

// GET /v1/files/{attestation_id}/custody: the owner's view of where the file's bytes are.
http::Response custody_of_file(const DriveState& state, const http::Request& request) {
  const std::string id(request.param("attestation_id").value_or(""));
  // The same checks as for reading, so a withdrawn file is refused here too. No readability probe
  // follows, so bytes that cannot be opened on this node do not stop the request at this point.
  auto standing = standing_file(state, request, id);
  if (auto* refusal = std::get_if<DriveRefusal>(&standing)) return refusal->response();
  const StandingFile& file = std::get<StandingFile>(standing);
  const StoreSides& sides = file.sides;
  const files::FileRow& row = file.entry.file;
  const ResolvedRoom& resolved = file.resolved;
  const std::string& owner = file.owner;
  const std::string& node_key_id = file.node_key_id;
  // Borrowed pointers: `standing` keeps the stores alive through the call below, and `sources`
  // must not outlive it.
  const CustodySources sources{sides.store.get(), sides.services.directory.get(),
                               sides.receipts.get()};
  return file_custody_view(sources, row, std::string(cohort_word(resolved.cohort)),
                           resolved.room.id, owner, node_key_id,
                           node::consent::self_key_ids(node_key_id), state.identity_key_id);
}

}  // namespace fenra::server::routes::drive
