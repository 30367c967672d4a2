/*
 * Builds the refusals of the drive handlers and writes their JSON. drive_refusal and
 * withdrawn_refusal fill only status, id and detail; a caller with more to say adds to extra
 * before body() or response() runs.
 */
#include "routes/drive/refusal.hpp"

#include <algorithm>

#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::drive {

DriveRefusal drive_refusal(int status, std::string reason_id, std::string detail) {
  return DriveRefusal{status, std::move(reason_id), std::move(detail), {}};
}

DriveRefusal withdrawn_refusal(const std::string& withdraws_id) {
  return drive_refusal(
      410, "drive.withdrawn",
      "withdrawn by its author \u2014 the bytes are no longer served anywhere (" + withdraws_id +
          ")");
}

std::string DriveRefusal::body() const {
  std::vector<std::pair<std::string, std::string>> members = extra;
  auto text = [](const std::string& s) {
    std::string out;
    base::json::write_string(s, out);
    return out;
  };
  members.emplace_back("detail", text(detail));
  members.emplace_back("error", text(reason_id));
  members.emplace_back("reason_id", text(reason_id));
  // Sorted as strings, so an extra member lands by its name: with `limit` added the order is
  // detail, error, limit, reason_id. Values from extra are appended below without escaping and
  // must be JSON text already.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    base::json::write_string(members[i].first, out);
    out.push_back(':');
    out += members[i].second;
  }
  out.push_back('}');
  return out;
}

}  // namespace fenra::server::routes::drive
