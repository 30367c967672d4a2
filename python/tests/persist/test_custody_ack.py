"""Engine.put_custody_ack on a SQLite file and on PostgreSQL: a state other than "here" or
"none" is refused before anything else is read; `here` for a sealed self blob under other
associated data than it was sealed under, or for a blob with no row, is refused and stores
nothing; a `here` and a `none` report that pass are signed by the node's identity and read back
as its own stored attestations."""

import base64
import json

import pytest

import fenra_persist as p
import record_stores


def b64(data):
    return base64.b64encode(data).decode()


def refusal(call):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    return type(caught.value).__name__, str(caught.value)


@pytest.fixture(params=["file", "postgres"])
def node(request, data_dir, tmp_path):
    """A node opened on its one keystore identity, as the server opens it (its reports are signed
    by that identity), whose key is registered and whose own occurrence publishes its encryption
    keys, so the self blobs it seals are granted to it."""
    store = record_stores.open_store(request.param, tmp_path)
    e = p.Engine(store.dsn, "node", identity_dir=str(tmp_path / "id"), keystore_alias="node",
                 create_identity_if_missing=True)
    me = e.register_self_federation_key("agent", "node")
    e.publish_self_occurrence(me, "server")
    yield e, me
    e.close_blocking()


def reports(e, me):
    """This node's stored custody reports by attestation id."""
    rows = json.loads(e.list_attestations_by(me))
    return {row["attestation_id"]: row for row in rows
            if row["attestation_envelope"].get("dimension") == "custody:ack:v1"}


def test_text_signature():
    assert p.Engine.put_custody_ack.__text_signature__ == \
        "($self, at_rest_sha256_hex, state, cohort_scope=None, cohort_target=None, aad_b64=None)"


def test_a_state_other_than_here_or_none_is_refused_after_the_address_and_the_data(node):
    e, _ = node
    for state in ("HERE", "", "here "):
        assert refusal(lambda: e.put_custody_ack("cd" * 32, state)) == \
            ("ValueError", f'custody_ack_malformed: state {state} is not "here" | "none"')
        # The address is parsed first, then the associated data.
        cls, text = refusal(lambda: e.put_custody_ack("not hex", state))
        assert cls == "ValueError" and text.startswith("sha256 hex decode: "), text
        cls, text = refusal(lambda: e.put_custody_ack("cd" * 32, state, aad_b64="!!"))
        assert cls == "ValueError" and text.startswith("aad_b64 decode: "), text


def test_refused_reports_store_nothing(node, capfd):
    e, me = node
    aad = b64(b"row 7 by me at t0")
    sha = sealed_self_blob(e, me, aad)

    # A refusal of the engine is raised as its kind; its text is logged.
    capfd.readouterr()
    assert refusal(lambda: e.put_custody_ack(sha, "here", aad_b64=b64(b"row 8"))) == \
        ("ValueError", "federation_invalid_argument")
    assert ('error="invalid argument: custody_ack_here_seal_did_not_open: the DAG\'s manifest '
            "did not open under the associated data given; pass the data it was sealed under "
            '(VR 3.1.3.3)"') in capfd.readouterr().err
    absent = "cd" * 32
    assert refusal(lambda: e.put_custody_ack(absent, "here", "self")) == \
        ("ValueError", "federation_invalid_argument")
    assert ('error="invalid argument: custody_ack_here_not_held: this node holds no row for '
            'the blob, so it cannot report `here` (VR 3.1.3.3)"') in capfd.readouterr().err
    assert reports(e, me) == {}


def sealed_self_blob(e, me, aad):
    return json.loads(e.put_blob_scoped("self", b64(b"diary page"), community_key_id=me,
                                        aad_b64=aad))["at_rest_sha256"]


def test_here_and_none_reports_are_signed_and_stored(node):
    e, me = node
    aad = b64(b"row 7 by me at t0")
    sha = sealed_self_blob(e, me, aad)
    absent = "cd" * 32
    here_id = e.put_custody_ack(sha, "here", aad_b64=aad)
    none_id = e.put_custody_ack(absent, "none", "self")
    stored = reports(e, me)
    assert set(stored) == {here_id, none_id}
    here, none = stored[here_id], stored[none_id]
    assert here["attestation_type"] == "scores" and here["cohort_scope"] == "self"
    envelope = here["attestation_envelope"]
    assert envelope["custody_state"] == "here"
    assert envelope["evidence_refs"] == [sha]
    assert envelope["size"] == len(b"diary page") + 36  # the sealed envelope as stored
    assert "family_key_id" not in envelope and "community_id" not in envelope
    assert none["attestation_envelope"]["custody_state"] == "none"
    assert none["attestation_envelope"]["evidence_refs"] == [absent]
    assert "size" not in none["attestation_envelope"]
