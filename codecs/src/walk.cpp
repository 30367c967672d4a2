// The non-generic half of the record walk: message texts and the key ordering of free values.

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs::detail {

std::string struct_expected(std::string_view name) {
  std::string out = "struct ";
  out += name;
  return out;
}

// Gives "struct X with 1 element" or "struct X with 2 elements"; zero takes the plural.
std::string struct_length_expected(std::string_view name, std::size_t fields) {
  std::string out = struct_expected(name);
  out += " with ";
  out += std::to_string(fields);
  out += fields == 1 ? " element" : " elements";
  return out;
}

// One word gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`.
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string out = "unknown variant `";
  out += word;
  out += "`, expected ";
  auto quoted = [&out](std::string_view w) {
    out.push_back('`');
    out += w;
    out.push_back('`');
  };
  if (words.size() == 1) {
    quoted(words[0]);
  } else if (words.size() == 2) {
    quoted(words[0]);
    out += " or ";
    quoted(words[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i != 0) out += ", ";
      quoted(words[i]);
    }
  }
  return out;
}

namespace {

// Rebuilds an object's members sorted by key; of a repeated key (possible only in a tree built
// by hand with push_back) the last value stays.
void order_members(json::Object& object) {
  std::vector<json::Object::Member> members;
  members.reserve(object.size());
  for (auto& m : object) members.push_back(std::move(m));
  // Has to be stable: equal keys then keep their first order, so the last of a run is the value
  // added last, which is the one the loop below keeps.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  out.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Drops a member when the next has the same key, so a=1, a=2, b=3 leaves a=2 and b=3. It looks
    // only ahead, at members not yet moved from.
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    out.push_back(std::move(members[i].first), std::move(members[i].second));
  }
  object = std::move(out);
}

}  // namespace

// Works in place and through the whole tree. Array elements keep their places, and only the
// members of objects are reordered.
void order_keys(json::Value& value) {
  if (value.is_array()) {
    for (auto& e : value.as_array()) order_keys(e);
  } else if (value.is_object()) {
    json::Object& object = value.as_object();
    for (auto& m : object) order_keys(m.second);
    // Leaves an object alone if its keys already rise strictly. is_sorted accepts equal
    // neighbours, hence the second test, which runs only on sorted members, where repeated keys
    // stand side by side.
    if (!std::is_sorted(object.begin(), object.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; }) ||
        std::adjacent_find(object.begin(), object.end(), [](const auto& a, const auto& b) {
          return a.first == b.first;
        }) != object.end()) {
      order_members(object);
    }
  }
}

json::Value ordered_copy(const json::Value& value) {
  json::Value copy = value;
  order_keys(copy);
  return copy;
}

}  // namespace fenra::codecs::detail
