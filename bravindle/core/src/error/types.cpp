/*
 * Renders core ids and modes as text. Hashes and link ids become hex, which debug_string wraps in
 * the type's name, while interface_label looks up an interface's name and cleans it with
 * write_sanitized_name.
 */
#include "bravindle/core/types.hpp"

#include "fenra/base/encoding.hpp"

namespace bravindle {

std::string to_hex(std::span<const std::uint8_t> bytes) { return fenra::base::hex_encode(bytes); }

std::string to_string(const DestinationHash& hash) { return to_hex(hash.bytes); }
std::string to_string(const LinkId& id) { return to_hex(id.bytes); }
std::string debug_string(const DestinationHash& hash) {
  return "DestinationHash(" + to_hex(hash.bytes) + ")";
}
std::string debug_string(const LinkId& id) { return "LinkId(" + to_hex(id.bytes) + ")"; }

// Appends to out without clearing it. Spaces, control characters, '=' and non-ASCII characters
// each become one underscore, so "a b=é" in UTF-8 gives "a_b__".
void write_sanitized_name(std::string_view name, std::string& out) {
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i++]);
    if (c >= 0x80) {
      // One replacement for the whole character: its continuation bytes go with it.
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
      out += '_';
    } else {
      out += (c <= 0x20 || c == '=' || c > 0x7E) ? '_' : static_cast<char>(c);
    }
  }
}

std::string interface_label(const InterfaceNames& names, InterfaceId id) {
  const auto it = names.find(id);
  // An id without a name still gets a usable label, such as "iface:7".
  if (it == names.end()) return "iface:" + std::to_string(id);
  std::string out;
  out.reserve(it->second.size());
  write_sanitized_name(it->second, out);
  return out;
}

std::string interface_label(const InterfaceNames& names, std::optional<InterfaceId> id) {
  return id ? interface_label(names, *id) : std::string("None");
}

const char* to_string(InterfaceMode mode) noexcept {
  switch (mode) {
    case InterfaceMode::Full:
      return "Full";
    case InterfaceMode::PointToPoint:
      return "Point-to-Point";
    case InterfaceMode::AccessPoint:
      return "Access Point";
    case InterfaceMode::Roaming:
      return "Roaming";
    case InterfaceMode::Boundary:
      return "Boundary";
    case InterfaceMode::Gateway:
      return "Gateway";
  }
  // Reached only when the value matches none of the enumerators above.
  return "";
}

}  // namespace bravindle
