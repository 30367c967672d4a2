#include "fenra/base/json/writer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace fenra::base::json {

namespace {

// For each byte: 0 when written as it is, else the letter of its short escape, or 'u' for the
// six-character form.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscapes = make_escapes();

template <bool kSorted>
void write_value(const Value& value, std::string& out) {
  switch (value.type()) {
    case Type::Null:
      out += "null";
      return;
    case Type::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case Type::Number:
      out += value.as_number().text;
      return;
    case Type::String:
      write_string(value.as_string(), out);
      return;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value<kSorted>(element, out);
      }
      out.push_back(']');
      return;
    }
    case Type::Object: {
      const Object& object = value.as_object();
      out.push_back('{');
      if constexpr (kSorted) {
        std::vector<const Object::Member*> members;
        members.reserve(object.size());
        for (const Object::Member& m : object) members.push_back(&m);
        // Stable, so of two members with one key the later comes last and is the one kept.
        std::stable_sort(
            members.begin(), members.end(),
            [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
        bool first = true;
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
          if (!first) out.push_back(',');
          first = false;
          write_string(members[i]->first, out);
          out.push_back(':');
          write_value<kSorted>(members[i]->second, out);
        }
      } else {
        bool first = true;
        for (const Object::Member& m : object) {
          if (!first) out.push_back(',');
          first = false;
          write_string(m.first, out);
          out.push_back(':');
          write_value<kSorted>(m.second, out);
        }
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char escape = kEscapes[c];
    if (escape == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(escape);
    if (escape == 'u') {
      out += "00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_compact(const Value& value, std::string& out) { write_value<false>(value, out); }

std::string write_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

void write_compact_sorted(const Value& value, std::string& out) { write_value<true>(value, out); }

std::string write_compact_sorted(const Value& value) {
  std::string out;
  write_compact_sorted(value, out);
  return out;
}

}  // namespace fenra::base::json
