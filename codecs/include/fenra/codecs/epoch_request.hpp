#pragma once

// The JSON form of an epoch-key request: an object tagged by the member "op" (anywhere among
// the members) whose word picks the variant; both variants carry `stream_root` (an array of
// integers 0..255), `stream_id` and `epoch` (an unsigned 64-bit integer).

#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/kinded.hpp"
#include "fenra/records/epoch_request.hpp"

namespace fenra::codecs {

namespace epoch_request_tables {
using records::EpochRequest;
inline constexpr auto kEpochKey = table<EpochRequest>(
    "variant EpochRequest::EpochKey", required("stream_root", &EpochRequest::stream_root),
    required("stream_id", &EpochRequest::stream_id), required("epoch", &EpochRequest::epoch));
inline constexpr auto kEpochStreamNonce = table<EpochRequest>(
    "variant EpochRequest::EpochStreamNonce", required("stream_root", &EpochRequest::stream_root),
    required("stream_id", &EpochRequest::stream_id), required("epoch", &EpochRequest::epoch));
}  // namespace epoch_request_tables

inline constexpr auto kEpochRequestForm = kinded<records::EpochRequest>(
    "EpochRequest", EnumForm::internal, "op", &records::EpochRequest::op,
    kind_variant(records::EpochRequest::Op::EpochKey, "epoch_key",
                 epoch_request_tables::kEpochKey),
    kind_variant(records::EpochRequest::Op::EpochStreamNonce, "epoch_stream_nonce",
                 epoch_request_tables::kEpochStreamNonce));

// One request from JSON text (nothing but white space after it). Throws base::json::ParseError
// with the failing step's text: "unknown variant `x`, expected one of `epoch_key`,
// `epoch_stream_nonce`", a missing member, a byte outside 0..255, a negative epoch.
records::EpochRequest read_epoch_request_text(std::string_view text);

}  // namespace fenra::codecs
