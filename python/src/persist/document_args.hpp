#pragma once

// The document arguments and results of the record-store methods of Engine: a document that
// does not read is ValueError "{type} decode: {reason}" (raised before any store is touched); a
// result that cannot be written is RuntimeError "{type} encode: {reason}".

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// `read(text)`, as T when one is named, else as what `read` answers.
template <typename T = void, typename Read>
auto decode(std::string_view type, const std::string& text, Read&& read)
    -> std::conditional_t<std::is_void_v<T>, std::invoke_result_t<Read&, const std::string&>, T> {
  try {
    return read(text);
  } catch (const base::json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(type) + " decode: " + error.what());
  }
}

template <typename F>
std::string encode(std::string_view type, F&& write) {
  try {
    return std::forward<F>(write)();
  } catch (const std::exception& error) {
    throw PendingError{ExcClass::kRuntimeError, std::string(type) + " encode: " + error.what()};
  }
}

}  // namespace fenra::py::persist_engine
