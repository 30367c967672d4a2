"""Which peers may receive a record, through Engine: the consent peers of the machine a key stands
for (its own grants and its principals'), and the send set that adds the key's own collective
within self and family. Text signatures, argument refusals, and the answers over a SQLite file
and PostgreSQL whose directory rows are written past the engine."""

import json
import re

import pytest

import fenra_persist as p
import record_stores
from directory_rows import Rows, literal

CLOSED = "engine has been closed \u2014 construct a new Engine(...)"


def hybrid(dsn, tmp_path):
    ed, pq = record_stores.engine_keys(tmp_path)
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


@pytest.fixture(params=["file", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def run(store, rows):
    statements = rows.statements
    if store.dialect == "postgres":
        statements = ["SET search_path TO fenralens"] + statements
    store.run(*statements)
    rows.statements = []


def peer_row(table, author, for_key, peer, source):
    """A projected grant: `author`'s live replication consent for `for_key` naming `peer`."""
    first = "author_key_id" if table == "consent_peer_set_for" else "node_key_id"
    return (f"INSERT INTO {table} ({first}, for_key_id, peer_key_id, source_attestation_id, "
            f"asserted_at) VALUES ({literal(author)}, {literal(for_key)}, {literal(peer)}, "
            f"{literal(source)}, '2026-01-01T00:00:00+00:00')")


def owner_binding(dialect, owner, node):
    """`owner` binds `node` as its owner: the node is one of her own."""
    content_hash = "X'00ff'" if dialect == "sqlite" else "decode('00ff', 'hex')"
    at = literal("2026-01-01T00:00:00+00:00")
    return ("INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
            "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
            "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            f"persist_row_hash, subject_key_ids, admitted_at) VALUES "
            f"({literal('own-' + node)}, {literal(owner)}, {literal(node)}, 'delegates_to', {at}, "
            f"{literal(json.dumps({'delegation_purpose': 'owner_binding'}))}, {content_hash}, "
            f"'sig', {literal(owner)}, {at}, {literal('h-own-' + node)}, '[]', {at})")


def test_both_methods_publish_their_text_signatures():
    assert p.Engine.consent_peers_by_principals.__text_signature__ == "($self, key_id)"
    assert p.Engine.send_set_for_json.__text_signature__ == "($self, key_id, cohort_scope)"


@pytest.mark.parametrize("call,text,param", [
    (lambda e: e.consent_peers_by_principals(None), "'None' is not an instance of 'str'",
     "key_id"),
    (lambda e: e.send_set_for_json("k", 1), "'int' object is not an instance of 'str'",
     "cohort_scope"),
    (lambda e: e.send_set_for_json("k"),
     "Engine.send_set_for_json() missing 1 required positional argument: 'cohort_scope'", None),
    (lambda e: e.consent_peers_by_principals(key="k"),
     "Engine.consent_peers_by_principals() got an unexpected keyword argument 'key'", None),
])
def test_bad_arguments_are_refused_before_the_engine_is_checked(data_dir, tmp_path, call, text,
                                                                  param):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    with pytest.raises(TypeError) as info:
        call(e)
    assert str(info.value) == text
    if param is not None:
        assert info.value.__notes__ == [f"while processing '{param}'"]
    for closed in (lambda: e.consent_peers_by_principals("k"),
                   lambda: e.send_set_for_json("k", "self")):
        with pytest.raises(p.EngineClosed, match="^" + re.escape(CLOSED) + "$"):
            closed()


def test_consent_peers_and_the_send_set(data_dir, store, tmp_path):
    e = hybrid(store.dsn, tmp_path)
    # A key with no peers and no collective.
    assert e.consent_peers_by_principals("node-key") == "[]"
    assert e.send_set_for_json("node-key", "self") == "[]"

    # The owner is a person; this machine and her phone are her devices, each bound by her as
    # its owner. A third phone speaks for her but she never bound it: it is none of her nodes.
    rows = (Rows(store.dialect).key("owner", "user")
            .device("owner", "node-key", device_class="server")
            .device("owner", "owner-phone")
            .device("owner", "stray-phone"))
    rows.statements += [
        owner_binding(store.dialect, "owner", "node-key"),
        owner_binding(store.dialect, "owner", "owner-phone"),
        # The machine's own grant names a peer and the machine itself.
        peer_row("consent_peer_set", "node-key", "node-key", "peer-b", "g1"),
        peer_row("consent_peer_set", "node-key", "node-key", "node-key", "g1"),
        # The owner's grant for the machine stands for it; her grant for herself does not.
        peer_row("consent_peer_set_for", "owner", "node-key", "peer-a", "g2"),
        peer_row("consent_peer_set_for", "owner", "node-key", "peer-b", "g2"),
        peer_row("consent_peer_set_for", "owner", "owner", "peer-c", "g3"),
        # A grant naming the machine by someone who does not steward-bind it counts for nothing.
        peer_row("consent_peer_set_for", "zed", "node-key", "peer-y", "g5"),
        # Another owner's grant for another machine reaches nobody here.
        peer_row("consent_peer_set_for", "zed", "zed-node", "peer-z", "g4"),
    ]
    # The owner's family: within family her devices are its members' devices.
    rows.family("fam", ["owner"])
    run(store, rows)

    # Each peer once, ascending; the consent set lists what the grants name, the key included.
    assert e.consent_peers_by_principals("node-key") == '["node-key","peer-a","peer-b"]'
    consent = ["peer-a", "peer-b"]
    cases = [
        # Within self and family the owner's phone joins without any grant naming it; the
        # machine is never in its own set, and the phone she never bound joins neither.
        ("node-key", "self", ["owner-phone"] + consent),
        ("node-key", "family", ["owner-phone"] + consent),
        # Any other word is the consent set alone, and no error.
        ("node-key", "community", consent),
        ("node-key", "federation", consent),
        ("node-key", "Self", consent),
        ("node-key", "", consent),
        # The phone has no grant of its own or for it, and the server receives none of her
        # self rows without an allow list.
        ("owner-phone", "self", []),
        # The unbound phone still speaks for her: her own nodes are its self set.
        ("stray-phone", "self", ["owner-phone"]),
        ("nobody", "family", []),
    ]
    for key, scope, sent in cases:
        text = e.send_set_for_json(key, scope)
        assert text == json.dumps(sent, separators=(",", ":")), (key, scope)
