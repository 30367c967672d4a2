#pragma once
// The one refusal form of every drive handler: a status and the JSON object {detail, error,
// reason_id} (error repeats reason_id), members in ascending name order.

#include <string>
#include <utility>
#include <vector>

#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::drive {

struct DriveRefusal {
  int status = 0;
  std::string reason_id;
  std::string detail;
  // Further members some refusals carry (name, JSON text), merged in name order.
  std::vector<std::pair<std::string, std::string>> extra;

  std::string body() const;
  http::Response response() const { return http::Response::json(status, body()); }
};

DriveRefusal drive_refusal(int status, std::string reason_id, std::string detail);

// 410 "drive.withdrawn", naming the standing withdrawal (not the file it withdraws).
DriveRefusal withdrawn_refusal(const std::string& withdraws_id);

}  // namespace fenra::server::routes::drive
