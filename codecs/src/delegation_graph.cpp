/*
 * Reads delegation graphs from a reader or from text and writes them as JSON, both through one
 * field table; withdrawal entries can be read here on their own.
 */
#include "fenra/codecs/delegation_graph.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::DelegationGraph;

DelegationGraph read_delegation_graph(base::json::Reader& reader) {
  return detail::read_record(reader, fields<DelegationGraph>);
}

DelegationGraph read_delegation_graph_text(std::string_view text) {
  return detail::read_document(text, fields<DelegationGraph>, false);
}

records::WithdrawalEntry read_withdrawal_entry_text(std::string_view text) {
  return detail::read_document(text, fields<records::WithdrawalEntry>, false);
}

void write_delegation_graph(const DelegationGraph& graph, std::string& out) {
  detail::write_record(fields<DelegationGraph>, graph, out);
}

// Starts from an empty string, then shares the buffer overload's path.
std::string write_delegation_graph(const DelegationGraph& graph) {
  std::string out;
  write_delegation_graph(graph, out);
  return out;
}

}  // namespace fenra::codecs
