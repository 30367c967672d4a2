/*
 * Packs one message for upload as a MessagePack array of the timestamp and a one-element array,
 * whose binary holds the message followed by its stamp.
 */
#include "bravindle/lxmf/upload.hpp"

#include "bravindle/core/msgpack.hpp"

namespace bravindle::lxmf {

std::vector<std::uint8_t> build_propagation_upload(std::span<const std::uint8_t> unstamped_message,
                                                   double timestamp,
                                                   std::span<const std::uint8_t, kStampBytes> stamp) {
  const std::size_t n = unstamped_message.size() + kStampBytes;
  std::vector<std::uint8_t> body;
  // Worst-case headers: outer array 1, float64 9, inner array 1, binary header up to 5.
  body.reserve(1 + 9 + 1 + 5 + n);
  body.push_back(0x92);
  write_msgpack_value(body, MsgpackValue::of_f64(timestamp));  // 0xCB, never narrowed
  body.push_back(0x91);
  msgpack_write_bin_header(body, n);
  body.insert(body.end(), unstamped_message.begin(), unstamped_message.end());
  body.insert(body.end(), stamp.begin(), stamp.end());
  return body;
}

}  // namespace bravindle::lxmf
