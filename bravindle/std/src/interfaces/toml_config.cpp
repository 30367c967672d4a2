#include "bravindle/std/toml_config.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include <toml++/toml.h>

#include "fenra/base/json/value.hpp"

namespace bravindle::interfaces {
namespace {

namespace json = fenra::base::json;

// A float keeps a fraction or an exponent in its text, so that no integer field takes it.
json::Value float_value(double d) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return json::Value(json::Number{std::move(text)});
}

json::Value to_tree(const toml::node& node) {
  if (const auto* s = node.as_string()) return json::Value(s->get());
  if (const auto* i = node.as_integer()) return json::Value(static_cast<std::int64_t>(i->get()));
  if (const auto* f = node.as_floating_point()) return float_value(f->get());
  if (const auto* b = node.as_boolean()) return json::Value(b->get());
  if (const auto* a = node.as_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(to_tree(e));
    return json::Value(std::move(out));
  }
  if (const auto* t = node.as_table()) {
    json::Object out;
    for (const auto& [k, v] : *t) out.push_back(std::string(k.str()), to_tree(v));
    return json::Value(std::move(out));
  }
  // Dates and times: no field takes one.
  return json::Value();
}

std::string_view line_of(std::string_view text, std::size_t line) {
  for (std::size_t n = 1; n < line; ++n) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

}  // namespace

Result<ConfigFile, std::string> parse_toml_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Err{fmt::format("TOML parse error at line {}, column {}\n  | {}\n{}", at.line, at.column,
                           line_of(text, at.line), e.description())};
  }
  json::Object tree;
  for (const auto& [k, v] : root) tree.push_back(std::string(k.str()), to_tree(v));
  try {
    return read_config_file(tree);
  } catch (const InterfaceConfigError& e) {
    return Err{std::string(e.what())};
  }
}

Result<ConfigFile, std::string> load_config_file(const std::filesystem::path& path) {
  std::error_code status_error;
  if (!std::filesystem::exists(path, status_error)) return ConfigFile{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err{"Failed to read config: " + std::string(std::strerror(errno))};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err{"Failed to read config: " + std::string(std::strerror(errno))};
  const std::string shown = path.string();
  // The part after the last dot of the name; a name whose only dot leads it has none.
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  const bool toml_name = dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "toml";
  if (toml_name) {
    auto r = parse_toml_config(text);
    if (!r.ok()) return Err{fmt::format("Failed to parse TOML config {}: {}", shown, r.error())};
    return r;
  }
  if (text.find("[[") != std::string::npos) {
    auto r = parse_ini_config(text);
    if (!r.ok()) return Err{fmt::format("Failed to parse INI config {}: {}", shown, r.error())};
    return r;
  }
  auto as_toml = parse_toml_config(text);
  if (as_toml.ok()) return as_toml;
  auto as_ini = parse_ini_config(text);
  if (as_ini.ok()) return as_ini;
  return Err{fmt::format("Failed to parse config {}: not valid Reticulum INI ({}) and not valid "
                         "TOML ({})",
                         shown, as_ini.error(), as_toml.error())};
}

}  // namespace bravindle::interfaces
