#pragma once

// The node's failure as its hosts see it: a text of its own and the texts of the causes under
// it, outermost first. A fatal boot step puts its context in front of the cause it caught; the
// Python entries raise the joined chain as one RuntimeError line.

#include <exception>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::server {

class NodeError : public base::Error {
 public:
  explicit NodeError(std::string message, std::vector<std::string> causes = {})
      : Error(std::move(message)), causes_(std::move(causes)) {}

  // `context` over `cause`: the cause's text (and, for a NodeError, its own chain) follow it.
  static NodeError context(std::string context, const std::exception& cause);

  const std::vector<std::string>& causes() const noexcept { return causes_; }
  // The text a person reads: the message and the causes that add something, joined by ": ".
  std::string chain_text() const;

 private:
  std::vector<std::string> causes_;
};

// Joins an error chain, outermost first: a text that is blank once trimmed is left out, and so
// is one that the text kept last already contains (a cause that repeats its message).
std::string join_cause_chain(std::span<const std::string> texts);

// The chain text of any failure: a NodeError's chain, else what().
std::string failure_text(const std::exception& error);

}  // namespace fenra::server
