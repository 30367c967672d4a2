// fuzz-links: bravindle_std
// fuzz-includes: bravindle/std/include
// Feeds arbitrary text to the INI configuration reader and checks what must hold for any input:
// the reader is a pure function (two readings agree), CR LF line ends read as LF ones, and an
// accepted file's interfaces are named by their keys, carry a supported type, and have a mode
// when they are discoverable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bravindle/std/ini_config.hpp"

namespace {

using namespace bravindle::interfaces;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const bravindle::Result<IniConfig, std::string>& a,
          const bravindle::Result<IniConfig, std::string>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error() == b.error();
  // NaN never equals itself: compare the texts the records would not hold otherwise.
  const IniConfig& x = a.value();
  const IniConfig& y = b.value();
  if (x.interfaces.size() != y.interfaces.size()) return false;
  for (auto i = x.interfaces.begin(), j = y.interfaces.begin(); i != x.interfaces.end(); ++i, ++j) {
    if (i->first != j->first || i->second.type != j->second.type ||
        i->second.subinterfaces.size() != j->second.subinterfaces.size())
      return false;
  }
  IniConfig xs = x, ys = y;
  xs.interfaces.clear();
  ys.interfaces.clear();
  return xs == ys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = parse_ini_config(text);
  check(same(first, parse_ini_config(text)));

  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  check(same(first, parse_ini_config(crlf)));

  if (first.ok()) {
    const IniConfig& c = first.value();
    if (c.shared_instance_type) {
      check(*c.shared_instance_type == "tcp" || *c.shared_instance_type == "unix");
      check(*c.shared_instance_type != "tcp" || !c.shared_instance_socket);
    }
    check(!c.max_links || *c.max_links > 0);
    for (const auto& [name, ic] : c.interfaces) {
      check(ic.name == name);
      check(!ic.type.empty() && ic.type.find("Backbone") == std::string::npos);
      check(!ic.discoverable.value_or(false) || ic.mode.has_value());
      check(!ic.ifac_size || *ic.ifac_size >= 1);
      check(!ic.bitrate || *ic.bitrate >= 5);
      check(!ic.announce_cap || (*ic.announce_cap > 0.0f && *ic.announce_cap <= 100.0f));
    }
  }
  return 0;
}
