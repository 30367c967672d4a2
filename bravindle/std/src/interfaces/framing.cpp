#include "bravindle/std/framing.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bravindle::interfaces {

std::size_t hdlc_encode_to(std::span<const std::uint8_t> payload, std::uint8_t* const out) {
  std::uint8_t* o = out;
  *o++ = HDLC_FLAG;
  const std::uint8_t* p = payload.data();
  const std::uint8_t* const end = p + payload.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: a block with no flag or escape is stored as it is, a block of
  // nothing but flags and escapes as sixteen pairs; otherwise the bytes before the first one
  // that needs escaping are stored and that one is escaped. Every store stays within the
  // worst-case room: at most 2 * consumed + 1 bytes were written, and 16 or more input bytes
  // remain, which leave room for 2 * 16 + 1 more.
  const __m128i flag = _mm_set1_epi8(static_cast<char>(HDLC_FLAG));
  const __m128i esc = _mm_set1_epi8(static_cast<char>(HDLC_ESC));
  const __m128i mask = _mm_set1_epi8(static_cast<char>(HDLC_ESC_MASK));
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned special = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, flag), _mm_cmpeq_epi8(v, esc))));
    if (special == 0xFFFF) {
      const __m128i x = _mm_xor_si128(v, mask);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(esc, x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(esc, x));
      o += 32;
      p += 16;
      continue;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (special == 0) {
      o += 16;
      p += 16;
      continue;
    }
    const auto plain = static_cast<std::size_t>(__builtin_ctz(special));
    o += plain;
    p += plain;
    o[0] = HDLC_ESC;
    o[1] = *p++ ^ HDLC_ESC_MASK;
    o += 2;
  }
#endif
  for (; p < end; ++p) {
    // Without a branch: both bytes are stored, the second kept only for an escaped byte (the
    // worst-case room leaves space for it).
    const std::uint8_t b = *p;
    const bool escaped = b == HDLC_ESC || b == HDLC_FLAG;
    o[0] = escaped ? HDLC_ESC : b;
    o[1] = b ^ HDLC_ESC_MASK;
    o += 1 + static_cast<std::size_t>(escaped);
  }
  *o++ = HDLC_FLAG;
  return static_cast<std::size_t>(o - out);
}

void hdlc_encode(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  // Sized for the worst case (every byte escaped, two flags) and cut to what was written: the
  // loop stores through a pointer, with no capacity check per byte.
  out.resize(payload.size() * 2 + 2);
  out.resize(hdlc_encode_to(payload, out.data()));
}

void kiss_encode(std::uint8_t command, std::span<const std::uint8_t> payload,
                 std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(payload.size() * 2 + 3);
  out.push_back(FEND);
  out.push_back(command);  // the command byte travels raw
  for (const std::uint8_t b : payload) {
    if (b == FEND) {
      out.push_back(FESC);
      out.push_back(TFEND);
    } else if (b == FESC) {
      out.push_back(FESC);
      out.push_back(TFESC);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(FEND);
}

HdlcDecoder::HdlcDecoder(std::size_t initial_capacity, std::size_t limit) : limit_(limit) {
  buffer_.resize(initial_capacity);
}

void HdlcDecoder::reset() {
  length_ = 0;
  in_frame_ = false;
  escape_ = false;
}

void HdlcDecoder::grow() {
  if (buffer_.capacity() > buffer_.size()) {
    buffer_.resize(buffer_.capacity());
    return;
  }
  const std::size_t next = std::min(limit_, std::max<std::size_t>(buffer_.size() * 2, 64));
  buffer_.reserve(next);  // exactly `next`: the buffer never outgrows the limit
  buffer_.resize(next);
}

std::vector<HdlcItem> HdlcDecoder::feed(std::span<const std::uint8_t> chunk) {
  std::vector<HdlcItem> items;
  feed(chunk, items);
  return items;
}

void HdlcDecoder::feed(std::span<const std::uint8_t> chunk, std::vector<HdlcItem>& items) {
  const std::uint8_t* p = chunk.data();
  const std::uint8_t* const end = p + chunk.size();
  while (p < end) {
    if (*p == HDLC_FLAG) {
      // A flag is always a flag, even right after an escape byte. The flag that closes a frame
      // also opens the next (a sender may share one flag between two frames), so a peer's
      // second frame is never lost; two flags in a row delimit nothing and yield no frame.
      ++p;
      if (in_frame_ && length_ > 0) {
        items.push_back({HdlcItem::Kind::Frame,
                         std::vector<std::uint8_t>(buffer_.data(), buffer_.data() + length_)});
      }
      in_frame_ = true;
      escape_ = false;
      length_ = 0;
      continue;
    }
    if (!in_frame_) {
      // Outside a frame only a flag matters.
      const void* flag = std::memchr(p, HDLC_FLAG, static_cast<std::size_t>(end - p));
      p = flag ? static_cast<const std::uint8_t*>(flag) : end;
      continue;
    }
    // Inside a frame: unescape into the buffer up to the next flag or the buffer's end. The
    // write position and the escape state live in locals here (stores through a byte pointer
    // would otherwise make the compiler reload them for every byte). The bytes up to the next
    // flag hold no flag, so the loop looks for escapes alone; it stops early only once the
    // buffer is full (the byte or pair at p is then stored after the buffer grew, or the frame
    // is oversize).
    std::uint8_t* const data = buffer_.data();
    std::uint8_t* const full = data + std::min(buffer_.size(), limit_);
    std::uint8_t* o = data + length_;
    bool escape = escape_;
    const void* const next_flag = std::memchr(p, HDLC_FLAG, static_cast<std::size_t>(end - p));
    const std::uint8_t* const stop = next_flag ? static_cast<const std::uint8_t*>(next_flag) : end;
    if (escape && p < stop && o < full) {
      *o++ = *p++ ^ HDLC_ESC_MASK;
      escape = false;
    }
    while (p < stop && o < full) {
#if defined(__SSE2__)
      // Sixteen bytes at a time while sixteen remain before the flag and fit the buffer: a
      // block without escapes is stored whole, a block of eight escape pairs as their eight
      // bytes; otherwise the bytes before the first escape are stored and the pair is taken
      // below. No flag lies before `stop`, so an escape is the only byte that matters here.
      if (stop - p >= 16 && full - o >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned escapes = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(HDLC_ESC)))));
        if (escapes == 0x5555) {
          // Escapes at every even place and none at the odd ones: each odd byte is a pair's
          // second byte.
          const __m128i second = _mm_srli_epi16(v, 8);
          const __m128i bytes = _mm_xor_si128(_mm_packus_epi16(second, second),
                                              _mm_set1_epi8(static_cast<char>(HDLC_ESC_MASK)));
          _mm_storel_epi64(reinterpret_cast<__m128i*>(o), bytes);
          o += 8;
          p += 16;
          continue;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        if (escapes == 0) {
          o += 16;
          p += 16;
          continue;
        }
        const auto plain = static_cast<std::size_t>(__builtin_ctz(escapes));
        o += plain;
        p += plain;
      }
#endif
      std::uint8_t b = *p++;
      if (b == HDLC_ESC) {
        // An escape pair within the chunk is taken whole; escape bytes do not count toward
        // the limit. One whose second byte is in a later chunk, or is a flag, waits.
        if (p == stop) {
          escape = true;
          break;
        }
        b = *p++ ^ HDLC_ESC_MASK;
      }
      *o++ = b;
    }
    // A full buffer still takes an escape byte whose pair is not in this run: it needs no room
    // of its own, and a flag right after it closes the frame as it is.
    if (!escape && o == full && p + 1 == stop && *p == HDLC_ESC) {
      escape = true;
      ++p;
    }
    length_ = static_cast<std::size_t>(o - data);
    escape_ = escape;
    if (p == end || *p == HDLC_FLAG) continue;
    if (length_ < limit_) {
      grow();
      continue;
    }
    // Too long: drop what was gathered and skip to the next flag, which opens the next frame.
    ++p;
    length_ = 0;
    in_frame_ = false;
    escape_ = false;
    if (buffer_.capacity() > kHdlcShrinkCapacity) {
      std::vector<std::uint8_t> smaller;
      smaller.reserve(kHdlcShrinkCapacity);
      smaller.resize(kHdlcShrinkCapacity);
      buffer_.swap(smaller);
    }
    items.push_back({HdlcItem::Kind::Oversize, {}});
  }
}

KissDecoder::KissDecoder(std::size_t limit) : limit_(limit) { buffer_.reserve(limit); }

void KissDecoder::reset() {
  buffer_.clear();
  have_command_ = false;
  in_frame_ = false;
  escape_ = false;
}

std::vector<KissFrame> KissDecoder::feed(std::span<const std::uint8_t> chunk) {
  std::vector<KissFrame> frames;
  for (const std::uint8_t b : chunk) {
    if (b == FEND) {
      // The closing FEND of one frame opens the next.
      if (in_frame_ && have_command_) {
        frames.push_back({command_, std::vector<std::uint8_t>(buffer_)});
      }
      in_frame_ = true;
      escape_ = false;
      have_command_ = false;
      buffer_.clear();
      continue;
    }
    if (!in_frame_) continue;
    if (!have_command_) {
      command_ = b;  // never unescaped, even when it is FESC
      have_command_ = true;
      continue;
    }
    std::uint8_t value = b;
    if (escape_) {
      escape_ = false;
      value = b == TFEND ? FEND : b == TFESC ? FESC : b;
    } else if (b == FESC) {
      escape_ = true;
      continue;
    }
    if (buffer_.size() < limit_) buffer_.push_back(value);
  }
  return frames;
}

}  // namespace bravindle::interfaces
