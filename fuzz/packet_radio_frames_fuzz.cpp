// fuzz-links: fenra::edge
// Feeds arbitrary bytes to the packet-radio frame reader, and the numbers they carry to one
// receive window. What must hold: a frame that decodes encodes back to the same bytes; any
// address, number and payload (up to the maximum) encode to a frame that decodes to them; the
// window keeps its 16 words, its highest number never falls, and a number just accepted comes
// back as a duplicate; nothing crashes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fenra/edge/transport/packet_radio.hpp"

using namespace fenra::edge::transport;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t u64_at(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | (at + i < in.size() ? in[at + i] : 0);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  try {
    const DecodedRadioFrame frame = decode_radio_frame(input);
    const auto again = encode_radio_frame(frame.address, frame.seq, frame.payload);
    check(std::equal(again.begin(), again.end(), input.begin(), input.end()));
  } catch (const RadioFrameError&) {
  }

  RadioAddress address{};
  std::copy_n(input.begin(), std::min(input.size(), address.size()), address.begin());
  const std::uint64_t seq = u64_at(input, 16);
  const auto payload = input.subspan(std::min<std::size_t>(input.size(), 24));
  const auto frame = encode_radio_frame(address, seq, payload);
  const DecodedRadioFrame back = decode_radio_frame(frame);
  check(back.address == address && back.seq == seq &&
        std::equal(back.payload.begin(), back.payload.end(), payload.begin(), payload.end()));

  // Every 2 bytes are a step of the window: a signed distance from the current highest.
  ReplayWindow window;
  for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
    const auto step = static_cast<std::int16_t>(input[i] << 8 | input[i + 1]);
    const std::uint64_t n = window.highest + static_cast<std::uint64_t>(std::int64_t{step});
    const std::uint64_t before = window.highest;
    const bool was_initialized = window.initialized;
    const ReplayVerdict v = replay_check(window, n);
    check(window.bitmap.size() == 16 && window.initialized);
    check(!was_initialized || window.highest >= before);
    if (v == ReplayVerdict::Fresh) check(replay_check(window, n) == ReplayVerdict::Duplicate);
  }
  return 0;
}
