#pragma once
// The drive's reader of multipart/form-data upload bodies. It pulls the body frame by frame and
// keeps one buffer of what is not yet consumed, so form fields are read whole while a file part
// of any length passes through in pieces, never held whole.
//
// Threads: one request drives a reader at a time; reads block while the body source waits for
// its next frame, so callers run on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::server::routes::drive {

// The most a multipart upload body may carry: the single-file ceiling plus 1 MiB of form.
inline constexpr std::uint64_t MULTIPART_READ_LIMIT = 2'685'403'136ULL;
// The most bytes of part headers buffered before their blank line.
inline constexpr std::size_t PART_HEADERS_CAP = 16'384;

// Where a reader's bytes come from. next_frame answers the next bytes (never empty), the end
// (nothing), or throws BodyReadError with the stream's failure text.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::optional<std::string> next_frame() = 0;
};

class BodyReadError : public base::Error {
 public:
  using base::Error::Error;
};

// A body held in memory, handed out in frames of at most `frame` bytes.
class StringBodySource final : public BodySource {
 public:
  explicit StringBodySource(std::string body, std::size_t frame = 65'536)
      : body_(std::move(body)), frame_(frame == 0 ? 1 : frame) {}
  std::optional<std::string> next_frame() override;

 private:
  std::string body_;
  std::size_t frame_;
  std::size_t at_ = 0;
};

class MultipartError : public base::Error {
 public:
  enum class Kind { kTooLarge, kFieldAfterFile, kUnexpectedEnd, kMalformed, kRead };

  static MultipartError too_large(std::uint64_t limit);
  static MultipartError field_after_file();
  static MultipartError unexpected_end();
  static MultipartError malformed(std::string message);
  static MultipartError read(std::string message);

  Kind kind() const { return kind_; }
  std::uint64_t limit() const { return limit_; }

 private:
  MultipartError(Kind kind, std::string text, std::uint64_t limit = 0)
      : base::Error(std::move(text)), kind_(kind), limit_(limit) {}
  Kind kind_;
  std::uint64_t limit_;
};

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// The value of the Content-Disposition parameter `name` (ASCII case ignored): trimmed of white
// space, then of leading and trailing double quotes; escapes are left as they are.
std::optional<std::string> content_disposition_param(std::string_view value,
                                                     std::string_view name);

class MultipartReader {
 public:
  enum class Phase { kPreamble, kAfterDelimiter, kInPart, kDone };

  // `body` must outlive the reader.
  MultipartReader(BodySource& body, std::string_view boundary,
                  std::uint64_t limit = MULTIPART_READ_LIMIT);

  // The next part's head, or nothing at the end of the form. An unread rest of the current part
  // is skipped. Throws MultipartError; once one is thrown every later call throws it again.
  std::optional<MultipartPart> next_part();

  // The current part's whole body, or nothing when it is longer than `limit` (the rest then
  // stays unread). Throws MultipartError.
  std::optional<std::string> read_part_to_end(std::size_t limit);

  // Copies at most `size` bytes of the current part's body to `out`; 0 means the part ended and
  // the reader is past its closing delimiter (or no part is open). Throws MultipartError.
  std::size_t read_piece(char* out, std::size_t size);

  // Reads the file part as the form's last part: like read_piece, but at the part's end the
  // form must close there. Another part after it records FieldAfterFile; a body ending first
  // records UnexpectedEnd; called with no part open, Malformed "no part is open".
  std::size_t read_last_part_piece(char* out, std::size_t size);

  Phase phase() const { return phase_; }
  std::uint64_t total_read() const { return total_read_; }
  const std::optional<MultipartError>& recorded_error() const { return error_; }

 private:
  bool fill();  // false at the body's end; throws the recorded error
  [[noreturn]] void fail(MultipartError error);
  void throw_if_failed() const;
  std::size_t buffered_after_pos() const { return buffer_.size() - pos_; }

  BodySource& body_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t search_from_ = 0;
  std::string delimiter_;
  std::uint64_t total_read_ = 0;
  std::uint64_t limit_;
  bool ended_ = false;
  std::optional<MultipartError> error_;
  Phase phase_ = Phase::kPreamble;
};

}  // namespace fenra::server::routes::drive
