"""The trust topology, delegation graph and named moderator reads of Engine on a SQLite file,
SQLite in memory and PostgreSQL. The engine's own registered key authors every row (the one
author the three stores admit without rows written past the engine), so the graph is a loop on
that key: a delegation to itself, scores of itself under two dimensions, then a recantation of
itself. The moderators' community is written past the engine, on the stores a test can reach."""

import json

import pytest

import fenra_persist as p
import record_stores
from directory_rows import Rows
from test_send_set_doors import run


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    store = record_stores.open_store(request.param, tmp_path)
    ed, pq = seeds
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    me = e.register_self_federation_key("user", "ref:a")
    yield e, me, store
    e.close_blocking()


def emit(e, me, attestation_type, asserted_at, weight=None, **envelope):
    row = {"attestation_type": attestation_type, "attested_key_id": me,
           "attestation_envelope": dict(envelope, asserted_at=asserted_at)}
    if weight is not None:
        row["weight"] = weight
    return e.emit_attestation(json.dumps(row))


def query(e, filter_value):
    text = filter_value if isinstance(filter_value, str) else json.dumps(filter_value)
    return json.loads(e.federation_directory_query(text))


def edge(me, purpose, weight, edge_type, granted_at):
    return {"from_key": me, "to_key": me, "purpose": purpose, "scope": purpose, "weight": weight,
            "edge_type": edge_type, "granted_at": granted_at}


def test_topology_and_graph_over_each_store(node):
    e, me, _ = node
    e.grant_delegation(me, ["ops"], False, "serve")
    x_dim, y_dim = "trust:x:v1", "trust:y:v1"
    emit(e, me, "scores", "2026-05-01T00:00:00.250Z", weight=0.5, dimension=x_dim, score=0.5)
    emit(e, me, "scores", "2026-06-01T00:00:00Z", dimension=x_dim, score=0.1)  # counts 1.0
    emit(e, me, "scores", "2026-06-02T00:00:00Z", weight=2.0, dimension=y_dim, score=0.2)

    # The scorer holds a delegation (its own), so its relations are "delegated"; the node is the
    # key record's identity.
    node_me = {"key_id": me, "identity_type": "user", "identity_ref": "ref:a"}
    x = edge(me, x_dim, 1.5, "delegated", "2026-05-01T00:00:00.250Z")
    y = edge(me, y_dim, 2.0, "delegated", "2026-06-02T00:00:00Z")
    assert query(e, {"granter_key": me}) == {"nodes": [node_me], "edges": [x, y]}
    assert query(e, {"grantee_key": me, "unknown": [1]}) == {"nodes": [node_me], "edges": [x, y]}
    assert query(e, [me, me, y_dim]) == {"nodes": [node_me], "edges": [y]}
    assert query(e, {"grantee_key": "nobody"}) == {"nodes": [], "edges": []}

    graph = json.loads(e.delegates_to_graph(me))
    (delegation,) = graph["edges"]  # the loop back to the root is met once, not walked again
    assert list(delegation) == ["from_key", "to_key", "scope", "granted_at", "evidence_refs",
                                "depth"]
    assert (delegation["from_key"], delegation["to_key"], delegation["scope"],
            delegation["evidence_refs"], delegation["depth"]) == (me, me, "ops", [], 1)
    assert (graph["root_key"], graph["max_depth"], graph["depth_outcome"]) == (me, 5, "within_cap")
    depths = [(None, 5, 1, "within_cap"), (40, 16, 1, "within_cap"),
              (1, 1, 1, "within_cap"), (0, 0, 0, "beyond_cap_self_verify")]
    for max_depth, used, edges, outcome in depths:
        graph = json.loads(e.delegates_to_graph(me, max_depth=max_depth))
        assert (graph["max_depth"], len(graph["edges"]), graph["depth_outcome"]) == (
            used, edges, outcome), max_depth
    assert json.loads(e.delegates_to_graph("nobody", 0))["depth_outcome"] == "within_cap"

    # A recantation hides the relations, shows them as adversarial on request, and annotates
    # the delegation without removing it.
    emit(e, me, "recants", "2026-07-01T00:00:00Z")
    assert query(e, {"granter_key": me}) == {"nodes": [], "edges": []}
    recanted = "2026-07-01T00:00:00Z"
    revoked = [dict(x, edge_type="adversarial", revoked_at=recanted),
               dict(y, edge_type="adversarial", revoked_at=recanted)]
    assert query(e, {"granter_key": me, "include_revoked": True}) == {
        "nodes": [node_me], "edges": revoked}
    (delegation,) = json.loads(e.delegates_to_graph(me))["edges"]
    assert delegation["withdrawn_by"] == {"key_id": me, "withdrawn_at": "2026-07-01T00:00:00Z",
                                          "kind": "recants"}


def test_refusals(node):
    e, me, _ = node
    refusals = [
        (lambda: e.federation_directory_query("{}"), ValueError, "federation_invalid_argument"),
        (lambda: e.federation_directory_query('{"purpose": "p", "include_revoked": true}'),
         ValueError, "federation_invalid_argument"),
        (lambda: e.delegates_to_graph(""), ValueError, "federation_invalid_argument"),
        (lambda: e.federation_directory_query('{"granter_key": 7}'), ValueError,
         "FederationDirectoryFilter decode: invalid type: integer `7`, expected a string"),
        (lambda: e.federation_directory_query('{"granter_key": "a", "granter_key": "b"}'),
         ValueError, "FederationDirectoryFilter decode: duplicate field `granter_key`"),
        (lambda: e.federation_directory_query('{"granter_key": "a", "include_revoked": null}'),
         ValueError, "FederationDirectoryFilter decode: invalid type: null, expected a boolean"),
        (lambda: e.federation_directory_query("{"), ValueError,
         "FederationDirectoryFilter decode: "),
        (lambda: e.delegates_to_graph(me, -1), OverflowError, ""),
        (lambda: e.delegates_to_graph(me, 1.5), TypeError,
         "delegates_to_graph() argument 'max_depth' must be int, not float"),
    ]
    for call, cls, text in refusals:
        with pytest.raises(cls) as raised:
            call()
        assert str(raised.value).startswith(text), str(raised.value)
    # The kind token alone; the rule's detail went to the log.
    with pytest.raises(ValueError) as raised:
        e.federation_directory_query("{}")
    assert str(raised.value) == "federation_invalid_argument"
    assert json.loads(e.delegates_to_graph(me)) == {
        "root_key": me, "max_depth": 5, "edges": [], "depth_outcome": "within_cap"}


def test_moderators_of(node):
    e, me, store = node
    assert e.moderators_of_json("unheld", "moderate") == "[]"
    if store.kind == "memory":
        return  # no community can reach this store past the engine
    # This node's key founds the community (its one authority root); a member is no root.
    rows = Rows(store.dialect).community("c1", [me, "member-b"]).key("mod-z").key("rev-a")
    run(store, rows)
    e.add_moderator("c1", "mod-z", "moderate")
    e.add_moderator("c1", "rev-a", "review")
    assert e.moderators_of_json("c1", "moderate") == json.dumps(sorted([me, "mod-z"]),
                                                                separators=(",", ":"))
    assert json.loads(e.moderators_of_json(community_key_id="c1", duty="review")) == sorted(
        [me, "rev-a"])
    assert json.loads(e.moderators_of_json("c1", "takedown")) == [me]
