/*
 * Settles the two things an upload declares about itself, its media type and its file name, with
 * byte-level checks that keep no state. The two public functions are independent of each other.
 * The type is only judged and never altered, while the name is rewritten in a fixed order: path,
 * unwanted characters, edges, then length. Both report bad input as a returned 400 refusal.
 */
#include "routes/drive/media_naming.hpp"

#include <cstdint>

#include "node/sign_in/text.hpp"

namespace fenra::server::routes::drive {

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
    // A slash is not in this set, so "a/b/c" is refused: it splits at the first slash and "b/c"
    // fails here.
    if (!alnum(c) && std::string_view("!#$&-^_.+").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Whether one character (its UTF-8 bytes) is a control or bidirectional-formatting character:
// below U+0020, U+007F to U+009F, U+061C, U+200B to U+200F, U+202A to U+202E, U+2060 to
// U+2069, U+FEFF. A byte that starts no well-formed sequence is kept.
bool removed(std::string_view ch) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // break the comparisons and shifts below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(ch[i]); };
  if (ch.size() == 1) return byte(0) < 0x20 || byte(0) == 0x7F;
  if (ch.size() == 2) {
    const std::uint32_t cp = ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C;
  }
  if (ch.size() != 3) return false;
  // U+202E arrives as E2 80 AE: 2 << 12, plus 0 << 6, plus 0x2E gives 0x202E, which is removed.
  const std::uint32_t cp = ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string_view trim_dots(std::string_view text) {
  while (text.starts_with('.')) text.remove_prefix(1);
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<DriveRefusal> check_media_type(std::string_view media_type) {
  std::string_view essence = media_type.substr(0, media_type.find(';'));
  // Space is dropped only before the ";", so "text/plain ; q=1" passes while " text/plain" fails
  // on its first character.
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
    essence.remove_suffix(1);
  }
  const std::size_t slash = essence.find('/');
  if (slash != std::string_view::npos && restricted_name(essence.substr(0, slash)) &&
      restricted_name(essence.substr(slash + 1))) {
    return std::nullopt;
  }
  return drive_refusal(400, "drive.bad_media_type",
                       std::string(media_type) + " is not an RFC 6838 media type (type/subtype)");
}

std::variant<std::string, DriveRefusal> clean_filename(std::string_view given) {
  const std::size_t last = given.find_last_of("/\\");
  if (last != std::string_view::npos) given.remove_prefix(last + 1);
  std::string kept;
  for (const std::string_view ch : routes::auth::text::characters(given)) {
    if (!removed(ch)) kept.append(ch);
  }
  // `name` is a view into `kept`, which must stay unchanged until the return copies it. A given
  // name of ".." or "docs/" ends up empty here and is refused.
  const std::string_view name = routes::auth::text::trim(trim_dots(routes::auth::text::trim(kept)));
  if (name.empty()) {
    return drive_refusal(400, "drive.bad_filename",
                         "nothing displayable is left of that filename once path components and "
                         "control / bidi characters are removed (RFC 6266 \u00a74.3)");
  }
  // The longest beginning of at most 255 bytes that ends on a character boundary.
  std::size_t cut = 0;
  for (const std::string_view ch : routes::auth::text::characters(name)) {
    // With 254 bytes taken, a two-byte character would make 256, so the name stops at 254 rather
    // than splitting it.
    if (cut + ch.size() > kFilenameMax) break;
    cut += ch.size();
  }
  return std::string(name.substr(0, cut));
}

}  // namespace fenra::server::routes::drive
