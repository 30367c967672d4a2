#pragma once
// The failure a handler raises when the store it must read or write cannot be reached and the
// route words no refusal of its own: the listener answers it 503 {"error": "store: <text>"},
// the answer a store failure gets wherever no other is given.

#include <string>

#include "fenra/base/error.hpp"

namespace fenra::server::http {

class StoreUnavailable : public base::Error {
 public:
  // `text` is the store's own error text.
  explicit StoreUnavailable(std::string text) : Error(std::move(text)) {}
};

}  // namespace fenra::server::http
