/*
 * Renders where a key is stored in two forms: a JSON object and a debug text. Both visit the same
 * variant and treat paths differently: JSON replaces ill-formed bytes to stay valid, while the
 * debug text keeps them as hex escapes. The debug text is built from the inside out: values are
 * quoted, an optional one is wrapped by some(), and structure() joins the fields. In the pretty
 * form each layer indents the text it receives, so inner layers need not know their depth.
 */
#include "fenra/keyring/storage_descriptor.hpp"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"

namespace fenra::keyring {
namespace {

namespace json = base::json;

// Whatever bytes a file name holds, the JSON text stays valid.
json::Value path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

// The result carries its own pair of quotes; quoted_path relies on that when it cuts them off.
std::string debug_quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// A path as the debug form quotes it: its UTF-8 runs escaped as texts are, each byte of an
// ill-formed sequence as \xHH, so the rendering names the exact bytes of the file name.
std::string quoted_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out = "\"";
  std::size_t run = 0;  // start of the pending well-formed run
  const auto flush = [&](std::size_t end) {
    if (end == run) return;
    const std::string q = debug_quoted(std::string_view(bytes).substr(run, end - run));
    // Drops the first and last character, the quotes debug_quoted adds, because the whole path
    // gets a single pair.
    out.append(q, 1, q.size() - 2);
  };
  for (std::size_t at = 0; at < bytes.size();) {
    const base::Utf8Char c = base::utf8_char_at(bytes, at);
    if (!c.well_formed) {
      // The pending good text has to go out before the bad bytes to keep their order. For the
      // bytes 61 FF 62, flush(1) writes a, the loop writes \xFF, run becomes 2, and the last flush
      // writes b.
      flush(at);
      for (std::size_t i = at; i < at + c.length; ++i) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
      }
      run = at + c.length;
    }
    at += c.length;
  }
  flush(bytes.size());
  out += '"';
  return out;
}

// A value's later lines one level deeper, for the pretty form.
std::string nested(std::string_view value) {
  std::string out;
  for (const char c : value) {
    out += c;
    // The first line stays as it is because the caller has already placed it after a name or an
    // indent.
    if (c == '\n') out += "    ";
  }
  return out;
}

struct Field {
  std::string_view name;
  std::string value;
};

std::string structure(std::string_view name, const std::vector<Field>& fields, bool alternate) {
  std::string out(name);
  // A name without fields stands alone, with no empty braces.
  if (fields.empty()) return out;
  if (alternate) {
    out += " {\n";
    for (const Field& f : fields) out += fmt::format("    {}: {},\n", f.name, nested(f.value));
    out += "}";
    return out;
  }
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: {}", fields[i].name, fields[i].value);
  }
  out += " }";
  return out;
}

// In the pretty form the value sits four spaces deep here; structure() nests the result again, so
// inside a field it ends up at eight.
std::string some(const std::string& value, bool alternate) {
  return alternate ? "Some(\n    " + nested(value) + ",\n)" : "Some(" + value + ")";
}

}  // namespace

std::string_view StorageDescriptor::kind() const noexcept {
  // Indexed by the variant's active alternative, so the order here must match the order in which
  // the alternatives are declared. Adding or moving one means changing this table too.
  constexpr std::string_view kKinds[] = {"hardware", "software_file", "software_os_keyring",
                                         "in_memory"};
  return kKinds[value.index()];
}

// An alternative without a branch below yields an object with just "kind".
json::Value StorageDescriptor::to_json() const {
  json::Object out;
  out.push_back("kind", kind());
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Hardware>) {
          out.push_back("hardware_type", name(v.hardware_type));
          // The key is written even without a path, with a default-constructed Value, so readers
          // find the same set of keys for hardware storage.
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

std::string StorageDescriptor::debug_string(bool alternate) const {
  return std::visit(
      [alternate](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Hardware>) {
          return structure("Hardware",
                           {{"hardware_type", std::string(name(v.hardware_type))},
                            {"blob_path", v.blob_path ? some(quoted_path(*v.blob_path), alternate)
                                                      : std::string("None")}},
                           alternate);
        } else if constexpr (std::is_same_v<T, SoftwareFile>) {
          return structure("SoftwareFile", {Field{"path", quoted_path(v.path)}}, alternate);
        } else if constexpr (std::is_same_v<T, SoftwareOsKeyring>) {
          return structure("SoftwareOsKeyring",
                           {{"backend", debug_quoted(v.backend)},
                            {"scope", std::string(debug_name(v.scope))}},
                           alternate);
        } else {
          return "InMemory";
        }
      },
      value);
}

}  // namespace fenra::keyring
