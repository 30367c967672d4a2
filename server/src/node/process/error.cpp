/*
 * Builds and prints errors that carry their causes as a flat list of texts, outermost first.
 * Wrapping goes through NodeError::context, and chain_text and failure_text turn the list into one
 * line by way of join_cause_chain.
 */
#include "fenra/server/error.hpp"

#include <string_view>

namespace fenra::server {

namespace {

bool blank(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

NodeError NodeError::context(std::string context, const std::exception& cause) {
  std::vector<std::string> chain;
  // A wrapped NodeError gives up its message and then its causes, so the list stays flat however
  // often an error is wrapped; other exceptions add only their what().
  if (const auto* node = dynamic_cast<const NodeError*>(&cause)) {
    chain.push_back(node->message());
    chain.insert(chain.end(), node->causes().begin(), node->causes().end());
  } else {
    chain.emplace_back(cause.what());
  }
  return NodeError(std::move(context), std::move(chain));
}

std::string NodeError::chain_text() const {
  std::vector<std::string> texts;
  texts.reserve(causes_.size() + 1);
  texts.push_back(message());
  texts.insert(texts.end(), causes_.begin(), causes_.end());
  return join_cause_chain(texts);
}

std::string join_cause_chain(std::span<const std::string> texts) {
  std::string out;
  const std::string* last = nullptr;
  for (const std::string& text : texts) {
    if (blank(text)) continue;
    // Compared with the last text kept, not the last one seen: "open: no file", "no file", "disk"
    // gives "open: no file: disk".
    if (last != nullptr && last->find(text) != std::string::npos) continue;
    if (last != nullptr) out += ": ";
    out += text;
    last = &text;
  }
  return out;
}

std::string failure_text(const std::exception& error) {
  if (const auto* node = dynamic_cast<const NodeError*>(&error)) return node->chain_text();
  return error.what();
}

}  // namespace fenra::server
