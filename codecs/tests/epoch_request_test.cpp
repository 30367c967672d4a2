// The epoch-key request: the "op" word picks the variant wherever it stands, the members follow
// it, and each misfit is refused with its own text.

#include "fenra/codecs/epoch_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

using records::EpochRequest;

std::string refusal(std::string_view text) {
  try {
    (void)read_epoch_request_text(text);
  } catch (const base::json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(EpochRequestReader, TheOpWordPicksTheVariantWhereverItStands) {
  EXPECT_EQ(read_epoch_request_text(
                R"({"stream_root":[0,255,7],"stream_id":"s-1","epoch":18446744073709551615,"op":"epoch_stream_nonce"})"),
            (EpochRequest{EpochRequest::Op::EpochStreamNonce, {0, 255, 7}, "s-1",
                          18446744073709551615u}));
  EXPECT_EQ(read_epoch_request_text(
                R"( {"op":"epoch_key","epoch":3,"stream_id":"","stream_root":[],"extra":{}} )"),
            (EpochRequest{EpochRequest::Op::EpochKey, {}, "", 3}));
}

TEST(EpochRequestReader, MisfitsAreRefusedWithTheirText) {
  const struct {
    const char* text;
    const char* expected;  // a part of the refusal
  } cases[] = {
      {R"({"op":"Epoch_Key","stream_root":[],"stream_id":"s","epoch":1})",
       "unknown variant `Epoch_Key`, expected `epoch_key` or `epoch_stream_nonce`"},
      {R"({"op":7,"stream_root":[],"stream_id":"s","epoch":1})", "invalid type: integer `7`"},
      {R"({"stream_root":[],"stream_id":"s","epoch":1})", "missing field `op`"},
      {R"({"op":"epoch_key","stream_root":[],"stream_id":"s","epoch":-1})", "integer `-1`"},
      {R"({"op":"epoch_key","stream_root":[256],"stream_id":"s","epoch":1})", "256"},
      {R"({"op":"epoch_key","stream_root":"AAEC","stream_id":"s","epoch":1})", "invalid type"},
      {R"({"op":"epoch_key","stream_root":[],"epoch":1})", "missing field `stream_id`"},
      {R"({"op":"epoch_key","stream_root":[],"stream_id":"s","epoch":1} x)", "trailing"},
  };
  for (const auto& c : cases) {
    const std::string got = refusal(c.text);
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.text << " -> " << got;
  }
}

}  // namespace
}  // namespace fenra::codecs
