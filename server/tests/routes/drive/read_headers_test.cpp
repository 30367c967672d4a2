// The raw file read's header work: byte ranges against a file's size, the download file name
// in its two forms, the content type fallback and the digest of a whole body; and the
// readability refusals a read answers.

#include "routes/drive/read_headers.hpp"

#include "routes/drive/readability.hpp"

#include <gtest/gtest.h>

namespace fenra::server::routes::drive {
namespace {

// Both ends of a range are inclusive and count from 0. An end past the file is cut to the last
// byte, and a suffix longer than the file gives the whole file. A start at or past the size, or a
// suffix of 0, is unsatisfiable. Malformed, reversed or multiple ranges, another unit, a capital
// in the unit and numbers too large for 64 bits are ignored instead.
TEST(ByteRanges, AgainstAHundredMillionBytes) {
  // The last position is 99,999,999, so "bytes=99999999-" is one byte, "bytes=100000000-" is
  // already outside, and "bytes=-500" starts at 99,999,500.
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
    // The header value is streamed so that a failure names its row.
    EXPECT_EQ(parse_byte_range(c.value, kSize), c.verdict) << c.value;
  }
  // An empty file has no byte to give, so even a suffix or an open range from 0, which succeed on
  // a larger file, are unsatisfiable.
  EXPECT_EQ(parse_byte_range("bytes=-5", 0), RangeVerdict(RangeUnsatisfiable{}));
  EXPECT_EQ(parse_byte_range("bytes=0-", 0), RangeVerdict(RangeUnsatisfiable{}));
}

TEST(ByteRanges, UnsatisfiableAnswer) {
  const auto r = range_not_satisfiable(100'000'000);
  EXPECT_EQ(r.status, 416);
  // Compared as one exact string, so the order of the keys matters too; the size appears as plain
  // digits without separators.
  EXPECT_EQ(r.body,
            R"({"detail":"the requested range is outside this 100000000-byte file",)"
            R"("error":"drive.range_not_satisfiable","reason_id":"drive.range_not_satisfiable"})");
  // An assertion rather than an expectation, because the next check indexes the second header.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"content-range",
                                                               "bytes */100000000"}));
}

TEST(DownloadHeaders, FileNameTypeAndDigest) {
  // The plain form puts one underscore for the whole two-byte é and one for each quote, and keeps
  // the space. The extended form escapes byte by byte with uppercase hex: é becomes %C3%A9, the
  // space %20 and a quote %22.
  EXPECT_EQ(content_disposition_value("r\xc3\xa9sum\xc3\xa9 \"final\".pdf"),
            "attachment; filename=\"r_sum_ _final_.pdf\"; "
            "filename*=UTF-8''r%C3%A9sum%C3%A9%20%22final%22.pdf");
  // A backslash is the escape character inside a quoted string, so the plain form cannot carry it
  // as it stands.
  EXPECT_EQ(content_disposition_value("a\\b.txt"),
            "attachment; filename=\"a_b.txt\"; filename*=UTF-8''a%5Cb.txt");
  EXPECT_EQ(content_disposition_value(std::nullopt), "attachment");
  // A name of nothing but whitespace counts as no name, so neither form is written.
  EXPECT_EQ(content_disposition_value(" \t "), "attachment");
  // A control character is replaced and escaped like any other byte, so the value stays sendable.
  EXPECT_EQ(content_disposition_value(std::string("a\nb")),
            "attachment; filename=\"a_b\"; filename*=UTF-8''a%0Ab");
  EXPECT_EQ(download_content_type("text/plain; charset=utf-8"), "text/plain; charset=utf-8");
  // The hex escape ends before the p, which is no hex digit, so the value holds one control byte.
  // That is enough to drop the whole type for the fallback.
  EXPECT_EQ(download_content_type("text/\x01plain"), "application/octet-stream");
  EXPECT_EQ(download_content_type(std::nullopt), "application/octet-stream");
  // SHA-256("abc"), RFC 6234's first test vector, in base64.
  EXPECT_EQ(repr_digest_value("abc"), "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:");
}

}  // namespace
}  // namespace fenra::server::routes::drive

namespace fenra::server::routes::drive {
namespace {

// Each state decides status, reason and message together. The messages for withdrawn, not_text and
// substrate end with the error's own text; those for awaiting_key, not_fetched, not_granted,
// evicted and seal_mismatch leave it out.
TEST(Readability, StatesAndFirstChunkRefusals) {
  const struct {
    std::string state;
    int status;
    std::string reason, message;
  } cases[] = {
      {"awaiting_key", 409, "drive.awaiting_key",
       "the bytes are here, but this device's key for them has not arrived yet — it follows on "
       "its own; ask again shortly"},
      {"not_fetched", 409, "drive.not_fetched",
       "on another device — the row is here, its bytes have not been pulled yet"},
      {"not_granted", 403, "drive.not_granted",
       "this device's key does not open it — it holds no grant for these bytes"},
      {"evicted", 410, "drive.evicted",
       "these bytes were swept from this node and cannot be read here again"},
      {"seal_mismatch", 500, "drive.seal_mismatch",
       "the bytes did not open under this row — the row and the bytes disagree"},
      {"withdrawn", 410, "drive.withdrawn",
       "withdrawn by its author — the bytes are no longer served anywhere: edge said so"},
      {"not_text", 500, "drive.unopened",
       "the bytes could not be opened on this node: edge said so"},
      {"substrate", 500, "drive.unopened",
       "the bytes could not be opened on this node: edge said so"},
      {"", 500, "drive.unopened", "open the file's bytes: edge said so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const auto r = first_chunk_refusal(DownloadFailure{"edge said so", true, c.state});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason_id, c.reason);
    EXPECT_EQ(r.detail, c.message);
  }
  // Shares its wording with not_text and substrate, but ends without a colon because no error text
  // is passed in.
  EXPECT_EQ(readability_text("malformed_row"), "the bytes could not be opened on this node");
  // One byte above the cap of 67,108,864, which is 64 × 1024 × 1024.
  const auto big = too_large_for_whole_read(67'108'865);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.detail,
            "this file is 67108865 bytes, above the 67108864-byte whole-read cap, and this read "
            "answers it as one JSON value — read it with `?raw=1`, which streams it (and serves "
            "any HTTP `Range`)");
}

}  // namespace
}  // namespace fenra::server::routes::drive
