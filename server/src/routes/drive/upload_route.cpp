// POST /v1/files: a file of the owner's written into one of the owner's rooms, its row signed
// as the owner's own act.

#include <memory>
#include <optional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/files/publication.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/conformance/conformance.hpp"
#include "node/replication/replication_kick.hpp"
#include "node/sign_in/store.hpp"
#include "routes/drive/caller.hpp"
#include "routes/drive/cohort.hpp"
#include "node/content_sides.hpp"
#include "routes/drive/download.hpp"
#include "routes/drive/drive_state.hpp"
#include "routes/drive/file_error.hpp"
#include "routes/drive/media_naming.hpp"
#include "routes/drive/upload_body.hpp"
#include "routes/families/caller.hpp"

namespace fenra::server::routes::drive {

namespace {

namespace log = base::log;

// The listener's streamed request body as the multipart and JSON readers pull it.
class StreamedRequestBody final : public BodySource {
 public:
  explicit StreamedRequestBody(std::shared_ptr<http::RequestBodyStream> body)
      : body_(std::move(body)) {}
  // Rethrows the stream's base::Error as BodyReadError, the type read_json catches to answer 400;
  // untranslated it would not match that handler.
  std::optional<std::string> next_frame() override {
    try {
      return body_->next();
    } catch (const base::Error& error) {
      throw BodyReadError(error.what());
    }
  }

 private:
  std::shared_ptr<http::RequestBodyStream> body_;
};

}  // namespace

// Runs as a chain of checks that each return their own refusal: owner, conformance, body, cohort
// and room, node key, store, type and name, signer. Nothing is published until all have passed.
// For a streamed upload the file part is read only at the publish step, so an earlier refusal
// leaves it unread. The references upload, resolved, node_key_id and author point into the
// variants above them, which must not be reassigned before the reply is built.
http::Response upload_file(const DriveState& state, const http::Request& request) {
  auto owner_check = refuse_delegate_write(request, state.drive);
  if (auto* refusal = std::get_if<DriveRefusal>(&owner_check)) return refusal->response();
  const std::string owner = std::get<std::string>(owner_check);

  auto declared =
      node::conformance::require_conformance(state.config, node::conformance::DelegatedAction::ChatAuthor);
  // The conformance check hands back a finished response, unlike the drive helpers, whose
  // DriveRefusal still has to be turned into one.
  if (auto* refusal = std::get_if<http::Response>(&declared)) return std::move(*refusal);

  std::unique_ptr<BodySource> source;
  // Without a stream the body is taken whole from request.body. Both cases end up behind
  // BodySource, so read_upload_body need not know which one it has.
  if (request.body_stream) {
    source = std::make_unique<StreamedRequestBody>(request.body_stream);
  } else {
    source = std::make_unique<StringBodySource>(request.body);
  }
  auto body = read_upload_body(request, std::move(source));
  if (auto* refusal = std::get_if<DriveRefusal>(&body)) return refusal->response();
  FileUpload& upload = std::get<FileUpload>(body);
  // Both body forms pass a missing cohort on, so it is refused here, before a room is looked for.
  if (!upload.cohort) {
    return drive_refusal(400, "drive.bad_body",
                         "an upload must name its `cohort` (self | family | community) \u2014 "
                         "there is no default audience for a file")
        .response();
  }
  auto room = resolve_room(state, upload.cohort, upload.room_id, owner);
  if (auto* refusal = std::get_if<DriveRefusal>(&room)) return refusal->response();
  const ResolvedRoom& resolved = std::get<ResolvedRoom>(room);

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
  std::optional<std::string> filename;
  // A missing name stays absent and is no error. A given one is replaced by its cleaned form, so
  // the published name can differ from the one sent.
  if (upload.filename) {
    auto cleaned = clean_filename(*upload.filename);
    if (auto* refusal = std::get_if<DriveRefusal>(&cleaned)) return refusal->response();
    filename = std::move(std::get<std::string>(cleaned));
  }
  ensure_owner_content_kem_occurrence(state, owner);
  auto signer = drive_author_signer(state, request, owner, node_key_id);
  if (auto* refusal = std::get_if<DriveRefusal>(&signer)) return refusal->response();
  const routes::families::AuthorSigner& author = std::get<routes::families::AuthorSigner>(signer);

  files::PublishRequest publish;
  publish.room = resolved.room;
  publish.signer = author.signer;
  publish.author_key_id = author.key_id;
  publish.media_type = media_type;
  publish.filename = filename;
  const files::PublicationParts parts{sides.store, sides.services, sides.receipts};

  std::optional<files::PublishedFile> published;
  // Worked out before the try because the handlers below, the log lines and the reply all use it.
  const std::string room_text = resolved.room.text();
  try {
    if (auto* inline_content = std::get_if<InlineContent>(&upload.content)) {
      // The span borrows the bytes held in upload, which lives until the function returns, so no
      // copy is made for the call.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(inline_content->bytes.data());
      published = files::publish_bytes(parts, publish, {bytes, inline_content->bytes.size()},
                                       base::Instant::now());
    } else {
      StreamedContent& streamed = std::get<StreamedContent>(upload.content);
      // The file part read through the form: the form must close right after it.
      class PartReader final : public files::ContentReader {
       public:
        // Borrows the reader that streamed owns. The object is used only inside this block, while
        // upload keeps that reader alive.
        explicit PartReader(MultipartReader& reader) : reader_(reader) {}
        std::size_t read(std::span<std::uint8_t> out) override {
          return reader_.read_last_part_piece(reinterpret_cast<char*>(out.data()), out.size());
        }

       private:
        MultipartReader& reader_;
      } part(*streamed.reader);
      try {
        published = files::publish_content(parts, publish, streamed.declared_size, part,
                                           base::Instant::now());
      } catch (const files::PublishError&) {
        // An error in the form can reach this point as a PublishError. If the reader recorded its
        // own error, that one is answered, so a field placed after the file gives 400
        // drive.field_after_file and not a general read failure. With nothing recorded, the
        // rethrow below goes to the outer handler.
        if (const auto& recorded = streamed.reader->recorded_error()) {
          return multipart_refusal(*recorded).response();
        }
        throw;
      }
    }
  } catch (const files::PublishError& error) {
    using Kind = files::PublishError::Kind;
    std::optional<FileError> failure;
    // There is no default case, and failure is dereferenced after the switch, so each kind has to
    // set it. A new PublishError kind needs its own case here.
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

  // Reached only after a successful publish, and called whether or not the file crossed.
  node::replication::kick_replication("file published in a cohort room");
  // Not crossing does not fail the request: the reply is still 200, and its `crossed` member tells
  // the client.
  if (!published->crossed) {
    log::warn(kDriveTarget,
              "drive: the file was written but did NOT cross \u2014 it is local-tier, which "
              "persist's E5 invariant keeps out of every federation stream, so no other device "
              "and not even this node's own drive will list it. It parks only when the crossing "
              "awaits an actor signature",
              {{"room", room_text}, {"attestation_id", published->attestation_id}});
  }
  // Partial readability is reported in the same way, by the log and by the `excluded` list of a
  // 200 reply. A publish that fails as ReadableByNobody has already been answered above.
  if (!published->excluded.empty()) {
    log::warn(kDriveTarget,
              "drive: the file is only PARTIALLY readable \u2014 these occurrences hold no grant "
              "and will read not_granted",
              {{"room", room_text}, {"excluded", debug_list(published->excluded)}});
  }
  // Sent even when empty, so a client can read the list without testing whether it is there.
  json::Array excluded;
  for (const std::string& occurrence : published->excluded) excluded.emplace_back(occurrence);
  json::Object out;
  out.push_back("attestation_id", published->attestation_id);
  out.push_back("addressed", room_addressed(state.scope_table.get(), resolved.room));
  out.push_back("cohort", std::string(cohort_word(resolved.cohort)));
  out.push_back("room", room_text);
  out.push_back("tier", tier_name(published->tier));
  out.push_back("crossed", published->crossed);
  out.push_back("excluded", std::move(excluded));
  out.push_back("granted", published->granted);
  return http::Response::json(200, json::write_compact(json::Value(std::move(out))));
}

}  // namespace fenra::server::routes::drive
