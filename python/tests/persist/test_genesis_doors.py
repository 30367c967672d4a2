"""The genesis and rooting doors on a SQLite file, SQLite in memory and PostgreSQL, over the
development federation's genesis that every store installs at opening: baking its bundle again
lands nothing new, a bundle that lost its authorizations is refused and writes nothing, and the
provenance chains of a holder and of the canonical server, and the refusal for an unknown key."""

import json
import pathlib

import pytest

import fenra_persist as p
import record_stores

CANONICAL_SEED = (pathlib.Path(__file__).resolve().parents[3] / "federation" / "data" /
                  "genesis" / "canonical_seed.json")


@pytest.fixture(params=["file", "memory", "postgres"])
def engine(request, data_dir, tmp_path):
    return p.Engine(record_stores.open_store(request.param, tmp_path / "store").dsn, "node")


def seed():
    return json.loads(CANONICAL_SEED.read_text())


def test_text_signatures():
    assert p.Engine.bake_assembled_genesis.__text_signature__ == "($self, bundle_json)"
    assert p.Engine.provenance_chain.__text_signature__ == "($self, key_id)"


def test_the_installed_bundle_bakes_again_without_change(engine):
    bundle = seed()
    server = bundle["serve_nodes"][0]["record"]["key_id"]
    first = json.loads(engine.bake_assembled_genesis(json.dumps(bundle)))
    assert first["quorum_verified"] == len(bundle["authorizations"])
    assert [entry[0] for entry in first["serve_nodes"]] == [server]
    assert [entry[0] for entry in first["attestations"]] == [
        row["attestation"]["attestation_id"] for row in bundle["attestations"]]
    for _, outcome in first["serve_nodes"] + first["attestations"]:
        assert outcome in ("AlreadyPresent", "ReAnchored", "Anchored"), first
    second = json.loads(engine.bake_assembled_genesis(json.dumps(bundle)))
    for _, outcome in second["serve_nodes"] + second["attestations"]:
        assert outcome == "AlreadyPresent", second


def test_a_bundle_short_of_its_quorum_is_refused(engine):
    bundle = seed()
    bundle["authorizations"] = bundle["authorizations"][:1]
    with pytest.raises(ValueError, match="^federation_genesis_bundle_invalid"):
        engine.bake_assembled_genesis(json.dumps(bundle))
    with pytest.raises(ValueError, match="^federation_genesis_bundle_invalid"):
        engine.bake_assembled_genesis("[1, 2]")


def test_provenance_chains_back_to_the_holders(engine):
    bundle = seed()
    server = bundle["serve_nodes"][0]["record"]
    chain = json.loads(engine.provenance_chain(server["key_id"]))
    assert list(chain) == ["key_id", "chain", "terminates_at_steward_bootstrap"]
    assert chain["key_id"] == server["key_id"]
    assert [link["key_id"] for link in chain["chain"]] == [server["key_id"], server["scrub_key_id"]]
    assert [link["is_self_signed"] for link in chain["chain"]] == [False, True]
    assert chain["terminates_at_steward_bootstrap"] is True
    assert chain["chain"][0]["scrub_timestamp"].endswith("+00:00")

    holder = json.loads(engine.provenance_chain("A1"))
    assert [link["key_id"] for link in holder["chain"]] == ["A1"]
    assert holder["terminates_at_steward_bootstrap"] is True

    with pytest.raises(p.LensQueryError) as refused:
        engine.provenance_chain("nobody")
    assert str(refused.value) == (
        'provenance_chain: rooting_unknown_key_id: UnknownKeyId { key_id: "nobody" }')
