#include "bravindle/driver/node_error.hpp"

#include "bravindle/core/error.hpp"

namespace bravindle::driver {

NodeError NodeError::from(const AnnounceError& e) { return {Kind::Announce, e.display()}; }
NodeError NodeError::from(const SendError& e) { return {Kind::Send, e.display()}; }
NodeError NodeError::from(const LinkError& e) { return {Kind::Link, e.display()}; }
NodeError NodeError::from(const ResourceError& e) { return {Kind::Resource, e.display()}; }
NodeError NodeError::from(const RequestError& e) { return {Kind::Request, e.display()}; }

std::string NodeError::display() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + detail;
    case Kind::Config:
      return "configuration error: " + detail;
    case Kind::SharedInstanceNameInUse:
      return "shared-instance name " + detail +
             " is already served by another Reticulum daemon on this host (bnsd or rnsd). Stop "
             "that daemon, or give this one a different instance_name in its config.";
    case Kind::Storage:
      return "storage error: " + detail;
    case Kind::Serialization:
      return "serialization error: " + detail;
    case Kind::NotRunning:
      return "node event loop is not running";
    case Kind::Announce:
      return "announce error: " + detail;
    case Kind::Send:
      return "send error: " + detail;
    case Kind::Link:
      return "link error: " + detail;
    case Kind::Resource:
      return "resource error: " + detail;
    case Kind::Request:
      return "request error: " + detail;
  }
  return detail;
}

std::string NodeError::debug() const {
  static constexpr const char* kNames[] = {"Io",       "Config",        "SharedInstanceNameInUse",
                                           "Storage",  "Serialization", "NotRunning",
                                           "Announce", "Send",          "Link",
                                           "Resource", "Request"};
  const std::string name = kNames[static_cast<std::size_t>(kind)];
  if (kind == Kind::NotRunning) return name;
  if (kind == Kind::SharedInstanceNameInUse) return name + " { name: \"" + detail + "\" }";
  return name + "(\"" + detail + "\")";
}

}  // namespace bravindle::driver
