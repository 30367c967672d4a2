"""The trust roots of the development federation's genesis through every door: the Engine's
trust_root_verdict_json, resolve_transit_eligibility_json and hold_breadth, and the directory
capsule's TrustRootValid, CapabilityRootsToTrustedRoot and ResolveTransitEligibility, which
answer as the in-process calls do. The genesis holders' custody attestations walk to the
development custody root built into the node, so the family root's holders stand attested; a
user's acceptance edge, written straight into the store, makes the root valid for that user."""

import json
import pathlib

import pytest

import fenra_persist as p
import record_stores
from test_capsule_doors import Consumer
from test_hold_decision_doors import attestation_row

FAMILY = "duduzavo-dizivo"
USER = "user-u"
GENESIS = pathlib.Path(__file__).resolve().parents[3] / "federation" / "data" / "genesis"


def serve_node():
    seed = json.loads((GENESIS / "canonical_seed.json").read_text())
    return seed["serve_nodes"][0]["record"]["key_id"]


@pytest.fixture(params=["file", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    e = record_stores.open_node(request.param, seeds, tmp_path)
    e.store.key(USER, "pk-user")
    yield e
    e.close_blocking()


def verdict(node, user, root):
    return json.loads(node.trust_root_verdict_json(user, root))


def accept(node, root):
    node.store.run(attestation_row(node.store, "aaaaaaaa-0000-4000-8000-000000000001", USER, root,
                                   "delegates_to", {"dimension": "trust:accepts:v1"},
                                   "2026-01-01T00:00:00+00:00"))


def test_the_genesis_family_root_and_its_holders(node):
    before = verdict(node, USER, FAMILY)
    assert (before["root_kind"], before["edge_exists"], before["valid"]) == ("Family", False, False)
    assert before["root_self_declares"] and before["charter_has_recovery"], before
    holders = before["holders_hardware"]
    assert [h["key_id"] for h in holders] == sorted(h["key_id"] for h in holders)
    assert {h["key_id"] for h in holders} >= {"A1", "B1"}, holders
    for h in holders:
        assert (h["class"], h["layer_a"], h["layer_b"], h["refusal"]) == \
            ("ExternalSecureElement", True, True, None), h
    assert before["holders_hardware_attested"] is True
    quorum = before["charter_quorum"]
    assert quorum["distinct_holders"] >= quorum["required"] == 2, quorum

    accept(node, FAMILY)
    after = verdict(node, USER, FAMILY)
    assert after["edge_exists"] and after["valid"], after
    # A key is never its own root; nothing is known of a stranger.
    assert verdict(node, USER, USER)["valid"] is False
    assert verdict(node, USER, "nobody")["valid"] is False


def test_the_capsule_answers_as_the_engine_does(node):
    accept(node, FAMILY)
    serve = serve_node()
    c = Consumer(node.directory_ops_capsule(), node.executor_capsule())
    for user, root in [(USER, FAMILY), (USER, USER), ("A1", FAMILY), (USER, "nobody"),
                       (USER, serve)]:
        assert c.run({"TrustRootValid": {"user_key_id": user, "root_key_id": root}}) == \
            {"TrustRootVerdict": verdict(node, user, root)}, (user, root)

    # The genesis grant to the serve node is the accord family's act: its quorum roots it in
    # the family the user accepts, with the verdict the engine gives for that root.
    ask = lambda subject, scope: c.run({"CapabilityRootsToTrustedRoot": {
        "user_key_id": USER, "subject_key_id": subject, "scope": scope}})["TrustedGrant"]
    grant = ask(serve, "infra:serve")
    assert grant is not None
    assert (grant["root_key_id"], grant["grant_attestation_id"], grant["conferral_plane"]) == \
        (FAMILY, "genesis-grant:" + serve, "FamilyQuorum"), grant
    assert grant["verdict"] == verdict(node, USER, FAMILY)
    # Scope words are compared whole; a key the grant does not name holds nothing.
    assert ask(serve, "infra:serv") is None
    assert ask("A1", "infra:serve") is None

    for peer in (serve, "A1", "nobody"):
        assert c.run({"ResolveTransitEligibility": {"user_key_id": USER, "peer_key_id": peer}}) \
            == {"TransitEligibility": json.loads(node.resolve_transit_eligibility_json(USER, peer))}


def test_hold_breadth_and_a_failed_resolution(node):
    # This node's key has no record: it stands at no serve tier, with nothing more read.
    assert node.hold_breadth() == "on_demand"
    # A node key whose resolution must read the attestations, over a store that cannot: the
    # failure is raised as the backend error, never answered as "on_demand".
    node.store.key(node.me, "pk-node", identity_type="node")
    table = node.store.table("federation_attestations")
    node.store.run(f"ALTER TABLE {table} RENAME TO gone_attestations")
    try:
        with pytest.raises(RuntimeError) as caught:
            node.hold_breadth()
        assert str(caught.value) == "blob_backend"
    finally:
        node.store.run(f"ALTER TABLE {node.store.table('gone_attestations')} RENAME TO "
                       "federation_attestations")


def test_hold_breadth_without_a_node_key_names_the_derivation_once(data_dir, capfd):
    # A P-256 node signer derives no node key id: the backend error carries the derivation's
    # own cause behind a single "local derived key id: ".
    e = p.Engine("sqlite::memory:", "node-signer")
    capfd.readouterr()
    with pytest.raises(RuntimeError) as caught:
        e.hold_breadth()
    assert str(caught.value) == "blob_backend"
    logged = capfd.readouterr().err
    assert 'error="backend: local derived key id: classical (Ed25519) sign: ' in logged
    assert logged.count("local derived key id: ") == 1
