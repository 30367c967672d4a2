"""The argument frame of every secrets door, one table row per method: its text signature, the
argument refusals (class, text, note), the order of the checks (argument matching, conversion,
the engine check, then the JSON the body decodes), and the interpreter lock let go while the
store works. None of these refusals reaches the store; the engine stays usable after each."""

import json
import pathlib
import tomllib

import pytest

import fenra_persist as p
import record_stores
from conftest import waits_on_locked_tables

DSN = "sqlite::memory:"
UUID = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"
DETECTED = json.dumps({"secret_uuid": UUID, "value": "v", "description": "d",
                       "sensitivity": "low", "detected_pattern": "regex:x"})

# (method, [(parameter, kind, a value that passes conversion)])
METHODS = [
    ("secrets_store_secret", [("key", "str", "k"), ("value", "str", "v"),
                              ("accessor", "str", "a")]),
    ("secrets_retrieve_secret", [("key", "str", "k"), ("accessor", "str", "a")]),
    ("secrets_recall_secret", [("uuid", "str", UUID), ("purpose", "str", "p"),
                               ("accessor", "str", "a"), ("decrypt", "bool", True)]),
    ("secrets_list_stored", [("limit", "u64", 10), ("filter_json", "str", "{}")]),
    ("secrets_forget_secret", [("uuid", "str", UUID), ("accessor", "str", "a")]),
    ("secrets_get_access_logs", [("secret_uuid", "optional_str", UUID), ("limit", "u64", 10)]),
    ("secrets_process_incoming_text", [("text", "str", "t"), ("source_message_id", "str", "m"),
                                       ("accessor", "str", "a")]),
    ("secrets_store_detected_secret", [("payload_json", "str", DETECTED),
                                       ("accessor", "str", "a")]),
    ("secrets_get_filter_config", []),
    ("secrets_update_filter_config", [("updates_json", "str",
                                       '{"config_id":"other","new_config":{}}'),
                                      ("accessor", "str", "a")]),
    ("secrets_encrypt", [("plaintext", "str", "x")]),
    ("secrets_decrypt", [("ciphertext", "str", "A" * 80)]),
    ("secrets_test_encryption", []),
    ("secrets_get_service_stats", []),
    ("secrets_rotate_master_key", [("new_master_b64", "optional_str", None),
                                   ("accessor", "str", "a")]),
    ("secrets_reencrypt_all", [("new_master_key_ref_json", "str",
                                '{"kind":"Software","value":{"handle":"h"}}'),
                               ("accessor", "str", "a")]),
    ("secrets_migrate_to_hardware_key", [("accessor", "str", "a")]),
    ("secrets_is_healthy", []),
    ("secrets_decapsulate", [("action_type", "str", "tool"), ("action_params_json", "str", "{}"),
                             ("ctx_json", "str",
                              '{"action_type":"tool","accessor":"a","purpose":"p"}')]),
]
IDS = [m for m, _ in METHODS]

# Per kind: (bad value, exception class, text)
BAD_VALUES = {
    "str": [(7, TypeError, "'int' object is not an instance of 'str'"),
            (None, TypeError, "'None' is not an instance of 'str'"),
            (b"x", TypeError, "'bytes' object is not an instance of 'str'")],
    "optional_str": [(7, TypeError, "'int' object is not an instance of 'str'")],
    "bool": [(1, TypeError, "'int' object is not an instance of 'bool'"),
             (None, TypeError, "'NoneType' object is not an instance of 'bool'")],
    "u64": [("10", TypeError, "'str' object cannot be interpreted as an integer"),
            (1.5, TypeError, "'float' object cannot be interpreted as an integer"),
            (-1, OverflowError, "can't convert negative int to unsigned"),
            (2 ** 64, OverflowError, "int too big to convert")],
}


def quoted_list(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) <= 2:
        return " and ".join(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


@pytest.fixture
def engine(data_dir):
    return p.Engine(DSN, "k")


def test_every_secrets_method_is_a_row_of_the_secrets_table_in_the_releasing_frame():
    table = pathlib.Path(__file__).parents[2] / "bindings" / "persist_engine_secrets.toml"
    rows = tomllib.loads(table.read_text())["method"]
    names = [row["signature"].split("(")[0] for row in rows]
    assert sorted(names) == sorted(IDS)
    assert {row["frame"] for row in rows} == {"engine_runtime"}
    assert {row["texts"] for row in rows} == {"qualified"}
    for other in table.parent.glob("*.toml"):
        if other != table:
            assert "secrets_" not in other.read_text(), other.name
    public = sorted(n for n in dir(p.Engine) if n.startswith("secrets_"))
    assert public == sorted(IDS)


@pytest.mark.parametrize("method,params", METHODS, ids=IDS)
def test_text_signature(method, params):
    names = ["$self"] + [name for name, _, _ in params]
    assert getattr(p.Engine, method).__text_signature__ == "(" + ", ".join(names) + ")"


def argument_cases(method, params):
    """(call, exception class, exact text, note or None) for one method."""
    head = f"Engine.{method}()"
    good = [value for _, _, value in params]
    names = [name for name, _, _ in params]
    n = len(params)
    plural = "s" if n != 1 else ""
    cases = [
        (lambda f: f(*good, "surplus"), TypeError,
         f"{head} takes {n} positional argument{plural} but {n + 1} "
         f"{'was' if n + 1 == 1 else 'were'} given", None),
        (lambda f: f(*good, bogus="x"), TypeError,
         f"{head} got an unexpected keyword argument 'bogus'", None),
    ]
    if n:
        cases += [
            (lambda f: f(), TypeError,
             f"{head} missing {n} required positional argument{plural}: {quoted_list(names)}",
             None),
            (lambda f: f(*good, **{names[0]: good[0]}), TypeError,
             f"{head} got multiple values for argument '{names[0]}'", None),
            # Every parameter is required, the ones that accept None too.
            (lambda f: f(*good[:-1]), TypeError,
             f"{head} missing 1 required positional argument: '{names[-1]}'", None),
        ]
    # Parameters convert in declared order: the first bad one is named, a later one is never
    # reached.
    for i, (name, kind, _) in enumerate(params):
        for bad, exc, text in BAD_VALUES[kind]:
            values = list(good)
            values[i] = bad
            if i + 1 < n:
                values[i + 1] = object()
            cases.append((lambda f, v=values: f(*v), exc, text, f"while processing '{name}'"))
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
    assert str(info.value) == text
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)
    # Nothing ran: nothing was logged and the engine answers as before.
    assert engine.secrets_get_access_logs(None, 10) == "[]"


@pytest.mark.parametrize("method,params", METHODS, ids=IDS)
def test_the_engine_check_comes_after_the_arguments_and_before_the_json(data_dir, method,
                                                                          params):
    e = p.Engine(DSN, "k")
    e.close()
    f = getattr(e, method)
    if params:
        with pytest.raises(TypeError):
            f()
        bad = [BAD_VALUES[kind][0][0] for _, kind, _ in params]
        with pytest.raises(TypeError):
            f(*bad)
    # Text arguments that would not decode still meet the closed engine first.
    values = ["{not json" if kind == "str" else good for _, kind, good in params]
    with pytest.raises(p.EngineClosed) as closed:
        f(*values)
    assert str(closed.value) == "engine has been closed \u2014 construct a new Engine(...)"


DECODE_CASES = [
    ("secrets_list_stored", (10, ""), "SecretsListFilter JSON decode: "),
    ("secrets_list_stored", (10, '{"sensitivity":"extreme"}'),
     "SecretsListFilter JSON decode: unknown variant"),
    ("secrets_list_stored", (10, '{"pattern":"a","pattern":"b"}'),
     "SecretsListFilter JSON decode: duplicate field `pattern`"),
    ("secrets_store_detected_secret", ("{}", "a"),
     "DetectedSecret decode: missing field `secret_uuid`"),
    ("secrets_store_detected_secret",
     (json.dumps({**json.loads(DETECTED), "sensitivity": "HIGH"}), "a"),
     "DetectedSecret decode: unknown variant"),
    ("secrets_store_detected_secret",
     ('{"secret_uuid":"a","secret_uuid":"b"}', "a"),
     "DetectedSecret decode: duplicate field `secret_uuid`"),
    ("secrets_store_detected_secret",
     (json.dumps({k: v for k, v in json.loads(DETECTED).items() if k != "detected_pattern"}),
      "a"), "DetectedSecret decode: missing field `detected_pattern`"),
    ("secrets_store_detected_secret",
     (json.dumps({**json.loads(DETECTED), "manual_access_only": 1}), "a"),
     "DetectedSecret decode: invalid type"),
    ("secrets_store_detected_secret", ("not json", "a"), "DetectedSecret decode: "),
    ("secrets_store_detected_secret", ('["u", "v"]', "a"),
     "DetectedSecret decode: invalid length 2, expected struct DetectedSecret with 9 elements"),
    ("secrets_list_stored", (10, "[null, null, null, null, null, null]"),
     "SecretsListFilter JSON decode: invalid length 6, expected fewer elements in array"),
    ("secrets_update_filter_config", ('{"config_id":"global"}', "a"),
     "FilterUpdateRequest decode: missing field `new_config`"),
    ("secrets_update_filter_config", ('{"config_id":"a","config_id":"b","new_config":1}', "a"),
     "FilterUpdateRequest decode: duplicate field `config_id`"),
    ("secrets_rotate_master_key", ("not base64!", "a"), "new_master base64 decode: "),
    ("secrets_reencrypt_all", ('{"value":{"handle":"h"}}', "a"),
     "MasterKeyRef decode: missing field `kind`"),
]


@pytest.mark.parametrize("method,args,prefix", DECODE_CASES)
def test_json_that_does_not_decode_is_a_value_error_and_stores_nothing(engine, method, args,
                                                                         prefix):
    with pytest.raises(ValueError) as info:
        getattr(engine, method)(*args)
    assert type(info.value) is ValueError
    assert str(info.value).startswith(prefix), str(info.value)
    assert engine.secrets_get_access_logs(None, 10) == "[]"
    assert json.loads(engine.secrets_get_filter_config())["version"] == 0
    assert json.loads(engine.secrets_get_service_stats())["encryption_enabled"] is False


# Each method's work waits on the secrets tables that another session holds locked; the calling
# thread must let the interpreter go meanwhile. The hardware migration is left out: on a host
# without hardware-backed storage it is refused before any store work.
# The decapsulation door does no store work at all: it refuses once its arguments decode.
STORE_METHODS = [(m, params) for m, params in METHODS
                 if m not in ("secrets_migrate_to_hardware_key", "secrets_decapsulate")]


@pytest.mark.parametrize("method,params", STORE_METHODS, ids=[m for m, _ in STORE_METHODS])
def test_the_interpreter_runs_while_a_door_waits_on_the_store(data_dir, tmp_path, method,
                                                              params):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "k")
    e.secrets_get_filter_config()  # the schema is in place before the lock is taken
    args = [good for _, _, good in params]
    if method == "secrets_reencrypt_all":
        args[0] = e.secrets_rotate_master_key(None, "a")  # a key this process holds
    tables = ["fenralens_secrets.secrets", "fenralens_secrets.access_log",
              "fenralens_secrets.filter_config", "fenralens_secrets.master_key_meta"]
    waits_on_locked_tables(store.dsn, tables, lambda: getattr(e, method)(*args))

