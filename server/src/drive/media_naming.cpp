/*
 * Validates a media type and reduces a submitted filename to a displayable one, giving back a 400
 * refusal as a value when either cannot be accepted. The media type is judged on its type/subtype
 * part alone. A filename loses its path, then its unwanted characters, then its edges, and is cut
 * to length last, so the limit applies to what is really kept. Both the removal and the cut step
 * through the text with one shared decoder, so they agree on where characters end.
 */
#include "drive/media_naming.hpp"

#include <cstdint>

#include "drive/white_space.hpp"

namespace fenra::server::drive {

namespace {

constexpr std::size_t kNameMax = 127;      // RFC 6838 restricted-name length
constexpr std::size_t kFilenameMax = 255;  // bytes

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// restricted-name = restricted-name-first *126restricted-name-chars
bool restricted_name(std::string_view name) {
  if (name.empty() || name.size() > kNameMax || !alnum(name.front())) return false;
  for (const char c : name) {
    if (!alnum(c) && std::string_view("!#$&-^_.+").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// One UTF-8 sequence at the front of `text`: its code point and length. A byte that starts no
// well-formed sequence is taken alone, as a code point no removal rule names.
std::pair<std::uint32_t, std::size_t> next_code_point(std::string_view text) {
  // `text` must not be empty; both loops in clean_filename guarantee that. The lead byte gives the
  // length and the top bits: E2 80 AE starts with 2, becomes 0x80, then 0x202E, with length 3.
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    // The length of 1 keeps the callers' loops advancing, and since removed() does not match this
    // value, a malformed byte stays in the filename.
    return {0xFFFFFFFF, 1};
  }
  if (text.size() < n) return {0xFFFFFFFF, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

// Covers the C0 and C1 controls with DEL, zero-width characters, bidi marks, embeddings and
// isolates, and the byte order mark.
bool removed(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string_view trim_dots(std::string_view text) {
  while (text.starts_with('.')) text.remove_prefix(1);
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<DriveRefusal> check_media_type(std::string_view media_type) {
  // With no ';' find gives npos and substr takes the whole text. "text/plain ; charset=utf-8"
  // becomes "text/plain" once the loop drops the blank; leading blanks are kept and fail the name
  // check.
  std::string_view essence = media_type.substr(0, media_type.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
    essence.remove_suffix(1);
  }
  const std::size_t slash = essence.find('/');
  // The split is at the first slash, so a second one lands in the subtype and is refused there.
  if (slash != std::string_view::npos && restricted_name(essence.substr(0, slash)) &&
      restricted_name(essence.substr(slash + 1))) {
    return std::nullopt;
  }
  return drive_refusal(400, "drive.bad_media_type",
                       std::string(media_type) + " is not an RFC 6838 media type (type/subtype)");
}

std::variant<std::string, DriveRefusal> clean_filename(std::string_view given) {
  const std::size_t last = given.find_last_of("/\\");
  // Either separator counts, so "C:\docs\a.txt" gives "a.txt", and a name ending in a separator
  // leaves nothing and is refused.
  if (last != std::string_view::npos) given.remove_prefix(last + 1);
  std::string kept;
  while (!given.empty()) {
    const auto [cp, n] = next_code_point(given);
    if (!removed(cp)) kept.append(given.substr(0, n));
    given.remove_prefix(n);
  }
  // Trimming follows the removal because a removed character at an edge would otherwise shield the
  // blanks behind it. The second white space pass handles blanks uncovered by the dots: ". a"
  // becomes " a", then "a". `name` points into `kept`.
  const std::string_view name = trim_white_space(trim_dots(trim_white_space(kept)));
  if (name.empty()) {
    return drive_refusal(400, "drive.bad_filename",
                         "nothing displayable is left of that filename once path components and "
                         "control / bidi characters are removed (RFC 6266 \u00a74.3)");
  }
  // The longest beginning of at most 255 bytes that ends on a character boundary.
  std::size_t cut = 0;
  while (cut < name.size()) {
    const std::size_t n = next_code_point(name.substr(cut)).second;
    // With 254 ASCII bytes before a two-byte character, 254 + 2 exceeds 255, so the cut stays at
    // 254.
    if (cut + n > kFilenameMax) break;
    cut += n;
  }
  return std::string(name.substr(0, cut));
}

}  // namespace fenra::server::drive
