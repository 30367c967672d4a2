"""The surface of the graph-memory node methods and the audit-chain methods of Engine, one table
row per method: text signatures, the binder's and converters' refusals (class, text and the note
naming the parameter), and the order of the checks: argument types first (even on a closed
engine), then the usable check, then JSON and word decoding, then the store's own refusals.
A refused call stores nothing and the engine stays usable."""

import base64
import json

import pytest

import fenra_persist as p
import record_stores
from test_audit_doors import Chain
from test_graph_nodes import T1, put_node
from conftest import refused_open_and_closed, waits_on_locked_tables

FILTER = '{"scope":"LOCAL"}'
AUDIT_FILTER = '{"tenant_id":"t"}'
NODE = json.dumps({"node_id": "n", "scope": "LOCAL", "node_type": "t", "attributes": {},
                   "version": 1, "updated_by": "w", "updated_at": T1, "created_at": T1})
ENTRY = json.dumps({
    "entry_id": "00000000-0000-4000-8000-000000000001", "sequence_number": 1,
    "tenant_id": "t", "actor_id": "", "action_type": "a", "subject_kind": "k",
    "subject_id": "s", "payload": {}, "prev_hash": "", "entry_hash": "",
    "recorded_at": "2026-01-01T00:00:00Z", "signature": ""})

# name: (text signature, arguments of a call whose types are right)
METHODS = {
    "ruvevavuza_get_node": ("($self, node_id, scope)", ("n", "LOCAL")),
    "ruvevavuza_count_nodes": ("($self, filter_json)", (FILTER,)),
    "ruvevavuza_count_nodes_by_type": ("($self, scope)", ("LOCAL",)),
    "ruvevavuza_query_nodes": ("($self, filter_json, cursor_json, limit)", (FILTER, None, 10)),
    "ruvevavuza_upsert_node": ("($self, node_json, expected_version, bulk_import=False)",
                               (NODE, 0)),
    "ruvevavuza_delete_node": ("($self, node_id, scope, hard)", ("n", "LOCAL", False)),
    "audit_canonicalize_for_hash": ("($self, entry_json)", (ENTRY,)),
    "audit_canonicalize_for_signing": ("($self, entry_json)", (ENTRY,)),
    "audit_record_entry": ("($self, entry_json)", (ENTRY,)),
    "audit_list_entries": ("($self, filter_json, cursor_json, limit)", (AUDIT_FILTER, None, 10)),
    "audit_verify_chain": ("($self, tenant_id, from_sequence, to_sequence)", ("t", 1, None)),
    "audit_verify_all_chains": ("($self)", ()),
}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def test_text_signatures():
    for name, (signature, _) in METHODS.items():
        assert getattr(p.Engine, name).__text_signature__ == signature, name


# (method, args, kwargs, exception class, text, note)
BINDING_REFUSALS = [
    ("ruvevavuza_get_node", (), {}, TypeError,
     "Engine.ruvevavuza_get_node() missing 2 required positional arguments: 'node_id' and "
     "'scope'", None),
    ("ruvevavuza_query_nodes", (FILTER, None), {}, TypeError,
     "Engine.ruvevavuza_query_nodes() missing 1 required positional argument: 'limit'", None),
    ("audit_verify_chain", ("t", 1), {}, TypeError,
     "Engine.audit_verify_chain() missing 1 required positional argument: 'to_sequence'", None),
    ("ruvevavuza_count_nodes", (FILTER,), {"limit": 1}, TypeError,
     "Engine.ruvevavuza_count_nodes() got an unexpected keyword argument 'limit'", None),
    ("ruvevavuza_get_node", ("n", "LOCAL"), {"node_id": "m"}, TypeError,
     "Engine.ruvevavuza_get_node() got multiple values for argument 'node_id'", None),
    ("audit_verify_all_chains", (1,), {}, TypeError,
     "Engine.audit_verify_all_chains() takes 0 positional arguments but 1 was given", None),
    ("audit_record_entry", (ENTRY, ENTRY), {}, TypeError,
     "Engine.audit_record_entry() takes 1 positional argument but 2 were given", None),
    ("ruvevavuza_get_node", (1, "LOCAL"), {}, TypeError,
     "'int' object is not an instance of 'str'", "node_id"),
    ("ruvevavuza_count_nodes_by_type", (None,), {}, TypeError,
     "'None' is not an instance of 'str'", "scope"),
    ("audit_canonicalize_for_hash", (b"{}",), {}, TypeError,
     "'bytes' object is not an instance of 'str'", "entry_json"),
    ("ruvevavuza_query_nodes", (FILTER, 3, 10), {}, TypeError,
     "'int' object is not an instance of 'str'", "cursor_json"),
    ("ruvevavuza_query_nodes", (FILTER, None, "10"), {}, TypeError,
     "'str' object cannot be interpreted as an integer", "limit"),
    ("ruvevavuza_query_nodes", (FILTER, None, 1.0), {}, TypeError,
     "'float' object cannot be interpreted as an integer", "limit"),
    ("ruvevavuza_query_nodes", (FILTER, None, 2 ** 63), {}, OverflowError, None, "limit"),
    ("audit_verify_chain", ("t", -2 ** 63 - 1, None), {}, OverflowError, None, "from_sequence"),
    ("audit_verify_chain", ("t", 1, 2 ** 64), {}, OverflowError, None, "to_sequence"),
    ("audit_verify_chain", ("t", 1, "9"), {}, TypeError,
     "'str' object cannot be interpreted as an integer", "to_sequence"),
    ("ruvevavuza_delete_node", ("n", "LOCAL"), {}, TypeError,
     "Engine.ruvevavuza_delete_node() missing 1 required positional argument: 'hard'", None),
    ("ruvevavuza_upsert_node", (NODE,), {}, TypeError,
     "Engine.ruvevavuza_upsert_node() missing 1 required positional argument: "
     "'expected_version'", None),
    ("ruvevavuza_upsert_node", (None, 0), {}, TypeError,
     "'None' is not an instance of 'str'", "node_json"),
    ("ruvevavuza_upsert_node", (NODE, 2 ** 31), {}, OverflowError,
     "out of range integral type conversion attempted", "expected_version"),
    ("ruvevavuza_upsert_node", (NODE, -2 ** 31 - 1), {}, OverflowError,
     "out of range integral type conversion attempted", "expected_version"),
    ("ruvevavuza_upsert_node", (NODE, 2 ** 64), {}, OverflowError, None, "expected_version"),
    ("ruvevavuza_upsert_node", (NODE, 0.0), {}, TypeError,
     "'float' object cannot be interpreted as an integer", "expected_version"),
    ("ruvevavuza_upsert_node", (NODE, 0), {"bulk_import": 1}, TypeError,
     "'int' object is not an instance of 'bool'", "bulk_import"),
    ("ruvevavuza_delete_node", ("n", "LOCAL", None), {}, TypeError,
     "'NoneType' object is not an instance of 'bool'", "hard"),
    ("ruvevavuza_delete_node", ("n", b"LOCAL", True), {}, TypeError,
     "'bytes' object is not an instance of 'str'", "scope"),
    ("audit_list_entries", (AUDIT_FILTER, None), {}, TypeError,
     "Engine.audit_list_entries() missing 1 required positional argument: 'limit'", None),
    ("audit_list_entries", (AUDIT_FILTER, b"{}", 1), {}, TypeError,
     "'bytes' object is not an instance of 'str'", "cursor_json"),
    ("audit_list_entries", (AUDIT_FILTER, None, 2 ** 63), {}, OverflowError, None, "limit"),
]


@pytest.mark.parametrize("name,args,kwargs,cls,text,note", BINDING_REFUSALS)
def test_binding_refusals_come_first_even_on_a_closed_engine(engine, name, args, kwargs, cls,
                                                            text, note):
    refused_open_and_closed(engine, name, args, kwargs, cls, text, note)


def test_every_method_checks_the_engine_before_it_decodes(engine):
    engine.close()
    undecodable = {"ruvevavuza_get_node": ("n", "local"),
                   "ruvevavuza_count_nodes": ("{",),
                   "ruvevavuza_count_nodes_by_type": ("local",),
                   "ruvevavuza_query_nodes": ("{", "{", 0),
                   "audit_canonicalize_for_hash": ("{",),
                   "audit_canonicalize_for_signing": ("{",),
                   "audit_record_entry": ("{",),
                   "ruvevavuza_upsert_node": ("{", -1),
                   "ruvevavuza_delete_node": ("n", "local", True),
                   "audit_list_entries": ("{", "{", 0),
                   "audit_verify_chain": ("", 0, None),
                   "audit_verify_all_chains": ()}
    assert set(undecodable) == set(METHODS)
    for name, args in undecodable.items():
        with pytest.raises(p.EngineClosed):
            getattr(engine, name)(*args)


MISSING_SCOPE = "invalid argument: NodeFilter.scope is required (AV-47)"
LIMIT = "invalid argument: limit must be in [1, 10000], got {}"
CURSOR_V2 = '{"version":"v2","last_ts":"2026-01-01T00:00:00Z","last_id":"n"}'
AUDIT_CURSOR_V1 = '{"version":"V1","last_ts":"2026-01-01T00:00:00Z","last_id":"n"}'
AV51 = "invalid argument: tenant_id is required (AV-51 \u2014 no cross-tenant reads)"


B64_31, B64_32 = base64.b64encode(bytes(31)).decode(), base64.b64encode(bytes(32)).decode()


def node_with(**members):
    return json.dumps({**json.loads(NODE), **members})


def entry_with(**members):
    return json.dumps({**json.loads(ENTRY), **members})

# (method, args, exception class, exact text or a prefix ending in "...")
CONTENT_REFUSALS = [
    ("ruvevavuza_get_node", ("n", "local"), ValueError, "unknown GraphScope: local"),
    ("ruvevavuza_count_nodes_by_type", ("local",), ValueError, "unknown scope: local"),
    ("ruvevavuza_count_nodes", ('{"scope":"local"}',), ValueError,
     "NodeFilter decode: unknown variant `local`, expected one of `LOCAL`, `IDENTITY`, "
     "`ENVIRONMENT`, `COMMUNITY` at line 1 column 16"),
    ("ruvevavuza_count_nodes", ('{"scope":"LOCAL","scope":"LOCAL"}',), ValueError,
     "NodeFilter decode: duplicate field `scope` at line 1 column 24"),
    ("ruvevavuza_count_nodes", ('{"scope":"LOCAL"} x',), ValueError,
     "NodeFilter decode: trailing characters at line 1 column 19"),
    ("ruvevavuza_count_nodes", ('[null,null,null,"LOCAL"]',), ValueError,
     "NodeFilter decode: invalid length 4, expected struct NodeFilter with 7 elements "
     "at line 1 column 24"),
    ("ruvevavuza_count_nodes", ('{"scope":"LOCAL","exclude":{"node_type":"t"}}',), ValueError,
     "NodeFilter decode: missing field `node_id_pattern` at line 1 column 44"),
    ("ruvevavuza_query_nodes",
     (FILTER, '{"version":"v1","last_ts":"2026-01-01T00:00:00Z"}', 10), ValueError,
     "ListCursor decode: missing field `last_id` at line 1 column 49"),
    ("audit_canonicalize_for_hash", ("{}",), ValueError,
     "AuditEntry JSON decode: missing field `entry_id` at line 1 column 2"),
    ("audit_canonicalize_for_signing", ("[]",), ValueError,
     "AuditEntry JSON decode: invalid type: sequence, expected struct AuditEntry at line 1 "
     "column 0"),
    ("audit_record_entry", ("{",), ValueError, "AuditEntry decode: ..."),
    # The store's refusals: Permanent, with the error's display text.
    ("ruvevavuza_count_nodes", ('{"node_type":"t"}',), p.Permanent, MISSING_SCOPE),
    ("ruvevavuza_query_nodes", ('{"node_type":"t"}', CURSOR_V2, 0), p.Permanent,
     MISSING_SCOPE),
    ("ruvevavuza_query_nodes", (FILTER, CURSOR_V2, 0), p.Permanent, LIMIT.format(0)),
    ("ruvevavuza_query_nodes", (FILTER, None, -1), p.Permanent, LIMIT.format(-1)),
    ("ruvevavuza_query_nodes", (FILTER, None, 10001), p.Permanent, LIMIT.format(10001)),
    ("ruvevavuza_query_nodes",
     ('{"scope":"LOCAL","attribute_match":{"path":""}}', CURSOR_V2, 5), p.Permanent,
     "invalid argument: AttributeMatch.path must be non-empty"),
    ("ruvevavuza_query_nodes", (FILTER, CURSOR_V2, 5), p.Permanent,
     "invalid argument: ListCursor version v2 unsupported (expected v1)"),
    ("audit_verify_chain", ("", 0, None), p.Permanent,
     "invalid argument: tenant_id must be non-empty"),
    ("audit_verify_chain", ("t", 0, None), p.Permanent,
     "invalid argument: from_sequence must be >= 1"),
    ("audit_verify_chain", ("t", 5, 3), p.Permanent,
     "invalid argument: to_sequence (3) < from_sequence (5)"),
    ("audit_record_entry", (ENTRY,), p.Permanent,
     "invalid argument: prev_hash must be 32 bytes, got 0"),
    # The record's own checks in their order: position, tenant, then the two hash lengths.
    ("audit_record_entry", (entry_with(sequence_number=0, tenant_id=""),), p.Permanent,
     "invalid argument: sequence_number must be >= 1"),
    ("audit_record_entry", (entry_with(tenant_id=""),), p.Permanent,
     "invalid argument: tenant_id must be non-empty"),
    ("audit_record_entry", (entry_with(prev_hash=B64_31),), p.Permanent,
     "invalid argument: prev_hash must be 32 bytes, got 31"),
    ("audit_record_entry", (entry_with(prev_hash=B64_32, entry_hash=B64_31),), p.Permanent,
     "invalid argument: entry_hash must be 32 bytes, got 31"),
    ("audit_record_entry", (entry_with(prev_hash="not base64"),), ValueError,
     "AuditEntry decode: ..."),
    ("audit_record_entry", (json.dumps({k: v for k, v in json.loads(ENTRY).items()
                                        if k != "signature"}),), ValueError,
     "AuditEntry decode: missing field `signature`..."),
    # Node writes: the record decodes first, then the store's refusals in their order.
    ("ruvevavuza_upsert_node", ("{}", 0), ValueError,
     "GraphNode decode: missing field `node_id` at line 1 column 2"),
    ("ruvevavuza_upsert_node", ('{"node_id":"n","scope":"LOCAL","node_type":"t",'
                                '"attributes":null,"version":1,"updated_by":"w"}', 0), ValueError,
     "GraphNode decode: missing field `updated_at` at line 1 column 94"),
    ("ruvevavuza_upsert_node", ('{"node_id":"n","node_id":"m"}', 0), ValueError,
     "GraphNode decode: duplicate field `node_id` at line 1 column 24"),
    ("ruvevavuza_upsert_node", ('["n","LOCAL","t",{},1,"w","2026-01-01T00:00:01Z"]', 0),
     ValueError, "GraphNode decode: invalid length 7, expected struct GraphNode with 11 "
                 "elements at line 1 column 49"),
    ("ruvevavuza_upsert_node", (node_with(scope="local"), 0), ValueError,
     "GraphNode decode: unknown variant `local`, expected one of `LOCAL`, `IDENTITY`, "
     "`ENVIRONMENT`, `COMMUNITY` at line 1 column 33"),
    ("ruvevavuza_upsert_node", (node_with(version=2 ** 31), 0), ValueError,
     "GraphNode decode: invalid value: integer `2147483648`, expected i32..."),
    ("ruvevavuza_upsert_node", (node_with(version=1.0), 0), ValueError,
     "GraphNode decode: invalid type: floating point `1.0`, expected i32..."),
    ("ruvevavuza_upsert_node", (node_with(signature_verified=None), 0), ValueError,
     "GraphNode decode: invalid type: null, expected a boolean..."),
    ("ruvevavuza_upsert_node", (node_with(updated_at="2026-01-01"), 0), ValueError,
     "GraphNode decode: ..."),
    ("ruvevavuza_upsert_node", (NODE + " x", 0), ValueError,
     "GraphNode decode: trailing characters..."),
    ("ruvevavuza_upsert_node", (node_with(version=0), -1), p.Permanent,
     "invalid argument: expected_version must be >= 0"),
    ("ruvevavuza_upsert_node", (node_with(version=0), 0), p.Permanent,
     "invalid argument: node.version must be >= 1"),
    ("ruvevavuza_delete_node", ("n", "local", True), ValueError, "unknown GraphScope: local"),
    ("ruvevavuza_delete_node", ("n", " LOCAL", False), ValueError,
     "unknown GraphScope:  LOCAL"),
    # Entry pages: the filter, then the cursor, then the store's refusals in their order.
    ("audit_list_entries", ("{}", None, 0), ValueError,
     "AuditFilter decode: missing field `tenant_id` at line 1 column 2"),
    ("audit_list_entries", ('{"tenant_id":"t","actor_id":1}', None, 1), ValueError,
     "AuditFilter decode: invalid type: integer `1`, expected a string..."),
    ("audit_list_entries", ('{"tenant_id":"t","tenant_id":"u"}', None, 1), ValueError,
     "AuditFilter decode: duplicate field `tenant_id`..."),
    ("audit_list_entries", ('{"tenant_id":"t","recorded_after":"yesterday"}', None, 1),
     ValueError, "AuditFilter decode: ..."),
    ("audit_list_entries", ('{"tenant_id":""}', "null", 0), ValueError,
     "AuditCursor decode: invalid type: null, expected struct AuditCursor..."),
    ("audit_list_entries", (AUDIT_FILTER, '{"version":"v1","last_ts":"2026-01-01T00:00:00Z"}',
                            0), ValueError,
     "AuditCursor decode: missing field `last_id`..."),
    ("audit_list_entries", ('{"tenant_id":"","note":[1]}', AUDIT_CURSOR_V1, 0), p.Permanent,
     AV51),
    ("audit_list_entries", (AUDIT_FILTER, AUDIT_CURSOR_V1, 0), p.Permanent,
     "invalid argument: limit must be in [1, 10000], got 0"),
    ("audit_list_entries", (AUDIT_FILTER, None, 10001), p.Permanent,
     "invalid argument: limit must be in [1, 10000], got 10001"),
    ("audit_list_entries", (AUDIT_FILTER, AUDIT_CURSOR_V1, 10000), p.Permanent,
     "invalid argument: AuditCursor version V1 unsupported (expected v1)"),
]


@pytest.mark.parametrize("name,args,cls,text", CONTENT_REFUSALS)
def test_content_refusals_store_nothing_and_leave_the_engine_usable(engine, name, args, cls,
                                                                   text):
    with pytest.raises(cls) as refused:
        getattr(engine, name)(*args)
    assert type(refused.value) is cls
    if text.endswith("..."):
        assert str(refused.value).startswith(text[:-3])
    else:
        assert str(refused.value) == text
    assert engine.ruvevavuza_count_nodes(FILTER) == 0
    assert json.loads(engine.audit_verify_all_chains()) == {
        "all_ok": True, "breaks": [], "tenants_checked": 0, "total_entries_walked": 0}
    assert engine.audit_verify_all_chains() == (
        '{"all_ok":true,"breaks":[],"tenants_checked":0,"total_entries_walked":0}')


def test_results_on_an_empty_store(engine):
    assert engine.ruvevavuza_get_node("n", "LOCAL") is None
    assert engine.ruvevavuza_count_nodes(FILTER) == 0
    assert engine.ruvevavuza_count_nodes_by_type("COMMUNITY") == "{}"
    assert engine.ruvevavuza_query_nodes(FILTER, None, 1) == '{"items":[]}'
    assert engine.ruvevavuza_query_nodes(FILTER, None, 10000) == '{"items":[]}'
    assert engine.ruvevavuza_delete_node("n", "LOCAL", False) is False
    assert engine.ruvevavuza_delete_node("n", "LOCAL", True) is False
    assert engine.audit_list_entries(AUDIT_FILTER, None, 1) == '{"items":[]}'
    assert json.loads(engine.audit_verify_chain("t", 1, None)) == {
        "tenant_id": "t", "from_sequence": 1, "to_sequence": 0, "entries_walked": 0,
        "outcome": {"outcome": "ok"}}


# Each store method with a call that reaches the database.
LOCK_WAITERS = {
    "ruvevavuza_get_node": lambda e: e.ruvevavuza_get_node("n", "LOCAL"),
    "ruvevavuza_count_nodes": lambda e: e.ruvevavuza_count_nodes(FILTER),
    "ruvevavuza_count_nodes_by_type": lambda e: e.ruvevavuza_count_nodes_by_type("LOCAL"),
    "ruvevavuza_query_nodes": lambda e: e.ruvevavuza_query_nodes(FILTER, None, 5),
    "ruvevavuza_upsert_node": lambda e: e.ruvevavuza_upsert_node(node_with(node_id="m"), 0),
    "ruvevavuza_delete_node": lambda e: e.ruvevavuza_delete_node("m", "LOCAL", False),
    "ruvevavuza_delete_node (hard)": lambda e: e.ruvevavuza_delete_node("m", "LOCAL", True),
    "audit_record_entry": lambda e: e.audit_record_entry(json.dumps(Chain(e, "t").entry({}))),
    "audit_list_entries": lambda e: e.audit_list_entries(AUDIT_FILTER, None, 5),
    "audit_verify_chain": lambda e: e.audit_verify_chain("t", 1, None),
    "audit_verify_all_chains": lambda e: e.audit_verify_all_chains(),
}


def test_store_methods_wait_with_the_interpreter_lock_released(data_dir, tmp_path):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    put_node(store, "n", "note", {}, T1)
    for name, call in LOCK_WAITERS.items():
        result = waits_on_locked_tables(store.dsn, ["ruvevavuza.nodes", "fenralens.audit_log"],
                                        lambda: call(e))
        assert not isinstance(result, Exception), (name, result)
    assert json.loads(e.audit_verify_chain("t", 1, None))["entries_walked"] == 1
    assert e.ruvevavuza_get_node("m", "LOCAL") is None
