"""The operator's notes on its peers from Python, on a SQLite file, SQLite in memory and
PostgreSQL: the four updates (alias, notes, trust class, policy), the attributed removal, soft or
for good, and the metadata read; each argument refusal read before the store is touched, and
every refusal writing nothing."""

import json
import sqlite3

import pytest

import fenra_persist as p
import record_stores

KINDS = ["file", "memory", "postgres"]
TRUST_TEXT = ("trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' "
              "(got {})")

SIGNATURES = {
    "update_peer_alias": "($self, key_id, alias_json)",
    "update_peer_notes": "($self, key_id, notes_json)",
    "update_peer_trust": "($self, key_id, trust_wire)",
    "update_peer_policy": "($self, key_id, policy_json)",
    "remove_peer_record": "($self, key_id, hard, reason, acting_under_delegation_id=None)",
    "peer_metadata_for_json": "($self, key_id)",
}


@pytest.mark.parametrize("method", SIGNATURES)
def test_text_signatures(method):
    assert getattr(p.Engine, method).__text_signature__ == SIGNATURES[method]


@pytest.fixture(params=KINDS)
def node(request, data_dir, tmp_path):
    store = record_stores.open_store(request.param, tmp_path / "store")
    e = p.Engine(store.dsn, "node")
    e.add_peer_record_json(json.dumps({"key_id": "peer-a", "pubkey_ed25519_base64": "cGstYQ==",
                                       "identity_type": "agent",
                                       "transport_identity": "rns:00ff"}))
    yield store, e
    e.close_blocking()


def row(e, key_id="peer-a"):
    text = e.peer_metadata_for_json(key_id)
    return None if text is None else json.loads(text)


# (method, argument, the refusal's text or its opening, None for an exact match)
ARGUMENT_REFUSALS = [
    ("update_peer_alias", "bare text", "alias_json decode: "),
    ("update_peer_alias", "7", "alias_json decode: "),
    ("update_peer_alias", '"x" y', "alias_json decode: "),
    ("update_peer_notes", "{}", "notes_json decode: "),
    ("update_peer_notes", "", "notes_json decode: "),
    ("update_peer_trust", "Trusted", TRUST_TEXT.format('"Trusted"')),
    ("update_peer_trust", " trusted", TRUST_TEXT.format('" trusted"')),
    ("update_peer_trust", 'a"b\\c\n', TRUST_TEXT.format('"a\\"b\\\\c\\n"')),
    ("update_peer_policy", "{", "policy_json decode: "),
    ("update_peer_policy", "{} x", "policy_json decode: "),
]


def test_a_fresh_peer_reads_untrusted_with_its_transport_identity(node):
    store, e = node
    held = e.peer_metadata_for_json("peer-a")
    fresh = json.loads(held)
    assert list(fresh) == ["key_id", "trust", "transport_identity", "inserted_at", "updated_at",
                           "persist_row_hash"]
    assert (fresh["key_id"], fresh["trust"], fresh["transport_identity"]) == (
        "peer-a", "untrusted", "rns:00ff")
    assert fresh["inserted_at"].endswith("Z") and " " not in held
    assert e.peer_metadata_for_json("nobody") is None


def test_argument_refusals_come_before_the_store_and_change_nothing(node):
    store, e = node
    before = row(e)
    for method, argument, text in ARGUMENT_REFUSALS:
        with pytest.raises(ValueError) as info:
            # An unknown key: the store would refuse it too, so only the argument's own
            # refusal proves the store was not reached.
            getattr(e, method)("nobody", argument)
        assert str(info.value).startswith(text), (method, argument, str(info.value))
        if not text.endswith(": "):
            assert str(info.value) == text
        with pytest.raises(ValueError):
            getattr(e, method)("peer-a", argument)
    assert row(e) == before


def test_each_update_changes_its_member_and_the_stamps_only(node):
    store, e = node
    first = row(e)
    steps = [
        ("update_peer_alias", '  ""\n', {"alias": ""}),
        ("update_peer_alias", '"Ana \\u00e9"', {"alias": "Ana \u00e9"}),
        ("update_peer_notes", '"met at the fair"', {"notes": "met at the fair"}),
        ("update_peer_trust", "restricted", {"trust": "restricted"}),
        ("update_peer_policy", '{"b": 1, "a": {"d": null, "c": [2]}}',
         {"policy_blob": {"a": {"c": [2], "d": None}, "b": 1}}),
        ("update_peer_alias", "null", {"alias": None}),
        ("update_peer_policy", "null", {"policy_blob": None}),
    ]
    expected = dict(first)
    last = first
    for method, argument, change in steps:
        assert getattr(e, method)("peer-a", argument) is None
        for name, value in change.items():
            if method == "update_peer_alias" and value is None:
                expected.pop(name, None)
            else:
                expected[name] = value
        now = row(e)
        assert now["inserted_at"] == first["inserted_at"]
        assert now["persist_row_hash"] != last["persist_row_hash"]
        assert now["updated_at"] >= last["updated_at"]
        assert {k: v for k, v in now.items() if k not in ("updated_at", "persist_row_hash")} == \
            {k: v for k, v in expected.items() if k not in ("updated_at", "persist_row_hash")}
        last = now
    # The null policy is a stored value of its own, written back as null; member order is the
    # row's, and the object comes back compact with its members by name.
    text = e.peer_metadata_for_json("peer-a")
    assert '"policy_blob":null' in text
    assert list(json.loads(text)) == ["key_id", "trust", "notes", "policy_blob",
                                      "transport_identity", "inserted_at", "updated_at",
                                      "persist_row_hash"]
    e.update_peer_policy("peer-a", '{"b": 1, "a": 2}')
    assert '"policy_blob":{"a":2,"b":1}' in e.peer_metadata_for_json("peer-a")


def hard_cases(store, tmp_path):
    sql = (f"SELECT kind, target_key_id, subject_key_id, detail FROM "
           f"{store.table('hard_case_events')} WHERE kind = 'admin_action:peer_removal' "
           "ORDER BY emitted_at")
    if store.kind == "postgres":
        out = record_stores._psql(store.dsn, "-At", "-F", "\t", "-c", sql).stdout
        return [tuple(None if v == "" else v for v in line.split("\t"))
                for line in out.splitlines()]
    with sqlite3.connect(tmp_path / "store" / "node.db") as db:
        return db.execute(sql).fetchall()


def test_removals_are_attributed_and_a_soft_one_can_be_undone(node, tmp_path):
    store, e = node
    e.update_peer_trust("peer-a", "trusted")
    with pytest.raises(ValueError) as blank:
        e.remove_peer_record("peer-a", False, " \t\u3000 ")
    assert str(blank.value) == "federation_invalid_argument"
    for method, args in [("update_peer_trust", ("ghost", "trusted")),
                         ("remove_peer_record", ("ghost", True, "gone"))]:
        with pytest.raises(ValueError) as unknown:
            getattr(e, method)(*args)
        assert str(unknown.value) == "federation_peer_not_found"
    assert row(e)["trust"] == "trusted"

    assert e.remove_peer_record("peer-a", False, " left the mesh ") is None
    assert e.peer_metadata_for_json("peer-a") is None
    assert json.loads(e.lookup_public_key("peer-a"))["key_id"] == "peer-a"  # the key row stays
    for method, args in [("update_peer_notes", ("peer-a", '"x"')),
                         ("remove_peer_record", ("peer-a", True, "for good"))]:
        with pytest.raises(ValueError) as removed:
            getattr(e, method)(*args)
        assert str(removed.value) == "federation_peer_not_found"

    # Added again with its key: fresh, untrusted, without the notes of before.
    e.add_peer_record_json(json.dumps({"key_id": "peer-a", "pubkey_ed25519_base64": "cGstYQ==",
                                       "identity_type": "agent"}))
    revived = row(e)
    assert (revived["trust"], "transport_identity" in revived) == ("untrusted", False)
    assert e.remove_peer_record("peer-a", True, "for good",
                                acting_under_delegation_id="del-7") is None
    assert e.peer_metadata_for_json("peer-a") is None
    assert e.lookup_public_key("peer-a") is None
    if store.kind == "memory":
        return  # the removal records are read past the engine
    records = hard_cases(store, tmp_path)
    assert [(k, t, s) for k, t, s, _ in records] == [
        ("admin_action:peer_removal", "peer-a", None)] * 2
    assert [json.loads(d) for *_, d in records] == [
        {"delegation_id": None, "hard": False, "reason": " left the mesh "},
        {"delegation_id": "del-7", "hard": True, "reason": "for good"}]
    if store.kind == "file":  # PostgreSQL keeps the detail as JSONB, in its own member order
        assert records[0][3] == '{"delegation_id":null,"hard":false,"reason":" left the mesh "}'
