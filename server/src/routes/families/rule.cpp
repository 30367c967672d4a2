/*
 * Turns a requested consensus rule into the text to store. Named rules get their numbers from the
 * roster size, while an explicit quorum is parsed and then checked against that size. A refusal is
 * returned as a value, not thrown.
 */
#include "routes/families/rule.hpp"

#include "routes/families/caller.hpp"

namespace fenra::server::routes::families {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto white = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  return text;
}

std::string quorum_text(std::uint64_t m, std::uint64_t n) {
  return "quorum:" + std::to_string(m) + "/" + std::to_string(n);
}

}  // namespace

std::variant<std::string, RuleRefusal> normalize_consensus_protocol(
    const std::optional<std::string>& requested, std::size_t roster_size) {
  if (!requested) return std::string("founder_only");
  const std::string_view text = trimmed(*requested);
  const std::uint64_t size = roster_size;
  if (text == "founder_only") return std::string("founder_only");
  // Integer division makes this the smallest strict majority: 4 members give 3/4 and 5 give 3/5.
  if (text == "majority") return quorum_text(size / 2 + 1, size);
  if (text == "unanimous") return quorum_text(size, size);
  const auto quorum = parse_quorum_rule(text);
  if (!quorum) {
    return RuleRefusal{routes::families::quoted(text) +
                       " is not founder_only, majority, unanimous or quorum:M/N"};
  }
  const auto [m, n] = *quorum;
  if (n != size) {
    return RuleRefusal{routes::families::quoted(text) + " names N=" + std::to_string(n) +
                       " but the roster has " + std::to_string(size) +
                       " member(s) \u2014 persist's quorum verifier requires N to equal the "
                       "roster size"};
  }
  // `m > n` is tested first so that `n - m` cannot wrap, and the subtraction avoids doubling a
  // large M. For N=4, M=2 leaves 2 and is refused, while M=3 leaves 1 and passes.
  if (m == 0 || m > n || n - m >= m) {
    return RuleRefusal{routes::families::quoted(text) +
                       " is not a strict majority (need 2\u00b7M > N and M \u2264 N)"};
  }
  return quorum_text(m, n);
}

}  // namespace fenra::server::routes::families
