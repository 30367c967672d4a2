"""Content that exists handed to recipients that appeared after it was written, through Engine:
the owner's self content to a new device, a family's content to a new member, and the community
epochs to a member's new device from the minter's and from the holder's side. Text signatures,
argument refusals and their order, the reports' JSON forms, and the doors end to end on SQLite
files whose directory rows are written past the engine."""

import base64
import inspect
import json
import re
import sqlite3

import pytest

import fenra_persist as p
from directory_rows import Rows, device_pubkeys, literal, node_key_id

CLOSED = "engine has been closed \u2014 construct a new Engine(...)"
BOTH_OR_NEITHER = ("rewrap_own_epochs_to_member_devices_json: pass both member_key_id and "
                   "device_key_id, or neither")
EMPTY_NEWCOMER_REPORT = ('{"blobs_scanned":0,"changed_blobs":[],"changed_streams":[],'
                         '"excluded":[],"granted":[]}')

# name, text signature, a valid call's arguments
METHODS = [
    ("rekey_self_occurrence_add_json", "($self, identity_key_id, new_occurrence_key_ids)",
     ("owner", ["phone"])),
    ("rekey_family_member_add_json", "($self, family_key_id, new_member_identity_key_id)",
     ("fam", "alice")),
    ("rewrap_own_epochs_to_member_devices_json",
     "($self, member_key_id=None, device_key_id=None)", ()),
    ("rekey_community_member_device_add_json",
     "($self, community_key_id, member_key_id, new_occurrence_key_id, authority_key_id)",
     ("c1", "alice", "alice-phone", "alice")),
]


def b64(data):
    return base64.b64encode(data).decode()


def hybrid(seeds, dsn="sqlite::memory:"):
    """An engine with a hybrid identity whose key is registered, so the key-grant sets it signs
    are admitted."""
    ed, pq = seeds
    e = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    e.register_self_federation_key("user", "ref:node")
    return e


def bind_owner(rows, owner, device):
    """A live owner binding of `device` to `owner`, as admitted from the owner's signed row."""
    rows.key(owner)
    rows.key(device, "agent")
    aid = "bind-" + device
    rows.statements.append(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
        "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
        "subject_key_ids, admitted_at) VALUES "
        f"({literal(aid)}, {literal(owner)}, {literal(device)}, 'delegates_to', "
        "'2026-01-01T00:00:00+00:00', "
        f"{literal(json.dumps({'dimension': 'ownership:responsible_party:node:v1'}))}, "
        f"X'00ff', 'sig', {literal(owner)}, '2026-01-01T00:00:00+00:00', 'h', '[]', "
        "'2026-01-01T00:00:00+00:00')")
    return rows


def owned_device(rows, owner, device, pubkeys, device_class="phone"):
    return bind_owner(rows.device(owner, device, pubkeys, device_class), owner, device)


# ---- the method frame ------------------------------------------------------------------------

def test_every_method_publishes_its_text_signature():
    for name, signature, _ in METHODS:
        assert getattr(p.Engine, name).__text_signature__ == signature
        assert list(inspect.signature(getattr(p.Engine, name)).parameters) == [
            x.strip().split("=")[0] for x in signature[1:-1].replace("$self", "self").split(",")]


ARGUMENT_CASES = [
    ("rekey_self_occurrence_add_json", ("owner", "phone"), {}, "new_occurrence_key_ids",
     "a 'str' cannot be taken as a list of 'str'"),
    ("rekey_self_occurrence_add_json", ("owner", ["phone", 3]), {}, "new_occurrence_key_ids",
     "'int' object is not an instance of 'str'"),
    ("rekey_self_occurrence_add_json", ("owner", 7), {}, "new_occurrence_key_ids",
     "'int' object is not an instance of 'Sequence'"),
    ("rekey_self_occurrence_add_json", (None, []), {}, "identity_key_id",
     "'None' is not an instance of 'str'"),
    ("rekey_self_occurrence_add_json", ("owner",), {}, None,
     "Engine.rekey_self_occurrence_add_json() missing 1 required positional argument: "
     "'new_occurrence_key_ids'"),
    ("rekey_family_member_add_json", ("fam", b"alice"), {}, "new_member_identity_key_id",
     "'bytes' object is not an instance of 'str'"),
    ("rekey_family_member_add_json", ("fam",), {"family_key_id": "fam"}, None,
     "Engine.rekey_family_member_add_json() got multiple values for argument 'family_key_id'"),
    ("rewrap_own_epochs_to_member_devices_json", (), {"member_key_id": 5}, "member_key_id",
     "'int' object is not an instance of 'str'"),
    ("rewrap_own_epochs_to_member_devices_json", (), {"device": "d"}, None,
     "Engine.rewrap_own_epochs_to_member_devices_json() got an unexpected keyword argument "
     "'device'"),
    ("rekey_community_member_device_add_json", ("c1", "alice", "alice-phone"), {}, None,
     "Engine.rekey_community_member_device_add_json() missing 1 required positional argument: "
     "'authority_key_id'"),
    ("rekey_community_member_device_add_json", ("c1", "alice", 1.5, "alice"), {},
     "new_occurrence_key_id", "'float' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("name,args,kwargs,param,text", ARGUMENT_CASES)
def test_bad_arguments_are_refused_before_the_engine_is_checked(data_dir, seeds, name, args,
                                                                  kwargs, param, text):
    e = hybrid(seeds)
    e.close()
    with pytest.raises(TypeError) as info:
        getattr(e, name)(*args, **kwargs)
    assert str(info.value) == text
    if param is not None:
        assert getattr(info.value, "__notes__", []) == [f"while processing '{param}'"]


def test_a_closed_engine_refuses_every_method_before_the_filters_are_checked(data_dir, seeds):
    e = hybrid(seeds)
    e.close()
    calls = [(name, args, {}) for name, _, args in METHODS] + [
        ("rewrap_own_epochs_to_member_devices_json", ("alice",), {}),
        ("rewrap_own_epochs_to_member_devices_json", (), {"device_key_id": "phone"}),
    ]
    for name, args, kwargs in calls:
        with pytest.raises(p.EngineClosed, match="^" + re.escape(CLOSED) + "$"):
            getattr(e, name)(*args, **kwargs)


@pytest.mark.parametrize("args,kwargs", [
    (("alice",), {}),
    ((), {"device_key_id": "alice-phone"}),
    (("", None), {}),  # an empty text is a filter given
    ((None, ""), {}),
])
def test_the_minters_walk_takes_both_filters_or_neither(data_dir, seeds, args, kwargs):
    e = hybrid(seeds)
    with pytest.raises(ValueError) as refused:
        e.rewrap_own_epochs_to_member_devices_json(*args, **kwargs)
    assert str(refused.value) == BOTH_OR_NEITHER
    # Neither, or both, is a walk: over an empty store it changes nothing.
    assert e.rewrap_own_epochs_to_member_devices_json() == '{"changed":[],"keyless":[]}'
    assert e.rewrap_own_epochs_to_member_devices_json(None, None) == \
        '{"changed":[],"keyless":[]}'
    assert e.rewrap_own_epochs_to_member_devices_json("alice", "alice-phone") == \
        '{"changed":[],"keyless":[]}'


# ---- newcomer re-grants: self and family -----------------------------------------------------

def test_a_new_device_of_the_owner_receives_the_self_content(data_dir, seeds, tmp_path):
    db_path = tmp_path / "node.db"
    e = hybrid(seeds, f"sqlite:///{db_path}")
    Rows("sqlite").device("owner", "owner-laptop", device_pubkeys(), "laptop").run_sqlite(db_path)
    # Nothing named, nothing written yet: every member of the report is there, the lists empty.
    assert e.rekey_self_occurrence_add_json("owner", []) == EMPTY_NEWCOMER_REPORT

    first = json.loads(e.put_blob_encrypted_self_family("self", "owner", b64(b"note one")))
    second = json.loads(e.put_blob_encrypted_self_family("self", "owner", b64(b"note two")))
    assert first["granted"] == ["owner-laptop"]
    (Rows("sqlite").device("owner", "owner-phone", device_pubkeys())
     .device("owner", "owner-tablet", None).run_sqlite(db_path))

    # A tuple is a sequence like a list; a name that is no occurrence of the owner is ignored.
    text = e.rekey_self_occurrence_add_json("owner", ("owner-phone", "owner-tablet", "stranger"))
    report = json.loads(text)
    assert list(report) == ["blobs_scanned", "changed_blobs", "changed_streams", "excluded",
                            "granted"]
    assert report["blobs_scanned"] == 2
    assert report["granted"] == [["owner-phone", 2]]
    # The tablet publishes no encryption keys: named, and given nothing.
    assert report["excluded"] == ["owner-tablet"]
    assert sorted(report["changed_blobs"]) == sorted([first["at_rest_sha256"],
                                                      second["at_rest_sha256"]])
    assert all(re.fullmatch("[0-9a-f]{64}", sha) for sha in report["changed_blobs"])
    assert report["changed_streams"] == []
    assert text == json.dumps(report, separators=(",", ":"))
    with sqlite3.connect(db_path) as db:
        recipients = {r for (r,) in db.execute(
            "SELECT recipient_key_id FROM federation_blob_key_grants")}
    assert {"owner-laptop", "owner-phone"} <= recipients
    assert "owner-tablet" not in recipients

    # Held now: a repeat writes nothing more.
    again = json.loads(e.rekey_self_occurrence_add_json("owner", ["owner-phone"]))
    assert again["granted"] == [["owner-phone", 0]]
    assert again["changed_blobs"] == []


def test_a_family_member_receives_the_familys_content(data_dir, seeds, tmp_path):
    db_path = tmp_path / "node.db"
    e = hybrid(seeds, f"sqlite:///{db_path}")
    with pytest.raises(ValueError) as unknown:
        e.rekey_family_member_add_json("fam-1", "alice")
    assert str(unknown.value) == "blob_invalid_argument"

    # The node founded the family (its sets go only into families it belongs to); bob's laptop
    # sees the family's content; alice is seated but has no device yet.
    (Rows("sqlite").family("fam-1", [node_key_id(seeds[0]), "bob", "alice"])
     .device("bob", "bob-laptop", device_pubkeys(), "laptop").run_sqlite(db_path))
    # A member the roster does not hold is refused before anything is read.
    with pytest.raises(ValueError) as absent:
        e.rekey_family_member_add_json("fam-1", "carol")
    assert str(absent.value) == "blob_invalid_argument"
    assert e.rekey_family_member_add_json("fam-1", "alice") == EMPTY_NEWCOMER_REPORT

    written = json.loads(e.put_blob_encrypted_self_family("family", "fam-1", b64(b"for us")))
    assert written["granted"] == ["bob-laptop"]
    sha = written["at_rest_sha256"]
    Rows("sqlite").device("alice", "alice-phone", device_pubkeys()).run_sqlite(db_path)
    report = json.loads(e.rekey_family_member_add_json("fam-1", "alice"))
    assert report == {"blobs_scanned": 1, "changed_blobs": [sha], "changed_streams": [],
                      "excluded": [], "granted": [["alice-phone", 1]]}


# ---- community epochs to a member's new device -----------------------------------------------

@pytest.fixture
def community_node(data_dir, seeds, tmp_path):
    """A node that founded community c1 and minted its epoch 0, which its member alice holds
    on her laptop; alice's phone is bound to her and admitted after the epoch was granted."""
    db_path = tmp_path / "node.db"
    e = hybrid(seeds, f"sqlite:///{db_path}")
    node = node_key_id(seeds[0])
    rows = Rows("sqlite").community("c1", [node, "alice"])
    owned_device(rows, "alice", "alice-laptop", device_pubkeys(), "laptop").run_sqlite(db_path)
    written = json.loads(e.put_blob_encrypted_community("c1", b64(b"for the community")))
    assert written["epoch"] == 0 and written["granted"] == ["alice-laptop"]
    owned_device(Rows("sqlite"), "alice", "alice-phone", device_pubkeys()).run_sqlite(db_path)
    return e, node, db_path


def phone_grants(db_path, device):
    with sqlite3.connect(db_path) as db:
        return db.execute(
            "SELECT community_key_id, epoch FROM federation_community_dek_member_grants WHERE "
            "member_key_id = ?", (device,)).fetchall()


def test_a_members_new_device_receives_the_epochs_she_holds(community_node):
    e, node, db_path = community_node
    assert phone_grants(db_path, "alice-phone") == []
    text = e.rekey_community_member_device_add_json("c1", "alice", "alice-phone", "alice")
    assert text == ('{"already_held":[],"content_miss":[],"epochs_scanned":1,'
                    '"granted":[["' + node + '",0]],"local_only":[]}')
    assert phone_grants(db_path, "alice-phone") == [("c1", 0)]

    again = json.loads(e.rekey_community_member_device_add_json(
        community_key_id="c1", member_key_id="alice", new_occurrence_key_id="alice-phone",
        authority_key_id="alice"))
    assert again["granted"] == [] and again["already_held"] == [[node, 0]]
    # Nothing is left for the minter's walk to hand out.
    assert e.rewrap_own_epochs_to_member_devices_json() == '{"changed":[],"keyless":[]}'


def test_the_minters_walk_serves_every_device_that_lacks_an_epoch(community_node):
    e, node, db_path = community_node
    rows = owned_device(Rows("sqlite"), "alice", "alice-tablet", device_pubkeys(), "laptop")
    owned_device(rows, "alice", "alice-watch", None).run_sqlite(db_path)

    # Narrowed to one device, only that device is served.
    assert json.loads(e.rewrap_own_epochs_to_member_devices_json("alice", "alice-tablet")) == {
        "changed": [["c1", 0]], "keyless": []}
    assert phone_grants(db_path, "alice-tablet") == [("c1", 0)]
    assert phone_grants(db_path, "alice-phone") == []

    # Every room: the phone is served, the watch that publishes no keys is named.
    text = e.rewrap_own_epochs_to_member_devices_json()
    assert text == '{"changed":[["c1",0]],"keyless":[["c1","alice-watch"]]}'
    assert phone_grants(db_path, "alice-phone") == [("c1", 0)]
    assert phone_grants(db_path, "alice-watch") == []
    assert json.loads(e.rewrap_own_epochs_to_member_devices_json())["changed"] == []


@pytest.mark.parametrize("args,rule", [
    (("c1", "alice", "stranger-phone", "alice"), "device_rekey_unbound"),
    (("c1", "bob", "alice-phone", "bob"), "device_rekey_owner_mismatch"),
    (("c1", "alice", "alice-phone", "alice-phone"), "device_rekey_authority_not_owner"),
])
def test_a_refused_device_rekey_names_its_rule(community_node, args, rule):
    e, _, db_path = community_node
    with pytest.raises(ValueError) as refused:
        e.rekey_community_member_device_add_json(*args)
    assert str(refused.value) == "federation_device_rekey_refused: " + rule
    assert phone_grants(db_path, "alice-phone") == []


def test_an_unknown_community_is_an_invalid_argument(community_node):
    e, _, _ = community_node
    with pytest.raises(ValueError) as unknown:
        e.rekey_community_member_device_add_json("nowhere", "alice", "alice-phone", "alice")
    assert str(unknown.value) == "federation_invalid_argument"
