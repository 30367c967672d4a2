"""Moving the secrets store to a new master key through the engine, on a SQLite file, SQLite in
memory and PostgreSQL: rotation then re-encryption, the records exchanged, refusals that change
nothing, the hardware-derived key on a host without hardware storage, and what a restart loses."""

import base64
import json
import subprocess
import sys

import pytest

import fenra_persist as p
import record_stores
from conftest import pythonpath_env


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def handle_of(ref_json):
    ref = json.loads(ref_json)
    assert ref["kind"] == "Software" and list(ref["value"]) == ["handle"]
    return ref["value"]["handle"]


def last_log(engine):
    return json.loads(engine.secrets_get_access_logs(None, 1))[0]


def test_rotation_then_reencryption_moves_the_store_to_the_new_key(data_dir, store):
    e = p.Engine(store.dsn, "node-signer")
    first = handle_of(e.secrets_rotate_master_key(None, "operator"))
    e.secrets_store_secret("api", "value-one", "agent")
    e.secrets_store_secret("db", "value-two", "agent")
    staged = handle_of(e.secrets_rotate_master_key(base64.b64encode(bytes(range(32))).decode(),
                                                   "operator"))
    assert staged != first
    sealed_before = e.secrets_encrypt("still-first")

    out = e.secrets_reencrypt_all(
        json.dumps({"kind": "Software", "value": {"handle": staged}}), "operator")
    result = json.loads(out)
    assert list(result) == ["success", "secrets_reencrypted", "failures", "duration_ms"]
    assert result["success"] is True
    assert result["secrets_reencrypted"] == 2
    assert result["failures"] == []
    assert isinstance(result["duration_ms"], int) and result["duration_ms"] >= 0
    assert out.startswith('{"success":true,"secrets_reencrypted":2,"failures":[],"duration_ms":')

    assert e.secrets_retrieve_secret("api", "agent") == "value-one"
    assert e.secrets_retrieve_secret("db", "agent") == "value-two"
    log = json.loads(e.secrets_get_access_logs(None, 10))
    reencrypt = [entry for entry in log if entry["operation"] == "reencrypt"]
    assert [(r["accessor"], r["success"], r["error"]) for r in reencrypt] == [
        ("operator", True, None)]
    # The direct form always opens under the key active now: the switch happened.
    with pytest.raises(p.Permanent, match="^crypto: aes-gcm decrypt: "):
        e.secrets_decrypt(sealed_before)
    assert e.secrets_decrypt(e.secrets_encrypt("now-second")) == "now-second"


def test_empty_store_answers_nothing_reencrypted(data_dir, store):
    e = p.Engine(store.dsn, "node-signer")
    handle_of(e.secrets_rotate_master_key(None, "operator"))
    staged = handle_of(e.secrets_rotate_master_key(None, "operator"))
    # The array form and extra members are read too.
    result = json.loads(e.secrets_reencrypt_all(f'["Software", ["{staged}"]]', "operator"))
    assert (result["success"], result["secrets_reencrypted"], result["failures"]) == (True, 0, [])


@pytest.mark.parametrize("text,reason", [
    ("not json", ""),
    ('{"kind":"Software"}', "missing field `value`"),
    ('{"kind":"Cloud","value":{}}', "unknown variant `Cloud`, expected `Software` or `Hardware`"),
    ('{"kind":"Hardware","value":{"key_id":"k"}}', "missing field `descriptor`"),
    ('{"kind":"Software","value":{"handle":"a","handle":"b"}}', "duplicate field `handle`"),
])
def test_references_that_do_not_decode_are_value_errors(data_dir, store, text, reason):
    e = p.Engine(store.dsn, "node-signer")
    with pytest.raises(ValueError) as info:
        e.secrets_reencrypt_all(text, "operator")
    assert type(info.value) is ValueError
    assert str(info.value).startswith("MasterKeyRef decode: " + reason), str(info.value)
    assert e.secrets_get_access_logs(None, 10) == "[]"


def test_refusals_leave_the_active_key_in_place(data_dir, store):
    e = p.Engine(store.dsn, "node-signer")
    handle_of(e.secrets_rotate_master_key(None, "operator"))
    e.secrets_store_secret("api", "kept", "agent")
    sealed = e.secrets_encrypt("under-first")
    unknown = "00000000-0000-4000-8000-000000000000"
    with pytest.raises(p.Permanent) as not_loaded:
        e.secrets_reencrypt_all(json.dumps(
            {"kind": "Hardware", "value": {"key_id": unknown, "descriptor": "d"}}), "operator")
    assert str(not_loaded.value) == (f"crypto: new master key {unknown}, not loaded "
                                     "\u2014 call rotate_master_key first")
    # This host has no hardware-backed storage: the migration is refused and nothing moves.
    with pytest.raises(p.Permanent) as no_hardware:
        e.secrets_migrate_to_hardware_key("operator")
    assert str(no_hardware.value).endswith(" \u2014 keeping the software master key")
    assert e.secrets_decrypt(sealed) == "under-first"
    assert e.secrets_retrieve_secret("api", "agent") == "kept"
    assert last_log(e)["operation"] == "retrieve"


@pytest.mark.parametrize("method,args", [
    ("secrets_reencrypt_all", ('{"kind":"Software","value":{"handle":"h"}}', "a")),
    ("secrets_migrate_to_hardware_key", ("a",)),
])
def test_arguments_are_required_strings(data_dir, store, method, args):
    e = p.Engine(store.dsn, "node-signer")
    call = getattr(e, method)
    for at in range(len(args)):
        bad = list(args)
        bad[at] = None
        with pytest.raises(TypeError, match="'None' is not an instance of 'str'"):
            call(*bad)
    with pytest.raises(TypeError):
        call(*args[:-1])


# Another process makes the first key and seals a secret under it, then ends.
WRITER = """
import json, sys
import fenra_persist as p
e = p.Engine(sys.argv[1], "node-signer")
ref = json.loads(e.secrets_rotate_master_key(None, "operator"))["value"]["handle"]
e.secrets_store_secret("old", "sealed-by-another-process", "agent")
uuid = json.loads(e.secrets_list_stored(10, "{}"))[0]["uuid"]
print(json.dumps([ref, uuid]))
"""


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_restart_leaves_rows_that_cannot_move(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    env = dict(pythonpath_env(), FENRA_DATA_DIR=str(data_dir))
    written = subprocess.run([sys.executable, "-c", WRITER, store.dsn], env=env,
                             capture_output=True, text=True, timeout=120)
    assert written.returncode == 0, written.stderr
    old_ref, old_uuid = json.loads(written.stdout)

    e = p.Engine(store.dsn, "node-signer")
    with pytest.raises(p.Permanent, match=f"^crypto: new master key {old_ref}, not loaded"):
        e.secrets_reencrypt_all(json.dumps({"kind": "Software", "value": {"handle": old_ref}}),
                                "operator")
    staged = handle_of(e.secrets_rotate_master_key(None, "operator"))
    result = json.loads(e.secrets_reencrypt_all(
        json.dumps({"kind": "Software", "value": {"handle": staged}}), "operator"))
    assert (result["success"], result["secrets_reencrypted"], result["failures"]) == (
        False, 0, [old_uuid])
    log = last_log(e)
    assert (log["operation"], log["success"], log["error"]) == ("reencrypt", False, "1 failures")
    # No switch: the other process's key is still the active one, and still lost.
    with pytest.raises(p.Permanent, match=f"^crypto: active master key {old_ref} has no"):
        e.secrets_encrypt("x")
