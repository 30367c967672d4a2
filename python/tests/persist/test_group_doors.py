"""The argument frame of the family, community and accord doors, one table row per method: text
signature, the argument refusals (class, text, note) and the order of the checks (argument
matching, conversion in declared order, the engine check, then the payload the body decodes).
None of these refusals reaches the store, and the engine stays usable after each. Also the
closed flag, the one property of the group."""

import os

import pytest

import fenra_persist as p
import record_stores
import test_record_doors as record_doors
from conftest import waits_on_locked_tables

DSN = "sqlite::memory:"

# (method, its parameters in declared order)
METHODS = [
    ("put_family_json", ["payload_json"]),
    ("put_community_json", ["payload_json"]),
    ("apply_replicated_community_json", ["payload_json"]),
    ("lookup_family_json", ["family_key_id"]),
    ("lookup_community_json", ["community_key_id"]),
    ("list_families_for_member_json", ["member_identity_key_id"]),
    ("list_communities_for_member_json", ["member_identity_key_id"]),
    ("list_families_for_member_active_json", ["member_identity_key_id"]),
    ("list_communities_for_member_active_json", ["member_identity_key_id"]),
    ("issue_accord_nonce", ["family_key_id", "nonce"]),
    ("accord_nonce_issued", ["family_key_id", "nonce"]),
    ("set_active_halt", ["family_key_id", "active_halt_id"]),
    ("clear_active_halt", ["family_key_id", "active_halt_id"]),
    ("get_active_halt_json", ["family_key_id"]),
    ("put_accord_proposal_json", ["payload_json"]),
    ("put_accord_decision_json", ["payload_json"]),
    ("get_accord_proposal_json", ["proposal_digest"]),
    ("get_accord_decision_json", ["proposal_digest"]),
]
IDS = [m for m, _ in METHODS]


@pytest.fixture
def engine(data_dir):
    return p.Engine(DSN, "k")


def untouched(e):
    """The store holds nothing these refusals could have written, and the engine still answers."""
    assert e.lookup_family_json("fam") is None
    assert e.accord_nonce_issued("fam", "x") is False
    assert e.get_active_halt_json("fam") is None


@pytest.mark.parametrize("method,params", METHODS, ids=IDS)
def test_text_signature(method, params):
    assert getattr(p.Engine, method).__text_signature__ == "($self, " + ", ".join(params) + ")"


def argument_cases(method, params):
    """(call, exception class, exact text or None, note or None) for one method: the record
    doors' cases, with a surplus positional argument worded with the plural count, and the
    first parameter missing when only the second is given by keyword."""
    cases = record_doors.argument_cases(method, params)
    n = len(params)
    surplus_call = cases[1][0]
    cases[1] = (surplus_call, TypeError,
                f"Engine.{method}() takes {n} positional arguments but {n + 1} were given", None)
    if n > 1:
        cases.append((lambda f: f(**{params[1]: "x"}), TypeError,
                      f"Engine.{method}() missing 1 required positional argument: "
                      f"'{params[0]}'", None))
    return cases


ARGUMENT_CASES = [(method, i, case) for method, params in METHODS
                  for i, case in enumerate(argument_cases(method, params))]


@pytest.mark.parametrize("method,index,case", ARGUMENT_CASES,
                         ids=[f"{m}-{i}" for m, i, _ in ARGUMENT_CASES])
def test_argument_refusals(engine, method, index, case):
    call, exc, text, note = case
    with pytest.raises(exc) as info:
        call(getattr(engine, method))
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)
    untouched(engine)


@pytest.mark.parametrize("method,params", METHODS, ids=IDS)
def test_the_engine_check_comes_after_the_arguments_and_before_the_payload(data_dir, method,
                                                                            params):
    e = p.Engine(DSN, "k")
    e.close()
    f = getattr(e, method)
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError) as wrong_type:
        f(*([1] * len(params)))
    assert str(wrong_type.value) == "'int' object is not an instance of 'str'"
    with pytest.raises(p.EngineClosed) as closed:
        f(*(["{not json"] * len(params)))
    assert str(closed.value) == "engine has been closed \u2014 construct a new Engine(...)"


# The payload doors: a text that is not one JSON value gets the door's own prefix.
PARSE_PREFIXES = [
    ("put_family_json", "family decode: "),
    ("put_community_json", "community decode: "),
    ("apply_replicated_community_json", "signed community decode: "),
    ("put_accord_proposal_json", "accord proposal decode: "),
    ("put_accord_decision_json", "accord decision decode: "),
]


@pytest.mark.parametrize("method,prefix", PARSE_PREFIXES, ids=[m for m, _ in PARSE_PREFIXES])
@pytest.mark.parametrize("text", ["{not json", "{} trailing", ""])
def test_a_payload_that_is_not_json_is_a_value_error_with_the_door_prefix(engine, method, prefix,
                                                                          text):
    with pytest.raises(ValueError) as info:
        getattr(engine, method)(text)
    assert type(info.value) is ValueError
    assert str(info.value).startswith(prefix)
    assert " at line 1 column " in str(info.value)
    untouched(engine)


# ---- the closed flag ----

def test_is_closed_follows_the_engine_not_the_handle(data_dir):
    a = p.Engine(DSN, "k")
    b = p.Engine(DSN, "k")  # attaches to the same engine
    c = a.engine_handle()
    assert (a.is_closed, b.is_closed, c.is_closed) == (False, False, False)
    b.close()
    assert (a.is_closed, b.is_closed, c.is_closed) == (True, True, True)
    for handle in (a, b, c):
        with pytest.raises(p.EngineClosed):
            handle.lookup_family_json("fam")
    with pytest.raises(AttributeError):
        a.is_closed = False
    assert a.is_closed is True
    assert type(p.Engine.__dict__["is_closed"]).__name__ == "getset_descriptor"


def test_is_closed_answers_in_a_forked_child(data_dir):
    e = p.Engine(DSN, "k")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: the property answers, a method is refused across the fork
        try:
            answer = repr(e.is_closed)
            try:
                e.lookup_family_json("fam")
                answer += " called"
            except p.EngineUsedAcrossFork:
                answer += " refused"
            os.write(write, answer.encode())
        finally:
            os._exit(0)
    os.close(write)
    os.waitpid(pid, 0)
    with os.fdopen(read) as f:
        assert f.read() == "False refused"
    assert e.is_closed is False


# ---- the interpreter lock is let go while a door waits on its store ----

# One method of each group, each waiting on a table another session holds locked.
LOCKED_CALLS = [
    ("lookup_family_json", ("fam",), "federation_families"),
    ("lookup_community_json", ("com",), "federation_communities"),
    ("accord_nonce_issued", ("fam", "n"), "accord_issued_nonce"),
    ("get_active_halt_json", ("fam",), "accord_active_halt"),
    ("get_accord_proposal_json", ("d",), "accord_proposal"),
    ("get_accord_decision_json", ("d",), "accord_decision"),
]


@pytest.mark.parametrize("method,args,table", LOCKED_CALLS, ids=[m for m, _, _ in LOCKED_CALLS])
def test_the_interpreter_runs_while_a_door_waits_on_the_store(data_dir, tmp_path, method, args,
                                                              table):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "k")
    e.lookup_family_json("warm")  # the schema is in place before the lock is taken
    result = waits_on_locked_tables(store.dsn, [f"fenralens.{table}"],
                                    lambda: getattr(e, method)(*args))
    assert not isinstance(result, Exception), result
