#pragma once

// The event filter of the log subscriber: comma-separated directives, each a level alone (the
// default) or "target=level"; the longest target prefix that matches an event's target decides
// (a prefix matches at a "::" boundary). A piece that does not parse is ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/log.hpp"

namespace fenra::server::loops::log_dedup {

std::optional<base::log::Level> parse_level(std::string_view text);

class LogFilter {
 public:
  static LogFilter parse(std::string_view directives);

  bool enabled(base::log::Level level, std::string_view target) const;
  // The lowest level any directive lets through: the base filter's minimum.
  base::log::Level minimum() const;

 private:
  struct Directive {
    std::string target;
    base::log::Level level;
  };
  base::log::Level fallback_ = base::log::Level::kInfo;
  std::vector<Directive> directives_;
};

}  // namespace fenra::server::loops::log_dedup
