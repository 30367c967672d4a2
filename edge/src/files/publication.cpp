// Publication of a file into a room: seal, readability check, row, store, cross. The order is
// the invariant: nothing that names the content is written before the content is sealed.

#include "fenra/edge/files/publication.hpp"

#include <algorithm>

#include "fenra/base/log.hpp"
#include "fenra/edge/rooms/family_members.hpp"
#include "fenra/edge/rooms/room_crossing.hpp"
#include "fenra/edge/files/stream_claims.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::edge::files {

namespace log = base::log;

namespace {

constexpr std::string_view kFilesTarget = "fenra_edge::files";

// Renders a list for the warnings below: items a and b give ["a", "b"], and an empty vector gives
// [].
std::string joined(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// Reads exactly `declared` bytes and confirms the reader ends there.
std::vector<std::uint8_t> read_exactly(ContentReader& reader, std::uint64_t declared,
                                       const std::string& room) {
  // The one spare byte exposes an upload longer than declared. With 10 declared the buffer holds
  // 11, so a 12-byte upload fills 11 and fails the comparison below instead of being cut to 10
  // unnoticed.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(declared) + 1);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    std::size_t n = 0;
    try {
      n = reader.read(std::span<std::uint8_t>(buffer).subspan(filled));
    } catch (const ReadInterrupted&) {
      // An interrupted read leaves `filled` alone, so the retry asks for the same offset again.
      continue;
    } catch (const std::exception& error) {
      PublishError failure(PublishError::Kind::ReadFailed, room,
                           "reading the upload failed after " + std::to_string(filled) +
                               " bytes: " + error.what());
      failure.read = filled;
      throw failure;
    }
    // Zero means the reader has ended. An upload that is too short also leaves here, and the
    // comparison with `declared` turns it into a LengthMismatch.
    if (n == 0) break;
    filled += n;
  }
  if (filled != declared) {
    PublishError failure(PublishError::Kind::LengthMismatch, room,
                         "declared " + std::to_string(declared) + " bytes, read " +
                             std::to_string(filled));
    failure.declared = declared;
    failure.read = filled;
    throw failure;
  }
  // Drops the spare byte, so the caller seals the declared bytes and nothing after them.
  buffer.resize(filled);
  return buffer;
}

// Counts what the content store reads, so a mismatch can name the count read.
class CountingReader final : public ContentReader {
 public:
  explicit CountingReader(ContentReader& inner) : inner_(inner) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    // The count grows only after the inner read returns, so a read that throws adds nothing to it.
    const std::size_t n = inner_.read(out);
    count_ += n;
    return n;
  }
  std::uint64_t count() const { return count_; }

 private:
  // Held by reference: the wrapped reader has to outlive this object.
  ContentReader& inner_;
  std::uint64_t count_ = 0;
};

}  // namespace

// Throws PublishError with the kind of the step that failed. A failure before the directory put
// leaves no row behind. A failure in the crossing comes later, when the authored row is already
// stored, and nothing here takes that row back.
PublishedFile publish_content(const PublicationParts& parts, const PublishRequest& request,
                              std::uint64_t declared_size, ContentReader& reader,
                              base::Instant now) {
  const std::string room = request.room.text();
  const federation::FederationDirectory& directory = *parts.services.directory;

  std::vector<std::string> unresolved;
  try {
    // Asked before any byte is read or sealed, so a directory that cannot answer ends the
    // publication early. A non-empty answer does not stop it; it is only logged once the row
    // exists.
    unresolved = rooms::unreached_room_members(directory, request.room);
  } catch (const std::exception& error) {
    throw PublishError(PublishError::Kind::CrossFailed, room, error.what());
  }

  SealRequest seal;
  seal.cohort_scope = std::string(request.room.cohort_scope_word());
  seal.community_key_id = request.room.id;
  seal.author_key_id = request.author_key_id;
  seal.asserted_at = now;
  seal.content_field = ContentField::Body;
  seal.description = SealedDescription{request.filename, request.media_type, std::nullopt};
  seal.descriptor_key_ids = {request.author_key_id};

  SealOutcome sealed;
  CountingReader counted(reader);
  try {
    // A body under the bound is held in memory, and its length is checked before the store sees
    // it. From the bound upwards the store pulls the bytes itself through `counted`, and a wrong
    // length comes back as a GroupContentError.
    if (declared_size < kWholeReadBound) {
      const std::vector<std::uint8_t> bytes = read_exactly(reader, declared_size, room);
      sealed = parts.store->seal(seal, bytes);
    } else {
      sealed = parts.store->seal_streamed(seal, declared_size, counted);
    }
  } catch (const GroupContentError& error) {
    // Translated to the kind read_exactly raises, so callers handle a wrong length in one way
    // whichever path read the upload.
    if (error.kind() == GroupContentError::Kind::DeclaredSizeMismatch) {
      PublishError failure(PublishError::Kind::LengthMismatch, room, error.what());
      failure.declared = declared_size;
      failure.read = counted.count();
      throw failure;
    }
    if (error.kind() == GroupContentError::Kind::ReadFailed) {
      PublishError failure(PublishError::Kind::ReadFailed, room, error.what());
      failure.read = counted.count();
      throw failure;
    }
    throw PublishError(PublishError::Kind::SealFailed, room, error.what());
  }

  const bool plaintext = sealed.tier == "plaintext";
  // An empty grant list is accepted for the plaintext tier alone. In other tiers it means no one
  // could open the file, so the publication stops before a claim or a row names it.
  if (!plaintext && sealed.granted.empty()) {
    PublishError failure(PublishError::Kind::ReadableByNobody, room,
                         "no occurrence of " + room + " could be granted the content key");
    failure.excluded = sealed.excluded;
    throw failure;
  }
  // Some readers left out is a warning and not a failure, as long as someone was granted. The same
  // list goes back to the caller in `excluded`.
  if (!sealed.excluded.empty()) {
    log::warn(kFilesTarget,
              "file sealed with PARTIAL readability \u2014 these occurrences carry no usable "
              "content-KEM keys and will read NotGranted (VR 3.3.6.1)",
              {{"room", room},
               {"granted", std::to_string(sealed.granted.size())},
               {"excluded", joined(sealed.excluded)}});
  }

  // The publisher commits to the chunks before the row names them; a head that cannot be made
  // fails the publication rather than leaving a row no subscriber can receipt.
  std::optional<base::json::Value> stream_sth;
  try {
    const StreamHeadSides heads{parts.store->parts().storage.get(), parts.receipts.get(),
                                parts.services.directory.get()};
    // An empty result means a storage, receipt or directory side is absent; the row is then
    // written without a claim. A claim that was attempted and failed throws instead.
    if (auto claim = produce_inline_stream_sth(heads, *request.signer, request.author_key_id,
                                               sealed.pointer, now)) {
      stream_sth = stream_sth_claim_json(*claim);
    }
  } catch (const std::exception& error) {
    throw PublishError(PublishError::Kind::RowBuildFailed, room, error.what());
  }

  records::Attestation row;
  try {
    FileRowInput input;
    input.stream_sth = std::move(stream_sth);
    input.content = sealed.pointer;
    input.room = request.room;
    input.filename = request.filename;
    input.author_key_id = request.author_key_id;
    row = author_file_row(input, *request.signer, now);
  } catch (const std::exception& error) {
    throw PublishError(PublishError::Kind::RowBuildFailed, room, error.what());
  }
  try {
    // The put comes before the crossing because the crossing is given only the row's id.
    directory.put_attestation_authored(records::SignedAttestation{row});
  } catch (const std::exception& error) {
    throw PublishError(PublishError::Kind::AuthorFailed, room, error.what());
  }
  rooms::CrossingReport crossing;
  try {
    crossing = rooms::cross_into_room(parts.services, row.attestation_id, request.room,
                                      request.signer.get());
  } catch (const std::exception& error) {
    throw PublishError(PublishError::Kind::CrossFailed, room, error.what());
  }
  // `shared` being set means the row did not reach the room. The publication still returns
  // normally, so callers must look at `crossed` to tell the two results apart.
  if (crossing.shared) {
    log::warn(kFilesTarget,
              "file authored but NOT crossed \u2014 it is local-tier, so it is in no federation "
              "stream and no drive until the actor signs (RUZ/CONTENT_TRANSFER.md \u00a76.9)",
              {{"room", room},
               {"attestation_id", row.attestation_id},
               {"shared", crossing.shared->attestation_id}});
  }
  // Logged this late so that the warning can carry the id of the stored row.
  if (!unresolved.empty()) {
    log::warn(kFilesTarget,
              "family file written with members no device of whom it reaches \u2014 their owner "
              "binding is not held here; the row reaches them when a device of theirs is bound "
              "(RUZ/CONTENT_TRANSFER.md \u00a76.4.1, FenraEdge#736)",
              {{"room", room},
               {"attestation_id", row.attestation_id},
               {"unresolved", joined(unresolved)}});
  }

  PublishedFile out;
  // The row that stands for the file in its room: the authored row, or the widening that
  // carries it to a family's or a community's members (the authored row is then superseded).
  out.attestation_id = crossing.room_row_id.empty() ? row.attestation_id : crossing.room_row_id;
  out.room = request.room;
  out.crossed = !crossing.shared.has_value();
  out.tier = sealed.tier;
  out.granted = sealed.granted.size();
  out.excluded = sealed.excluded;
  // The size recorded by the store wins; the declared one stands in only when the pointer carries
  // none.
  out.size = sealed.pointer.size.value_or(declared_size);
  return out;
}

// The declared size is the span's own length, so in-memory content follows the same small or
// streamed path as an upload of that size.
PublishedFile publish_bytes(const PublicationParts& parts, const PublishRequest& request,
                            std::span<const std::uint8_t> content, base::Instant now) {
  SpanReader reader(content);
  return publish_content(parts, request, content.size(), reader, now);
}

}  // namespace fenra::edge::files
