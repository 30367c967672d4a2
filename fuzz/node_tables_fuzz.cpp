// fuzz-links: bravindle_core
// Feeds arbitrary bytes through the readers of the stored node tables and checks what must
// hold for any input: whatever decodes is written back in a form that decodes to the same
// tables, and a failure is one of the documented refusals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "bravindle/core/storage.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool refusal(const bravindle::StorageError& e, const std::string& wrong_type) {
  return e.message == wrong_type || e.message.rfind("msgpack decode error: ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto table = bravindle::decode_known_destinations(in);
  if (table) {
    const auto again = bravindle::decode_known_destinations(bravindle::encode_known_destinations(table.value()));
    check(again.ok() && again.value().size() == table.value().size());
    for (const auto& [hash, entry] : table.value()) {
      const auto& back = again.value().at(hash);
      check(back.public_key == entry.public_key && back.packet_hash == entry.packet_hash &&
            back.app_data == entry.app_data && back.mark.state == entry.mark.state);
    }
  } else {
    check(refusal(table.error(), "known_destinations: expected map"));
  }
  const auto hashes = bravindle::decode_packet_hashlist(in);
  if (hashes) {
    const auto again = bravindle::decode_packet_hashlist(bravindle::encode_packet_hashlist(hashes.value()));
    check(again.ok() && again.value() == hashes.value());
  } else {
    check(refusal(hashes.error(), "packet_hashlist: expected array"));
  }
  return 0;
}
