#pragma once
// Reading a drive upload's body into a FileUpload: a JSON body with the bytes in base64, or a
// multipart/form-data form whose `file` part carries the raw bytes. Only the form and the sizes
// are judged here; cohort, room and media type are passed on as sent, for the caller to judge.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "routes/drive/multipart.hpp"
#include "routes/drive/refusal.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::drive {

inline constexpr std::uint64_t INLINE_UPLOAD_CAP = 67'108'864;
inline constexpr std::uint64_t SINGLE_FILE_CEILING = 2'684'354'560ULL;
inline constexpr std::uint64_t JSON_BODY_LIMIT = 90'527'064;
inline constexpr std::size_t FORM_FIELD_CAP = 16'384;

// The file part left unread in its form: the reader sits at the start of the part's body and
// `declared_size` is the count the form's `size` field announced. Whoever takes it reads it
// with read_last_part_piece and checks the count. Owns the body source the reader pulls from.
struct StreamedContent {
  std::unique_ptr<BodySource> body;
  std::unique_ptr<MultipartReader> reader;
  std::uint64_t declared_size = 0;
};

struct InlineContent {
  std::string bytes;
};

using UploadContent = std::variant<InlineContent, StreamedContent>;

struct FileUpload {
  std::optional<std::string> cohort;
  std::optional<std::string> room_id;
  UploadContent content;
  std::optional<std::string> media_type;
  std::optional<std::string> filename;
};

// Reads `content-type` and `content-length` from `request` and the body from `body`. Blocks
// while the body source waits; run on the blocking pool.
std::variant<FileUpload, DriveRefusal> read_upload_body(const http::Request& request,
                                                        std::unique_ptr<BodySource> body);

// The drive refusal of a reader error.
DriveRefusal multipart_refusal(const MultipartError& error);
// 413 for a file that must be held whole and is `n` bytes long.
DriveRefusal inline_cap_refusal(std::uint64_t n);
// 413 for a file of `n` bytes above the single-file ceiling.
DriveRefusal ceiling_refusal(std::uint64_t n);

}  // namespace fenra::server::routes::drive
