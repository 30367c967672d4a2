#pragma once

// The media type and file name an upload declares, settled before anything is sealed or
// written: the type must be an RFC 6838 type/subtype (parameters after ";" ride along), and a
// given name is cut down to what can be shown safely in a download's content-disposition.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "routes/drive/refusal.hpp"

namespace fenra::server::routes::drive {

// None when `media_type` is a type and subtype of RFC 6838 restricted names, optionally
// followed by parameters; else 400 "drive.bad_media_type".
std::optional<DriveRefusal> check_media_type(std::string_view media_type);

// The name kept of `given`: the text after its last "/" or "\", without control and
// bidirectional-formatting characters, white space then dots then white space trimmed from
// both ends, cut to at most 255 bytes on a character boundary. Nothing left is 400
// "drive.bad_filename".
std::variant<std::string, DriveRefusal> clean_filename(std::string_view given);

}  // namespace fenra::server::routes::drive
