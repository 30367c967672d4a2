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
    ("list_family_membership_revocations_for_json", ["family_key_id"]),
    ("list_community_membership_revocations_for_json", ["community_key_id"]),
    ("put_accord_participation_json", ["payload_json"]),
    ("list_accord_participations_json", ["proposal_digest"]),
    ("list_accord_proposals_by_anchor_json", ["action", "prior_family_digest"]),
    ("resolve_community_json", ["community_key_id"]),
    ("lineage_head_json", ["community_key_id"]),
    ("put_lineage_head_cosign_json", ["payload_json"]),
    ("pin_trust_from_bundle_response_json", ["response_json"]),
    ("is_named_moderator_json", ["key_id", "community_id", "duty"]),
    ("check_no_moderator_federate_json", ["community_id"]),
    ("is_steward_bound_json", ["key_id"]),
    ("duty_holders_for_content_json", ["content_sha256", "community_id", "duty"]),
    ("duty_holders_for_community_json", ["community_id", "duty"]),
    ("consent_role_json", ["key_id"]),
    ("age_band_json", ["key_id"]),
    ("age_band_fine_json", ["key_id"]),
    ("capacity_state_json", ["key_id", "domain"]),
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
    doors' cases, with a surplus positional argument worded with the plural count, and every
    other parameter missing when only the second is given by keyword."""
    cases = record_doors.argument_cases(method, params)
    n = len(params)
    surplus_call = cases[1][0]
    cases[1] = (surplus_call, TypeError,
                f"Engine.{method}() takes {n} positional arguments but {n + 1} were given", None)
    if n > 1:
        missing = [params[0]] + params[2:]
        cases.append((lambda f: f(**{params[1]: "x"}), TypeError,
                      f"Engine.{method}() missing {len(missing)} required positional "
                      f"argument{'s' if len(missing) > 1 else ''}: "
                      f"{record_doors.quoted_list(missing)}", None))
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
    ("put_accord_participation_json", "accord participation decode: "),
    ("put_lineage_head_cosign_json", "lineage head cosign decode: "),
    ("pin_trust_from_bundle_response_json", "trust-root response decode: "),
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


# The doors whose parameters are not all required texts, with their own refusals: (call,
# exception class, exact text, note or None).
UNEVEN_CASES = [
    (lambda e: e.set_consent_role(), TypeError,
     "Engine.set_consent_role() missing 1 required positional argument: 'key_id'", None),
    (lambda e: e.set_consent_role("k", None, "x"), TypeError,
     "Engine.set_consent_role() takes from 1 to 2 positional arguments but 3 were given", None),
    (lambda e: e.set_consent_role("k", role="peer"), TypeError,
     "Engine.set_consent_role() got an unexpected keyword argument 'role'", None),
    (lambda e: e.set_consent_role("k", key_id="k"), TypeError,
     "Engine.set_consent_role() got multiple values for argument 'key_id'", None),
    (lambda e: e.set_consent_role(None), TypeError, "'None' is not an instance of 'str'",
     "while processing 'key_id'"),
    (lambda e: e.set_consent_role(1, 2), TypeError, "'int' object is not an instance of 'str'",
     "while processing 'key_id'"),
    (lambda e: e.set_consent_role("k", 2), TypeError, "'int' object is not an instance of 'str'",
     "while processing 'consent_role'"),
    (lambda e: e.set_consent_role("k", consent_role=b"peer"), TypeError,
     "'bytes' object is not an instance of 'str'", "while processing 'consent_role'"),
    (lambda e: e.row_type_report_json(1), TypeError,
     "Engine.row_type_report_json() takes 0 positional arguments but 1 was given", None),
    (lambda e: e.trust_root_bundle_response_json(None), TypeError,
     "Engine.trust_root_bundle_response_json() takes 0 positional arguments but 1 was given",
     None),
]


@pytest.mark.parametrize("case", UNEVEN_CASES, ids=range(len(UNEVEN_CASES)))
def test_uneven_doors_refuse_their_arguments_before_the_engine(data_dir, case):
    call, exc, text, note = case
    e = p.Engine(DSN, "k")
    for state in ("open", "closed"):
        if state == "closed":
            e.close()
        with pytest.raises(exc) as info:
            call(e)
        assert type(info.value) is exc and str(info.value) == text, state
        assert getattr(info.value, "__notes__", None) == ([note] if note else None), state
        if state == "open":
            untouched(e)


def test_uneven_doors_signatures_and_their_closed_engine(data_dir):
    for method, text in (("set_consent_role", "($self, key_id, consent_role=None)"),
                         ("row_type_report_json", "($self)"),
                         ("trust_root_bundle_response_json", "($self)")):
        assert getattr(p.Engine, method).__text_signature__ == text
    e = p.Engine(DSN, "k")
    e.close()
    for call in (lambda: e.set_consent_role("k", "Not a role"), lambda: e.set_consent_role("k"),
                 e.row_type_report_json, e.trust_root_bundle_response_json):
        with pytest.raises(p.EngineClosed):
            call()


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
            except p.EngineUsedAcrossFork as refused:
                expected = (
                    f"engine was constructed in pid {os.getppid()} but used in pid "
                    f"{os.getpid()} \u2014 the engine's asynchronous runtime and its worker "
                    "threads do not survive fork(); construct the Engine after all forking is "
                    "done, or set the process multiprocessing start method to 'spawn'")
                answer += " refused" if str(refused) == expected else " worded " + str(refused)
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
    ("list_accord_participations_json", ("d",), "accord_participation"),
    ("list_accord_proposals_by_anchor_json", ("fire", "d"), "accord_proposal"),
    ("list_family_membership_revocations_for_json", ("fam",),
     "federation_family_membership_revocations"),
    ("list_community_membership_revocations_for_json", ("com",),
     "federation_community_membership_revocations"),
    ("consent_role_json", ("k",), "federation_keys"),
    ("duty_holders_for_community_json", ("com", "moderate"), "federation_communities"),
    ("row_type_report_json", (), "federation_attestations"),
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
