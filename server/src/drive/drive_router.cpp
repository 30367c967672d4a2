// The drive's file routes over the group content store: every handler resolves the owner
// afresh, opens the store's sides over the engine for this request, and blocks on the store,
// so every route runs on the blocking pool.

#include "drive/drive_router.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "auth/replication_kick.hpp"
#include "auth/store.hpp"
#include "boot/content_occurrence.hpp"
#include "compose/federation_signer.hpp"
#include "compose/node_router.hpp"
#include "conformance/conformance.hpp"
#include "delivery/consent_stance.hpp"
#include "drive/caller.hpp"
#include "drive/cohort.hpp"
#include "drive/content_sides.hpp"
#include "drive/custody_view.hpp"
#include "drive/device_roster.hpp"
#include "drive/download.hpp"
#include "drive/drive_cursor.hpp"
#include "drive/file_error.hpp"
#include "drive/media_naming.hpp"
#include "drive/read_headers.hpp"
#include "drive/readability.hpp"
#include "drive/upload_body.hpp"
#include "drive/withdrawals.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/files/publication.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/minter_sentinel.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "households/caller.hpp"

namespace fenra::server::drive {

namespace {

namespace json = base::json;
namespace files = edge::files;
namespace log = base::log;

constexpr std::string_view kDriveTarget = "fenra_server::drive";
constexpr std::uint64_t kDownloadPiece = kDownloadBlockMask + 1;
// A query without `limit` gets kListDefault, and a given limit is clamped to the range from 1 to
// kListMax. Withdrawn rows are read in steps of kListMax whatever the limit is.
constexpr std::size_t kListDefault = 100;
constexpr std::size_t kListMax = 500;

// What the handlers share. drive_router fills one of these before it registers the routes and
// captures it by shared_ptr in each of them. The handlers take it as const, since several of them
// can run at once on the blocking pool.
struct DriveState {
  DriveContext drive;
  households::HouseholdContext household;
  conformance::ConfigRead config;
  // Borrowed, so the engine must outlive the router and the downloads that run on it.
  const engine::EngineHandle* engine = nullptr;
  // The node's Ed25519 identity half, which the node's key id derives from; null when this
  // process holds no node signer (the engine's own classical signer is used then).
  std::shared_ptr<const keyring::HardwareSigner> node_classical;
  // The key id of the node identity this process signs as; none without a node signer.
  std::optional<std::string> identity_key_id;
};

// ---- the request's query --------------------------------------------------------------------

int hex_digit(char c) {
  // Both letter cases count, so `f` and `F` give 15; -1 marks a character that is no hex digit.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: `+` becomes a space, and `%` with two hex digits becomes that byte, so
// `a%2Bb+c` gives `a+b c`. A `%` that starts no full escape is kept as it stands: `50%` and `%zz`
// come out unchanged. The result is plain bytes and is not checked to be UTF-8.
std::string percent_decoded(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 &&
               hex_digit(in[i + 2]) >= 0) {
      // For `%41` this is 4 * 16 + 1 = 65, the letter A. The two digits are skipped here and the
      // loop's own step passes the `%`.
      out += static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The first value of each key; later repeats are ignored.
std::map<std::string, std::string, std::less<>> query_of(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without a further `&` the pair above took the whole remainder, and emptying the query ends
    // the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // The pair is split before it is decoded, so an escaped `%3D` or `%26` stays inside its key or
    // value. `a` and `a=` both give an empty value, and `a=b=c` gives the value `b=c`.
    std::string key = percent_decoded(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percent_decoded(pair.substr(eq + 1));
    // emplace leaves a key that is already there alone, which is what makes the first value win.
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Keeps an absent key (none) apart from a key with an empty value (an empty text). The difference
// shows in list_drive, where no `limit` means the default and `limit=` is refused.
std::optional<std::string> query_value(const std::map<std::string, std::string, std::less<>>& q,
                                       std::string_view key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

// ---- the store's sides over the engine ------------------------------------------------------

struct StoreSides {
  std::shared_ptr<const federation::BlobStorage> storage;
  std::shared_ptr<const files::PersistGroupContentStore> store;
  engine::EngineServices services;
  std::shared_ptr<const federation::StreamReceiptStore> receipts;  // none: the node keeps none
};

// Opens the stores for one request. Throws when there is no engine or its backend holds no blob
// store, and the handlers turn that into a 503 `drive.store_unavailable`. A backend without
// receipts is no failure: `receipts` is then null and the code that uses it must allow for that.
StoreSides store_sides(const DriveState& state) {
  if (state.engine == nullptr) throw std::runtime_error("this server has no Engine");
  const engine::EngineParts& parts = state.engine->parts();
  StoreSides sides;
  sides.storage = engine_blob_storage(*state.engine);
  sides.receipts = engine_receipt_store(*state.engine);
  sides.services = parts.services;
  // Replaced in this request's copy of the services; the engine's own parts stay as they are.
  if (state.node_classical) sides.services.classical_signer = state.node_classical;
  sides.store =
      engine_content_store(*state.engine, sides.storage, parts.services, state.drive.node_key_id);
  return sides;
}

// Makes this node a content-KEM occurrence of its owner, so a self or family write has a
// reader here. Never refuses: a failure is logged and the write goes on (a write that then
// finds no reader is refused by the publish step).
void ensure_owner_content_kem_occurrence(const DriveState& state, const std::string& owner) {
  // The callback lets the provisioning step start replication with a reason of its own.
  const auto provisioned = boot::provision_owner_content_occurrence(
      *state.engine, owner, [](std::string_view reason) { auth::kick_replication(reason); });
  if (const auto* error = std::get_if<std::string>(&provisioned)) {
    log::warn(kDriveTarget,
              "drive: could not provision this node as a content-KEM occurrence of its owner "
              "\u2014 a self or family write will refuse as readable-by-nobody",
              {{"owner", owner}, {"error", *error}});
    return;
  }
  const boot::ProvisionedOccurrence& done = std::get<boot::ProvisionedOccurrence>(provisioned);
  namespace outcome = records::content_occurrence_outcome;
  // Nothing changed, so nothing is logged; the line below marks a real change.
  if (std::holds_alternative<outcome::AlreadyCurrent>(done.outcome)) return;
  log::info(kDriveTarget,
            "drive: provisioned this node as a content-KEM occurrence of its owner so the write "
            "below has somebody to be wrapped to",
            {{"owner", owner},
             {"occurrence", done.occurrence},
             {"how", records::debug_text(done.outcome)}});
}

// Reads the token of an `Authorization: Bearer ...` header. The scheme is compared by exact case,
// so `bearer x` gives none. `Bearer ` alone is seven characters long, passes the size test and
// gives an empty token, not none. Spaces and tabs around the token are cut off.
std::optional<std::string> bearer_token(const http::Request& request) {
  const std::optional<std::string_view> value = request.header("authorization");
  if (!value || value->size() < 7 || !is_valid_header_value(*value) ||
      !value->starts_with("Bearer ")) {
    return std::nullopt;
  }
  std::string_view token = value->substr(7);
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  return std::string(token);
}

// Gets the signer that writes as the owner, through the caller's session. A missing token is
// handed on as an empty text, so the session step decides what it means. Its failure becomes a 403
// that carries the reason given there.
std::variant<households::AuthorSigner, DriveRefusal> drive_author_signer(
    const DriveState& state, const http::Request& request, const std::string& owner,
    const std::string& node_key_id) {
  const std::optional<std::string> token = bearer_token(request);
  auto signer =
      households::session_owner_signer(state.household, token.value_or(""), owner, node_key_id);
  if (auto* failure = std::get_if<households::OwnerSignerFailure>(&signer)) {
    return drive_refusal(403, "drive.author_signer_unavailable",
                         "a file is authored by the person, and this node cannot wield that "
                         "identity: " +
                             failure->text);
  }
  return std::move(std::get<households::AuthorSigner>(signer));
}

// ---- rooms ----------------------------------------------------------------------------------

std::string_view cohort_word(Cohort cohort) {
  // These words go into responses and into the room label of a cursor, so changing one makes
  // cursors issued earlier fail to match their room. The return after the switch covers a value
  // outside the enum.
  switch (cohort) {
    case Cohort::kSelf:
      return "self";
    case Cohort::kFamily:
      return "family";
    case Cohort::kCommunity:
      return "community";
  }
  return "self";
}

// kSelf breaks out to the return below, which also gives a value outside the enum a self scope.
files::ScopeKey room_of(Cohort cohort, const std::string& id) {
  switch (cohort) {
    case Cohort::kFamily:
      return files::ScopeKey::family(id);
    case Cohort::kCommunity:
      return files::ScopeKey::cohort(id);
    case Cohort::kSelf:
      break;
  }
  return files::ScopeKey::self(id);
}

// Used both for a room that does not exist and for one the owner is not in, with the same text, so
// the answer does not tell the two apart. The id is the caller's own text and is therefore quoted
// with its control characters escaped.
DriveRefusal not_a_member(Cohort cohort, const std::string& room_id) {
  return drive_refusal(
      403, "drive.not_a_member",
      "this identity is not a member of " + std::string(cohort_word(cohort)) + " " +
          base::quoted_debug(room_id, base::DebugEscapes::kUnicodeControls) +
          " \u2014 owning the node that relays a cohort's rows is not membership in it, and the "
          "listing would disclose its filenames, authors and timestamps");
}

// Returns none when the request may go on. The self room needs no lookup; for a family or
// community the owner's key id must be among the active members. A directory failure answers 503
// and not 403, so a store that cannot be read is not taken for a lack of membership.
std::optional<DriveRefusal> require_room_membership(const DriveState& state, Cohort cohort,
                                                    const std::string& room_id,
                                                    const std::string& owner) {
  if (cohort == Cohort::kSelf) return std::nullopt;
  bool member = false;
  try {
    const federation::FederationDirectory& directory = *state.engine->parts().services.directory;
    if (cohort == Cohort::kFamily) {
      if (!directory.lookup_family(room_id)) return not_a_member(cohort, room_id);
      for (const auto& entry : directory.active_family_members(room_id)) {
        member = member || entry.key_id == owner;
      }
    } else if (directory.lookup_community(room_id)) {
      for (const auto& entry : directory.active_community_members(room_id)) {
        member = member || entry.key_id == owner;
      }
    }
  } catch (const std::exception& error) {
    return drive_refusal(503, "drive.store_unavailable",
                         std::string("build_caller_admission: ") + error.what());
  }
  if (member) return std::nullopt;
  return not_a_member(cohort, room_id);
}

// The cohort is kept beside the key because responses and cursor labels need its word.
struct ResolvedRoom {
  Cohort cohort = Cohort::kSelf;
  files::ScopeKey room;
};

// The room a request names; absent cohort is the owner's self room.
std::variant<ResolvedRoom, DriveRefusal> resolve_room(const DriveState& state,
                                                      const std::optional<std::string>& cohort_text,
                                                      const std::optional<std::string>& room_id,
                                                      const std::string& owner) {
  // Three gates, where each needs the result of the one before: the cohort word must parse, the id
  // must fit that cohort, and the owner must be a member of the room it names. The scope key is
  // built after the last of them, so a ResolvedRoom from here has passed the membership check.
  auto cohort = parse_cohort(cohort_text);
  if (auto* refusal = std::get_if<DriveRefusal>(&cohort)) return std::move(*refusal);
  const Cohort chosen = std::get<Cohort>(cohort);
  auto id = require_cohort_id(chosen, room_id, owner);
  if (auto* refusal = std::get_if<DriveRefusal>(&id)) return std::move(*refusal);
  const std::string& key = std::get<std::string>(id);
  if (auto refusal = require_room_membership(state, chosen, key, owner)) return std::move(*refusal);
  return ResolvedRoom{chosen, room_of(chosen, key)};
}

// ---- reading ----------------------------------------------------------------------------------

std::string_view state_of(const files::GroupContentError& error) {
  return open_failure_state(error);
}

// These states can pass as bytes, grants or keys arrive, so read_range marks them as worth another
// try. Other states are marked as final.
bool retryable(std::string_view state) {
  return state == "not_fetched" || state == "not_granted" || state == "awaiting_key";
}

// A file of a room as its bytes are read on this node.
class RoomFileReader final : public FileReader {
 public:
  RoomFileReader(std::shared_ptr<const files::PersistGroupContentStore> store, files::FileRow row,
                 std::string viewer)
      : store_(std::move(store)), row_(std::move(row)), viewer_(std::move(viewer)) {}

  std::optional<std::string> next_piece() override {
    // An unset size counts as 0 and gives no piece at all. The test on the next line also keeps
    // `size - 1` from wrapping for an empty file.
    const std::uint64_t size = row_.content.size.value_or(0);
    if (next_ >= size) return std::nullopt;
    // Setting the low bits with the mask gives the last byte of the block that next_ lies in. With
    // a mask of 0xff, for example, next_ = 256 gives 511, a piece of 256 bytes; in a file of 300
    // bytes the minimum stops it at 299, a piece of 44.
    const std::uint64_t last = std::min(size - 1, next_ | kDownloadBlockMask);
    std::string piece = read_range(next_, last - next_ + 1);
    // Moves on by what was read, and after a read that did not throw, so a retry asks for the same
    // piece again.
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
      // The range reader takes an inclusive end: start 0 with length 10 reads bytes 0 to 9.
      // `length` must be at least 1, or the end falls before the start.
      return opened_->read(start, start + length - 1);
    } catch (const files::GroupContentError& error) {
      opened_.reset();
      const std::string_view state = state_of(error);
      // The download tasks work with FileReadError, so the store's error is reduced here to its
      // text, a retry flag and a state word.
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
    if (store::postgres::backend_of(parts.backend) || store::sqlite::backend_of(parts.backend)) engine::resolve_minter_sentinel(parts);
  }

  std::optional<federation::BlobHead> blob_head(
      const std::array<std::uint8_t, 32>& address) const override {
    if (!sides_.storage) return std::nullopt;
    return sides_.storage->blob_head(address);
  }

  std::uint64_t held_stream_bytes(std::string_view stream_id) const override {
    if (!sides_.storage) return 0;
    // Adds up the plaintext sizes of the chunks listed for the stream: chunks of 4, 4 and 2 bytes
    // give 10. These are sizes of the opened content, not of its stored form.
    std::uint64_t held = 0;
    for (const federation::StreamChunk& chunk : sides_.storage->stream_chunks(stream_id).chunks) {
      held += chunk.plaintext_size;
    }
    return held;
  }

  void open(const files::FileRow& row) const override {
    if (first_byte_opened_) return;
    try {
      // Both ends of the range are inclusive, so 0 to 0 asks for one byte. The bytes are thrown
      // away: what counts is whether the store throws, and its GroupContentError goes on to the
      // caller of the probe.
      sides_.store->read_range(row.content, row.author_key_id, node_key_id_, row.asserted_at, 0, 0);
    } catch (const files::GroupContentError& error) {
      // An empty file has no first byte: it is read whole.
      if (error.kind() != files::GroupContentError::Kind::RangeNotSatisfiable) throw;
      sides_.store->read(row.content, row.author_key_id, node_key_id_, row.asserted_at);
    }
  }

 private:
  // The engine, the sides and the key id are borrowed, so a probe must not outlive the handler
  // that built it.
  const engine::EngineHandle& engine_;
  const StoreSides& sides_;
  const std::string& node_key_id_;
  bool first_byte_opened_;
};

// Answers with the same kind of refusal as the probe, so a read that fails after the probe has
// passed looks no different to the caller.
DriveRefusal open_refusal(const files::GroupContentError& error) {
  const std::string_view state = state_of(error);
  return readability_refusal(state, open_failure_message(state, error.what()));
}

// The file row `id` of `room`, or the 404 that says it is not there.
std::variant<files::RoomFile, DriveRefusal> find_room_row(const StoreSides& sides,
                                                          const files::ScopeKey& room,
                                                          const std::string& id,
                                                          const std::string& owner) {
  // Finds the row by its id and then checks that it belongs to `room`, the room whose membership
  // was checked. Both steps are needed: an id alone says nothing about the room, and without the
  // second step a file could be read through a room it is not in. A missing row and a row of
  // another room get the same 404.
  std::optional<files::RoomFile> found;
  try {
    found = files::lookup_file_row(*sides.services.directory, id);
  } catch (const std::exception& error) {
    return drive_refusal(503, "drive.listing_failed",
                         "list " + room.text() + ": read row " + id + ": " + error.what());
  }
  if (found) {
    // The room test works on the stored attestation and not on the parsed file row, hence the
    // second read. If that read fails, `row` stays empty and the 404 below is the answer.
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

// Puts a known tier word into its standard spelling; a word the parser does not know is passed on
// unchanged.
std::string tier_name(std::string_view word) {
  const auto tier = federation::parse_crypto_tier(word);
  return std::string(tier ? federation::crypto_tier_name(*tier) : word);
}

// None becomes an explicit null, so the member is present in the response either way.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// What the row's description gives: its name, its media type and how they were learned:
// "clear" (carried on the row), "opened" (its sealed descriptor opened as this node) or
// "sealed" (it did not open here; name and type unknown).
struct RowDescription {
  std::optional<std::string> name;
  std::optional<std::string> format;
  std::string_view word = "clear";
};

RowDescription describe_row(const StoreSides& sides, const files::FileRow& row,
                            const std::string& node_key_id) {
  // Without a sealed descriptor the row itself carries the name and the type.
  if (!row.content.sealed_descriptor) return {row.filename, row.format, "clear"};
  // A descriptor that does not open and one that does not parse both count as sealed. Nothing is
  // thrown to the caller, so one such row does not fail a whole listing.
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
  // The row's own fields stand in for the sealed case alone. An opened descriptor is taken as it
  // is, also where it gives no name or no type.
  RowDescription description = describe_row(sides, row, node_key_id);
  if (description.word == "sealed") return {row.filename, row.format};
  return {std::move(description.name), std::move(description.format)};
}

// ---- handlers -------------------------------------------------------------------------------

// The listener's streamed request body as the multipart and JSON readers pull it.
class StreamedRequestBody final : public BodySource {
 public:
  explicit StreamedRequestBody(std::shared_ptr<http::RequestBodyStream> body)
      : body_(std::move(body)) {}
  std::optional<std::string> next_frame() override {
    try {
      return body_->next();
    } catch (const base::Error& error) {
      // The upload readers deal in BodyReadError, so the listener's error is translated with its
      // text kept. Exceptions of other types pass through unchanged.
      throw BodyReadError(error.what());
    }
  }

 private:
  std::shared_ptr<http::RequestBodyStream> body_;
};

// Publishes one file and answers with its attestation id and how far it reached. The owner, the
// conformance, the body, the room, the node key, the stores, the media type and the name are
// settled first. Provisioning the node's occurrence, getting the signer and publishing come last,
// because from there on stored state can change.
http::Response upload_file(const DriveState& state, const http::Request& request) {
  auto owner_check = refuse_delegate_write(request, state.drive);
  if (auto* refusal = std::get_if<DriveRefusal>(&owner_check)) return refusal->response();
  const std::string owner = std::get<std::string>(owner_check);

  // This check gives a finished response when it refuses, unlike the drive's own checks, which
  // give a DriveRefusal.
  auto declared =
      conformance::require_conformance(state.config, conformance::DelegatedAction::ChatAuthor);
  if (auto* refusal = std::get_if<http::Response>(&declared)) return std::move(*refusal);

  std::unique_ptr<BodySource> source;
  // A streamed body and a buffered one are put behind the same BodySource, so read_upload_body has
  // a single path. The stream is shared with the request, while a buffered body is passed from
  // request.body.
  if (request.body_stream) {
    source = std::make_unique<StreamedRequestBody>(request.body_stream);
  } else {
    source = std::make_unique<StringBodySource>(request.body);
  }
  auto body = read_upload_body(request, std::move(source));
  if (auto* refusal = std::get_if<DriveRefusal>(&body)) return refusal->response();
  FileUpload& upload = std::get<FileUpload>(body);
  // resolve_room would read an absent cohort as the self room, so the missing word has to be
  // refused before that call.
  if (!upload.cohort) {
    return drive_refusal(400, "drive.bad_body",
                         "an upload must name its `cohort` (self | family | community) \u2014 "
                         "there is no default audience for a file")
        .response();
  }
  auto room = resolve_room(state, upload.cohort, upload.room_id, owner);
  if (auto* refusal = std::get_if<DriveRefusal>(&room)) return refusal->response();
  const ResolvedRoom& resolved = std::get<ResolvedRoom>(room);

  // The node's key id is needed below to get the author's signer, so the upload stops here when
  // there is none.
  auto node_key = drive_node_key_id(state.drive);
  if (auto* refusal = std::get_if<DriveRefusal>(&node_key)) return refusal->response();
  const std::string& node_key_id = std::get<std::string>(node_key);

  StoreSides sides;
  try {
    sides = store_sides(state);
  } catch (const std::exception& error) {
    return drive_refusal(503, "drive.store_unavailable", error.what()).response();
  }
  // The declared type and name are settled before anything is provisioned, sealed or written.
  const std::string media_type = upload.media_type.value_or("application/octet-stream");
  if (auto refusal = check_media_type(media_type)) return refusal->response();
  // Stays unset when the upload gives no name; the file is then published without one.
  std::optional<std::string> filename;
  if (upload.filename) {
    auto cleaned = clean_filename(*upload.filename);
    if (auto* refusal = std::get_if<DriveRefusal>(&cleaned)) return refusal->response();
    filename = std::move(std::get<std::string>(cleaned));
  }
  // Must come before the publish, which refuses a file that nobody can read. It runs for a
  // community upload too, and its failure does not stop the request.
  ensure_owner_content_kem_occurrence(state, owner);
  // The file is signed with the person's identity, not with the node's, so this step can still
  // refuse a request that passed the checks above.
  auto signer = drive_author_signer(state, request, owner, node_key_id);
  if (auto* refusal = std::get_if<DriveRefusal>(&signer)) return refusal->response();
  const households::AuthorSigner& author = std::get<households::AuthorSigner>(signer);

  files::PublishRequest publish;
  publish.room = resolved.room;
  publish.signer = author.signer;
  publish.author_key_id = author.key_id;
  publish.media_type = media_type;
  publish.filename = filename;
  const files::PublicationParts parts{sides.store, sides.services, sides.receipts};

  std::optional<files::PublishedFile> published;
  const std::string room_text = resolved.room.text();
  try {
    // The upload is either held in memory or is a form part still to be read from the body. The
    // first is published from its bytes, the second through a reader and the size the form
    // declared for it.
    if (auto* inline_content = std::get_if<InlineContent>(&upload.content)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(inline_content->bytes.data());
      published = files::publish_bytes(parts, publish, {bytes, inline_content->bytes.size()},
                                       base::Instant::now());
    } else {
      StreamedContent& streamed = std::get<StreamedContent>(upload.content);
      // The file part read through the form: the form must close right after it.
      class PartReader final : public files::ContentReader {
       public:
        explicit PartReader(MultipartReader& reader) : reader_(reader) {}
        std::size_t read(std::span<std::uint8_t> out) override {
          // Fills `out` and returns how many bytes were written. The reader is borrowed from
          // `upload`, which outlives the publish call.
          return reader_.read_last_part_piece(reinterpret_cast<char*>(out.data()), out.size());
        }

       private:
        MultipartReader& reader_;
      } part(*streamed.reader);
      try {
        published = files::publish_content(parts, publish, streamed.declared_size, part,
                                           base::Instant::now());
      } catch (const files::PublishError&) {
        // A fault in the form interrupts the publish and arrives here as a PublishError. The
        // multipart reader has noted the real cause, and that is what the caller is told. Without
        // such a note the error goes on to the outer handler, which answers by its kind.
        if (const auto& recorded = streamed.reader->recorded_error()) {
          return multipart_refusal(*recorded).response();
        }
        throw;
      }
    }
  } catch (const files::PublishError& error) {
    using Kind = files::PublishError::Kind;
    // `failure` is dereferenced after the switch, so a kind added to PublishError needs a case
    // here.
    std::optional<FileError> failure;
    switch (error.kind()) {
      case Kind::SealFailed:
        failure = FileError::seal(room_text, error.cause());
        break;
      case Kind::ReadableByNobody:
        failure = FileError::readable_by_nobody(room_text, error.excluded);
        break;
      case Kind::AuthorFailed:
        failure = FileError::author(room_text, error.cause());
        break;
      case Kind::CrossFailed:
        failure = FileError::cross(room_text, error.cause());
        break;
      case Kind::RowBuildFailed:
        failure = FileError::build_row(error.cause());
        break;
      case Kind::LengthMismatch:
        failure = FileError::declared_length(error.declared, error.read);
        break;
      case Kind::ReadFailed:
        failure = FileError::read_content(room_text, error.read, error.cause());
        break;
    }
    return drive_write_refusal(*failure).response();
  }

  auth::kick_replication("file published in a cohort room");
  // The caller still gets a 200 with the attestation id; `crossed` in the response is what tells
  // them that the file stayed local.
  if (!published->crossed) {
    log::warn(kDriveTarget,
              "drive: the file was written but did NOT cross \u2014 it is local-tier, which "
              "persist's E5 invariant keeps out of every federation stream, so no other device "
              "and not even this node's own drive will list it. It parks only when the crossing "
              "awaits an actor signature",
              {{"room", room_text}, {"attestation_id", published->attestation_id}});
  }
  // This is a success too: the occurrences without a grant are listed in `excluded`, so the caller
  // can see who will not be able to read the file.
  if (!published->excluded.empty()) {
    log::warn(kDriveTarget,
              "drive: the file is only PARTIALLY readable \u2014 these occurrences hold no grant "
              "and will read not_granted",
              {{"room", room_text}, {"excluded", debug_list(published->excluded)}});
  }
  json::Array excluded;
  for (const std::string& occurrence : published->excluded) excluded.emplace_back(occurrence);
  json::Object out;
  out.push_back("attestation_id", published->attestation_id);
  // The node keeps no scope-address table, so only the self room is addressed.
  out.push_back("addressed", resolved.cohort == Cohort::kSelf);
  out.push_back("cohort", std::string(cohort_word(resolved.cohort)));
  out.push_back("room", room_text);
  out.push_back("tier", tier_name(published->tier));
  out.push_back("crossed", published->crossed);
  out.push_back("excluded", std::move(excluded));
  out.push_back("granted", published->granted);
  return http::Response::json(200, json::write_compact(json::Value(std::move(out))));
}

// The rooms a listing reads: the one the query names, or every room of the owner (the self
// room, then families, then communities, each in ascending id order).
std::variant<std::vector<ResolvedRoom>, DriveRefusal> listing_rooms(
    const DriveState& state, const std::map<std::string, std::string, std::less<>>& query,
    const std::string& owner) {
  // A named cohort goes through resolve_room with its membership check. Without one the rooms are
  // taken from the owner's active memberships, so no separate check is made, and a `room_id` given
  // alone is not looked at.
  const std::optional<std::string> cohort = query_value(query, "cohort");
  if (cohort) {
    auto room = resolve_room(state, cohort, query_value(query, "room_id"), owner);
    if (auto* refusal = std::get_if<DriveRefusal>(&room)) return std::move(*refusal);
    return std::vector<ResolvedRoom>{std::move(std::get<ResolvedRoom>(room))};
  }
  std::vector<ResolvedRoom> rooms{{Cohort::kSelf, files::ScopeKey::self(owner)}};
  try {
    const federation::FederationDirectory& directory = *state.engine->parts().services.directory;
    std::vector<std::string> families;
    for (const records::Family& family : directory.list_families_for_member_active(owner)) {
      families.push_back(family.family_key_id);
    }
    std::vector<std::string> communities;
    for (const records::Community& community :
         directory.list_communities_for_member_active(owner)) {
      communities.push_back(community.community_key_id);
    }
    // A cursor finds its room by label and the listing goes on from that place in the list. The
    // order must therefore be the same from page to page, and a room must not occur twice.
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

// The name a cursor uses for a room: the self room of K is `self:K`, a family F is `family:F`.
// list_drive writes this label into `resume` and compares it with the one that comes back in
// `after`, so both sides must be built here.
std::string room_label(const ResolvedRoom& room) {
  return std::string(cohort_word(room.cohort)) + ":" + room.room.id;
}

// A file row collected for the page, with the room it was read in.
struct ListedRow {
  // Points into the listing's vector of rooms, which must not change while rows are held.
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

// Builds one page in four steps: read the query and the cursor, collect rows room by room, read
// the device roster, and turn the rows into entries. `limit` bounds the live rows collected, not
// the entries shown. A collected row that proves to be withdrawn is left out later unless
// withdrawn rows were asked for, so a page can be shorter than its limit and still carry a
// `resume`.
http::Response list_drive(const DriveState& state, const http::Request& request) {
  auto owner_check = owner_session(request, state.drive);
  if (auto* refusal = std::get_if<DriveRefusal>(&owner_check)) return refusal->response();
  const std::string owner = std::get<std::string>(owner_check);
  const auto query = query_of(request.query);
  std::size_t limit = kListDefault;
  if (auto text = query_value(query, "limit")) {
    // from_chars takes no leading plus sign, so one is cut off first; in a URL it has to be sent
    // as `%2B20`, since a bare `+` decodes to a space. `0` is raised to 1 and `9000` lowered to
    // 500. An empty text, `-1`, `5x` and a number too large for 64 bits are refused.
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
    // A token that does not decode and a token for a room outside this request get the same 400.
    // The second can happen to a genuine cursor, when the owner has left the room or the query now
    // names another one.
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

  StoreSides sides;
  try {
    sides = store_sides(state);
  } catch (const std::exception& error) {
    return drive_refusal(503, "drive.store_unavailable", error.what()).response();
  }
  const federation::FederationDirectory& directory = *sides.services.directory;

  // Rows, room by room: live rows up to the page size, each room's withdrawn rows after its
  // live ones when asked for (those do not count against the page).
  std::vector<ListedRow> collected;
  // The attestation ids collected so far. A row that was met as live and comes up again among the
  // withdrawn ones gives one entry, not two.
  std::set<std::string> seen;
  std::optional<DriveCursor> resume;
  std::size_t count = 0;
  for (std::size_t i = first_room; i < rooms.size(); ++i) {
    const ResolvedRoom& room = rooms[i];
    // Tested before the room is read, so `limit - count` below is at least 1. When the page fills
    // up just as a room ends, the cursor names the next room without a position, which means from
    // its start. When that was the last room, the loop ends and `resume` stays null.
    if (count >= limit) {
      resume = DriveCursor{room_label(room), std::nullopt};
      break;
    }
    const std::string room_text = room.room.text();
    files::RoomFilePage live;
    try {
      // The cursor's position belongs to its own room, so later rooms are read from their start.
      // Each call asks for what the page still lacks: with a limit of 100 and 70 rows collected,
      // 30.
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
      // A position of its own, apart from the one the caller resumes from. The loop reads on until
      // there is no next cursor, so the room's withdrawn rows are gone through to the end within
      // this request.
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
    // Live rows are left in this room, so the page ends here and the next one goes on from this
    // position. Rooms further on are not read.
    if (live.next_cursor) {
      resume = DriveCursor{room_label(room), std::move(live.next_cursor)};
      break;
    }
  }

  auto node_key = drive_node_key_id(state.drive);
  if (auto* refusal = std::get_if<DriveRefusal>(&node_key)) return refusal->response();
  const std::string& node_key_id = std::get<std::string>(node_key);

  // The roster is read once per page; without it no entry shows custody.
  std::optional<std::vector<OwnerDevice>> roster;
  auto devices = list_owner_devices(directory, owner, delivery::self_key_ids(node_key_id));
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
      // A row read as live is checked again by itself. If it proves to be withdrawn it is dropped,
      // or shown as withdrawn when the query asked for those.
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
    // Starts with the wording for a withdrawn row. A standing row gets `here` and its declared
    // size, and the probe then replaces both if the bytes cannot be read on this node. A withdrawn
    // row is not probed.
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
        // A size is shown for readable bytes alone, so the one set above is taken back.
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
    // Custody has three outcomes: null for a withdrawn row or without a roster, an object whose
    // `received_on` is null when the receipts cannot be read, and otherwise both counts, such as 2
    // received out of 3 devices.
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
  json::Array room_list;
  // Names the rooms of the whole request, including those this page did not reach, so the caller
  // knows the full set from the first page on.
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

// What a route on one file holds once the steps every such route takes have passed: the
// owner's session, the room, the stores, the file's row (not withdrawn) and this node's key.
struct StandingFile {
  std::string owner;
  ResolvedRoom resolved;
  StoreSides sides;
  files::RoomFile entry;
  std::string node_key_id;
};

// Runs the steps that reading and custody share and stops at the first refusal. Membership is
// checked before the row is looked up, so somebody outside the room learns nothing about whether
// the file exists. An absent cohort means the owner's self room, so the query must name the cohort
// for a family or community file.
std::variant<StandingFile, DriveRefusal> standing_file(const DriveState& state,
                                                       const http::Request& request,
                                                       const std::string& id) {
  StandingFile out;
  auto owner_check = owner_session(request, state.drive);
  if (auto* refusal = std::get_if<DriveRefusal>(&owner_check)) return std::move(*refusal);
  out.owner = std::get<std::string>(owner_check);
  const auto query = query_of(request.query);
  auto room =
      resolve_room(state, query_value(query, "cohort"), query_value(query, "room_id"), out.owner);
  if (auto* refusal = std::get_if<DriveRefusal>(&room)) return std::move(*refusal);
  out.resolved = std::get<ResolvedRoom>(room);
  try {
    out.sides = store_sides(state);
  } catch (const std::exception& error) {
    return drive_refusal(503, "drive.store_unavailable", error.what());
  }
  auto found = find_room_row(out.sides, out.resolved.room, id, out.owner);
  if (auto* refusal = std::get_if<DriveRefusal>(&found)) return std::move(*refusal);
  out.entry = std::get<files::RoomFile>(std::move(found));
  // Worked out anew for this request, so a withdrawal counts as soon as the directory shows it.
  // When it cannot be worked out the answer is a 503; the file is not let through on a guess.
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

// Serves a file as JSON with its bytes in base64, or raw with download headers. Up to
// WHOLE_READ_CAP the file is read into memory and its length compared with the row before an
// answer is built. Above the cap the raw form alone is served, and its bytes are streamed by a
// task on the engine.
http::Response read_file(const DriveState& state, const http::Request& request) {
  const std::string id(request.param("attestation_id").value_or(""));
  auto standing = standing_file(state, request, id);
  if (auto* refusal = std::get_if<DriveRefusal>(&standing)) return refusal->response();
  const StandingFile& file = std::get<StandingFile>(standing);
  const auto query = query_of(request.query);
  const StoreSides& sides = file.sides;
  const files::FileRow& row = file.entry.file;
  const std::string& node_key_id = file.node_key_id;
  // A row without a size counts as 0, so it takes the path of the whole read, and the length
  // comparison below does not apply to it.
  const std::uint64_t size = row.content.size.value_or(0);
  const std::optional<std::string> raw = query_value(query, "raw");
  const bool raw_form = raw && (*raw == "1" || *raw == "yes" || *raw == "true");

  // Above the cap the file is never held whole: the JSON form refuses it, the raw form streams.
  // The refusal stands on the row's size alone, so it comes before any state of the bytes here
  // that a caller might wait out.
  const bool too_large = size > WHOLE_READ_CAP;
  if (!raw_form && too_large) return too_large_for_whole_read(size).response();
  const StoreProbe probe(*state.engine, sides, node_key_id);
  // Probing with a one-byte read first means that missing bytes or a missing grant are answered
  // with their state and message before the whole file is read or a download is started.
  const ReadabilityProbe readability = probe_readability(row, probe);
  if (const auto* unreadable = std::get_if<Unreadable>(&readability)) {
    return readability_refusal(unreadable->state, unreadable->message).response();
  }
  const auto [filename, media_type] = describe(sides, row, node_key_id);

  std::vector<std::uint8_t> whole;
  if (!too_large) {
    try {
      // The probe opened no more than the start of the file, so a later part can still be refused
      // here. open_refusal gives that the same form as a refusal by the probe.
      whole = sides.store->read(row.content, row.author_key_id, node_key_id, row.asserted_at);
    } catch (const files::GroupContentError& error) {
      return open_refusal(error).response();
    }
    // Stops bytes of the wrong length before either form is built: a row that declares 1000 bytes
    // with 200 bytes read gives a 500 that states both numbers.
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
    // Taken over the opened bytes, so a caller can check it against what `bytes_base64` decodes
    // to.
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
  // Tells browsers to keep to the declared content type instead of guessing one from the bytes;
  // both the bytes and the type come from whoever uploaded the file.
  response.headers.emplace_back("x-content-type-options", "nosniff");
  if (!too_large) {
    const std::string body(whole.begin(), whole.end());
    // The digest covers the complete content, so it is sent where the whole file is in memory. A
    // streamed answer goes out without one, because its headers are fixed before the bytes have
    // been read. The Range header is not looked at on this path.
    response.headers.emplace_back("repr-digest", repr_digest_value(body));
    response.body = body;
    return response;
  }

  // The download runs as a detached task, apart from this handler. The closure holds the engine
  // pointer by value, so the engine has to outlive the task.
  const auto spawn = [engine = state.engine](std::function<void()> task) {
    engine->spawn_detached(std::move(task));
  };
  // Shared with the download task, which can go on after this handler has returned. The reader has
  // its own copy of the row and the viewer and a share of the store, so it does not point back
  // into `file`.
  auto reader = std::make_shared<RoomFileReader>(sides.store, row, node_key_id);
  std::optional<ByteRange> range;
  // An absent or malformed header leaves `range` empty, and so does a verdict that is neither a
  // range nor unsatisfiable; the whole file is then sent with a 200. A range that cannot be met is
  // answered before a download task is started.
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
  // Looking at the first item before the status and length headers are settled lets a failure at
  // the start become a proper refusal. Once the body is on its way, a failure can no longer change
  // the status.
  if (auto first = body->first()) {
    if (auto* failure = std::get_if<DownloadFailure>(&*first)) {
      return first_chunk_refusal(*failure).response();
    }
  }
  if (range) {
    response.status = 206;
    // Both ends are inclusive, hence the + 1 in the length: bytes 100 to 199 of a file of 1000
    // give `bytes 100-199/1000` and a length of 100.
    response.headers.emplace_back("content-range", "bytes " + std::to_string(range->first) + "-" +
                                                       std::to_string(range->last) + "/" +
                                                       std::to_string(size));
    response.headers.emplace_back("content-length", std::to_string(range->last - range->first + 1));
  } else {
    response.headers.emplace_back("content-length", std::to_string(size));
  }
  response.producer = body;
  return response;
}

// GET /v1/files/{attestation_id}/custody: the owner's view of where the file's bytes are.
http::Response custody_of_file(const DriveState& state, const http::Request& request) {
  const std::string id(request.param("attestation_id").value_or(""));
  // The same gates as for reading, so a file that was withdrawn gets the withdrawn refusal here
  // and no custody view.
  auto standing = standing_file(state, request, id);
  if (auto* refusal = std::get_if<DriveRefusal>(&standing)) return refusal->response();
  const StandingFile& file = std::get<StandingFile>(standing);
  const StoreSides& sides = file.sides;
  const files::FileRow& row = file.entry.file;
  const ResolvedRoom& resolved = file.resolved;
  const std::string& owner = file.owner;
  const std::string& node_key_id = file.node_key_id;
  // Plain pointers into `file`, good for this call, in which the view is built and returned. The
  // receipts pointer is null on a node that keeps none.
  const CustodySources sources{sides.store.get(), sides.services.directory.get(),
                               sides.receipts.get()};
  return file_custody_view(sources, row, std::string(cohort_word(resolved.cohort)),
                           resolved.room.id, owner, node_key_id,
                           delivery::self_key_ids(node_key_id), state.identity_key_id);
}

}  // namespace

// Builds the shared state once and registers the upload, listing, read and custody routes over it.
// Each of them is marked kBlocking because the handlers wait on the store and the directory.
http::Router drive_router(const compose::NodeRouterParts& parts) {
  http::Router router;
  // Without an engine or a certificate store the router comes back with no routes. The handlers
  // rely on this: several of them dereference `state.engine` without a check of their own.
  if (parts.node.engine == nullptr || !parts.cert_store) return router;
  auto state = std::make_shared<DriveState>();
  state->drive = DriveContext::of(parts);
  state->household = households::HouseholdContext::of(parts);
  state->config = conformance::plane_reader(parts);
  state->engine = parts.node.engine;
  // Without a node signer both fields stay empty. store_sides then keeps the engine's classical
  // signer, and the custody view is given no identity key id.
  if (parts.node.signer != nullptr) {
    state->node_classical = parts.node.signer->ed25519;
    state->identity_key_id = parts.node.signer->key_id;
  }
  // Each route captures the shared pointer by value, so the state lives as long as a route still
  // refers to it.
  router.post(
      "/v1/files", [state](const http::Request& request) { return upload_file(*state, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/drive", "GET",
      [state](const http::Request& request) { return list_drive(*state, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/files/{attestation_id}", "GET",
      [state](const http::Request& request) { return read_file(*state, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/files/{attestation_id}/custody", "GET",
      [state](const http::Request& request) { return custody_of_file(*state, request); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::drive
