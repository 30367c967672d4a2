/*
 * Reads a body's delivery_mode and returns true only for the exact string "mandatory"; a missing
 * field or a body that is not an object is silently false, and any other value is false with a
 * warning.
 */
#include "fenra/edge/delivery_mode.hpp"

#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::edge {

bool decide(const base::json::Value& body) {
  const base::json::Value* mode = body.is_object() ? body.find("delivery_mode") : nullptr;
  if (mode == nullptr) return false;
  if (mode->is_string() && mode->as_string() == "mandatory") return true;
  base::log::warn("fenra_edge::delivery_mode",
                  "unrecognized `delivery_mode` value \u2014 NOT in the ratified vocabulary; the "
                  "record is treated as best effort (may drop)",
                  {{"value", base::json::write_compact(*mode)}});
  return false;
}

}  // namespace fenra::edge
