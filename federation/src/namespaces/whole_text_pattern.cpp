#include "fenra/federation/namespaces/whole_text_pattern.hpp"

#include <regex>
#include <stdexcept>

namespace fenra::federation::namespaces {

struct WholeTextPattern::Compiled {
  std::regex expression;
};

WholeTextPattern::WholeTextPattern(std::string pattern) : source_(std::move(pattern)) {
  try {
    // regex_match needs the whole text; the group keeps an alternation from escaping it.
    compiled_ = std::make_shared<const Compiled>(
        Compiled{std::regex("(?:" + strip_anchors(source_) + ")", std::regex::ECMAScript)});
  } catch (const std::regex_error& error) {
    throw std::invalid_argument(error.what());
  }
}

bool WholeTextPattern::matches(std::string_view text) const {
  return std::regex_match(text.begin(), text.end(), compiled_->expression);
}

std::string strip_anchors(std::string_view pattern) {
  while (pattern.starts_with('^')) pattern.remove_prefix(1);
  // A trailing `\$` is an escaped dollar, not an anchor.
  while (pattern.ends_with('$') && !(pattern.size() >= 2 && pattern[pattern.size() - 2] == '\\'))
    pattern.remove_suffix(1);
  return std::string(pattern);
}

}  // namespace fenra::federation::namespaces
