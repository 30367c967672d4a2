#pragma once

// Trimming of Unicode white space (the White_Space property) from UTF-8 text, as the drive
// trims resume tokens and file names.

#include <string_view>

namespace fenra::server::drive {

std::string_view trim_white_space(std::string_view text);

}  // namespace fenra::server::drive
