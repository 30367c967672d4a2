// fuzz-links: fenra::server
// fuzz-includes: server/src
// Feeds arbitrary bytes to the drive's multipart/form-data reader. The first byte sets the
// frame size the body arrives in (1 to 256 bytes), the second how the parts are read (whole,
// in small pieces, or the first part as the form's last); the rest is the body, with the
// boundary "bnd". Every read either answers or throws MultipartError; what it hands out never
// exceeds the body, and a thrown error is thrown again by the next call. Anything else, or a
// crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "routes/drive/multipart.hpp"

using namespace fenra::server::routes::drive;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t frame = static_cast<std::size_t>(data[0]) + 1;
  const int mode = data[1] % 3;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  StringBodySource source(body, frame);
  MultipartReader reader(source, "bnd", 1 << 16);
  std::size_t handed_out = 0;
  try {
    int parts = 0;
    while (auto part = reader.next_part()) {
      ++parts;
      if (mode == 0) {
        if (auto whole = reader.read_part_to_end(1 << 12)) handed_out += whole->size();
      } else {
        char piece[3];
        for (;;) {
          const std::size_t n = mode == 2 && parts == 1
                                    ? reader.read_last_part_piece(piece, sizeof piece)
                                    : reader.read_piece(piece, sizeof piece);
          check(n <= sizeof piece);
          if (n == 0) break;
          handed_out += n;
        }
        if (mode == 2 && parts == 1) {
          check(reader.phase() == MultipartReader::Phase::kDone);
          check(!reader.next_part());
          break;
        }
      }
      check(handed_out <= body.size());
    }
  } catch (const MultipartError& first) {
    check(reader.recorded_error().has_value());
    try {
      reader.next_part();
      check(false);
    } catch (const MultipartError& again) {
      check(std::string(again.what()) == first.what() && again.kind() == first.kind());
    }
  }
  check(reader.total_read() <= body.size());
  return 0;
}
