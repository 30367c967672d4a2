#include "fenra/keyring/storage_descriptor.hpp"

#include <type_traits>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"

namespace fenra::keyring {
namespace {

namespace json = base::json;

// Whatever bytes a file name holds, the JSON text stays valid.
json::Value path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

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
