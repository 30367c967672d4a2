/*
 * Parses a multipart form as a stream, holding only the bytes not yet handed out. Every byte
 * enters through fill(), which appends one frame to the buffer, and leaves as `pos_` moves
 * forward. A caller takes a part's head with next_part, then its body with one of the read
 * methods, and `phase_` records which of these steps is due. The first failure is stored and
 * thrown again by later calls that reach the reader's state, so a broken body cannot be resumed.
 */
#include "routes/drive/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "fenra/base/json/utf8.hpp"

namespace fenra::server::routes::drive {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::size_t kScratch = 65'536;

}  // namespace

// A body of 10 bytes with a frame of 4 comes out as 4, 4 and 2 bytes, then nothing. The
// constructor raises a frame of 0 to 1, so each call moves forward.
std::optional<std::string> StringBodySource::next_frame() {
  if (at_ >= body_.size()) return std::nullopt;
  const std::size_t n = std::min(frame_, body_.size() - at_);
  std::string frame = body_.substr(at_, n);
  at_ += n;
  return frame;
}

MultipartError MultipartError::too_large(std::uint64_t limit) {
  return MultipartError(Kind::kTooLarge,
                        "the body passed this route's " + std::to_string(limit) + "-byte ceiling",
                        limit);
}
MultipartError MultipartError::field_after_file() {
  return MultipartError(Kind::kFieldAfterFile,
                        "a form part follows the `file` part — every field must precede the "
                        "file, which is streamed to the seal as it arrives");
}
MultipartError MultipartError::unexpected_end() {
  return MultipartError(Kind::kUnexpectedEnd,
                        "the body ended before its closing multipart delimiter");
}
MultipartError MultipartError::malformed(std::string message) {
  return MultipartError(Kind::kMalformed, "malformed multipart body: " + message);
}
MultipartError MultipartError::read(std::string message) {
  return MultipartError(Kind::kRead, "reading the request body failed: " + message);
}

std::optional<std::string> content_disposition_param(std::string_view value,
                                                     std::string_view name) {
  bool first = true;
  while (true) {
    const auto semi = value.find(';');
    const std::string_view piece = value.substr(0, semi);
    // The first piece is the disposition type, such as form-data, and is never matched as a
    // parameter. In `form-data; name="file"` the second piece gives file, and the first parameter
    // that matches wins.
    if (!first) {
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos && iequals(trim(piece.substr(0, eq)), name)) {
        std::string_view v = trim(piece.substr(eq + 1));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        return std::string(v);
      }
    }
    first = false;
    if (semi == std::string_view::npos) return std::nullopt;
    value.remove_prefix(semi + 1);
  }
}

// The buffer starts with a line break the body never sent. The delimiter begins with one too, so a
// boundary on the very first line of the body is found by the same search as later ones.
MultipartReader::MultipartReader(BodySource& body, std::string_view boundary, std::uint64_t limit)
    : body_(body), buffer_("\r\n"), delimiter_("\r\n--"), limit_(limit) {
  delimiter_.append(boundary);
}

// Keeps the first error: a later one is dropped and the stored one is thrown in its place.
void MultipartReader::fail(MultipartError error) {
  if (!error_) error_.emplace(std::move(error));
  throw *error_;
}

void MultipartReader::throw_if_failed() const {
  if (error_) throw *error_;
}

// Can move the whole buffer, so views and absolute offsets taken before a call are stale after it;
// only offsets relative to `pos_` survive.
bool MultipartReader::fill() {
  throw_if_failed();
  if (ended_) return false;
  std::optional<std::string> frame;
  try {
    frame = body_.next_frame();
  } catch (const BodyReadError& e) {
    fail(MultipartError::read(e.what()));
  }
  if (!frame) {
    ended_ = true;
    return false;
  }
  const std::uint64_t n = frame->size();
  // The sum stops at the largest value instead of wrapping to a small one that would pass the
  // limit. It counts whole frames, so delimiters and part headers use up the limit as well.
  total_read_ = total_read_ > UINT64_MAX - n ? UINT64_MAX : total_read_ + n;
  if (total_read_ > limit_) fail(MultipartError::too_large(limit_));
  // Consumed bytes go only now, when new ones arrive, so positions stay valid between calls.
  buffer_.erase(0, pos_);
  search_from_ = search_from_ > pos_ ? search_from_ - pos_ : 0;
  pos_ = 0;
  buffer_.append(*frame);
  return true;
}

// After read_piece has reached a part's end the phase is already kAfterDelimiter, so the search is
// skipped; searching again would jump over the part that follows.
std::optional<MultipartPart> MultipartReader::next_part() {
  throw_if_failed();
  if (phase_ == Phase::kDone) return std::nullopt;
  const std::size_t dlen = delimiter_.size();
  if (phase_ == Phase::kPreamble || phase_ == Phase::kInPart) {
    for (;;) {
      const std::size_t from = std::max(pos_, search_from_);
      const auto k = std::string_view(buffer_).find(delimiter_, from);
      if (k != std::string_view::npos) {
        search_from_ = k;
        pos_ = k + dlen;
        phase_ = Phase::kAfterDelimiter;
        break;
      }
      // The last dlen - 1 bytes may be the start of a delimiter cut by the frame's end, so they
      // are kept. With a 7-byte delimiter and 20 bytes buffered, the search resumes at 14.
      const std::size_t keep = buffer_.size() + 1 >= dlen ? buffer_.size() + 1 - dlen : 0;
      pos_ = search_from_ = std::max(pos_, keep);
      if (!fill()) {
        if (phase_ == Phase::kPreamble) {
          fail(MultipartError::malformed("the body does not contain its boundary"));
        }
        fail(MultipartError::unexpected_end());
      }
    }
  }
  // Just past a delimiter: the closing one, or a delimiter line and the part's headers.
  while (buffered_after_pos() < 2) {
    if (!fill()) fail(MultipartError::unexpected_end());
  }
  if (buffer_[pos_] == '-' && buffer_[pos_ + 1] == '-') {
    // Whatever follows the closing delimiter is neither read nor checked.
    phase_ = Phase::kDone;
    return std::nullopt;
  }
  std::size_t rel = 0;  // offset from pos_, which fill() may move
  for (;;) {
    while (rel >= buffered_after_pos()) {
      if (!fill()) fail(MultipartError::unexpected_end());
    }
    const char c = buffer_[pos_ + rel];
    if (c != ' ' && c != '\t') break;
    ++rel;
  }
  while (rel + 2 > buffered_after_pos()) {
    if (!fill()) fail(MultipartError::unexpected_end());
  }
  if (buffer_[pos_ + rel] != '\r' || buffer_[pos_ + rel + 1] != '\n') {
    fail(MultipartError::malformed("malformed delimiter line"));
  }
  // Starting at the delimiter line's own line break lets a part without headers match at once.
  std::size_t scan = rel;  // where the blank-line search resumes, relative to pos_
  std::size_t blank_rel = 0;
  for (;;) {
    const auto found = std::string_view(buffer_).find("\r\n\r\n", pos_ + scan);
    if (found != std::string_view::npos) {
      blank_rel = found - pos_;
      break;
    }
    if (buffered_after_pos() > PART_HEADERS_CAP) {
      fail(MultipartError::malformed("part headers too long"));
    }
    // Up to three bytes of the blank line's four may already be here, so the next search starts
    // that far back.
    scan = std::max(scan, buffered_after_pos() >= 3 ? buffered_after_pos() - 3 : 0);
    if (!fill()) fail(MultipartError::unexpected_end());
  }
  const std::size_t text_begin = pos_ + rel + 2;
  // Without headers the blank line begins at `rel`, two bytes before `text_begin`; the maximum
  // makes the text empty instead of letting the length wrap.
  const std::size_t text_end = std::max(text_begin, pos_ + blank_rel);
  const std::string_view text(buffer_.data() + text_begin, text_end - text_begin);
  if (!base::json::is_valid_utf8(text)) {
    fail(MultipartError::malformed("part headers are not UTF-8"));
  }
  std::optional<std::string> name;
  MultipartPart part;
  std::string_view rest = text;
  while (true) {
    const auto eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view header = trim(line.substr(0, colon));
      const std::string_view value = line.substr(colon + 1);
      if (iequals(header, "content-disposition")) {
        // If this header is repeated, a later one without a name keeps the earlier name, but the
        // filename is always replaced, even by nothing.
        if (auto n = content_disposition_param(value, "name")) name = std::move(n);
        part.filename = content_disposition_param(value, "filename");
      } else if (iequals(header, "content-type")) {
        part.content_type = std::string(trim(value));
      }
    }
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  if (!name) fail(MultipartError::malformed("a part has no `name`"));
  part.name = std::move(*name);
  // Moved only after parsing, past the four bytes of the blank line, so the body starts exactly at
  // `pos_`.
  pos_ = search_from_ = pos_ + blank_rel + 4;
  phase_ = Phase::kInPart;
  return part;
}

// Hands out what surely belongs to the body: everything before a found delimiter, or all but the
// tail that could begin one. `size` must be above zero, since a copy of 0 bytes would look like
// the part's end.
std::size_t MultipartReader::read_piece(char* out, std::size_t size) {
  throw_if_failed();
  if (phase_ != Phase::kInPart) return 0;
  const std::size_t dlen = delimiter_.size();
  for (;;) {
    const std::size_t from = std::max(pos_, search_from_);
    const auto k = std::string_view(buffer_).find(delimiter_, from);
    std::size_t available_end;
    if (k != std::string_view::npos) {
      available_end = k;
    } else {
      const std::size_t keep = buffer_.size() + 1 >= dlen ? buffer_.size() + 1 - dlen : 0;
      available_end = std::max(pos_, keep);
      search_from_ = available_end;
    }
    // Nothing can be handed out yet: either the delimiter is next and the part is over, or only a
    // possible start of one is buffered and more bytes must decide.
    if (available_end == pos_) {
      if (k == pos_) {
        pos_ = search_from_ = k + dlen;
        phase_ = Phase::kAfterDelimiter;
        return 0;
      }
      if (!fill()) fail(MultipartError::unexpected_end());
      continue;
    }
    const std::size_t n = std::min(size, available_end - pos_);
    std::memcpy(out, buffer_.data() + pos_, n);
    pos_ += n;
    return n;
  }
}

std::size_t MultipartReader::read_last_part_piece(char* out, std::size_t size) {
  throw_if_failed();
  if (phase_ == Phase::kDone) return 0;
  if (phase_ != Phase::kInPart) fail(MultipartError::malformed("no part is open"));
  const std::size_t n = read_piece(out, size);
  if (n > 0) return n;
  // read_piece has just passed the delimiter, and the two bytes after it tell a closing one from
  // the start of another part.
  while (buffered_after_pos() < 2) {
    if (!fill()) fail(MultipartError::unexpected_end());
  }
  if (buffer_[pos_] != '-' || buffer_[pos_ + 1] != '-') fail(MultipartError::field_after_file());
  phase_ = Phase::kDone;
  return 0;
}

std::optional<std::string> MultipartReader::read_part_to_end(std::size_t limit) {
  std::string scratch(kScratch, '\0');
  std::string result;
  for (;;) {
    const std::size_t n = read_piece(scratch.data(), scratch.size());
    if (n == 0) return result;
    // A body of exactly `limit` bytes is accepted. On refusal the part stays open, so next_part
    // can still skip what is left and go on.
    if (result.size() + n > limit) return std::nullopt;
    result.append(scratch.data(), n);
  }
}

}  // namespace fenra::server::routes::drive
