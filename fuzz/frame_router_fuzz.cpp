// fuzz-links: fenra::edge
// Feeds arbitrary bytes to what the replication frame router and the Key door read and write.
// The first byte picks the reader, the rest is the input:
//   0: an FRPL frame; a decoded frame re-encoded with its header and body decodes the same.
//   1: a pushed attestation row, read only for its two peeked members.
//   2: a key record; its Key door body reads back as the same signed key record.
//   3: an attestation; its Key door body reads back as the same signed attestation.
// Each read either refuses with its own error type or round-trips. Any other exception, or a
// crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/edge/first_contact.hpp"
#include "fenra/edge/frame_router/frame.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/signed_key_record.hpp"

using namespace fenra;
namespace fr = edge::frame_router;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void frame(std::span<const std::uint8_t> bytes) {
  std::optional<fr::DecodedFrame> decoded;
  try {
    decoded = fr::decode_frame(bytes);
  } catch (const fr::FrameError&) {
    return;
  }
  if (!decoded) {
    check(!fr::has_frame_magic(bytes));
    return;
  }
  const std::string body = base::json::write_compact(decoded->message.value);
  const std::vector<std::uint8_t> again =
      decoded->version == 3 ? fr::encode_frame_v3(decoded->flags, decoded->round, body)
                            : fr::encode_frame(decoded->version, body);
  const auto second = fr::decode_frame(again);
  check(second.has_value());
  check(second->version == decoded->version && second->round == decoded->round &&
        second->flags == decoded->flags && second->message.type == decoded->message.type &&
        second->message.kind == decoded->message.kind &&
        second->message.value == decoded->message.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  try {
    switch (data[0] % 4) {
      case 0:
        frame(rest);
        break;
      case 1:
        fr::read_signed_attestation_row_peek(text);
        break;
      case 2: {
        const records::KeyRecord record = codecs::read_key_record_bytes(text);
        const records::SignedKeyRecord back =
            codecs::read_signed_key_record_text(edge::key_record_door_body(record));
        check(back.record == record);
        break;
      }
      case 3: {
        const records::Attestation attestation = codecs::read_attestation_bytes(text);
        const records::SignedAttestation back =
            codecs::read_signed_attestation_text(edge::attestation_door_body(attestation));
        check(back.attestation == attestation);
        break;
      }
    }
  } catch (const base::json::ParseError&) {
  } catch (const base::Error& e) {
    // The record readers' value errors; anything of another type is a finding.
    (void)e;
  }
  return 0;
}
