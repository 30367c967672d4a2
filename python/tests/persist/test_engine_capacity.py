"""Engine.capacity_state_json: the text signature and the frame's refusals, and the capacity
state of a key for one decision domain folded from the attestations about it on a SQLite file
and on PostgreSQL (the rows are written past the engine, as a replicated witness's would
arrive): the newest live capacity_assurance row for the domain decides, and with none the
answer is "unknown". A failed read is raised, never answered as "unknown"."""

import re

import pytest

import fenra_persist as p
import record_stores
from test_steward_doors import CLOSED, FUTURE, PAST, Directory, hybrid


@pytest.fixture(params=["file", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def test_text_signature():
    assert p.Engine.capacity_state_json.__text_signature__ == "($self, key_id, domain)"


@pytest.mark.parametrize("args,kwargs,text,note", [
    (("k",), {}, "Engine.capacity_state_json() missing 1 required positional argument: 'domain'",
     None),
    ((None, "finance"), {}, "'None' is not an instance of 'str'", "key_id"),
    (("k", 3), {}, "'int' object is not an instance of 'str'", "domain"),
    (("k",), {"domain": b"finance"}, "'bytes' object is not an instance of 'str'", "domain"),
])
def test_argument_types_are_refused_before_the_engine_is_checked(data_dir, tmp_path, args,
                                                                 kwargs, text, note):
    e = hybrid("sqlite::memory:", tmp_path)
    e.close()
    with pytest.raises(TypeError) as refused:
        e.capacity_state_json(*args, **kwargs)
    assert str(refused.value) == text
    assert getattr(refused.value, "__notes__", None) == (
        [f"while processing '{note}'"] if note else None)
    with pytest.raises(p.EngineClosed, match="^" + re.escape(CLOSED) + "$"):
        e.capacity_state_json("k", "finance")


def test_a_key_without_attestations_is_unknown(data_dir, tmp_path):
    e = hybrid("sqlite::memory:", tmp_path)
    for key, domain in [("nobody", "finance"), ("", ""), ("caf\u00e9", "health")]:
        assert e.capacity_state_json(key, domain) == '"unknown"'
    assert e.capacity_state_json(key_id="nobody", domain="finance") == '"unknown"'


def capacity(authority, domain, state, suffix=""):
    return f"capacity_assurance:{authority}:{domain}:{state}{suffix}"


# Each case: the rows about "person", oldest first, as (type, envelope, expires_at); then the
# answers expected for domains.
CASES = [
    ("the newer row decides over an older one of another authority",
     [(capacity("provider", "finance", "capacitated"), None, None),
      (capacity("panel", "finance", "incapacitated"), None, FUTURE)],
     {"finance": "incapacitated", "health": "unknown", "": "unknown",
      "finance:incapacitated": "unknown", "Finance": "unknown"}),
    ("a newest capacitated row outweighs an older incapacitated one",
     [(capacity("government", "health", "incapacitated"), None, None),
      (capacity("panel", "health", "capacitated"), None, None)],
     {"health": "capacitated"}),
    ("an expired newest row leaves the decision to the next live one",
     [(capacity("panel", "finance", "capacitated"), None, None),
      (capacity("panel", "finance", "incapacitated"), None, PAST)],
     {"finance": "capacitated"}),
    ("an unknown authority, an empty domain and a state outside the two words are skipped",
     [(capacity("panel", "finance", "incapacitated"), None, None),
      (capacity("court", "finance", "capacitated"), None, None),
      ("capacity_assurance:panel::capacitated", None, None),
      (capacity("panel", "finance", "Capacitated"), None, None),
      ("capacity_assurance:panel:finance", None, None)],
     {"finance": "incapacitated", "": "unknown"}),
    ("a segment after the state is ignored",
     [(capacity("panel", "finance", "incapacitated", ":v1"), None, None)],
     {"finance": "incapacitated"}),
    ("a scores row counts by its envelope dimension",
     [(capacity("panel", "finance", "capacitated"), None, None),
      ("scores", {"dimension": capacity("provider", "finance", "incapacitated")}, None),
      ("scores", {"dimension": "content_class:infohazard:v1"}, None),
      ("scores", {"score": 1}, None)],
     {"finance": "incapacitated"}),
    ("a scores row without a capacity dimension decides nothing",
     [("scores", {"dimension": capacity("panel", "finance", "incapacitated")}, PAST),
      ("scores", {"dimension": 7}, None)],
     {"finance": "unknown"}),
]


@pytest.mark.parametrize("rows,answers", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_newest_live_capacity_row_for_the_domain_decides(data_dir, store, tmp_path, rows,
                                                             answers):
    e = hybrid(store.dsn, tmp_path)
    d = Directory(store)
    for n, (kind, envelope, expires_at) in enumerate(rows):
        d.attest("witness-%d" % n, "person", kind, envelope=envelope, expires_at=expires_at)
    # Rows about another key never answer for this one.
    d.attest("witness-x", "someone-else", capacity("panel", "finance", "capacitated"))
    for domain, answer in answers.items():
        assert e.capacity_state_json("person", domain) == '"%s"' % answer, domain
    assert e.capacity_state_json("nobody", "finance") == '"unknown"'


def test_a_failed_read_is_raised_and_not_read_as_unknown(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e = hybrid(store.dsn, tmp_path)
    Directory(store).attest("witness", "person", capacity("panel", "finance", "incapacitated"))
    assert e.capacity_state_json("person", "finance") == '"incapacitated"'
    store.run("ALTER TABLE federation_attestations RENAME TO federation_attestations_gone")
    with pytest.raises(RuntimeError) as refused:
        e.capacity_state_json("person", "finance")
    assert str(refused.value) == "federation_backend"
