/*
 * Turns a Value tree into JSON text in three layouts: compact, compact with sorted keys, and
 * indented. The compact ones run a shared walk in which a Form struct decides how numbers, strings
 * and objects come out; Form::object goes through write_member back into write_value with the same
 * Form, so nested objects keep the layout. The indented one has its own recursion and hands
 * scalars and empty containers to the compact writer. Numbers are copied out as their stored text.
 */
#include "fenra/base/json/writer.hpp"

#include <algorithm>
#include <vector>

#include "escape.hpp"
#include "walk.hpp"

namespace fenra::base::json {

namespace {

using detail::kStringEscapes;
using detail::write_member;
using detail::write_value;

// Members in order, every one written.
struct CompactForm {
  static void number(std::string& out, const Number& number) { out += number.text; }
  static void string(std::string& out, std::string_view text) { write_string(text, out); }
  static void object(std::string& out, const Object& object) {
    out.push_back('{');
    bool first = true;
    for (const Object::Member& m : object) write_member<CompactForm>(out, m, first);
    out.push_back('}');
  }
};

// Members in byte order of their keys, a repeated key written once.
struct SortedForm {
  static void number(std::string& out, const Number& number) { out += number.text; }
  static void string(std::string& out, std::string_view text) { write_string(text, out); }
  static void object(std::string& out, const Object& object) {
    // Sorting pointers leaves the object in its own order and copies no values.
    std::vector<const Object::Member*> members;
    members.reserve(object.size());
    for (const Object::Member& m : object) members.push_back(&m);
    // Stable, so of two members with one key the later comes last and is the one kept.
    std::stable_sort(
        members.begin(), members.end(),
        [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Equal keys are neighbours after the sort, so passing over a member whose successor has the
      // same key keeps the last of the run. Members a:1, b:2, a:3 sort to a:1, a:3, b:2 and come
      // out as {"a":3,"b":2}.
      if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
      write_member<SortedForm>(out, *members[i], first);
    }
    out.push_back('}');
  }
};

}  // namespace

// Copies unescaped bytes in runs instead of one at a time. For a"b the quote at index 1 flushes
// the a, run moves to 2, the escape is written, and the append after the loop adds the b.
void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    i = detail::plain_ascii_end(text, i);
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    const char escape = kStringEscapes[c];
    // A zero entry means the byte goes out as it is, so it stays in the pending run.
    if (escape == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    // The entry 'u' selects the numeric escape; any other entry is itself the character to put
    // after the backslash.
    if (escape == 'u') {
      detail::append_u_escape(out, c);
    } else {
      out.push_back('\\');
      out.push_back(escape);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_compact(const Value& value, std::string& out) { write_value<CompactForm>(out, value); }

std::string write_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

void write_compact_sorted(const Value& value, std::string& out) {
  write_value<SortedForm>(out, value);
}

std::string write_compact_sorted(const Value& value) {
  std::string out;
  write_compact_sorted(value, out);
  return out;
}

namespace {

// depth is the level of the value itself: its children are indented one level further, and the
// closing bracket returns to depth.
void write_pretty_value(std::string& out, const Value& value, std::size_t depth) {
  const auto newline = [&out](std::size_t level) {
    out.push_back('\n');
    out.append(2 * level, ' ');
  };
  // An empty container falls to the last branch and prints as [] or {}, with no line break between
  // the brackets.
  if (value.is_array() && !value.as_array().empty()) {
    out.push_back('[');
    bool first = true;
    for (const Value& element : value.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_pretty_value(out, element, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else if (value.is_object() && !value.as_object().empty()) {
    out.push_back('{');
    bool first = true;
    for (const Object::Member& m : value.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_string(m.first, out);
      out.append(": ");
      write_pretty_value(out, m.second, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else {
    write_compact(value, out);
  }
}

}  // namespace

std::string write_pretty(const Value& value) {
  std::string out;
  write_pretty_value(out, value, 0);
  return out;
}

}  // namespace fenra::base::json
