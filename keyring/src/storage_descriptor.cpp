#include "fenra/keyring/storage_descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::keyring {
namespace {

namespace json = base::json;

// The bytes of `text` with every maximal ill-formed UTF-8 sequence replaced by one U+FFFD (the
// Unicode standard's recommended practice), so that the JSON text stays valid whatever bytes a
// file name holds.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t b = byte(i);
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    }
    std::size_t len = 1;
    if (need > 0) {
      while (len <= need && i + len < text.size()) {
        const std::uint8_t c = byte(i + len);
        const bool ok = len == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
        if (!ok) break;
        ++len;
      }
    }
    if (need > 0 && len == need + 1) {
      out.append(text.substr(i, len));
    } else {
      out += "\xef\xbf\xbd";
    }
    i += len;
  }
  return out;
}

json::Value path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace

std::string_view StorageDescriptor::kind() const noexcept {
  constexpr std::string_view kKinds[] = {"hardware", "software_file", "software_os_keyring",
                                         "in_memory"};
  return kKinds[value.index()];
}

json::Value StorageDescriptor::to_json() const {
  json::Object out;
  out.push_back("kind", kind());
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Hardware>) {
          out.push_back("hardware_type", name(v.hardware_type));
          out.push_back("blob_path", v.blob_path ? path_text(*v.blob_path) : json::Value());
        } else if constexpr (std::is_same_v<T, SoftwareFile>) {
          out.push_back("path", path_text(v.path));
        } else if constexpr (std::is_same_v<T, SoftwareOsKeyring>) {
          out.push_back("backend", v.backend);
          out.push_back("scope", name(v.scope));
        }
      },
      value);
  return out;
}

std::string StorageDescriptor::serialize() const { return json::write_compact(to_json()); }

}  // namespace fenra::keyring
