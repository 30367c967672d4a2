/*
 * Converts corpus want and storage budget records between JSON and structs. The functions hold no
 * parsing of their own: each passes a field table or list kind to the shared walk, so a change of
 * JSON shape belongs in the tables. Text readers take a whole document, while a list of scope
 * budgets is read from a parsed value.
 */
#include "fenra/codecs/storage_contention.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::CorpusWantPayload;
using records::CorpusWantWire;
using records::ScopeBudgetWire;
using records::StorageBudgetPayload;
using records::StorageBudgetWire;

namespace {

// Shared by write_scope_budgets and read_scope_budgets, so the list is written and read by one
// description.
constexpr auto kScopeList = default_kind<std::vector<ScopeBudgetWire>>();

}  // namespace

CorpusWantPayload read_corpus_want_payload_text(std::string_view text) {
  return detail::read_document(text, fields<CorpusWantPayload>, false);
}

CorpusWantWire read_corpus_want_wire_text(std::string_view text) {
  return detail::read_document(text, fields<CorpusWantWire>, false);
}

StorageBudgetPayload read_storage_budget_payload_text(std::string_view text) {
  return detail::read_document(text, fields<StorageBudgetPayload>, false);
}

StorageBudgetWire read_storage_budget_wire_text(std::string_view text) {
  return detail::read_document(text, fields<StorageBudgetWire>, false);
}

ScopeBudgetWire read_scope_budget_wire_text(std::string_view text) {
  return detail::read_document(text, fields<ScopeBudgetWire>, false);
}

std::string write_corpus_want_wire(const CorpusWantWire& wire) {
  std::string out;
  detail::write_record(fields<CorpusWantWire>, wire, out);
  return out;
}

std::string write_storage_budget_wire(const StorageBudgetWire& wire) {
  std::string out;
  detail::write_record(fields<StorageBudgetWire>, wire, out);
  return out;
}

// Adds to the end of out, so the list can be placed inside a larger document under construction.
void write_scope_budgets(const std::vector<ScopeBudgetWire>& scopes, std::string& out) {
  detail::write_kind(out, kScopeList, scopes);
}

std::vector<ScopeBudgetWire> read_scope_budgets(const base::json::Value& value) {
  detail::ValueSource source(value);
  return detail::read_kind(source, kScopeList);
}

}  // namespace fenra::codecs
