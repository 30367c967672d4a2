// The drive's multipart/form-data reader: parts and their heads, the faults it names, its
// byte limit over a generated body never held in memory, and the file part read as the form's
// last part.

#include "routes/drive/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenra::server::routes::drive {
namespace {

using Kind = MultipartError::Kind;

// What was read before a fault is kept beside it. If a body read throws, `parts` is one longer
// than `bodies`, since the part is stored first.
struct Read {
  std::vector<MultipartPart> parts;
  std::vector<std::string> bodies;
  std::optional<MultipartError> error;
};

// Reads every part of `body` (given in frames of `frame` bytes) with its whole body.
Read read_all(const std::string& body, std::size_t frame = 7) {
  StringBodySource source(body, frame);
  // The boundary is given bare; the two leading dashes in the bodies below belong to the delimiter
  // syntax.
  MultipartReader reader(source, "XyZ");
  Read out;
  try {
    // An empty result is the normal end, after the closing delimiter; a body that breaks off
    // earlier leaves the loop by an exception instead.
    while (auto part = reader.next_part()) {
      out.parts.push_back(*part);
      out.bodies.push_back(*reader.read_part_to_end(1 << 20));
    }
  } catch (const MultipartError& e) {
    out.error = e;
  }
  return out;
}

// The last CR LF belongs to the delimiter that must follow, not to the value, which is why the
// body reads back as `self`. The constant is usable only with another delimiter after it.
const std::string kField =
    "--XyZ\r\nContent-Disposition: form-data; name=\"cohort\"\r\n\r\nself\r\n";
// Header names in odd case, an unquoted `name`, padding around the type and escaped quotes are put
// in one part on purpose. Its data holds a near-miss at the start of a line and the real boundary
// in the middle of one.
const std::string kFile =
    "--XyZ\r\ncontent-disposition: form-data; name=file; filename=\"a \\\"b\\\".txt\"\r\n"
    "CONTENT-TYPE:  text/plain \r\n\r\nline one\r\n--XyY and --XyZ\r\n";

TEST(MultipartReader, ReadsPartsWithTheirHeads) {
  // Frames of one byte split every delimiter and header across reads; 100000 puts the whole body
  // in one frame. The result must not depend on where the frames break.
  for (const std::size_t frame : {1, 3, 7, 64, 100000}) {
    // With no prefix the first boundary has no CR LF before it and must still be found; with one,
    // the text ahead of it is dropped.
    for (const std::string prefix : {"", "preamble text\r\n"}) {
      SCOPED_TRACE(std::to_string(frame) + " " + prefix);
      const Read r = read_all(prefix + kField + kFile + "--XyZ--\r\nepilogue --XyZ\r\n", frame);
      // The message is evaluated only when the assertion fails, so the empty error is not
      // dereferenced on success.
      ASSERT_FALSE(r.error) << r.error->what();
      ASSERT_EQ(r.parts.size(), 2u);
      EXPECT_EQ(r.parts[0].name, "cohort");
      EXPECT_FALSE(r.parts[0].filename);
      EXPECT_FALSE(r.parts[0].content_type);
      EXPECT_EQ(r.bodies[0], "self");
      EXPECT_EQ(r.parts[1].name, "file");
      // Quotes are trimmed from the ends only; escapes keep their backslashes.
      EXPECT_EQ(r.parts[1].filename, "a \\\"b\\\".txt");
      EXPECT_EQ(r.parts[1].content_type, "text/plain");
      // A boundary not preceded by CR LF is data, as is a near-miss of the delimiter.
      EXPECT_EQ(r.bodies[1], "line one\r\n--XyY and --XyZ");
    }
  }
}

TEST(MultipartReader, HeadAndDelimiterDetails) {
  // Spaces and tabs after the boundary are accepted; `filename*` is not `filename`; a later
  // name replaces an earlier one; an unread part body is skipped by the next next_part.
  const std::string body =
      "--XyZ \t\r\nContent-Disposition: form-data; filename*=UTF-8''x.txt; name=a\r\n"
      "Content-Disposition: form-data; name=\"b\"\r\n\r\nunread body\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=c\r\n\r\n\r\n--XyZ--";
  StringBodySource source(body, 5);
  MultipartReader reader(source, "XyZ");
  auto first = reader.next_part();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "b");
  EXPECT_FALSE(first->filename);
  auto second = reader.next_part();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "c");
  // The blank line ending the head is followed at once by the delimiter's own CR LF, so this part
  // is present with an empty body.
  EXPECT_EQ(reader.read_part_to_end(10), "");
  EXPECT_FALSE(reader.next_part());
  EXPECT_EQ(reader.phase(), MultipartReader::Phase::kDone);
  // Asking again once the reader is done gives nothing again, not an error.
  EXPECT_FALSE(reader.next_part());
}

TEST(MultipartReader, MalformedBodies) {
  const std::string cd = "Content-Disposition: form-data; name=x\r\n\r\n";
  // A fault in a head outranks a missing end: `disposition without name` has no closing delimiter
  // either, yet is reported as malformed. The `endless headers` case does end its head properly,
  // so it is refused for length alone.
  const struct {
    std::string name, body;
    Kind kind;
    std::string text;
  } cases[] = {
      {"no boundary at all", "just some bytes", Kind::kMalformed,
       "malformed multipart body: the body does not contain its boundary"},
      {"empty body", "", Kind::kMalformed,
       "malformed multipart body: the body does not contain its boundary"},
      {"junk after the boundary", "--XyZjunk\r\n" + cd + "v\r\n--XyZ--", Kind::kMalformed,
       "malformed multipart body: malformed delimiter line"},
      {"no content-disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--",
       Kind::kMalformed, "malformed multipart body: a part has no `name`"},
      {"disposition without name", "--XyZ\r\nContent-Disposition: form-data; filename=a\r\n\r\n",
       Kind::kMalformed, "malformed multipart body: a part has no `name`"},
      {"no headers at all", "--XyZ\r\n\r\nv\r\n--XyZ--", Kind::kMalformed,
       "malformed multipart body: a part has no `name`"},
      {"headers not UTF-8", "--XyZ\r\nContent-Disposition: form-data; name=\xff\r\n\r\n",
       Kind::kMalformed, "malformed multipart body: part headers are not UTF-8"},
      {"endless headers", "--XyZ\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n",
       Kind::kMalformed, "malformed multipart body: part headers too long"},
      {"ends inside a part", "--XyZ\r\n" + cd + "value without end", Kind::kUnexpectedEnd,
       "the body ended before its closing multipart delimiter"},
      {"ends inside the headers", "--XyZ\r\nContent-Disposition: form-d", Kind::kUnexpectedEnd,
       "the body ended before its closing multipart delimiter"},
      {"ends just after a delimiter", "--XyZ", Kind::kUnexpectedEnd,
       "the body ended before its closing multipart delimiter"},
      {"ends in the delimiter line", "--XyZ  ", Kind::kUnexpectedEnd,
       "the body ended before its closing multipart delimiter"},
      {"ends after a part's data", "--XyZ\r\n" + cd + "v\r\n--XyZ", Kind::kUnexpectedEnd,
       "the body ended before its closing multipart delimiter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read_all(c.body);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), c.kind);
    EXPECT_EQ(std::string(r.error->what()), c.text);
  }
}

TEST(MultipartReader, AnErrorStaysRecorded) {
  StringBodySource source("--XyZjunk\r\n", 4);
  MultipartReader reader(source, "XyZ");
  EXPECT_THROW(reader.next_part(), MultipartError);
  ASSERT_TRUE(reader.recorded_error());
  EXPECT_EQ(reader.recorded_error()->kind(), Kind::kMalformed);
  // Both reads must give the first fault's own text, so a caller that carries on after an error
  // cannot mistake the rest of the body for data.
  for (int i = 0; i < 2; ++i) {
    try {
      char piece[4];
      reader.read_piece(piece, sizeof piece);
      FAIL() << "no error";
    } catch (const MultipartError& e) {
      EXPECT_STREQ(e.what(), "malformed multipart body: malformed delimiter line");
    }
  }
}

class FailingSource final : public BodySource {
 public:
  std::optional<std::string> next_frame() override {
    // The frame stops before the blank line that ends the head, so the reader has to ask for a
    // second frame to complete the part, and that request throws.
    if (sent_++ == 0) return std::string("--XyZ\r\nContent-Disposition: form-data; name=a\r\n");
    throw BodyReadError("connection reset");
  }

 private:
  int sent_ = 0;
};

TEST(MultipartReader, ABodyStreamFailureIsARead) {
  FailingSource source;
  MultipartReader reader(source, "XyZ");
  try {
    reader.next_part();
    FAIL() << "no error";
  } catch (const MultipartError& e) {
    // The source's exception does not pass through as it is: the reader turns it into its own
    // error type, with the cause appended to the text.
    EXPECT_EQ(e.kind(), Kind::kRead);
    EXPECT_STREQ(e.what(), "reading the request body failed: connection reset");
  }
}

TEST(MultipartReader, LastPartMustCloseTheForm) {
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\n";
  // An absent `kind` means the form closes correctly. An empty `tail` also leaves out the CR LF
  // before it, so that body stops in the middle of the data.
  const struct {
    std::string name, tail;
    std::optional<Kind> kind;
  } cases[] = {
      {"closing delimiter", "--XyZ--\r\n", std::nullopt},
      {"another part", "--XyZ\r\nContent-Disposition: form-data; name=size\r\n\r\n1\r\n--XyZ--",
       Kind::kFieldAfterFile},
      {"body ends after the delimiter", "--XyZ", Kind::kUnexpectedEnd},
      {"body ends inside the part", "", Kind::kUnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Far larger than both the 4096-byte frames and the 1000-byte piece, so the data takes many
    // calls and delimiters are looked for across frame edges.
    const std::string data(100000, 'd');
    StringBodySource source(head + data + (c.tail.empty() ? "" : "\r\n") + c.tail, 4096);
    MultipartReader reader(source, "XyZ");
    ASSERT_TRUE(reader.next_part());
    std::string got;
    char piece[1000];
    try {
      // Zero is returned only once the closing delimiter has been seen. Data handed out earlier is
      // therefore not known to be complete until the loop ends: with another part following, the
      // pieces arrive first and the error comes in place of the zero.
      while (const std::size_t n = reader.read_last_part_piece(piece, sizeof piece)) {
        ASSERT_LE(n, sizeof piece);
        got.append(piece, n);
      }
      EXPECT_FALSE(c.kind);
      EXPECT_EQ(got, data);
      EXPECT_EQ(reader.phase(), MultipartReader::Phase::kDone);
    } catch (const MultipartError& e) {
      ASSERT_TRUE(c.kind) << e.what();
      EXPECT_EQ(e.kind(), *c.kind);
      ASSERT_TRUE(reader.recorded_error());
      EXPECT_EQ(reader.recorded_error()->kind(), *c.kind);
    }
  }
  // The source holds a good head, but `next_part` was not called, so there is no part to read
  // from.
  StringBodySource source(head, 10);
  MultipartReader reader(source, "XyZ");
  char piece[8];
  try {
    reader.read_last_part_piece(piece, sizeof piece);
    FAIL() << "no error";
  } catch (const MultipartError& e) {
    EXPECT_STREQ(e.what(), "malformed multipart body: no part is open");
  }
}

// A form with one file part whose body is generated frame by frame, `total` bytes in all.
class GeneratedForm final : public BodySource {
 public:
  // `total` covers the framing too, so the head and tail must be set before the data's share is
  // worked out. It must be at least 61 (52 for the head, 9 for the tail), or the unsigned
  // subtraction wraps round to a huge count.
  explicit GeneratedForm(std::uint64_t total) : total_(total) {
    head_ = "--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\n";
    tail_ = "\r\n--XyZ--";
    data_left_ = total - head_.size() - tail_.size();
  }
  std::optional<std::string> next_frame() override {
    // The exchange hands the head out and leaves it empty, so the next call moves on to the data;
    // the tail works the same way.
    if (!head_.empty()) return std::exchange(head_, std::string());
    if (data_left_ > 0) {
      // The minimum is taken in 64 bits before narrowing, so the count fits whatever is left. At
      // the limit of 2685403136 the data is 2685403075 bytes: 2560 full frames, then one of
      // 1048515.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, kFrame));
      data_left_ -= n;
      return std::string(n, 'z');
    }
    if (!tail_.empty()) return std::exchange(tail_, std::string());
    return std::nullopt;
  }
 private:
  static constexpr std::size_t kFrame = 1 << 20;
  std::uint64_t total_;
  std::uint64_t data_left_;
  std::string head_, tail_;
};

TEST(MultipartReader, TheLimitIsExactOverAGeneratedBody) {
  // One run exactly at the limit and one a single byte over. Which branch below is reached shows
  // the outcome, and each branch checks that `total` was the one meant for it.
  for (const std::uint64_t total : {MULTIPART_READ_LIMIT, MULTIPART_READ_LIMIT + 1}) {
    SCOPED_TRACE(total);
    GeneratedForm source(total);
    MultipartReader reader(source, "XyZ");
    ASSERT_TRUE(reader.next_part());
    std::string piece(65536, '\0');
    std::uint64_t got = 0;
    try {
      while (const std::size_t n = reader.read_last_part_piece(piece.data(), piece.size())) {
        got += n;
      }
      EXPECT_EQ(total, MULTIPART_READ_LIMIT);
      // The limit counts every byte taken from the body, not just the file's data, so the data
      // received is smaller by the 52-byte head and the 9-byte tail.
      EXPECT_EQ(reader.total_read(), MULTIPART_READ_LIMIT);
      EXPECT_EQ(got, MULTIPART_READ_LIMIT - 52 - 9);
    } catch (const MultipartError& e) {
      EXPECT_EQ(total, MULTIPART_READ_LIMIT + 1);
      EXPECT_EQ(e.kind(), Kind::kTooLarge);
      EXPECT_STREQ(e.what(), "the body passed this route's 2685403136-byte ceiling");
    }
  }
}

TEST(ContentDisposition, Parameters) {
  EXPECT_EQ(content_disposition_param(" form-data; NAME = \"a b\" ", "name"), "a b");
  // Within one header the first `name` wins, the opposite of repeated headers in a part, where the
  // later one replaces the earlier.
  EXPECT_EQ(content_disposition_param("form-data; name=a; name=b", "name"), "a");
  EXPECT_FALSE(content_disposition_param("name=a", "name"));  // the disposition type
  EXPECT_FALSE(content_disposition_param("form-data; filename*=x", "filename"));
  // An empty quoted value is present and empty, which differs from the absent result of the two
  // checks above.
  EXPECT_EQ(content_disposition_param("form-data; filename=\"\"", "filename"), "");
}

}  // namespace
}  // namespace fenra::server::routes::drive
