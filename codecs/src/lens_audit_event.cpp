#include "fenra/codecs/lens_audit_event.hpp"

#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

base::json::Value audit_event_payload(const records::LensAuditEvent& event) {
  using detail::kind_value;
  return kind_value(kLensAuditEvent, event);
}

}  // namespace fenra::codecs
