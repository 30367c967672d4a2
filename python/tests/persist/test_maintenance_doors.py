"""The vocabulary tightening door of Engine: the target decoded before the engine is entered,
dry_run taken only as a bool, and on a SQLite file, SQLite in memory and PostgreSQL a run signed
by the node's hybrid identity (the key store's own P-256 key could sign no replacement), a
refused target raised as Permanent, and an engine with no hybrid identity refused as Transient
before any row is read or written."""

import json

import pytest

import fenra_persist as p
import record_stores

TARGET = {"tightening_id": "vr-5.1-wrap", "citation": "VR 5.1",
          "family": {"kind": "prefix", "value": "key_grant:"},
          "field_path": "payload.wrap_algorithm", "non_conformant": "x25519-aes",
          "conformant": "x25519_aes"}


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    store = record_stores.open_store(request.param, tmp_path)
    ed, pq = seeds
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    me = e.register_self_federation_key("agent", "ref:a")
    yield e, me
    e.close_blocking()


def test_text_signature():
    assert p.Engine.maintenance_tighten_vocabulary.__text_signature__ == \
        "($self, target_json, dry_run=False)"


@pytest.mark.parametrize("text, fragment", [
    ("not json", "expected"),
    (json.dumps({k: v for k, v in TARGET.items() if k != "conformant"}),
     "missing field `conformant`"),
    (json.dumps(dict(TARGET, family={"kind": "suffix", "value": "x"})), "suffix"),
    (json.dumps(dict(TARGET, family={"kind": "exact"})), "value"),
])
def test_a_target_that_does_not_decode_is_a_value_error(data_dir, tmp_path, text, fragment):
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    with pytest.raises(ValueError) as refused:
        e.maintenance_tighten_vocabulary(text)
    message = str(refused.value)
    assert message.startswith("VocabularyTightening JSON decode: ") and fragment in message


def test_dry_run_is_a_bool(data_dir, tmp_path):
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    with pytest.raises(TypeError):
        e.maintenance_tighten_vocabulary(json.dumps(TARGET), 1)


def test_a_run_signs_as_the_node_and_reports_even_when_nothing_matches(node):
    e, me = node
    before = e.list_attestations_by(me)
    for dry_run in (True, False):
        report = json.loads(e.maintenance_tighten_vocabulary(json.dumps(TARGET), dry_run=dry_run))
        assert report["attester_key_id"] == me
        assert report["dry_run"] is dry_run and report["scan_complete"] is True
        assert (report["matched"], report["superseded"], report["replacements_emitted"]) == (0, 0, 0)
        assert report["actions"] == [] and report["skipped_by_reason"] == {}
        assert report["family"] == "prefix:key_grant:"
    with pytest.raises(p.Permanent):
        e.maintenance_tighten_vocabulary(
            json.dumps(dict(TARGET, conformant=TARGET["non_conformant"])))
    assert e.list_attestations_by(me) == before


def test_without_a_hybrid_identity_the_run_reads_and_writes_nothing(data_dir, tmp_path):
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    # The signer is asked before the target is checked: even a target that would be refused
    # raises the signer's backend error.
    for target, dry_run in ((TARGET, False), (TARGET, True),
                            (dict(TARGET, conformant=TARGET["non_conformant"]), False)):
        with pytest.raises(p.Transient) as refused:
            e.maintenance_tighten_vocabulary(json.dumps(target), dry_run=dry_run)
        message = str(refused.value)
        assert message.startswith("backend: tighten_vocabulary derive attester key_id: ")
        assert message.endswith(" — a tightening emits SIGNED replacement rows, so it needs the "
                                "node's own hybrid signer")
