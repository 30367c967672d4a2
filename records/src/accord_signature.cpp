#include "fenra/records/accord_signature.hpp"

namespace fenra::records {

DeliveryTransport delivery_transport_for(std::string_view transport_name) noexcept {
  if (transport_name == "reticulum-rs" || transport_name == "bravindle") {
    return DeliveryTransport::Reticulum;
  }
  if (transport_name == "http") return DeliveryTransport::HttpOverTls;
  return DeliveryTransport::Other;
}

}  // namespace fenra::records
