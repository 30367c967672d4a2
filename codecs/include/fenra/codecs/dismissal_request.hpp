#pragma once

// Reader of the objection dismissal body. There is no writer.
//
// The body must be one JSON object (an array, even one holding every value in order, is the
// wrong type, expecting "struct DismissalRequest"). `objection_id`, `dry_run`,
// `stamped_envelope` and `additional_scrubs` are taken by name as they come; every other member
// is set aside, and once the object has closed the action reference (`cohort`, `cohort_key_id`,
// `action_id`, `grounds`, all text) is read from what was set aside. So a missing `objection_id`
// is reported before any missing member of the action reference. Failures are json::ParseError
// at the reader's position; nothing is kept of a failed read.

#include <string_view>

#include "fenra/records/dismissal_request.hpp"

namespace fenra::codecs {

records::DismissalRequest read_dismissal_request_text(std::string_view text);

}  // namespace fenra::codecs
