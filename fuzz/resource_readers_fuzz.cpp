// fuzz-links: bravindle_core
// Feeds arbitrary bytes through the resource readers and checks what must hold for any input:
// an advertisement that decodes encodes to one that decodes to the same fields, a part request
// that decodes encodes back to its bytes, a hashmap update names only whole map hashes inside
// the input, and a receiver built from whatever decoded takes parts and updates without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bravindle/core/resource.hpp"
#include "bravindle/core/resource_wire.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bravindle;
  const std::span<const std::uint8_t> in(data, size);

  const auto adv = decode_advertisement(in);
  if (adv) {
    const auto again = decode_advertisement(encode_advertisement(adv.value()));
    check(again.ok() && again.value() == adv.value());
  } else {
    check(adv.error().kind == ResourceError::Kind::InvalidAdvertisement);
  }

  const auto request = decode_request(in);
  if (request) {
    const auto out = encode_request(request.value());
    const std::size_t header = request->exhausted ? 5 : 1;
    check(out.size() == header + 32 + 4 * request->map_hashes.size() && out.size() <= size &&
          out.size() + 4 > size);
    check(std::equal(out.begin() + 1, out.end(), in.begin() + 1));
  }

  Hash32 rh{};
  if (size >= 32) std::copy_n(in.begin(), 32, rh.begin());
  const auto update = decode_hashmap_update(in, rh);
  if (update) {
    check(update->map_hashes.size() % 4 == 0);
    check(update->map_hashes.data() >= in.data() &&
          update->map_hashes.data() + update->map_hashes.size() <= in.data() + size);
  }

  if (adv) {
    // At most 16 384 parts of 64 bytes, so a large advertised size stays cheap.
    auto created = IncomingResource::create(adv.value(), 63, 64, 0, 1 << 20, in.size() % 3);
    if (created) {
      IncomingResource& r = created.value().first;
      const auto outcome = receive_part(r, in.subspan(size / 2), 10);
      check(outcome.kind == PartOutcome::Kind::Ignored || outcome.kind == PartOutcome::Kind::Accepted ||
            outcome.kind == PartOutcome::Kind::Request || outcome.kind == PartOutcome::Kind::Complete);
      (void)handle_hashmap_update(r, 20, in);
      (void)receiver_tick(r, 1'000'000, 50, 1, 1);
      check(r.parts.size() == r.num_parts && r.hashmap.size() == r.num_parts);
    }
  }
  return 0;
}
