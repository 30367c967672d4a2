/*
 * Turns two sources, the owner's text setting and the directory's key records, into one roster
 * shape. `canonical_read_urls` reads the setting first and hands its strings to
 * `roster_from_entries`; when that accepts and refuses nothing, `canonical_server_hints` collects
 * the hints and `roster_from_hints` makes URLs of them. On both paths a key id stands at most once
 * among the accepted URLs. An exception from either read becomes the text alternative of the
 * result.
 */
#include "node/delivery/canonical_readers.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

#include "node/config_plane/config_plane.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::server::loops::delivery {

namespace {

constexpr std::string_view kConfigKey = "federation.canonical_read_urls";

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host of an ip hint, its port dropped; a bracketed IPv6 literal keeps its brackets.
std::string ip_host(std::string_view destination) {
  if (!destination.empty() && destination.front() == '[') {
    const std::size_t close = destination.find(']');
    if (close != std::string_view::npos) return std::string(destination.substr(0, close + 1));
  }
  const std::size_t colon = destination.rfind(':');
  // Only an all-digit tail counts as a port: `node:7000` gives `node`, while `node:abc` stays
  // whole.
  if (colon != std::string_view::npos && all_digits(destination.substr(colon + 1))) {
    return std::string(destination.substr(0, colon));
  }
  return std::string(destination);
}

}  // namespace

std::vector<CanonicalHint> canonical_server_hints(const engine::EngineServices& services) {
  std::vector<records::KeyRecord> records =
      services.directory->list_keys_by_identity_type("canonical");
  // Fixes the order of the hints, and so of the derived roster, whatever order the directory lists
  // the records in.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.key_id < b.key_id; });
  std::vector<CanonicalHint> hints;
  for (const records::KeyRecord& record : records) {
    // A record or hint of the wrong shape is passed over, so one malformed record does not cost
    // the others their URLs.
    if (!record.registration_envelope.is_object()) continue;
    const base::json::Value* list = record.registration_envelope.find("transport_hints");
    if (list == nullptr || !list->is_array()) continue;
    for (const base::json::Value& hint : list->as_array()) {
      if (!hint.is_object()) continue;
      const base::json::Value* kind = hint.find("kind");
      const base::json::Value* destination = hint.find("destination");
      if (kind == nullptr || !kind->is_string() || destination == nullptr ||
          !destination->is_string()) {
        continue;
      }
      hints.push_back({record.key_id, kind->as_string(), destination->as_string()});
    }
  }
  return hints;
}

CanonicalRoster roster_from_entries(const std::vector<std::string>& entries) {
  CanonicalRoster roster;
  for (const std::string& raw : entries) {
    const std::string entry(base::trim_unicode_white(raw));
    if (entry.empty()) continue;
    // The first `=` splits the entry, so a url may hold more of them: `k=u?a=b` gives key id `k`
    // and url `u?a=b`.
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      roster.refused.push_back("`" + entry +
                               "`: no key id \u2014 entries are `key_id=url`, because a URL alone "
                               "says nothing about whose signature to accept");
      continue;
    }
    const std::string key_id(base::trim_unicode_white(std::string_view(entry).substr(0, equals)));
    const std::string url = without_trailing_slashes(
        base::trim_unicode_white(std::string_view(entry).substr(equals + 1)));
    if (key_id.empty() || url.empty()) {
      roster.refused.push_back("`" + entry + "`: empty key id or url");
      continue;
    }
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      roster.refused.push_back("`" + entry + "`: url must start with http:// or https://");
      continue;
    }
    // Looks at accepted entries only. A refused entry does not claim its key id, so a later
    // well-formed one for the same key is still accepted.
    bool seen = false;
    for (const CanonicalReadUrl& accepted : roster.canonicals) seen |= accepted.key_id == key_id;
    if (seen) {
      roster.refused.push_back("`" + entry + "`: a second url for canonical `" + key_id +
                               "` \u2014 one read per canonical; the first entry wins");
      continue;
    }
    roster.canonicals.push_back({key_id, url, "config"});
  }
  return roster;
}

CanonicalRoster roster_from_hints(const std::vector<CanonicalHint>& hints) {
  CanonicalRoster roster;
  for (const CanonicalHint& hint : hints) {
    CanonicalReadUrl entry;
    entry.key_id = hint.key_id;
    if (hint.kind == "ip") {
      // The hint's own port is replaced by the read API's: destination `node:7000` gives host
      // `node` and port 4243.
      entry.url = "http://" + ip_host(base::trim_unicode_white(hint.destination)) + ":" +
                  std::to_string(kReadApiPort);
      entry.url_source = "derived_from_ip_hint";
    } else if (hint.kind == "http" || hint.kind == "https") {
      entry.url = without_trailing_slashes(hint.destination);
      entry.url_source = "http_hint";
    } else {
      continue;
    }
    // Keeps one URL per key id. The first hint stays, except that an http hint overwrites a URL
    // guessed from an ip hint, in place, so the roster's order does not change.
    CanonicalReadUrl* existing = nullptr;
    for (CanonicalReadUrl& held : roster.canonicals) {
      if (held.key_id == entry.key_id) existing = &held;
    }
    if (existing == nullptr) {
      roster.canonicals.push_back(std::move(entry));
    } else if (existing->url_source == "derived_from_ip_hint" && entry.url_source == "http_hint") {
      existing->url = std::move(entry.url);
      existing->url_source = std::move(entry.url_source);
    }
  }
  return roster;
}

RosterReading canonical_read_urls(const node::config_plane::ConfigPlane& plane,
                                  const engine::EngineServices& services) {
  std::optional<std::vector<std::string>> entries;
  try {
    entries = node::config_plane::read_config_string_list(plane, kConfigKey);
  } catch (const std::exception& error) {
    return "read config `" + std::string(kConfigKey) + "`: " + error.what();
  }
  if (entries) {
    CanonicalRoster configured = roster_from_entries(*entries);
    // Refused entries alone are enough to return here. Falling through to the hints would hide a
    // mistyped setting behind derived URLs.
    if (!configured.canonicals.empty() || !configured.refused.empty()) return configured;
  }
  try {
    return roster_from_hints(canonical_server_hints(services));
  } catch (const std::exception& error) {
    return std::string("read the baked canonical records: ") + error.what();
  }
}

}  // namespace fenra::server::loops::delivery
