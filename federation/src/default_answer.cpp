/*
 * Turns an operation's declared default answer into the error that reports it. The error is
 * returned, not thrown, so raising it is left to the caller.
 */
#include "fenra/federation/default_answer.hpp"

#include <stdexcept>
#include <string>

namespace fenra::federation {

records::FederationError default_answer_error(const OperationInfo& operation) {
  const std::string name(operation.name);
  switch (operation.answer) {
    case DefaultAnswer::Unsupported:
      return records::FederationError::unsupported(name);
    case DefaultAnswer::NotImplemented:
      return records::FederationError::backend(name + " not implemented for this backend");
    case DefaultAnswer::InvalidArgument:
      return records::FederationError::invalid_argument(std::string(operation.answer_text));
    case DefaultAnswer::Backend:
      return records::FederationError::backend(std::string(operation.answer_text));
    // These answers describe no failure, so they leave the switch and reach the throw below, which
    // signals a misuse by the caller.
    case DefaultAnswer::None:
    case DefaultAnswer::Empty:
    case DefaultAnswer::Forward:
      break;
  }
  throw std::invalid_argument("operation " + name + " has no failing default answer");
}

}  // namespace fenra::federation
