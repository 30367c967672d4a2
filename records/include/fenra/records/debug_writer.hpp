#pragma once

// The standard debug text of the node's records and enumerations, plain and alternate form:
//
//   unit variant         Name
//   tuple variant        Name(a, b)
//   record / struct      Name { a: x, b: y }
//   text                 "quoted \"and\" escaped"
//   optional             None | Some(x)
//   sequence             [a, b]
//   map                  {"k": v}
//
// The alternate form puts every field, element or entry on its own line, indented by four spaces,
// with a trailing comma; a nested value's later lines are indented one more level. Empty
// sequences and maps print as [] and {} in both forms. Records and the error types built over them
// (federation's) render with it; callers render through the debug_text functions of each type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/text.hpp"

namespace fenra::records::debug_detail {

class DebugWriter {
 public:
  explicit DebugWriter(bool alternate) : alternate_(alternate) {}

  bool alternate() const { return alternate_; }

  std::string text(std::string_view v) const {
    return base::quoted_debug(v, base::DebugEscapes::kUnicodeControls);
  }
  std::string flag(bool v) const { return v ? "true" : "false"; }
  std::string number(std::uint64_t v) const { return std::to_string(v); }
  std::string number(std::int64_t v) const { return std::to_string(v); }
  // A float keeps a fractional part, so a whole number prints as "1.0".
  std::string real(double v) const;

  std::string optional(const std::optional<std::string>& v) const {
    return v ? tuple("Some", {text(*v)}) : "None";
  }
  std::string texts(const std::vector<std::string>& items) const {
    std::vector<std::string> rendered;
    rendered.reserve(items.size());
    for (const auto& item : items) rendered.push_back(text(item));
    return sequence(rendered);
  }

  // Already rendered elements between square brackets.
  std::string sequence(const std::vector<std::string>& values) const {
    return enclose("[", values, "]");
  }
  // Already rendered (key, value) entries between braces, "key: value".
  std::string map(const std::vector<std::pair<std::string, std::string>>& entries) const {
    std::vector<std::string> joined;
    joined.reserve(entries.size());
    for (const auto& [key, value] : entries) joined.push_back(key + ": " + value);
    return enclose("{", joined, "}");
  }

  std::string tuple(std::string_view name, const std::vector<std::string>& values) const {
    if (values.empty()) return std::string(name);
    return std::string(name) + enclose("(", values, ")");
  }

  std::string structure(std::string_view name,
                        const std::vector<std::pair<std::string_view, std::string>>& fields) const;

 private:
  std::string enclose(std::string_view open, const std::vector<std::string>& values,
                      std::string_view close) const;

  bool alternate_;
};

}  // namespace fenra::records::debug_detail
