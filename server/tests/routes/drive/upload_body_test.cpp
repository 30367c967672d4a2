// Reading a drive upload body: the JSON and multipart forms, the node's size limits at their
// exact edges, and the refusal each fault gets.

#include "routes/drive/upload_body.hpp"

#include <gtest/gtest.h>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::server::routes::drive {
namespace {

// Builds upload requests by hand, runs them through `read_upload_body` and checks what comes back:
// a `FileUpload` or a `DriveRefusal`. `with` makes the headers, `read` wraps the body text in a
// source, and `verdict` flattens the result into one string, so a table row can state its expected
// outcome as text. The content type picks the path: a JSON body ends as `InlineContent`, while a
// multipart body ends as `InlineContent`, or as `StreamedContent` when a `size` field precedes the
// file. The last test stands apart and checks how a refusal is written out as a response.
http::Request with(std::optional<std::string> content_type,
                   std::optional<std::string> length = std::nullopt) {
  http::Request r;
  r.method = "POST";
  r.path = r.target = "/v1/files";
  // A header is added only when a value is given, so a missing content type and an undeclared
  // length are tested as truly absent rather than as empty text.
  if (content_type) r.headers.emplace_back("content-type", *content_type);
  if (length) r.headers.emplace_back("content-length", *length);
  return r;
}

std::variant<FileUpload, DriveRefusal> read(const http::Request& r, std::string body) {
  // The source is handed over through a `unique_ptr` and not kept here: a streamed upload goes on
  // reading its file part after this function has returned.
  return read_upload_body(r, std::make_unique<StringBodySource>(std::move(body), 4096));
}

// The refusal's status, reason and detail, or "ok".
std::string verdict(const std::variant<FileUpload, DriveRefusal>& v) {
  if (std::holds_alternative<FileUpload>(v)) return "ok";
  const auto& r = std::get<DriveRefusal>(v);
  // Status and reason come first, so a test can compare a short prefix and leave the rest of the
  // detail open.
  return std::to_string(r.status) + " " + r.reason_id + " " + r.detail;
}

std::string b64(std::string_view s) {
  return base::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Both tails begin with a space because the tests put the refused byte count in front, as in "413
// drive.too_large 67108865" + kCapTail. The limits are spelled out as digits, so a change to a
// cap's value makes these comparisons fail until the text here follows.
const std::string kCapTail =
    " bytes exceeds this node's 67108864-byte cap for an upload it must hold whole — send it as "
    "multipart/form-data with a `size` field before the `file` part, which streams up to "
    "2684354560 bytes";
const std::string kCeilingTail =
    " bytes exceeds this node's 2684354560-byte single-file ceiling — edge's, set by persist's "
    "inline manifest cap until persist v52";

TEST(UploadBody, JsonForms) {
  // The array rows show the positions: cohort, room id, bytes, media type, filename. The bytes sit
  // at index 2, so three items are the minimum and six are one too many. In the last row `l` is
  // 37, or 100101 in bits; only its upper four bits go into the second byte, so the low 01 is left
  // over and refused, where `k` (100100) leaves 00 and decodes to "hi".
  const struct {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    std::string verdict;  // "ok" or the start of the refusal
    // Absent unless a row names one: a JSON `null` cohort and a missing one are both expected to
    // come back as no value. It is compared on accepted rows only.
    std::optional<std::string> cohort = std::nullopt;
  } cases[] = {
      {"object", "application/json",
       R"({"cohort":"family","room_id":"f1","bytes_base64":")" + b64("hi") +
           R"(","media_type":"text/plain","filename":"a.txt","other":[1]})",
       "ok", "family"},
      {"no content type is JSON", std::nullopt, R"( {"bytes_base64":"aGk="} )", "ok"},
      {"text/plain is JSON", "text/plain", R"({"bytes_base64":"aGk=","cohort":null})", "ok"},
      {"array by position", "application/json", R"(["self",null,"aGk="])", "ok", "self"},
      {"array of five", "application/json", R"(["self",null,"aGk=","a/b","n"])", "ok", "self"},
      {"array too short", "application/json", R"(["self",null])",
       "400 drive.bad_body not a file-write JSON body: invalid length 2"},
      {"array too long", "application/json", R"(["self",null,"aGk=",null,null,1])",
       "400 drive.bad_body not a file-write JSON body: trailing characters"},
      {"missing bytes", "application/json", R"({"cohort":"self"})",
       "400 drive.bad_body not a file-write JSON body: missing field `bytes_base64`"},
      {"capital cohort", "application/json", R"({"cohort":"Self","bytes_base64":"aGk="})",
       "400 drive.bad_body not a file-write JSON body: unknown variant `Self`"},
      {"member twice", "application/json", R"({"bytes_base64":"aGk=","bytes_base64":"aGk="})",
       "400 drive.bad_body not a file-write JSON body: duplicate field `bytes_base64`"},
      {"wrong type", "application/json", R"({"bytes_base64":5})",
       "400 drive.bad_body not a file-write JSON body: invalid type"},
      {"trailing text", "application/json", R"({"bytes_base64":"aGk="} x)",
       "400 drive.bad_body not a file-write JSON body: trailing characters"},
      {"not JSON", "application/json", "hello", "400 drive.bad_body not a file-write JSON body"},
      {"unpadded base64", "application/json", R"({"bytes_base64":"aGk"})",
       "400 drive.bad_base64 bytes_base64 is not base64: "},
      {"base64 with white space", "application/json", R"({"bytes_base64":"aG k="})",
       "400 drive.bad_base64 bytes_base64 is not base64: "},
      {"non-zero trailing bits", "application/json", R"({"bytes_base64":"aGl="})",
       "400 drive.bad_base64 bytes_base64 is not base64: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = read(with(c.content_type), c.body);
    const std::string got = verdict(v);
    // Only as much of the result as the row spells out is compared, so the parser's own wording
    // after that prefix stays free. The full text is printed on failure.
    EXPECT_EQ(got.substr(0, c.verdict.size()), c.verdict) << got;
    if (c.verdict == "ok") {
      const auto& up = std::get<FileUpload>(v);
      // Each accepted row carries the bytes "hi", through `b64` or as the literal aGk=, so a new
      // accepted row must do the same.
      EXPECT_EQ(std::get<InlineContent>(up.content).bytes, "hi");
      EXPECT_EQ(up.cohort, c.cohort);
    }
  }
  // The first row must stay the complete object, since it is picked by index for the members the
  // loop does not check. The upload is held by value because the variant from `read` is a
  // temporary.
  const auto full = std::get<FileUpload>(read(with("application/json"), cases[0].body));
  EXPECT_EQ(full.room_id, "f1");
  EXPECT_EQ(full.media_type, "text/plain");
  EXPECT_EQ(full.filename, "a.txt");
}

// The body limit and the decoded cap are two separate checks. The base64 of 67108864 bytes takes
// 22369622 groups of 4, or 89478488 characters, and the body limit of 90527064 leaves 1048576 more
// for the rest of the JSON.
TEST(UploadBody, JsonSizeEdges) {
  // A declared length over the limit is refused before a byte is read (the body here is junk).
  EXPECT_EQ(verdict(read(with("application/json", "90527065"), "junk")),
            "413 drive.too_large 90527065" + kCapTail);
  // At exactly the limit the declared length is let through, so the body is read and "junk" fails
  // as JSON, which gives a 400 instead of the 413.
  EXPECT_EQ(verdict(read(with("application/json", "90527064"), "junk")).substr(0, 16),
            "400 drive.bad_bo");
  // Decoded bytes exactly at the cap pass; one more is refused with the decoded length.
  for (const std::uint64_t n : {INLINE_UPLOAD_CAP, INLINE_UPLOAD_CAP + 1}) {
    // Both sizes encode to the same 89478488 characters and differ only in padding, so the body's
    // length cannot tell them apart and the check has to count decoded bytes.
    const std::string body = "{\"bytes_base64\":\"" + b64(std::string(n, 'q')) + "\"}";
    const auto v = read(with("application/json"), body);
    if (n == INLINE_UPLOAD_CAP) {
      // Stops here on a refusal, because `std::get<FileUpload>` on the next line would throw.
      ASSERT_EQ(verdict(v), "ok");
      EXPECT_EQ(std::get<InlineContent>(std::get<FileUpload>(v).content).bytes.size(), n);
    } else {
      EXPECT_EQ(verdict(v), "413 drive.too_large 67108865" + kCapTail);
    }
  }
  // An undeclared body passing the limit is cut off with the count gathered so far.
  const auto v = read(with("application/json"), std::string(JSON_BODY_LIMIT + 10, ' '));
  // Only the leading digits are pinned: the body is 90527074 bytes, and the count at the cut-off
  // depends on how much had been read by then, anywhere from 90527065 up.
  EXPECT_EQ(verdict(v).substr(0, 24), "413 drive.too_large 9052");
}

// Writes one part per pair. The head goes in as it is, straight after `form-data; `, so it can
// carry further parameters, as in `name=file; filename=own.bin`. The line break after the value
// belongs to the next delimiter, not to the value. With `close` false the body stops right after
// that line break.
std::string form(const std::vector<std::pair<std::string, std::string>>& parts,
                 bool close = true) {
  std::string out;
  for (const auto& [head, value] : parts) {
    out += "--bnd\r\nContent-Disposition: form-data; " + head + "\r\n\r\n" + value + "\r\n";
  }
  if (close) out += "--bnd--\r\n";
  return out;
}

const std::string kForm = "multipart/form-data; boundary=bnd";

TEST(UploadBody, MultipartForms) {
  // Exactly 16384 characters, the longest a field may be; the row that adds one `r` makes it
  // 16385.
  const std::string big_field(FORM_FIELD_CAP, 'r');
  // These verdicts are compared in full, so a refusal row has to hold the complete text. The row
  // with an empty body can only be refused for its declared length: 2685403137 is the
  // 2684354560-byte ceiling, plus 1048576 bytes of room beyond it, plus one.
  const struct {
    std::string name, content_type, body, verdict;
  } cases[] = {
      {"inline file", kForm, form({{"name=cohort", "Self"}, {"name=file", "data"}}), "ok"},
      {"bytes names the file", kForm, form({{"name=bytes", "data"}}), "ok"},
      {"letter case and quotes", "  Multipart/Form-Data; Boundary=\"bnd\"",
       form({{"name=file", "data"}}), "ok"},
      {"field at its cap", kForm, form({{"name=room_id", big_field}, {"name=file", "data"}}),
       "ok"},
      {"field over its cap", kForm,
       form({{"name=room_id", big_field + "r"}, {"name=file", "data"}}),
       "400 drive.bad_body form field `room_id` is longer than 16384 bytes — only the `file` "
       "part carries bytes"},
      {"no boundary", "multipart/form-data; charset=utf-8", form({{"name=file", "d"}}),
       "400 drive.bad_body multipart/form-data without a `boundary` parameter"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", form({{"name=file", "d"}}),
       "400 drive.bad_body multipart/form-data without a `boundary` parameter"},
      {"no file part", kForm, form({{"name=cohort", "self"}}),
       "400 drive.bad_body multipart/form-data upload has no part named `file`"},
      {"field after an inline file", kForm,
       form({{"name=file", "data"}, {"name=filename", "x"}}),
       "400 drive.field_after_file a form part follows the `file` part — every field must "
       "precede the file, which is streamed to the seal as it arrives. Put `cohort`, "
       "`room_id`, `media_type`, `filename` and `size` BEFORE the `file` part (with FormData: "
       "append the file last). Nothing was written."},
      {"unclosed form", kForm, form({{"name=file", "data"}}, false),
       "400 drive.bad_body the body ended before its closing multipart delimiter"},
      {"malformed", kForm, "--bndX\r\n",
       "400 drive.bad_body malformed multipart body: malformed delimiter line"},
      {"declared over the read limit", kForm, "",
       "413 drive.too_large 2685403137" + kCeilingTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = with(c.content_type);
    // The header is tied to the row by its name, so renaming the row without changing this line
    // would send it with no declared length.
    if (c.name == "declared over the read limit") {
      request.headers.emplace_back("content-length", "2685403137");
    }
    const auto v = read(request, c.body);
    EXPECT_EQ(verdict(v), c.verdict);
  }
  // Fields before the file win over the part's own name and type; a field's value passes on
  // as sent.
  const auto v = read(with(kForm), form({{"name=cohort", "Self"},
                                         {"name=filename", "given.txt"},
                                         {"name=file; filename=own.bin", "data"}}));
  ASSERT_EQ(verdict(v), "ok");
  const auto& up = std::get<FileUpload>(v);
  // The JSON form refuses this same capital spelling as an unknown variant; the multipart form
  // hands the word on unjudged.
  EXPECT_EQ(up.cohort, "Self");
  EXPECT_EQ(up.filename, "given.txt");
  // With no fields ahead of it, the part's own headers supply the name and type. The closing
  // delimiter has no line break after it here, and the form is still accepted.
  const auto own = std::get<FileUpload>(read(
      with(kForm), "--bnd\r\nContent-Disposition: form-data; name=file; filename=own.bin\r\n"
                   "Content-Type: image/png\r\n\r\nx\r\n--bnd--"));
  EXPECT_EQ(own.filename, "own.bin");
  EXPECT_EQ(own.media_type, "image/png");
}

TEST(UploadBody, MultipartSizeField) {
  // The size is trimmed and may carry a plus sign. The file part is 12 bytes in each row, yet 0
  // and 2684354560 pass, since at this stage the declared size is recorded and not held against
  // the file. Twenty nines do not fit in 64 bits (at most 18446744073709551615), so they are
  // refused as not being a count, with 400 rather than 413.
  const struct {
    std::string size, verdict;
    // Read only for accepted rows; the zero in the refused ones has no meaning.
    std::uint64_t count = 0;
  } cases[] = {
      {"+12", "ok", 12},
      {" 12 ", "ok", 12},
      {"0", "ok", 0},
      {"2684354560", "ok", 2684354560ULL},
      {"2684354561", "413 drive.too_large 2684354561" + kCeilingTail},
      {"-1", "400 drive.bad_body `size` must be the file part's byte count as a decimal "
             "integer, not \"-1\""},
      {"", "400 drive.bad_body `size` must be the file part's byte count as a decimal "
           "integer, not \"\""},
      {"+", "400 drive.bad_body `size` must be the file part's byte count as a decimal "
            "integer, not \"+\""},
      {"1.5", "400 drive.bad_body `size` must be the file part's byte count as a decimal "
              "integer, not \"1.5\""},
      {"12 bytes", "400 drive.bad_body `size` must be the file part's byte count as a decimal "
                   "integer, not \"12 bytes\""},
      {"99999999999999999999", "400 drive.bad_body `size` must be the file part's byte count "
                               "as a decimal integer, not \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto v = read(with(kForm), form({{"name=size", c.size}, {"name=file", "0123456789ab"}}));
    ASSERT_EQ(verdict(v), c.verdict);
    // A refusal holds no upload to take apart, so the checks below would throw on it.
    if (c.verdict != "ok") continue;
    auto& streamed = std::get<StreamedContent>(std::get<FileUpload>(v).content);
    EXPECT_EQ(streamed.declared_size, c.count);
    // The reader sits at the start of the unread file part.
    std::string got;
    // At 5 bytes the buffer cannot hold the 12-byte file, so reading it takes three calls or more,
    // and a return of 0 ends the loop.
    char piece[5];
    while (const std::size_t n = streamed.reader->read_last_part_piece(piece, sizeof piece)) {
      got.append(piece, n);
    }
    EXPECT_EQ(got, "0123456789ab");
  }
}

// Neither a `size` field nor a content length is given, so the cap can only be met while the file
// part is being read. 67108864 bytes are kept inline, and one more gets the same refusal as the
// JSON form.
TEST(UploadBody, MultipartInlineFileEdges) {
  for (const std::uint64_t n : {INLINE_UPLOAD_CAP, INLINE_UPLOAD_CAP + 1}) {
    const auto v = read(with(kForm), form({{"name=file", std::string(n, 'f')}}));
    if (n == INLINE_UPLOAD_CAP) {
      ASSERT_EQ(verdict(v), "ok");
      EXPECT_EQ(std::get<InlineContent>(std::get<FileUpload>(v).content).bytes.size(), n);
    } else {
      EXPECT_EQ(verdict(v), "413 drive.too_large 67108865" + kCapTail);
    }
  }
}

TEST(DriveRefusalForm, MembersInNameOrder) {
  auto r = drive_refusal(400, "drive.declared_length_mismatch", "say \"why\"");
  // The extras are given out of order and come out merged by name, with "3" and "4" written as
  // bare numbers, not strings. `read` sorts before `reason_id` because `d` comes before `s`.
  r.extra = {{"read", "3"}, {"declared", "4"}};
  EXPECT_EQ(r.body(),
            R"({"declared":4,"detail":"say \"why\"","error":"drive.declared_length_mismatch",)"
            R"("read":3,"reason_id":"drive.declared_length_mismatch"})");
  const auto response = drive_refusal(403, "drive.owner_session_required", "x").response();
  EXPECT_EQ(response.status, 403);
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].second, "application/json");
}

}  // namespace
}  // namespace fenra::server::routes::drive
