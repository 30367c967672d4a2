// fuzz-links: bravindle_std
// Feeds arbitrary bytes through the HDLC and KISS stream decoders and checks what must hold for
// any input: frames respect the limit (HDLC frames are never empty), feeding the same bytes in two
// chunks yields the same items as one chunk, and every delivered frame survives encode + decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bravindle/std/framing.hpp"

namespace {

using namespace bravindle::interfaces;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kLimit = 64;

void hdlc(std::span<const std::uint8_t> in, std::size_t cut) {
  HdlcDecoder whole(8, kLimit);
  const auto items = whole.feed(in);
  HdlcDecoder split(8, kLimit);
  auto joined = split.feed(in.first(cut));
  const auto rest = split.feed(in.subspan(cut));
  joined.insert(joined.end(), rest.begin(), rest.end());
  check(joined == items);
  std::vector<std::uint8_t> wire;
  for (const auto& item : items) {
    if (item.kind == HdlcItem::Kind::Oversize) continue;
    check(!item.frame.empty() && item.frame.size() <= kLimit);
    hdlc_encode(item.frame, wire);
    HdlcDecoder again(8, kLimit);
    const auto back = again.feed(wire);
    check(back.size() == 1 && back[0] == item);
  }
}

void kiss(std::span<const std::uint8_t> in, std::size_t cut) {
  KissDecoder whole(kLimit);
  const auto frames = whole.feed(in);
  KissDecoder split(kLimit);
  auto joined = split.feed(in.first(cut));
  const auto rest = split.feed(in.subspan(cut));
  joined.insert(joined.end(), rest.begin(), rest.end());
  check(joined == frames);
  std::vector<std::uint8_t> wire;
  for (const auto& frame : frames) {
    check(frame.payload.size() <= kLimit);
    kiss_encode(frame.command, frame.payload, wire);
    KissDecoder again(kLimit);
    const auto back = again.feed(wire);
    check(back.size() == 1 && back[0] == frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  hdlc(in, cut);
  kiss(in, cut);
  return 0;
}
