// The raw file read's header work: byte ranges against a file's size, the download file name
// in its two forms, the content type fallback and the digest of a whole body.

#include "drive/read_headers.hpp"

#include <gtest/gtest.h>

namespace fenra::server::drive {
namespace {

// The table separates three outcomes for a file whose last byte is 99999999. Ends are inclusive
// and clamped to that byte, so "bytes=-500" gives 99999500 to 99999999 and "bytes=5-200000000"
// stops at 99999999. A well-formed range that starts at or past the size, or asks for the last
// zero bytes, is unsatisfiable. Reversed, multiple, malformed or differently cased forms are
// ignored. So are numbers of twenty nines, which do not fit in 64 bits, even as a suffix length
// that would be clamped if it could be read.
TEST(ByteRanges, AgainstAHundredMillionBytes) {
  constexpr std::uint64_t kSize = 100'000'000;
  const struct {
    std::string value;
    RangeVerdict verdict;
  } cases[] = {
      {"bytes=0-99", ByteRange{0, 99}},
      {"  bytes=0-99  ", ByteRange{0, 99}},
      {"bytes=+5-+9", ByteRange{5, 9}},
      {"bytes=-500", ByteRange{kSize - 500, kSize - 1}},
      {"bytes=-200000000", ByteRange{0, kSize - 1}},
      {"bytes=99999999-", ByteRange{99'999'999, kSize - 1}},
      {"bytes=5-200000000", ByteRange{5, kSize - 1}},
      {"bytes=100000000-", RangeUnsatisfiable{}},
      {"bytes=100000000-100000005", RangeUnsatisfiable{}},
      {"bytes=-0", RangeUnsatisfiable{}},
      {"bytes=9-3", RangeIgnored{}},
      {"bytes=0-1,5-9", RangeIgnored{}},
      {"items=0-9", RangeIgnored{}},
      {"Bytes=0-9", RangeIgnored{}},
      {"bytes=", RangeIgnored{}},
      {"bytes=5", RangeIgnored{}},
      {"bytes=-", RangeIgnored{}},
      {"bytes=a-9", RangeIgnored{}},
      {"bytes=0-9x", RangeIgnored{}},
      {"bytes=0-99999999999999999999", RangeIgnored{}},
      {"bytes=-99999999999999999999", RangeIgnored{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_byte_range(c.value, kSize), c.verdict) << c.value;
  }
  // An empty file has no byte to serve, so a suffix and an open range from 0 are both
  // unsatisfiable here, though the same forms succeed on a file with content.
  EXPECT_EQ(parse_byte_range("bytes=-5", 0), RangeVerdict(RangeUnsatisfiable{}));
  EXPECT_EQ(parse_byte_range("bytes=0-", 0), RangeVerdict(RangeUnsatisfiable{}));
}

TEST(ByteRanges, UnsatisfiableAnswer) {
  const auto r = range_not_satisfiable(100'000'000);
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.body,
            R"({"detail":"the requested range is outside this 100000000-byte file",)"
            R"("error":"drive.range_not_satisfiable","reason_id":"drive.range_not_satisfiable"})");
  // This check is fatal because the next one indexes the second header.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"content-range",
                                                               "bytes */100000000"}));
}

TEST(DownloadHeaders, FileNameTypeAndDigest) {
  // In the quoted form each two-byte é becomes one underscore, as does each inner quote, while the
  // second form percent-encodes the original bytes, so C3 A9 turns into %C3%A9.
  EXPECT_EQ(content_disposition_value("r\xc3\xa9sum\xc3\xa9 \"final\".pdf"),
            "attachment; filename=\"r_sum_ _final_.pdf\"; "
            "filename*=UTF-8''r%C3%A9sum%C3%A9%20%22final%22.pdf");
  EXPECT_EQ(content_disposition_value("a\\b.txt"),
            "attachment; filename=\"a_b.txt\"; filename*=UTF-8''a%5Cb.txt");
  // A missing name and a name of blanks both drop the two file name parameters.
  EXPECT_EQ(content_disposition_value(std::nullopt), "attachment");
  EXPECT_EQ(content_disposition_value(" \t "), "attachment");
  // A control character is replaced and escaped like any other byte, so the value stays sendable.
  EXPECT_EQ(content_disposition_value(std::string("a\nb")),
            "attachment; filename=\"a_b\"; filename*=UTF-8''a%0Ab");
  EXPECT_EQ(download_content_type("text/plain; charset=utf-8"), "text/plain; charset=utf-8");
  EXPECT_EQ(download_content_type("text/\x01plain"), "application/octet-stream");
  EXPECT_EQ(download_content_type(std::nullopt), "application/octet-stream");
  // SHA-256("abc"), RFC 6234's first test vector, in base64.
  EXPECT_EQ(repr_digest_value("abc"), "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:");
}

}  // namespace
}  // namespace fenra::server::drive
