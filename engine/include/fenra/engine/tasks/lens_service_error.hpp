#pragma once

// LensServiceError: the one error of the agent-record stores (tasks, thoughts, ...). A kind and
// a message; what() is the kind's words, ": " and the message ("invalid argument: task_id
// required"), and code() is the service's word joined to the kind's ("tasks_backend"), the token
// the Python boundary chooses its exception by.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::engine::tasks {

class LensServiceError : public base::Error {
 public:
  enum class Kind : std::uint8_t { InvalidArgument, NotFound, Conflict, Backend, Internal };

  // `service` is the store's word: "tasks", "thoughts".
  LensServiceError(std::string_view service, Kind kind, const std::string& message);

  Kind kind() const noexcept { return kind_; }
  const std::string& code() const noexcept { return code_; }
  // The message without the kind's words.
  const std::string& message() const noexcept { return message_; }

 private:
  Kind kind_;
  std::string code_;
  std::string message_;
};

}  // namespace fenra::engine::tasks
