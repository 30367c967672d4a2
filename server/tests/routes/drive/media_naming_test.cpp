// The media type and file name an upload declares: the types taken and refused, and what is
// left of a file name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/drive/media_naming.hpp"

namespace fenra::server::routes::drive {
namespace {

// The check returns a refusal or nothing, so an empty result means the type is taken. A parameter
// such as `charset=utf-8` passes, and so does a bare trailing semicolon (`x/y;`).
TEST(DriveMediaType, TakesTypeAndSubtypeOfRestrictedNames) {
  for (const char* good : {"application/octet-stream", "text/plain; charset=utf-8", "image/svg+xml",
                           "application/vnd.a-b_c.d!#$&^", "x/y;", "A/B"}) {
    EXPECT_FALSE(check_media_type(good)) << good;
  }
  // One character over the longest name taken: 128 is refused on either side of the slash, while
  // the last check of this test takes 127.
  const std::string long_name(128, 'a');
  for (const std::string& bad :
       std::vector<std::string>{"", "text", "text/", "/plain", "text/plain/x", " text/plain",
                                "te xt/plain", "text/-plain", "-text/plain", "text/pl@in",
                                "text/" + long_name, long_name + "/x", "t\u00e9xt/plain"}) {
    const std::optional<DriveRefusal> refusal = check_media_type(bad);
    ASSERT_TRUE(refusal) << bad;
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(refusal->reason_id, "drive.bad_media_type");
    // The refused text is echoed unchanged at the front, so for the empty string the detail starts
    // with the space before "is".
    EXPECT_EQ(refusal->detail, bad + " is not an RFC 6838 media type (type/subtype)");
  }
  EXPECT_FALSE(check_media_type("text/" + std::string(127, 'a')));
}

TEST(DriveFilename, KeepsTheDisplayableLastComponent) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const std::string e_acute = "\u00e9";  // two bytes
  // Both slash and backslash separate components. The literal with control characters is split
  // because a hex escape swallows every hex digit after it: `\x01b` would be one character. In `.
  // . name` only the first dot and the space after it go, so trimming does not repeat until no dot
  // is left.
  const std::vector<Case> cases = {
      {"plan.bin", "plan.bin"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
      {"dir/sub\\mixed/name.txt", "name.txt"},
      {"a\x01"
       "b\x7f"
       "c\u0085d\u061ce\u200bf\u202eg\u2066h\ufeffi.txt",
       "abcdefghi.txt"},
      {"  ..  report.pdf .. \u3000", "report.pdf"},
      {"\u00a0.hidden", "hidden"},
      {"   x   ", "x"},
      {". . name", ". name"},
      {std::string(300, 'n'), std::string(255, 'n')},
      // Cut on a character boundary: 254 bytes, then a two-byte character that does not fit.
      {std::string(254, 'n') + e_acute + "tail", std::string(254, 'n')},
      {std::string(253, 'n') + e_acute + "tail", std::string(253, 'n') + e_acute},
  };
  for (const Case& c : cases) {
    const auto kept = clean_filename(c.given);
    ASSERT_TRUE(std::holds_alternative<std::string>(kept)) << c.given;
    EXPECT_EQ(std::get<std::string>(kept), c.kept) << c.given;
  }
  for (const char* nothing : {"", "dir/", "...", " . . ", "\u202e\u200f", "a/\x01\x02", "x\\ "}) {
    const auto kept = clean_filename(nothing);
    ASSERT_TRUE(std::holds_alternative<DriveRefusal>(kept)) << nothing;
    const DriveRefusal& refusal = std::get<DriveRefusal>(kept);
    EXPECT_EQ(refusal.status, 400);
    EXPECT_EQ(refusal.reason_id, "drive.bad_filename");
    // Unlike the media type's refusal, this detail is fixed text and does not repeat the name
    // given.
    EXPECT_EQ(refusal.detail,
              "nothing displayable is left of that filename once path components and control / "
              "bidi characters are removed (RFC 6266 \u00a74.3)");
  }
}

}  // namespace
}  // namespace fenra::server::routes::drive
