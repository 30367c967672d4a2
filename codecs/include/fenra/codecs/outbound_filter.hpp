#pragma once

// The JSON form of the outbound-queue filter. Every key of the object form may be absent or
// null; the array form needs all five elements, each of which may be null. Only the capsule's
// callers write a filter, inside a `ListOutbound` operation: conditions that are not set are
// left out there, so the empty filter is {}.

#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/outbound_filter.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::OutboundStatus> =
    word_table<records::OutboundStatus>("OutboundStatus", EnumForm::external,
                                        {{records::OutboundStatus::Pending, "Pending"},
                                         {records::OutboundStatus::Sending, "Sending"},
                                         {records::OutboundStatus::AwaitingAck, "AwaitingAck"},
                                         {records::OutboundStatus::Delivered, "Delivered"},
                                         {records::OutboundStatus::Abandoned, "Abandoned"}});

template <>
inline constexpr auto fields<records::OutboundFilter> = table<records::OutboundFilter>(
    "OutboundFilter",
    in_array_required(optional_omitted("status", &records::OutboundFilter::status)),
    in_array_required(optional_omitted("destination_key_id",
                                       &records::OutboundFilter::destination_key_id)),
    in_array_required(optional_omitted("sender_key_id", &records::OutboundFilter::sender_key_id)),
    in_array_required(optional_omitted("message_type", &records::OutboundFilter::message_type)),
    in_array_required(optional_omitted("enqueued_after",
                                       &records::OutboundFilter::enqueued_after)));

// One filter where `reader` stands, leaving the rest of the input to the caller; and a whole
// document from outside bytes (strings checked to be UTF-8). Both throw json::ParseError.
records::OutboundFilter read_outbound_filter(base::json::Reader& reader);
records::OutboundFilter read_outbound_filter_bytes(std::string_view bytes);

}  // namespace fenra::codecs
