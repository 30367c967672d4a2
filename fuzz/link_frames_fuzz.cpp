// fuzz-links: fenra::edge
// Feeds arbitrary payloads to the link-frame classifier, the fragment reassembler and the
// announce and bundle frame readers. The input is cut into payloads at every 0xFF 0xFE pair and
// each payload is pushed into one reassembler, as the links of one transport would deliver
// them. What must hold: the reassembler stays within its partial-frame and buffered-byte bounds,
// a non-fragment comes back unchanged, a decoded announce frame encodes back to the same
// bytes, a payload split by `fragment_frame` under a budget drawn from the input reassembles to
// itself, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fenra/edge/transport/link_frames.hpp"

using namespace fenra::edge::transport;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void one(FrameReassembler& r, std::span<const std::uint8_t> payload) {
  const LinkFrameKind kind = classify_link_frame(payload);
  const auto out = r.push_fragment(payload);
  check(r.partial_frames() <= kMaxPartialFrames);
  check(r.buffered_bytes() <= kMaxBufferedBytes);
  if (kind != LinkFrameKind::Fragment || payload.size() < kFragmentHeaderBytes)
    check(out && std::equal(out->begin(), out->end(), payload.begin(), payload.end()));
  if (const auto announce = decode_fann_frame(payload)) {
    const auto again = encode_fann_frame(*announce);
    check(again && std::equal(again->begin(), again->end(), payload.begin(), payload.end()));
  }
  (void)decode_fbnd_frame(payload);

  const std::size_t mdu = payload.empty() ? 32 : 17 + payload[0] % 80;
  if (const auto parts = fragment_frame(payload, mdu)) {
    FrameReassembler fresh;
    std::optional<FrameBytes> whole;
    for (const auto& p : *parts) {
      check(p.size() <= mdu);
      whole = fresh.push_fragment(p);
    }
    // A frame that is itself a fragment (sent whole) is reassembled as one, not returned.
    if (parts->size() > 1 || kind != LinkFrameKind::Fragment)
      check(whole && std::equal(whole->begin(), whole->end(), payload.begin(), payload.end()));
  } else {
    check(mdu < kMinFragmentableMdu && payload.size() > mdu);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  FrameReassembler r;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < input.size(); ++i) {
    if (input[i] == 0xFF && input[i + 1] == 0xFE) {
      one(r, input.subspan(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  one(r, input.subspan(start));
  return 0;
}
