/*
 * Reads a list of SeatAdd from an already parsed value, using the type's default kind.
 */
#include "fenra/codecs/seat_add.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

std::vector<records::SeatAdd> read_seat_adds(const base::json::Value& value) {
  detail::ValueSource source(value);
  return detail::read_kind(source, default_kind<std::vector<records::SeatAdd>>());
}

}  // namespace fenra::codecs
