#pragma once

// The body of every signed-record feed request: `since` and `limit`, in that order.
//
//   {"ListSignedFamiliesSince":{"since":["2025-03-01T10:00:00Z","fam-1"],"limit":100}}
//   {"ListSignedFamiliesSince":[null,100]}
//
// `since` is the resume position as one value, the two-element array [instant, id] (no form
// carries one without the other); absent or null is none, and the writer always writes it, as
// null for none. In the positional form it must be given. `limit` is a u32, required, carried
// unchanged. The instant is read leniently (any offset, T/t/space, UTC) and held in UTC; it is
// written with Z and the fewest of 0, 3, 6 or 9 fraction digits.

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/records/directory_op.hpp"

namespace fenra::codecs {

// The body table of one feed request type (a records::FeedRequest subtype), named as the
// request enumeration names its struct variants ("variant DirectoryOp::<Name>").
template <typename Feed>
constexpr auto feed_body_fields(std::string_view variant_name) {
  static_assert(std::is_base_of_v<records::FeedRequest, Feed>);
  using Since = std::optional<records::FeedPosition>;
  return table<Feed>(
      variant_name,
      in_array_required(optional_null("since", static_cast<Since Feed::*>(&Feed::since),
                                      pair_of(Timestamp{}, Text{}))),
      required("limit", static_cast<std::uint32_t Feed::*>(&Feed::limit)));
}

}  // namespace fenra::codecs
