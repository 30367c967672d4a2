// The seven GET handlers of the lens read API and the route table that mounts them. Every
// engine read is get_detection_events: at most the 1000 newest matching events, newest first;
// until, the minimum severity, paging and lookup by id are applied here on that result.

#include <charconv>
#include <map>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/lens_views.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/lens/detection.hpp"
#include "fenra/lens/detection_store.hpp"
#include "fenra/lens/trace.hpp"
#include "role/read_api_state.hpp"

namespace fenra::lens {

namespace http = server::http;
namespace json = base::json;

namespace {

// ---- query strings ----------------------------------------------------------------------------

struct QueryRefusal {
  // Follows the fixed prefix in query_refused; thrown while parameters are parsed and caught by
  // guarded.
  std::string reason;
};

// Gives 0 to 15, or -1 for other characters, which form_decode tests before it uses the number.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so its output is not decoded again: "a%2Bb+c" gives "a+b c" and "%2541"
// gives "%41". A percent sign without two hex digits after it is copied as it stands, so "50%"
// comes through unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The known parameters of a query type, each at most once; unknown names are ignored.
std::map<std::string, std::string> decode_query(std::string_view query,
                                                std::initializer_list<std::string_view> known) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Cuts the pair off the front. After the last one the rest becomes empty, which ends the loop;
    // "a=1&&b=2" has an empty pair in the middle, which is skipped.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Splitting comes before decoding, so an encoded '&' or '=' stays part of its value. The first
    // '=' separates, so "cursor=a=b" has the value "a=b"; a pair without one is all name and gets
    // an empty value.
    const std::string name = form_decode(pair.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    bool is_known = false;
    for (std::string_view k : known) is_known = is_known || k == name;
    // Names are compared after decoding, so "page%5Fsize" counts as page_size. Unknown names leave
    // before the emplace and may therefore repeat.
    if (!is_known) continue;
    // emplace keeps the first value and reports the clash, so a repeated parameter is refused
    // instead of one value silently winning.
    if (!out.emplace(name, value).second) throw QueryRefusal{"duplicate field `" + name + "`"};
  }
  return out;
}

// An absent parameter gives nullopt, for which the handlers take 100; a malformed one is refused,
// not replaced by that default. Zero is accepted and leads to a page without items.
std::optional<std::uint32_t> page_size_of(const std::map<std::string, std::string>& q) {
  const auto it = q.find("page_size");
  if (it == q.end()) return std::nullopt;
  std::string_view text = it->second;
  // from_chars takes no leading plus, so one is removed: "+5" reads as 5, while "++5" fails at the
  // second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Tested ahead of ec, because from_chars reports empty input as an invalid argument and the
  // message would then speak of a bad digit. A lone "+" ends here as well.
  if (text.empty()) throw QueryRefusal{"page_size: cannot parse integer from empty string"};
  if (ec == std::errc::result_out_of_range) {
    throw QueryRefusal{"page_size: number too large to fit in target type"};
  }
  // from_chars stops at the first non-digit and still reports success, so "12x" would pass as 12
  // without the test of end.
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw QueryRefusal{"page_size: invalid digit found in string"};
  }
  return value;
}

std::optional<base::Instant> instant_of(const std::map<std::string, std::string>& q,
                                        const char* name) {
  const auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  try {
    return base::parse_rfc3339_strict(it->second);
  } catch (const base::InstantParseError& e) {
    // Puts the parameter's name in front of the parser's message, so the sender can tell which of
    // two instants was bad.
    throw QueryRefusal{std::string(name) + ": " + e.what()};
  }
}

// Keeps absent and empty apart: no detector gives nullopt, "detector=" gives an empty string that
// is passed on as a value.
std::optional<std::string> text_of(const std::map<std::string, std::string>& q, const char* name) {
  const auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

http::Response query_refused(const QueryRefusal& refusal) {
  http::Response response;
  response.status = 400;
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = "Failed to deserialize query string: " + refusal.reason;
  return response;
}

// ---- the engine read --------------------------------------------------------------------------

struct ReadFailure {
  std::string text;
};

// Uses state.engine unchecked, so the handlers test it first. Exceptions of the read become
// ReadFailure, which lets guarded tell them from errors raised elsewhere in a handler.
std::vector<DetectionEvent> read_events(const ReadApiState& state,
                                        const store::DetectionEventFilter& filter) {
  try {
    return get_detection_events(*state.engine, filter);
  } catch (const std::exception& e) {
    throw ReadFailure{e.what()};
  }
}

http::Response engine_unavailable() {
  return ApiError{503, "engine_unavailable", "Engine not initialized"}.response();
}

// False when the setting is absent, when it holds an empty callable or when the call says no.
// Handlers ask once per request, before the read, so all items of one answer have the same
// fidelity.
bool summary_only(const ReadApiState& state) {
  return state.serve_fidelity && *state.serve_fidelity && (*state.serve_fidelity)();
}

std::string view_json(const DetectionEvent& event, bool summary) {
  records::DetectionEventView view = detection_event_view(event);
  // Reduces the view, not the event, and has to come before the view is written out.
  if (summary) view.make_summary();
  std::string out;
  codecs::write_detection_event_view(view, out);
  return out;
}

// Expects select's result, which may hold one event more than size. That extra one is not written;
// it shows that more events follow. With size 100 and 101 selected, 100 are written and
// next_cursor is the id at index 99.
http::Response page(const std::vector<const DetectionEvent*>& selected, std::uint32_t size,
                    bool summary) {
  std::string body = "{\"items\":[";
  const std::size_t shown = std::min<std::size_t>(selected.size(), size);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) body += ",";
    body += view_json(*selected[i], summary);
  }
  body += "],\"next_cursor\":";
  // The test of size also guards the index: with size 0 and one event selected, size - 1 would
  // wrap around.
  if (selected.size() > size && size > 0) {
    json::write_string(selected[size - 1]->detection_id, body);
  } else {
    body += "null";
  }
  if (summary) body += ",\"row_fidelity\":\"summary_only\"";
  body += "}";
  return http::Response::json(200, std::move(body));
}

// Walks the events in order, keeping those that pass, up to size + 1 of them.
template <typename Keep>
std::vector<const DetectionEvent*> select(const std::vector<DetectionEvent>& events,
                                          std::uint32_t size, Keep&& keep) {
  std::vector<const DetectionEvent*> out;
  for (const DetectionEvent& e : events) {
    if (!keep(e)) continue;
    // Stores addresses into events, so the caller's vector must outlive the result and must not
    // change meanwhile.
    out.push_back(&e);
    if (out.size() > size) break;
  }
  return out;
}

// Runs a handler body, turning a query refusal into the plain-text 400 and a failed read into
// 500 internal_error.
template <typename Body>
http::Response guarded(Body&& body) {
  // Catches just these two types; other exceptions pass through to whoever called the handler.
  try {
    return body();
  } catch (const QueryRefusal& refusal) {
    return query_refused(refusal);
  } catch (const ReadFailure& failure) {
    return ApiError{500, "internal_error", failure.text}.response();
  }
}

// ---- the handlers -----------------------------------------------------------------------------

http::Response scores(const ReadApiState& state, const http::Request& request) {
  return guarded([&] {
    const auto q = decode_query(
        request.query, {"trace_id", "agent_id_hash", "since", "until", "page_size", "cursor"});
    const std::uint32_t size = page_size_of(q).value_or(100);
    const std::optional<base::Instant> since = instant_of(q, "since");
    const std::optional<base::Instant> until = instant_of(q, "until");
    // Comes after the parameters are parsed, so within this handler a malformed query gets its 400
    // even when there is no engine.
    if (!state.engine) return engine_unavailable();
    const bool summary = summary_only(state);
    // since narrows the read itself, while until, which includes its own instant, is applied to
    // the events that come back.
    const auto events = read_events(state, {text_of(q, "trace_id"), std::nullopt, since});
    return page(
        select(events, size, [&](const DetectionEvent& e) { return !until || e.ts <= *until; }),
        size, summary);
  });
}

http::Response scores_of_trace(const ReadApiState& state, const http::Request& request) {
  return guarded([&] {
    const std::string trace_id(request.param("trace_id").value_or(""));
    if (!state.engine) return engine_unavailable();
    const bool summary = summary_only(state);
    const auto events = read_events(state, {trace_id, std::nullopt, std::nullopt});
    // An empty read is the sole sign of an unknown trace, so a trace that has no detection events
    // gets the same 404.
    if (events.empty()) {
      return ApiError{404, "not_found", "trace_id " + trace_id + " not found"}.response();
    }
    std::vector<const DetectionEvent*> all;
    for (const DetectionEvent& e : events) all.push_back(&e);
    // Passing the full count as the page size writes every event read and leaves next_cursor null.
    return page(all, static_cast<std::uint32_t>(all.size()), summary);
  });
}

http::Response detection_events(const ReadApiState& state, const http::Request& request) {
  return guarded([&] {
    const auto q = decode_query(request.query,
                                {"detector", "severity", "since", "until", "page_size", "cursor"});
    const std::uint32_t size = page_size_of(q).value_or(100);
    const std::optional<base::Instant> since = instant_of(q, "since");
    const std::optional<base::Instant> until = instant_of(q, "until");
    Severity minimum = Severity::Info;
    if (const auto word = text_of(q, "severity")) {
      const std::optional<Severity> parsed = parse_severity(*word);
      // Answered as a JSON error with its own code, unlike the plain-text refusals of the other
      // parameters, and before the engine is looked at.
      if (!parsed) {
        return ApiError{400, "invalid_severity", "unknown severity " + lens::quoted(*word)}
            .response();
      }
      minimum = *parsed;
    }
    if (!state.engine) return engine_unavailable();
    const bool summary = summary_only(state);
    const auto events = read_events(state, {std::nullopt, text_of(q, "detector"), since});
    return page(select(events, size,
                       [&](const DetectionEvent& e) {
                         // The comparison follows the order of the Severity enumerators, so
                         // reordering them would change which events pass.
                         return e.severity >= minimum && (!until || e.ts <= *until);
                       }),
                size, summary);
  });
}

http::Response detection_event(const ReadApiState& state, const http::Request& request) {
  return guarded([&] {
    const std::string raw(request.param("detection_id").value_or(""));
    // Both this id and the stored ones are normalized before they are compared, so differences in
    // spelling that normalize_uuid removes do not hide a match. The error texts repeat the id as
    // it was sent.
    const std::optional<std::string> id = normalize_uuid(raw);
    if (!id) return ApiError{400, "invalid_detection_id", "not a valid UUID: " + raw}.response();
    if (!state.engine) return engine_unavailable();
    const bool summary = summary_only(state);
    const auto events = read_events(state, {});
    for (const DetectionEvent& e : events) {
      if (normalize_uuid(e.detection_id) == id) {
        return http::Response::json(200, view_json(e, summary));
      }
    }
    return ApiError{404, "not_found", "detection_id " + raw + " not found"}.response();
  });
}

http::Response conformity_aggregate(const ReadApiState& state, const http::Request& request) {
  return guarded([&] {
    const auto q = decode_query(request.query, {"window_start", "window_end", "detector"});
    const std::optional<base::Instant> start_given = instant_of(q, "window_start");
    const std::optional<base::Instant> end_given = instant_of(q, "window_end");
    const std::optional<std::string> detector = text_of(q, "detector");
    // Without window_end the window ends now, and without window_start it begins 86400 seconds
    // before its end. An end given alone at noon therefore covers the day up to that noon.
    const base::Instant end = end_given.value_or(base::Instant::now());
    base::Instant start;
    if (start_given) {
      start = *start_given;
    } else {
      // Subtracting a day from an end this close to the smallest 64-bit value would overflow,
      // which is undefined for signed integers.
      if (end.seconds < INT64_MIN + 86400) {
        return ApiError{400, "invalid_window", "window_end leaves no room for a one-day window"}
            .response();
      }
      start = base::Instant{end.seconds - 86400, end.nanos};
    }
    if (!state.engine) return engine_unavailable();
    const auto events = read_events(state, {std::nullopt, detector, start});
    std::uint32_t scored = 0, numeric = 0, indeterminate = 0, unavailable = 0;
    std::uint32_t info = 0, warning = 0, critical = 0;
    std::vector<std::pair<std::string, std::uint32_t>> fires;
    for (const DetectionEvent& e : events) {
      // Both ends of the window count as inside. A start later than the end leaves nothing, and
      // the answer then has zero counts and not an error.
      if (e.ts < start || e.ts > end || (detector && e.detector != *detector)) continue;
      // A kept event adds one here, one to a conformity counter and one to a severity counter, so
      // each of those two groups sums to scored.
      ++scored;
      (e.conformity_variant == ConformityVariant::Numeric         ? numeric
       : e.conformity_variant == ConformityVariant::Indeterminate ? indeterminate
                                                                  : unavailable)++;
      (e.severity == Severity::Info      ? info
       : e.severity == Severity::Warning ? warning
                                         : critical)++;
      // A linear search over a vector keeps detectors in the order in which they first appear in
      // the read, and the JSON object is filled in that order.
      auto it = std::find_if(fires.begin(), fires.end(),
                             [&](const auto& f) { return f.first == e.detector; });
      if (it == fires.end()) {
        fires.emplace_back(e.detector, 1);
      } else {
        ++it->second;
      }
    }
    json::Object counts;
    for (const auto& [name, n] : fires)
      counts.push_back(name, json::Value(static_cast<std::uint64_t>(n)));
    auto num = [](std::uint32_t n) { return json::Value(static_cast<std::uint64_t>(n)); };
    const json::Value body = json::Object{
        {"window_start", base::format_rfc3339(start)},
        {"window_end", base::format_rfc3339(end)},
        {"traces_scored", num(scored)},
        {"conformity_numeric", num(numeric)},
        {"conformity_indeterminate", num(indeterminate)},
        {"conformity_unavailable", num(unavailable)},
        {"detector_fire_counts", std::move(counts)},
        {"severity_info", num(info)},
        {"severity_warning", num(warning)},
        {"severity_critical", num(critical)},
    };
    return http::Response::json(200, json::write_compact(body));
  });
}

http::Response calibration_bundles(const ReadApiState& state, const http::Request&) {
  const std::int32_t v = state.vantrel_calibration_version;
  std::vector<records::CalibrationVersionEntry> entries;
  // Version 0 is listed as a single entry with the flag set. For version 3 the loop gives 1, 2 and
  // 3 with the flag on 3 alone; a negative version gives an empty list.
  if (v == 0) entries.push_back({0, std::nullopt, true});
  for (std::int32_t n = 1; n <= v; ++n) entries.push_back({n, std::nullopt, n == v});
  std::string out;
  codecs::write_calibration_version_entries(entries, out);
  return http::Response::json(200, std::move(out));
}

http::Response calibration_bundle(const ReadApiState& state, const http::Request& request) {
  const std::string raw(request.param("version").value_or(""));
  // An optional sign, then at least one decimal digit and nothing else, within 32 bits.
  std::string_view digits = raw;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  bool valid = !digits.empty();
  for (const char c : digits) {
    // Checking magnitude before the next digit keeps it from wrapping: at most 2147483648 * 10 + 9
    // is computed, which fits in 64 bits however long the input is.
    if (c < '0' || c > '9' || magnitude > 0x80000000ULL) {
      valid = false;
      break;
    }
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The negative range reaches one further, so "-2147483648" is accepted as a number and
  // "2147483648" is not.
  if (!valid || magnitude > (negative ? 0x80000000ULL : 0x7fffffffULL)) {
    return ApiError{400, "invalid_version", "version must be an integer, got " + lens::quoted(raw)}
        .response();
  }
  // Negated in 64 bits, because 2147483648 has no positive form in 32 bits.
  const std::int64_t n64 =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  const auto n = static_cast<std::int32_t>(n64);
  const std::int32_t v = state.vantrel_calibration_version;
  // A well-formed number outside 1 to v is a 404, not a 400: with v at 3, both "-1" and "4" end
  // here, while "+3" finds the last version.
  if (n < 1 || n > v) {
    return ApiError{404, "not_found",
                    "calibration bundle version " + std::to_string(n) + " not found"}
        .response();
  }
  std::string out;
  codecs::write_calibration_version_entry({n, std::nullopt, n == v}, out);
  return http::Response::json(200, std::move(out));
}

}  // namespace

http::Router lens_read_api_router(const ReadApiState& state) {
  // One copy shared by all the route functions, which keep it alive; later changes to the caller's
  // object do not reach them.
  auto shared = std::make_shared<const ReadApiState>(state);
  using Body = http::Response (*)(const ReadApiState&, const http::Request&);
  const std::pair<const char*, Body> routes[] = {
      {"/scores", scores},
      {"/scores/{trace_id}", scores_of_trace},
      {"/detection_events", detection_events},
      {"/detection_events/{detection_id}", detection_event},
      {"/manifold_conformity_aggregate", conformity_aggregate},
      {"/calibration_bundles", calibration_bundles},
      {"/calibration_bundles/{version}", calibration_bundle},
  };
  http::Router router;
  for (const auto& [path, body] : routes) {
    // Captures the function pointer by value, so the route does not depend on the local table
    // after this function returns.
    router.route(
        state.api_root + path, "GET",
        [shared, body](const http::Request& request) { return body(*shared, request); },
        http::Run::kBlocking);
  }
  // The handlers do not look at the signature headers themselves, so without this layer they would
  // answer unsigned requests.
  router.layer(signed_request_gate(state));
  return router;
}

}  // namespace fenra::lens
