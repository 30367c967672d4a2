/*
 * Parses a comma-separated filter text into a fallback level and a list of target directives, then
 * answers whether an event passes. parse fills both once; enabled and minimum only read them.
 * Without a level alone in the text, the fallback stays at info.
 */
#include "loops/log_dedup/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace fenra::server::loops::log_dedup {

namespace {

std::string_view trim(std::string_view text) {
  // isspace is undefined for negative char values, hence the cast.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// The "::" check keeps a prefix from matching inside a name: "net" matches "net" and "net::tls"
// but not "network".
bool prefix_matches(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::optional<base::log::Level> parse_level(std::string_view text) {
  std::string lower;
  for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return base::log::Level::kTrace;
  if (lower == "debug") return base::log::Level::kDebug;
  if (lower == "info") return base::log::Level::kInfo;
  if (lower == "warn" || lower == "warning") return base::log::Level::kWarn;
  if (lower == "error") return base::log::Level::kError;
  return std::nullopt;
}

LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    // Without a comma the count is npos, and substr then takes the whole rest as the last piece.
    const std::string_view piece = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(piece)) {
        // When several levels stand alone, the last one wins.
        filter.fallback_ = *level;
      } else if (!piece.empty()) {
        // A bare target name enables everything of it.
        filter.directives_.push_back({std::string(piece), base::log::Level::kTrace});
      }
      continue;
    }
    const std::string_view target = trim(piece.substr(0, eq));
    // A piece such as "=debug" or "net=loud" adds no directive.
    if (auto level = parse_level(trim(piece.substr(eq + 1))); level && !target.empty()) {
      filter.directives_.push_back({std::string(target), *level});
    }
  }
  return filter;
}

// With "net=error,net::tls=debug", a debug event of "net::tls::io" matches both directives and
// passes by the longer one. Between equal targets the earlier directive stays, as the length must
// be strictly greater.
bool LogFilter::enabled(base::log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (prefix_matches(d.target, target) &&
        (best == nullptr || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  const base::log::Level floor = best != nullptr ? best->level : fallback_;
  // Relies on the numeric values of Level rising with severity.
  return static_cast<int>(level) >= static_cast<int>(floor);
}

// The floor used by enabled is one of the levels compared here, so an event below the result is
// refused for every target.
base::log::Level LogFilter::minimum() const {
  base::log::Level lowest = fallback_;
  for (const Directive& d : directives_) {
    if (static_cast<int>(d.level) < static_cast<int>(lowest)) lowest = d.level;
  }
  return lowest;
}

}  // namespace fenra::server::loops::log_dedup
