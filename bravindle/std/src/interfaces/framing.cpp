#include "bravindle/std/framing.hpp"

namespace bravindle::interfaces {

void hdlc_encode(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(payload.size() * 2 + 2);  // every byte escaped plus two flags: no reallocation
  out.push_back(HDLC_FLAG);
  for (const std::uint8_t b : payload) {
    if (b == HDLC_ESC || b == HDLC_FLAG) {
      out.push_back(HDLC_ESC);
      out.push_back(b ^ HDLC_ESC_MASK);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(HDLC_FLAG);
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
  buffer_.reserve(initial_capacity);
}

void HdlcDecoder::reset() {
  buffer_.clear();
  in_frame_ = false;
  escape_ = false;
}

std::vector<HdlcItem> HdlcDecoder::feed(std::span<const std::uint8_t> chunk) {
  std::vector<HdlcItem> items;
  for (const std::uint8_t b : chunk) {
    if (b == HDLC_FLAG) {
      // A flag is always a flag, even right after an escape byte. The flag that closes a frame
      // also opens the next (a sender may share one flag between two frames), so a peer's
      // second frame is never lost; two flags in a row delimit nothing and yield no frame.
      if (in_frame_ && !buffer_.empty()) {
        items.push_back({HdlcItem::Kind::Frame, std::vector<std::uint8_t>(buffer_)});
      }
      in_frame_ = true;
      escape_ = false;
      buffer_.clear();
      continue;
    }
    if (!in_frame_) continue;
    std::uint8_t value = b;
    if (escape_) {
      escape_ = false;
      value = b ^ HDLC_ESC_MASK;
    } else if (b == HDLC_ESC) {
      escape_ = true;
      continue;
    }
    if (buffer_.size() < limit_) {
      buffer_.push_back(value);
      continue;
    }
    // Too long: drop what was gathered and skip to the next flag, which opens the next frame.
    buffer_.clear();
    in_frame_ = false;
    escape_ = false;
    if (buffer_.capacity() > kHdlcShrinkCapacity) {
      std::vector<std::uint8_t> smaller;
      smaller.reserve(kHdlcShrinkCapacity);
      buffer_.swap(smaller);
    }
    items.push_back({HdlcItem::Kind::Oversize, {}});
  }
  return items;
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
