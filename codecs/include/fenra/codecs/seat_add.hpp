#pragma once

// The `add` list of an accord roster change, read from a parsed JSON value: an array of seats,
// each {"key_id", "role"} (members of other names skipped, a repeated one refused) or the
// positional array of one or two elements ("struct SeatAdd with 2 elements"). `key_id` is a
// required string; `role` a string, or null or absent for none. Anything but an array is refused;
// a failed element fails the whole list.

#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/seat_add.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::SeatAdd> =
    table<records::SeatAdd>("SeatAdd", required("key_id", &records::SeatAdd::key_id),
                            optional_omitted("role", &records::SeatAdd::role));

// Throws ValueReadError.
std::vector<records::SeatAdd> read_seat_adds(const base::json::Value& value);

}  // namespace fenra::codecs
