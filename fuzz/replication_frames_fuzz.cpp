// fuzz-links: fenra::edge
// Feeds arbitrary payloads to the replication frame decoder. A payload is no frame, a frame
// error, or a frame whose message, written again in the same form, decodes to the same frame.
// Any other exception, or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fenra/edge/replication/protocol.hpp"

using namespace fenra::edge::replication;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<DecodedFrame> frame;
  try {
    frame = decode_frame(std::span<const std::uint8_t>(data, size));
  } catch (const FrameError&) {
    return 0;
  }
  if (!frame) return 0;
  const std::vector<std::uint8_t> again =
      frame->reply ? encode_frame_v3(frame->message, *frame->reply ? kFlagReply : 0, frame->round)
                   : encode_frame(frame->message, data[4]);
  const std::optional<DecodedFrame> back = decode_frame(again);
  if (!back || !(back->message == frame->message) || back->reply != frame->reply ||
      back->round != frame->round)
    std::abort();
  return 0;
}
