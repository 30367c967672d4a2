/*
 * Builds one JSON report out of selected lines of a process status file, the recorded node
 * identity and the compose status, and serves it over HTTP. Both routes share one handler, which
 * calls memory_report afresh for each request. The enabled flag stands apart from this path:
 * enable_diagnostics sets it, but neither the report nor the router consults it, so whoever mounts
 * the router decides whether the routes exist.
 */
#include "routes/diagnostics/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <string>

#include "node/compose_status.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "node/node_identity/node_identity.hpp"

namespace fenra::server::routes::diagnostics {

namespace {

namespace json = base::json;

std::atomic<bool> enabled{false};

constexpr std::array<std::string_view, 7> kStatusKeys = {"VmRSS",   "VmSwap",  "VmPeak", "VmSize",
                                                         "RssAnon", "RssFile", "Threads"};

// Returns a view into the caller's text, so it must be copied before that text changes. For "\t
// 1234 kB", first is 3 and last is 9, which gives the 7 characters "1234 kB".
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

json::Value proc_status(const char* path) {
  json::Object out;
  std::ifstream in(path);
  std::string line;
  // A file that failed to open ends this loop at once, leaving the object empty.
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key(line.data(), colon);
    if (std::find(kStatusKeys.begin(), kStatusKeys.end(), key) == kStatusKeys.end()) continue;
    // Key and value are copied into strings because both views point into line, which the next
    // getline overwrites.
    out.push_back(std::string(key),
                  json::Value(std::string(trimmed(std::string_view(line).substr(colon + 1)))));
  }
  return json::Value(std::move(out));
}

http::Response report_response(const http::Request&) {
  return http::Response::json(200, json::write_compact(memory_report()));
}

}  // namespace

void enable_diagnostics(std::string_view source) {
  enabled.store(true);
  base::log::info("fenra_server::diag",
                  "diagnostics ON \u2014 loopback-only memory report mounted; compose marks "
                  "record wall vs thread-CPU vs process-CPU per boot step (#549/#550)",
                  {{"source", std::string(source)}, {"route", std::string(kMemoryRoute)}});
}

bool diagnostics_on() noexcept { return enabled.load(); }

json::Value memory_report(const char* status_path) {
  json::Object report;
  report.push_back("proc", proc_status(status_path));
  report.push_back("node",
                   node::node_identity::node_identity_json(node::node_identity::recorded_node_identity()));
  // Parsed rather than added as text, so that it nests in the report as JSON instead of as a
  // quoted string.
  report.push_back("compose", json::parse(node::compose_status_json()));
  report.push_back("mallinfo2", json::Value());
  report.push_back("note", json::Value("mallinfo2 is glibc-only; this build is not gnu"));
  return json::Value(std::move(report));
}

http::Router diagnostics_router() {
  http::Router router;
  router.get(std::string(kMemoryRoute), report_response);
  router.post(std::string(kMemoryRoute) + "/trim", report_response);
  return http::with_loopback_guard(std::move(router));
}

}  // namespace fenra::server::routes::diagnostics
