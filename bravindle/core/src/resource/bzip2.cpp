/*
 * Wraps libbz2's one-shot buffer calls so that callers see only vectors, or an empty optional on
 * failure. compress sizes its output for the worst case and calls the library once, while
 * decompress has to guess the size and retries with larger buffers.
 */
#include "resource/bzip2.hpp"

#include <bzlib.h>

#include <limits>

namespace bravindle::resource_bzip2 {
namespace {

constexpr int kBlockSize = 9;
constexpr int kVerbosity = 0;
constexpr int kDefaultWorkFactor = 0;
// The library takes lengths as unsigned int, so larger sizes must be refused before the casts cut
// them short.
constexpr std::size_t kMaxLength = std::numeric_limits<unsigned int>::max();

// libbz2 takes its input through a non-const pointer but does not write to it.
char* chars(const std::uint8_t* p) { return reinterpret_cast<char*>(const_cast<std::uint8_t*>(p)); }

}  // namespace

std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data) {
  // 1000 input bytes get 1000 + 10 + 601 = 1611 bytes of room.
  const std::size_t capacity = data.size() + data.size() / 100 + 601;
  if (capacity > kMaxLength) return std::nullopt;
  std::vector<std::uint8_t> out(capacity);
  auto out_len = static_cast<unsigned int>(capacity);
  const int rc = BZ2_bzBuffToBuffCompress(chars(out.data()), &out_len, chars(data.data()),
                                          static_cast<unsigned int>(data.size()), kBlockSize,
                                          kVerbosity, kDefaultWorkFactor);
  if (rc != BZ_OK) return std::nullopt;
  out.resize(out_len);
  return out;
}

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data,
                                                    std::size_t first_capacity) {
  if (data.size() > kMaxLength) return std::nullopt;
  for (const std::size_t factor : {1u, 2u, 4u, 8u}) {
    const std::size_t capacity = first_capacity * factor;
    if (capacity > kMaxLength) return std::nullopt;
    std::vector<std::uint8_t> out(capacity);
    auto out_len = static_cast<unsigned int>(capacity);
    const int rc = BZ2_bzBuffToBuffDecompress(chars(out.data()), &out_len, chars(data.data()),
                                              static_cast<unsigned int>(data.size()), 0, kVerbosity);
    if (rc == BZ_OK) {
      out.resize(out_len);
      return out;
    }
    // Only a full buffer is worth another try, which starts again from the first input byte.
    if (rc != BZ_OUTBUFF_FULL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace bravindle::resource_bzip2
