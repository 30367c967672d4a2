#pragma once

// The debug form of a JSON value carried inside a record, as the records' debug texts print it:
// Null, Bool(true), Number(12.50) (the number's own text), String("x"), Array [..],
// Object {"key": ..}; the alternate form nests as every other debug text does.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

std::string debug_text(const base::json::Value& value, bool alternate = false);

}  // namespace fenra::records
