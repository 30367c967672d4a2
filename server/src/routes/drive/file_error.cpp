/*
 * Builds the errors of the drive's file operations and turns those of a write into HTTP refusals.
 * The FileError factories fix a kind and a message, and some also store the room or the byte
 * counts as fields. drive_write_refusal switches on the kind and reads those fields back, so a
 * factory has to set what the matching case uses. Kinds without a case of their own answer 500
 * with the error's message.
 */
#include "routes/drive/file_error.hpp"

#include "routes/drive/upload_body.hpp"
#include "fenra/base/text.hpp"

namespace fenra::server::routes::drive {

using std::to_string;

// Items are quoted and escaped one by one, so a comma or bracket inside an item cannot be mistaken
// for the list's own. Items a and b give ["a", "b"], and an empty list gives [].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    base::append_quoted_debug(out, items[i], base::DebugEscapes::kUnicodeControls);
  }
  out += "]";
  return out;
}

FileError FileError::seal(const std::string& room, const std::string& cause) {
  FileError e(Kind::kSeal, "seal into " + room + ": " + cause);
  // The room is kept beside the message so that code handling the error can name it without
  // parsing the text.
  e.room_ = room;
  return e;
}

FileError FileError::readable_by_nobody(const std::string& room,
                                        const std::vector<std::string>& excluded) {
  FileError e(Kind::kReadableByNobody,
              room +
                  ": sealed and readable by NOBODY — no grantable occurrence resolved          "
                  "(excluded: " +
                  debug_list(excluded) +
                  "); publish refused rather than crossing bytes no one can open");
  // drive_write_refusal builds its 409 text from this field. The excluded list stays in the
  // message alone, which that refusal does not repeat.
  e.room_ = room;
  return e;
}

FileError FileError::author(const std::string& subject, const std::string& cause) {
  return FileError(Kind::kAuthor, "author " + subject + ": " + cause);
}

FileError FileError::cross(const std::string& room, const std::string& cause) {
  FileError e(Kind::kCross, "cross into " + room + ": " + cause);
  e.room_ = room;
  return e;
}

FileError FileError::build_row(const std::string& cause) {
  return FileError(Kind::kBuildRow, "build the file row: " + cause);
}

FileError FileError::list(const std::string& room, const std::string& cause) {
  FileError e(Kind::kList, "list files in " + room + ": " + cause);
  e.room_ = room;
  return e;
}

FileError FileError::inline_bound(std::uint64_t size, std::uint64_t bound) {
  FileError e(Kind::kInlineBound,
              to_string(size) + " bytes exceeds the " + to_string(bound) +
                  "-byte inline bound (VR 2.6.1.3) and this store has no chunk-DAG door; "
                  "`publish` seals content above the bound as a DAG (FenraEdge#633)");
  // The size is stored because drive_write_refusal passes it to inline_cap_refusal; the bound
  // appears in the message alone.
  e.size_ = size;
  return e;
}

FileError FileError::not_author(const std::string& row, const std::string& author,
                                const std::vector<std::string>& signers) {
  return FileError(Kind::kNotAuthor,
                   row + " is authored by " + author + "; none of the signers in hand (" +
                       debug_list(signers) +
                       ") is its author, so an author-only operation cannot be signed "
                       "(RUZ/CONTENT_TRANSFER.md §6.7.0)");
}

FileError FileError::withdraw(const std::string& attestation_id, const std::string& cause) {
  return FileError(Kind::kWithdraw, "withdraw " + attestation_id + ": " + cause);
}

FileError FileError::other(const std::string& inner_text) {
  // The text is taken as given, with no prefix naming the operation, so it has to make sense by
  // itself.
  return FileError(Kind::kOther, inner_text);
}

FileError FileError::whole_read_cap(const std::string& file, std::uint64_t size,
                                    std::uint64_t cap) {
  FileError e(Kind::kWholeReadCap,
              file + ": " + to_string(size) + " bytes is above the " + to_string(cap) +
                  "-byte whole-read cap (persist DAG_WHOLE_READ_CAP_BYTES); stream it — "
                  "FileRow::chunks() yields the DAG's chunks in seq order, "
                  "FileRow::open_range(offset, len) reads a window "
                  "(RUZ/CONTENT_TRANSFER.md §6.7.3)");
  e.size_ = size;
  return e;
}

FileError FileError::declared_length(std::uint64_t declared, std::uint64_t read) {
  FileError e(Kind::kDeclaredLength,
              "declared " + to_string(declared) + " bytes but the reader yielded " +
                  to_string(read) +
                  ": nothing published, no row (RUZ/CONTENT_TRANSFER.md §6.7.4)");
  // Both counts are stored because the refusal compares them to choose its wording and also
  // returns them to the client.
  e.declared_ = declared;
  e.read_ = read;
  return e;
}

FileError FileError::read_content(const std::string& file, std::uint64_t read,
                                  const std::string& cause) {
  FileError e(Kind::kReadContent, "read the content for " + file + ": failed after " +
                                      to_string(read) + " bytes: " + cause);
  // Records how many bytes had arrived before the failure, not the size of the content.
  e.read_ = read;
  return e;
}

// The absence of file_length selects the reason: with a length the message states the file's size,
// without one it says the range was empty. Offset 100, length 10 and a 50-byte file give "range
// [100, +10)" and "the file is 50 bytes". The plus sign marks a length, not an end offset.
FileError FileError::range_not_satisfiable(const std::string& file, std::uint64_t offset,
                                           std::uint64_t length,
                                           std::optional<std::uint64_t> file_length) {
  const std::string reason = file_length ? "the file is " + to_string(*file_length) + " bytes"
                                         : std::string("an empty range is not a range");
  return FileError(Kind::kRangeNotSatisfiable, file + ": range [" + to_string(offset) + ", +" +
                                                   to_string(length) +
                                                   ") is not satisfiable — " + reason);
}

// Picks the HTTP answer for a failed write. A 409 or 400 carries wording made for the client from
// the stored fields, while the default case sends the error's own message.
DriveRefusal drive_write_refusal(const FileError& error) {
  switch (error.kind()) {
    case FileError::Kind::kReadableByNobody:
      return drive_refusal(409, "drive.readable_by_nobody",
                           "nothing in " + error.room() +
                               " could be granted these bytes, so the write was refused rather "
                               "than sealing something no one can open");
    case FileError::Kind::kInlineBound:
      return inline_cap_refusal(error.size());
    case FileError::Kind::kDeclaredLength: {
      // When too much arrived, the count is where reading stopped and not the file's true length,
      // so the text says so. With 10 declared, 11 read gives "more than that (stopped at 11)" and
      // 7 read gives "7".
      const std::string read =
          error.read() > error.declared()
              ? "more than that (stopped at " + to_string(error.read()) + ")"
              : to_string(error.read());
      DriveRefusal r = drive_refusal(
          400, "drive.declared_length_mismatch",
          "the form declared `size` = " + to_string(error.declared()) +
              " bytes and the file part carried " + read +
              " — nothing was written; resend with `size` equal to the file's exact byte count");
      // The same two counts are attached as separate members, in text form, so a client can use
      // them without picking apart the sentence.
      r.extra = {{"declared", to_string(error.declared())}, {"read", to_string(error.read())}};
      return r;
    }
    default:
      // Seal, author, cross and build-row failures land here, as does a kind added later without a
      // case. The text of what() goes out in the response, so whatever a factory puts in a message
      // can reach the client.
      return drive_refusal(500, "drive.publish_failed", error.what());
  }
}

}  // namespace fenra::server::routes::drive
