#pragma once
// The header work of a drive file read in its raw form: the download headers, the byte range a
// client asks for, and the digest of a body held whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "routes/drive/refusal.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::drive {

// Above this many bytes a file is never held whole: the JSON form refuses it, the raw form
// streams it and honours ranges.
inline constexpr std::uint64_t WHOLE_READ_CAP = 67'108'864;

// Visible ASCII, space and tab only: what a header value may carry.
bool is_valid_header_value(std::string_view value);

// `attachment; filename="{ascii}"; filename*=UTF-8''{encoded}` for a filename that is not blank,
// else "attachment"; also "attachment" when the value would not be a valid header value.
std::string content_disposition_value(const std::optional<std::string>& filename);

// The media type when it is a valid header value, else "application/octet-stream".
std::string download_content_type(const std::optional<std::string>& media_type);

// "sha-256=:{base64}:" of the bytes.
std::string repr_digest_value(std::string_view bytes);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
struct RangeIgnored {
  bool operator==(const RangeIgnored&) const = default;
};
struct RangeUnsatisfiable {
  bool operator==(const RangeUnsatisfiable&) const = default;
};
using RangeVerdict = std::variant<RangeIgnored, RangeUnsatisfiable, ByteRange>;

// One "bytes=" range against a file of `size` bytes. Several ranges, another unit, a malformed
// or overflowing number, or a last offset below the first: ignored (the whole file is served).
RangeVerdict parse_byte_range(std::string_view value, std::uint64_t size);

// 416 "drive.range_not_satisfiable", carrying `content-range: bytes */{size}`.
http::Response range_not_satisfiable(std::uint64_t size);

}  // namespace fenra::server::routes::drive
