"""The accord's record side end to end, on a SQLite file, SQLite in memory and PostgreSQL:
issued nonces, a family's active halt, proposals admitted only against an issued nonce and the
decision recorded once per proposal. Digests are computed here from the proposal's canonical
text, independently of the store."""

import datetime
import hashlib
import json
import re

import pytest

import fenra_persist as p
import record_stores

KINDS = ["file", "memory", "postgres"]
INSTANT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z$")
STEWARD_TEXT = (
    "steward_signatures: the regional-steward backstop is removed (VR 4.2.6 rc7, "
    "FenraConstitution#139); a roster change is counted against the standing roster and an "
    "accord decision carries no steward signatures")


@pytest.fixture(params=KINDS)
def engine(request, data_dir, tmp_path):
    return p.Engine(record_stores.open_store(request.param, tmp_path).dsn, "k")


def proposal(nonce="n-1", **extra):
    value = {"family_key_id": "fam-a", "action": "roster_change", "nonce": nonce,
             "window_until": "2026-03-01T10:00:00Z", "prior_family_digest": "d" * 64,
             "payload_sha256": "e" * 64}
    value.update(extra)
    return value


def digest(prop):
    text = "fenra.accord_proposal.v1\n" + "\n".join(
        f"{k}={prop[k]}" for k in ("family_key_id", "action", "nonce", "window_until",
                                   "prior_family_digest", "payload_sha256"))
    return hashlib.sha256(text.encode()).hexdigest()


def parse_instant(text):
    assert INSTANT.match(text), text
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


# ---- nonces and halts ----

def test_nonces_are_issued_once_per_family_and_never_used_up(engine):
    assert engine.accord_nonce_issued("fam-a", "n-1") is False
    assert engine.issue_accord_nonce("fam-a", "n-1") is None
    assert engine.issue_accord_nonce(family_key_id="fam-a", nonce="n-1") is None
    for fam, nonce, issued in (("fam-a", "n-1", True), ("fam-b", "n-1", False),
                               ("fam-a", "N-1", False), ("FAM-A", "n-1", False),
                               ("fam-a", " n-1", False)):
        assert engine.accord_nonce_issued(fam, nonce) is issued, (fam, nonce)


def test_a_family_has_at_most_one_halt_lifted_only_by_its_own_id(engine):
    assert engine.get_active_halt_json("fam-a") is None
    assert engine.clear_active_halt("fam-a", "h1") is None  # no halt: nothing to lift
    engine.set_active_halt("fam-a", "h1")
    engine.set_active_halt("fam-b", "h9")
    assert engine.set_active_halt("fam-a", "h2") is None  # replaces h1
    text = engine.get_active_halt_json("fam-a")
    halt = json.loads(text)
    assert text == '{"family_key_id":"fam-a","active_halt_id":"h2","set_at":"%s"}' % halt["set_at"]
    parse_instant(halt["set_at"])
    assert engine.clear_active_halt("fam-a", "h1") is None
    assert json.loads(engine.get_active_halt_json("fam-a"))["active_halt_id"] == "h2"
    engine.clear_active_halt("fam-a", "H2")
    assert engine.get_active_halt_json("fam-a") is not None
    engine.clear_active_halt("fam-a", "h2")
    assert engine.get_active_halt_json("fam-a") is None
    assert json.loads(engine.get_active_halt_json("fam-b"))["active_halt_id"] == "h9"


# ---- proposals ----

def test_a_proposal_is_admitted_only_against_a_nonce_issued_to_its_family(engine):
    prop = proposal()
    engine.issue_accord_nonce("fam-other", "n-1")
    with pytest.raises(ValueError) as refused:
        engine.put_accord_proposal_json(json.dumps({"proposal": prop}))
    assert type(refused.value) is ValueError and str(refused.value) == "federation_invalid_argument"
    assert engine.get_accord_proposal_json(digest(prop)) is None

    engine.issue_accord_nonce("fam-a", "n-1")
    signature = {"z": 1, "a": [{"y": True, "b": None}]}
    assert engine.put_accord_proposal_json(
        json.dumps({"proposal": prop, "authority_signature": signature})) is None
    text = engine.get_accord_proposal_json(digest(prop))
    stored = json.loads(text)
    assert text == (
        '{"proposal":{"family_key_id":"fam-a","action":"roster_change","nonce":"n-1",'
        '"window_until":"2026-03-01T10:00:00Z","prior_family_digest":"%s","payload_sha256":"%s"},'
        '"authority_signature":{"a":[{"b":null,"y":true}],"z":1},"persist_row_hash":"%s",'
        '"created_at":"%s"}' % ("d" * 64, "e" * 64, stored["persist_row_hash"],
                                stored["created_at"]))
    assert re.fullmatch(r"[0-9a-f]{64}", stored["persist_row_hash"])

    # Again with another signature: nothing changes. A second proposal on the same nonce, and
    # one that writes the same window with an explicit offset, are proposals of their own.
    engine.put_accord_proposal_json(json.dumps({"proposal": prop, "authority_signature": [1]}))
    assert engine.get_accord_proposal_json(digest(prop)) == text
    other = proposal(payload_sha256="f" * 64)
    offset = proposal(window_until="2026-03-01T10:00:00+00:00")
    for later in (other, offset):
        engine.put_accord_proposal_json(json.dumps({"proposal": later}))
        assert "authority_signature" not in json.loads(engine.get_accord_proposal_json(digest(later)))
    assert digest(offset) != digest(prop)
    assert engine.get_accord_proposal_json(digest(prop).upper()) is None

    # Strictly increasing creation instants, in the order of admission.
    created = [parse_instant(json.loads(engine.get_accord_proposal_json(digest(x)))["created_at"])
               for x in (prop, other, offset)]
    assert created[0] < created[1] < created[2]


def test_an_authority_signature_of_false_is_kept(engine):
    engine.issue_accord_nonce("fam-a", "n-1")
    engine.put_accord_proposal_json(json.dumps({"proposal": proposal(),
                                                "authority_signature": False}))
    assert json.loads(engine.get_accord_proposal_json(digest(proposal())))[
        "authority_signature"] is False


PROPOSAL_FAULTS = [
    ("{not json", ValueError, "accord proposal decode: "),
    ("{}", ValueError, "proposal decode: "),
    ("[]", ValueError, "proposal decode: "),
    (json.dumps({"proposal": proposal(action="Fire")}), ValueError, "proposal decode: "),
    (json.dumps({"proposal": proposal(action="halt")}), ValueError, "proposal decode: "),
    (json.dumps({"proposal": {k: v for k, v in proposal().items() if k != "nonce"}}),
     ValueError, "proposal decode: "),
    (json.dumps({"proposal": proposal(window_until="tomorrow")}), ValueError,
     "federation_invalid_argument"),
]


@pytest.mark.parametrize("text,exc,prefix", PROPOSAL_FAULTS)
def test_a_refused_proposal_stores_nothing(data_dir, text, exc, prefix):
    engine = p.Engine("sqlite::memory:", "k")
    engine.issue_accord_nonce("fam-a", "n-1")
    with pytest.raises(exc) as info:
        engine.put_accord_proposal_json(text)
    assert str(info.value).startswith(prefix)
    for candidate in (proposal(), proposal(window_until="tomorrow")):
        assert engine.get_accord_proposal_json(digest(candidate)) is None


def test_proposal_forms_the_decoder_accepts(data_dir):
    engine = p.Engine("sqlite::memory:", "k")
    engine.issue_accord_nonce("fam-a", "n-1")
    prop = proposal()
    as_array = [prop[k] for k in ("family_key_id", "action", "nonce", "window_until",
                                  "prior_family_digest", "payload_sha256")]
    engine.put_accord_proposal_json(json.dumps({"proposal": as_array}))
    assert engine.get_accord_proposal_json(digest(prop)) is not None
    tagged = proposal(action={"resume": None})
    engine.put_accord_proposal_json(json.dumps({"proposal": tagged}))
    assert engine.get_accord_proposal_json(digest(proposal(action="resume"))) is not None
    # A member given twice counts with its last value.
    fire = proposal(action="fire")
    text = json.dumps({"proposal": fire})
    twice = text.replace('"action": "fire"', '"action": "resume", "action": "fire"')
    engine.put_accord_proposal_json(twice)
    assert engine.get_accord_proposal_json(digest(fire)) is not None


# ---- decisions ----

def decision(prop, **extra):
    value = {"proposal": prop, "live_set": ["holder-b", "holder-a"], "yes": 2, "no": 0,
             "abstain": 1, "authorized": True}
    value.update(extra)
    return value


def test_a_decision_is_recorded_once_for_a_stored_proposal(engine):
    prop = proposal()
    with pytest.raises(RuntimeError) as unstored:
        engine.put_accord_decision_json(json.dumps({"decision": decision(prop)}))
    assert type(unstored.value) is RuntimeError and str(unstored.value) == "federation_backend"

    engine.issue_accord_nonce("fam-a", "n-1")
    engine.put_accord_proposal_json(json.dumps({"proposal": prop}))
    assert engine.get_accord_decision_json(digest(prop)) is None
    assert engine.put_accord_decision_json(
        json.dumps({"decision": decision(prop), "steward_signatures": None})) is None
    text = engine.get_accord_decision_json(digest(prop))
    stored = json.loads(text)
    assert text == (
        '{"decision":{"proposal":%s,"live_set":["holder-b","holder-a"],"yes":2,"no":0,'
        '"abstain":1,"authorized":true},"persist_row_hash":"%s","decided_at":"%s"}'
        % (json.dumps(prop, separators=(",", ":")), stored["persist_row_hash"],
           stored["decided_at"]))
    parse_instant(stored["decided_at"])

    engine.put_accord_decision_json(json.dumps({"decision": decision(prop)}))
    assert engine.get_accord_decision_json(digest(prop)) == text  # the first decided_at kept
    for changed in (decision(prop, yes=3), decision(prop, live_set=["holder-a", "holder-b"]),
                    decision(prop, authorized=False)):
        with pytest.raises(ValueError) as conflict:
            engine.put_accord_decision_json(json.dumps({"decision": changed}))
        assert str(conflict.value) == "federation_conflict"
    assert engine.get_accord_decision_json(digest(prop)) == text


DECISION_FAULTS = [
    ("[1,", "accord decision decode: "),
    ("{}", "decision decode: "),
    (json.dumps({"decision": {"proposal": proposal()}}), "decision decode: "),
    (json.dumps({"decision": decision(proposal(), yes=-1)}), "decision decode: "),
    (json.dumps({"decision": decision(proposal()), "steward_signatures": []}), STEWARD_TEXT),
    (json.dumps({"decision": decision(proposal()), "steward_signatures": False}), STEWARD_TEXT),
    (json.dumps({"decision": decision(proposal()), "steward_signatures": ""}), STEWARD_TEXT),
    (json.dumps({"decision": decision(proposal(window_until="never"))}),
     "federation_invalid_argument"),
]


@pytest.mark.parametrize("text,prefix", DECISION_FAULTS)
def test_a_refused_decision_stores_nothing(data_dir, text, prefix):
    engine = p.Engine("sqlite::memory:", "k")
    engine.issue_accord_nonce("fam-a", "n-1")
    engine.put_accord_proposal_json(json.dumps({"proposal": proposal()}))
    with pytest.raises(ValueError) as info:
        engine.put_accord_decision_json(text)
    assert type(info.value) is ValueError and str(info.value).startswith(prefix)
    assert engine.get_accord_decision_json(digest(proposal())) is None
    # Still usable: the same decision without the fault is recorded.
    engine.put_accord_decision_json(json.dumps({"decision": decision(proposal())}))
    assert engine.get_accord_decision_json(digest(proposal())) is not None


def test_decision_forms_the_decoder_accepts(data_dir):
    engine = p.Engine("sqlite::memory:", "k")
    engine.issue_accord_nonce("fam-a", "n-1")
    engine.put_accord_proposal_json(json.dumps({"proposal": proposal()}))
    inner = decision(proposal(), steward_signatures=["ignored inside the decision"])
    as_array = [proposal(), ["holder-b", "holder-a"], 2, 0, 1, True]
    engine.put_accord_decision_json(json.dumps({"decision": inner}))
    engine.put_accord_decision_json(json.dumps({"decision": as_array}))  # the same decision
    assert json.loads(engine.get_accord_decision_json(digest(proposal())))["decision"]["yes"] == 2


def test_setting_the_same_halt_again_refreshes_its_instant(engine):
    engine.set_active_halt("fam-a", "h1")
    first = json.loads(engine.get_active_halt_json("fam-a"))
    engine.set_active_halt("fam-a", "h1")
    again = json.loads(engine.get_active_halt_json("fam-a"))
    assert again["active_halt_id"] == "h1"
    assert parse_instant(again["set_at"]) > parse_instant(first["set_at"])


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_failing_store_is_a_runtime_error_and_changes_nothing(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path)
    engine = p.Engine(store.dsn, "k")
    engine.set_active_halt("fam-a", "h1")
    engine.issue_accord_nonce("fam-a", "n-1")
    for table in ("accord_active_halt", "accord_issued_nonce"):
        store.run(f"ALTER TABLE {store.table(table)} RENAME TO {table}_gone")
    calls = [lambda: engine.set_active_halt("fam-a", "h2"),
             lambda: engine.clear_active_halt("fam-a", "h1"),
             lambda: engine.get_active_halt_json("fam-a"),
             lambda: engine.issue_accord_nonce("fam-a", "n-2"),
             lambda: engine.accord_nonce_issued("fam-a", "n-1")]
    for call in calls:
        with pytest.raises(RuntimeError) as failed:
            call()
        assert type(failed.value) is RuntimeError and str(failed.value) == "federation_backend"
    for table in ("accord_active_halt", "accord_issued_nonce"):
        store.run(f"ALTER TABLE {store.table(table + '_gone')} RENAME TO {table}")
    assert json.loads(engine.get_active_halt_json("fam-a"))["active_halt_id"] == "h1"
    assert engine.accord_nonce_issued("fam-a", "n-1") is True
    assert engine.accord_nonce_issued("fam-a", "n-2") is False
