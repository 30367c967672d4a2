#pragma once

// ReadError: the failure of a read of the read API. A kind that callers branch on (the Python
// surface raises ValueError or RuntimeError by it) and the full message, which only the log sees.

#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::store::read_query {

class ReadError : public base::Error {
 public:
  // In variant order.
  enum class Kind {
    kInvalidArgument,  // "read_invalid_argument": e.g. a page size out of range
    kInvalidCursor,    // "read_invalid_cursor": a cursor of another version
    kBackend,          // "read_backend": no connection, a failed query, an undecodable row
    kScopeRefused,     // "read_scope_refused": a read the caller's scope refuses
  };

  // what() is the message.
  ReadError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}

  static ReadError invalid_argument(std::string message) {
    return {Kind::kInvalidArgument, std::move(message)};
  }
  static ReadError invalid_cursor(std::string message) {
    return {Kind::kInvalidCursor, std::move(message)};
  }
  static ReadError backend(std::string message) { return {Kind::kBackend, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  // The kind's token, e.g. "read_backend".
  std::string_view token() const noexcept;

 private:
  Kind kind_;
};

}  // namespace fenra::store::read_query
