#pragma once

// How a record is delivered when no path reaches its recipient. A mandatory record that finds
// no reachable path fails loudly; a best-effort one may be dropped. Pure apart from one warning
// for a value outside the vocabulary; any thread.

namespace fenra::base::json {
class Value;
}

namespace fenra::edge {

// Whether the record body is mandatory: exactly when its `delivery_mode` member is the string
// "mandatory". An absent member (or a body that is no object) is best effort. Any other value is
// best effort too, and warned under `fenra_edge::delivery_mode` as "unrecognized
// `delivery_mode` value — NOT in the ratified vocabulary; ..." with the value as a field.
bool decide(const base::json::Value& body);

}  // namespace fenra::edge
