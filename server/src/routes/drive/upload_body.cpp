/*
 * Turns an upload request into a FileUpload or a DriveRefusal. read_upload_body picks the path by
 * content type: read_form for multipart/form-data, read_json for the rest. The JSON path reads the
 * whole file into memory. The form path collects the small fields until the file part comes, then
 * either holds the file or, when a `size` field came first, hands the unread part on with its
 * reader and body source. Declared lengths are checked early and real counts later, and
 * multipart_refusal turns the form reader's errors into refusals.
 */
#include "routes/drive/upload_body.hpp"

#include <charconv>

#include "fenra/base/byte_text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/base/text.hpp"

namespace fenra::server::routes::drive {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The declared length, or nullopt when the header is missing, blank or not a plain number; `12a`
// stops the parse at `a` and so counts as no declaration. Callers use it only to refuse early.
std::optional<std::uint64_t> content_length(const http::Request& request) {
  const auto value = request.header("content-length");
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  std::uint64_t n = 0;
  const auto* end = text.data() + text.size();
  if (text.empty() || std::from_chars(text.data(), end, n).ptr != end) return std::nullopt;
  return n;
}

DriveRefusal bad_body(std::string detail) {
  return drive_refusal(400, "drive.bad_body", std::move(detail));
}

const std::string kCeiling = std::to_string(SINGLE_FILE_CEILING);

// The JSON form: an object of five known members (others ignored, none twice), or an array of
// three to five values in member order.
struct FileWriteRequest {
  std::optional<std::string> cohort, room_id, media_type, filename;
  std::string bytes_base64;
};

std::optional<std::string> read_optional_string(base::json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  return reader.read_string();
}

// Null gives no cohort, which passes here and is left to the caller to judge. The token is checked
// before the read so that a wrong type is reported as `enum Cohort` and not as a failed string.
std::optional<std::string> read_cohort(base::json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  if (reader.peek_value() != base::json::Token::String) {
    throw reader.invalid_type("enum Cohort");
  }
  std::string word = reader.read_string();
  if (word != "self" && word != "family" && word != "community") {
    throw reader.error("unknown variant `" + word +
                       "`, expected one of `self`, `family`, `community`");
  }
  return word;
}

// Both shapes fill the same struct, and errors leave as exceptions that read_json turns into a
// 400. Only bytes_base64 has to have a value: the others stay empty when null. Thus
// `{"bytes_base64":"aGk="}` and `[null,null,"aGk="]` give equal results.
FileWriteRequest parse_write_request(std::string_view text) {
  base::json::Reader reader(text, {.check_utf8 = true});
  FileWriteRequest out;
  const auto token = reader.peek_value();
  if (token == base::json::Token::Array) {
    reader.begin_array("struct FileWriteRequest");
    int count = 0;
    bool closed = false;
    for (; count < 5; ++count) {
      if (!reader.next_element()) {
        closed = true;
        break;
      }
      switch (count) {
        case 0: out.cohort = read_cohort(reader); break;
        case 1: out.room_id = read_optional_string(reader); break;
        case 2: out.bytes_base64 = reader.read_string(); break;
        case 3: out.media_type = read_optional_string(reader); break;
        case 4: out.filename = read_optional_string(reader); break;
      }
    }
    if (count < 3) {
      throw reader.error("invalid length " + std::to_string(count) +
                         ", expected struct FileWriteRequest with 5 elements");
    }
    // When next_element returned false it had met the closing bracket. After five values it is not
    // asked again, so the bracket is still unread: three values leave count 3 and closed true,
    // five leave count 5 and closed false.
    if (!closed) reader.end_array();
  } else {
    reader.begin_object("struct FileWriteRequest");
    bool seen[5] = {false, false, false, false, false};
    static constexpr std::string_view kNames[5] = {"cohort", "room_id", "bytes_base64",
                                                   "media_type", "filename"};
    while (auto key = reader.next_key()) {
      int which = -1;
      for (int i = 0; i < 5; ++i) {
        if (*key == kNames[i]) which = i;
      }
      // An unknown name still needs its value skipped, or the reader would stand on that value
      // when the next key is asked for. Repeats are checked for the five known names only.
      if (which < 0) {
        reader.skip_value();
        continue;
      }
      if (seen[which]) {
        throw reader.error("duplicate field `" + std::string(kNames[which]) + "`");
      }
      seen[which] = true;
      switch (which) {
        case 0: out.cohort = read_cohort(reader); break;
        case 1: out.room_id = read_optional_string(reader); break;
        case 2: out.bytes_base64 = reader.read_string(); break;
        case 3: out.media_type = read_optional_string(reader); break;
        case 4: out.filename = read_optional_string(reader); break;
      }
    }
    if (!seen[2]) throw reader.error("missing field `bytes_base64`");
  }
  reader.finish();
  return out;
}

std::variant<FileUpload, DriveRefusal> read_json(const http::Request& request, BodySource& body) {
  // The declared length lets an oversized body be refused before a frame is read. The count in the
  // loop below is still needed, as the header may be missing or wrong.
  if (const auto declared = content_length(request); declared && *declared > JSON_BODY_LIMIT) {
    return inline_cap_refusal(*declared);
  }
  std::string buffer;
  try {
    while (auto frame = body.next_frame()) {
      buffer += *frame;
      if (buffer.size() > JSON_BODY_LIMIT) return inline_cap_refusal(buffer.size());
    }
  } catch (const BodyReadError& e) {
    return bad_body(std::string("read the request body: ") + e.what());
  }
  FileWriteRequest parsed;
  try {
    parsed = parse_write_request(buffer);
  } catch (const base::json::ParseError& e) {
    return bad_body(std::string("not a file-write JSON body: ") + e.what());
  }
  // The raw text is not needed once parsed holds the base64, so its memory is given up before
  // decoding. Otherwise a large file would be held three times over: as JSON text, as base64 and
  // as bytes.
  buffer.clear();
  buffer.shrink_to_fit();
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::base64_decode(parsed.bytes_base64);
  } catch (const std::exception& e) {
    return drive_refusal(400, "drive.bad_base64",
                         std::string("bytes_base64 is not base64: ") + e.what());
  }
  // Passing the body limit does not imply passing the cap. 90,527,064 characters of base64 could
  // decode to 67,895,298 bytes, above the cap of 67,108,864, while a file exactly at the cap takes
  // 89,478,488 characters and leaves 1,048,576 for the rest of the JSON.
  if (bytes.size() > INLINE_UPLOAD_CAP) return inline_cap_refusal(bytes.size());
  FileUpload upload;
  upload.cohort = std::move(parsed.cohort);
  upload.room_id = std::move(parsed.room_id);
  upload.media_type = std::move(parsed.media_type);
  upload.filename = std::move(parsed.filename);
  upload.content = InlineContent{base::text_of(bytes)};
  return upload;
}

// Walks the pieces between semicolons, passing over the first, which is the media type itself. The
// parameter name is matched in either letter case and outer quotes are dropped, so
// `multipart/form-data; Boundary="abc"` gives `abc`. An empty value is passed over and the search
// goes on; nullopt means no usable one was found.
std::optional<std::string> boundary_of(std::string_view content_type) {
  bool first = true;
  while (true) {
    const auto semi = content_type.find(';');
    const std::string_view piece = content_type.substr(0, semi);
    if (!first) {
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos &&
          lower_ascii(trim(piece.substr(0, eq))) == "boundary") {
        std::string_view v = trim(piece.substr(eq + 1));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        if (!v.empty()) return std::string(v);
      }
    }
    first = false;
    if (semi == std::string_view::npos) return std::nullopt;
    content_type.remove_prefix(semi + 1);
  }
}

// A `size` field: decimal digits with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

// Fields count only if they come before the file part, because the function returns at that part
// with what it has collected. A repeated field keeps its last value, and unknown names are read
// and dropped. It takes ownership of the body since the streamed outcome must outlive this call.
std::variant<FileUpload, DriveRefusal> read_form(const http::Request& request,
                                                 std::string_view content_type,
                                                 std::unique_ptr<BodySource> body) {
  if (const auto declared = content_length(request);
      declared && *declared > MULTIPART_READ_LIMIT) {
    return ceiling_refusal(*declared);
  }
  const auto boundary = boundary_of(content_type);
  if (!boundary) return bad_body("multipart/form-data without a `boundary` parameter");
  auto reader = std::make_unique<MultipartReader>(*body, *boundary);
  std::optional<std::string> size, cohort, room_id, filename, media_type;
  try {
    for (;;) {
      auto part = reader->next_part();
      if (!part) return bad_body("multipart/form-data upload has no part named `file`");
      if (part->name == "file" || part->name == "bytes") {
        FileUpload upload;
        upload.cohort = std::move(cohort);
        upload.room_id = std::move(room_id);
        // A separate form field wins over the file part's own header: with a `filename` field of
        // `a.txt` and a part named `b.txt`, the upload is called `a.txt`. The media type follows
        // the same rule.
        upload.filename = filename ? std::move(filename) : std::move(part->filename);
        upload.media_type = media_type ? std::move(media_type) : std::move(part->content_type);
        if (size) {
          const auto count = parse_size(*size);
          if (!count) {
            return bad_body(
                "`size` must be the file part's byte count as a decimal integer, not " +
                base::quoted_debug(*size, base::DebugEscapes::kUnicodeControls));
          }
          // Refused on the announced count alone, before the file part is read: 2,684,354,560
          // passes and 2,684,354,561 does not.
          if (*count > SINGLE_FILE_CEILING) return ceiling_refusal(*count);
          // Moving the pointers leaves the body source and the reader where they are in memory, so
          // the reader can go on pulling from the source. The part is still unread, and errors in
          // it surface at whoever reads it, not in the catch below.
          upload.content = StreamedContent{std::move(body), std::move(reader), *count};
          return upload;
        }
        // Without a `size` the file has to be held whole. The read gives nothing when the part is
        // longer than the cap, so the true length is unknown and the refusal names 67,108,865, the
        // smallest size that fails.
        auto bytes = reader->read_part_to_end(INLINE_UPLOAD_CAP);
        if (!bytes) return inline_cap_refusal(INLINE_UPLOAD_CAP + 1);
        // Asking for one more part shows whether the form ends after the file. A later field, such
        // as a `cohort` placed last, would otherwise be dropped without a word.
        if (reader->next_part()) return multipart_refusal(MultipartError::field_after_file());
        upload.content = InlineContent{std::move(*bytes)};
        return upload;
      }
      // The field is read before its name is looked at, so the cap of 16,384 bytes holds for
      // unknown names too.
      auto value = reader->read_part_to_end(FORM_FIELD_CAP);
      if (!value) {
        return bad_body("form field `" + part->name + "` is longer than " +
                        std::to_string(FORM_FIELD_CAP) +
                        " bytes — only the `file` part carries bytes");
      }
      std::optional<std::string> text;
      // Text that is not UTF-8 becomes an absent value, which also replaces an earlier field of
      // the same name.
      if (base::json::is_valid_utf8(*value)) text = std::move(*value);
      if (part->name == "size") {
        size = std::move(text);
      } else if (part->name == "cohort") {
        cohort = std::move(text);
      } else if (part->name == "room_id") {
        room_id = std::move(text);
      } else if (part->name == "filename") {
        filename = std::move(text);
      } else if (part->name == "media_type") {
        media_type = std::move(text);
      }
    }
  } catch (const MultipartError& e) {
    return multipart_refusal(e);
  }
}

}  // namespace

// Here n is the size known at the point of refusal: the declared body length, the bytes read so
// far, the decoded size, or the cap plus one. The reason id is the same as in ceiling_refusal, so
// only the detail tells the two apart.
DriveRefusal inline_cap_refusal(std::uint64_t n) {
  return drive_refusal(413, "drive.too_large",
                       std::to_string(n) + " bytes exceeds this node's " +
                           std::to_string(INLINE_UPLOAD_CAP) +
                           "-byte cap for an upload it must hold whole — send it as "
                           "multipart/form-data with a `size` field before the `file` part, "
                           "which streams up to " + kCeiling + " bytes");
}

DriveRefusal ceiling_refusal(std::uint64_t n) {
  return drive_refusal(413, "drive.too_large",
                       std::to_string(n) + " bytes exceeds this node's " + kCeiling +
                           "-byte single-file ceiling — edge's, set by persist's inline "
                           "manifest cap until persist v52");
}

// Serves both the form parse above and the streamed read in upload_file, so a form error is
// answered alike whenever it is met. Kinds without a case of their own end as 400 drive.bad_body.
DriveRefusal multipart_refusal(const MultipartError& error) {
  switch (error.kind()) {
    case MultipartError::Kind::kTooLarge:
      return drive_refusal(413, "drive.too_large",
                           std::string(error.what()) + " — " + kCeiling +
                               " bytes of file plus 1 MiB of form is the most this node reads");
    case MultipartError::Kind::kFieldAfterFile:
      return drive_refusal(400, "drive.field_after_file",
                           std::string(error.what()) +
                               ". Put `cohort`, `room_id`, `media_type`, `filename` and `size` "
                               "BEFORE the `file` part (with FormData: append the file last). "
                               "Nothing was written.");
    default:
      return bad_body(error.what());
  }
}

std::variant<FileUpload, DriveRefusal> read_upload_body(const http::Request& request,
                                                        std::unique_ptr<BodySource> body) {
  std::string_view content_type = "application/json";
  if (const auto value = request.header("content-type")) {
    bool printable = true;
    for (const char c : *value) {
      const auto u = static_cast<unsigned char>(c);
      // One byte outside tab and printable ASCII makes the whole header ignored, and the request
      // is then read as JSON.
      if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) printable = false;
    }
    if (printable) content_type = *value;
  }
  std::string_view lead = content_type;
  while (!lead.empty() && is_space(lead.front())) lead.remove_prefix(1);
  // A prefix match after lowercasing, so `Multipart/Form-Data; boundary=x` takes the form path.
  // Other types are not refused for their name: `text/plain` goes to the JSON reader and passes or
  // fails on its content.
  if (lower_ascii(lead).rfind("multipart/form-data", 0) == 0) {
    return read_form(request, content_type, std::move(body));
  }
  return read_json(request, *body);
}

}  // namespace fenra::server::routes::drive
