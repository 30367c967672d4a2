// fuzz-links: bravindle::driver
// Feeds arbitrary bytes to the management request decoder: a pickle through the reader that
// builds only values, anything else as MessagePack. What must hold for any input: two decodings
// agree, the form follows the first byte, a pickle failure is reported only for a pickle, and
// every text the decoder gives starts as its kind says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bravindle/driver/management_request.hpp"

namespace {

using namespace bravindle::driver;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const bool pickle = size > 0 && data[0] == 0x80;
  const auto a = decode_request(in);
  const auto b = decode_request(in);
  check(a.ok() == b.ok());
  if (a.ok()) {
    check(a.value() == b.value());
    check((a.value().second == RequestEncoding::Pickle) == pickle);
    check(!a.value().first.debug().empty());
  } else {
    check(a.error() == b.error());
    const RpcError& e = a.error();
    check(e.kind == (pickle && e.kind == RpcError::Kind::Pickle ? RpcError::Kind::Pickle
                                                                : RpcError::Kind::InvalidMessage));
    if (e.kind == RpcError::Kind::Pickle) check(e.text.starts_with("deserialize: "));
  }
  if (pickle) {
    const auto p = read_pickle(in);
    check(p.ok() || p.error().starts_with("deserialize: "));
  }
  return 0;
}
