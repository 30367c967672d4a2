#pragma once

// A regular expression that must match a whole text: no partial match, and `$` never admits a
// trailing newline. The patterns are the built-in registry's own, never outside input; the texts
// they judge are. Immutable after construction and shared freely between threads.

#include <memory>
#include <string>
#include <string_view>

namespace fenra::federation::namespaces {

class WholeTextPattern {
 public:
  // Compiles `pattern` (PCRE2 syntax, UTF and Unicode properties) for whole-text matching, JIT
  // where available. Throws std::invalid_argument with the engine's message when it does not
  // compile.
  explicit WholeTextPattern(std::string pattern);

  bool matches(std::string_view text) const;
  // The same answer, for a caller that knows whether `text` is ASCII (`ascii` true: it is, and
  // the check is skipped; false: it may not be, and PCRE2 checks the encoding).
  bool matches(std::string_view text, bool ascii) const;
  const std::string& source() const noexcept { return source_; }

 private:
  struct Compiled;
  std::string source_;
  std::shared_ptr<const Compiled> compiled_;
};

// `pattern` with every leading `^` and trailing `$` removed: the anchors whole-text matching
// makes redundant.
std::string strip_anchors(std::string_view pattern);

}  // namespace fenra::federation::namespaces
