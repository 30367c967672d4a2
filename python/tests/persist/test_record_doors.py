"""The argument frame of the key, revocation and attestation doors, one table row per method:
text signature, the argument refusals (class, text, note), and the order of the checks
(argument matching, conversion, the engine check, then the JSON the body decodes). None of
these refusals reaches the store; the engine stays usable after each."""


import pytest

import fenra_persist as p
import record_stores
from conftest import waits_on_locked_tables

DSN = "sqlite::memory:"

# (method, its parameters in declared order)
METHODS = [
    ("lookup_public_key", ["key_id"]),
    ("lookup_keys_for_identity", ["identity_ref"]),
    ("revocations_for", ["revoked_key_id"]),
    ("list_consent_peers", ["node_key_id"]),
    ("put_attestation", ["signed_attestation_json"]),
    ("attach_key_pqc_signature", ["key_id", "pubkey_ml_dsa_65_base64", "scrub_signature_pqc"]),
    ("emit_attestation", ["input_json"]),
    ("emit_attestation_self", ["input_json"]),
]
IDS = [m for m, _ in METHODS]


def quoted_list(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) == 1:
        return quoted[0]
    if len(quoted) == 2:
        return " and ".join(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


@pytest.fixture
def engine(data_dir):
    return p.Engine(DSN, "k")


@pytest.mark.parametrize("method,params", METHODS, ids=IDS)
def test_text_signature(method, params):
    assert getattr(p.Engine, method).__text_signature__ == "($self, " + ", ".join(params) + ")"


def argument_cases(method, params):
    """(call, exception class, exact text, note or None) for one method."""
    head = f"Engine.{method}()"
    text = ["x"] * len(params)
    n = len(params)
    cases = [
        (lambda f: f(), TypeError,
         f"{head} missing {n} required positional argument{'s' if n > 1 else ''}: "
         f"{quoted_list(params)}", None),
        (lambda f: f(*text, "surplus"), TypeError,
         f"{head} takes {n} positional argument{'s' if n > 1 else ''} but {n + 1} were given",
         None),
        (lambda f: f(*text, bogus="x"), TypeError,
         f"{head} got an unexpected keyword argument 'bogus'", None),
        (lambda f: f(*text, **{params[0]: "x"}), TypeError,
         f"{head} got multiple values for argument '{params[0]}'", None),
    ]
    if n > 1:
        cases.append((lambda f: f(*text[:-1]), TypeError,
                      f"{head} missing 1 required positional argument: '{params[-1]}'", None))
    # Each parameter converted in declared order: the first bad one is named.
    for i, name in enumerate(params):
        for bad, message in ((7, "'int' object is not an instance of 'str'"),
                             (None, "'None' is not an instance of 'str'"),
                             (b"x", "'bytes' object is not an instance of 'str'")):
            values = list(text)
            values[i] = bad
            if i + 1 < n:
                values[i + 1] = 8  # a later bad value is never reached
            cases.append((lambda f, v=values: f(*v), TypeError, message,
                          f"while processing '{name}'"))
    cases.append((lambda f: f(*(["\ud800"] + text[1:])), UnicodeEncodeError, None,
                  f"while processing '{params[0]}'"))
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
    # Nothing ran: the engine answers as before.
    assert engine.lookup_public_key("anyone") is None


def closed_engine(data_dir):
    e = p.Engine(DSN, "k")
    e.close()
    return e


@pytest.mark.parametrize("method,params", METHODS, ids=IDS)
def test_the_engine_check_comes_after_the_arguments_and_before_the_json(data_dir, method,
                                                                          params):
    e = closed_engine(data_dir)
    f = getattr(e, method)
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError) as wrong_type:
        f(*([1] * len(params)))
    assert str(wrong_type.value) == "'int' object is not an instance of 'str'"
    with pytest.raises(p.EngineClosed) as closed:
        f(*(["{not json"] * len(params)))
    assert str(closed.value) == "engine has been closed \u2014 construct a new Engine(...)"


DECODE_CASES = [
    ("put_attestation", "{}",
     "SignedAttestation JSON decode: missing field `attestation` at line 1 column 2"),
    ("put_attestation", '{"attestation": 1}', "SignedAttestation JSON decode: "),
    ("put_attestation", "[]", "SignedAttestation JSON decode: "),
    ("emit_attestation", '{"attestation_envelope": {}}',
     "EmitAttestationInput JSON decode: missing field `attestation_type` at line 1 column 28"),
    ("emit_attestation_self", '{"attestation_type": "scores"}',
     "EmitAttestationInput JSON decode: missing field `attestation_envelope` at line 1 column 30"),
    ("emit_attestation_self", '{"attestation_type": "a", "attestation_type": "b", '
     '"attestation_envelope": {}}', "EmitAttestationInput JSON decode: duplicate field "
     "`attestation_type`"),
    ("emit_attestation", '{"attestation_type": "a", "attestation_envelope": []}',
     "EmitAttestationInput JSON decode: "),
    ("emit_attestation_self", "not json", "EmitAttestationInput JSON decode: "),
]


@pytest.mark.parametrize("method,text,prefix", DECODE_CASES)
def test_json_that_does_not_decode_is_a_value_error(data_dir, seeds, method, text, prefix):
    ed, pq = seeds
    e = p.Engine(DSN, "k", local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pqc",
                 local_pqc_key_path=pq)
    with pytest.raises(ValueError) as info:
        getattr(e, method)(text)
    assert str(info.value).startswith(prefix)
    assert e.lookup_keys_for_identity("ref") == "[]"


def test_emit_without_a_local_signer_is_refused_after_the_json(engine):
    with pytest.raises(ValueError) as bad_json:
        engine.emit_attestation("{}")
    assert str(bad_json.value).startswith("EmitAttestationInput JSON decode: ")
    with pytest.raises(ValueError) as no_signer:
        engine.emit_attestation('{"attestation_type": "scores", "attestation_envelope": {}}')
    assert str(no_signer.value) == (
        "emit_attestation requires a PQC-configured local signer (construct the engine with "
        "local_pqc_key_id + local_pqc_key_path)")


# Each method's work waits on a store table that another session holds locked; the calling
# thread must let the interpreter go meanwhile.
LOCKED_CALLS = [
    ("lookup_public_key", ("k",)),
    ("lookup_keys_for_identity", ("ref",)),
    ("revocations_for", ("k",)),
    ("list_consent_peers", ("k",)),
    ("attach_key_pqc_signature", ("k", "pk", "sig")),
]


@pytest.mark.parametrize("method,args", LOCKED_CALLS, ids=[m for m, _ in LOCKED_CALLS])
def test_the_interpreter_runs_while_a_door_waits_on_the_store(data_dir, tmp_path, method, args):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "k")
    e.lookup_public_key("warm")  # the schema is in place before the lock is taken
    waits_on_locked_tables(store.dsn, ["fenralens.federation_keys", "fenralens.consent_peer_set"],
                           lambda: getattr(e, method)(*args))

