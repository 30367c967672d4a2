"""The module layout: one extension file, fenra_persist importable on its own through a
symlink, and the same surface (the very same classes) through fenra_server."""

import hashlib
import json
import os
import subprocess
import sys

import pytest

import fenra_persist
from conftest import PYTHON_DIR, pythonpath_env

EXCEPTIONS = ["LensQueryError", "PersistError", "NotFound", "Conflict", "Transient",
              "Permanent", "EngineConfigMismatch", "EngineClosed", "EngineUsedAcrossFork"]


def run_child(code):
    return subprocess.run([sys.executable, "-c", code], env=pythonpath_env(), capture_output=True,
                          text=True, timeout=60, cwd="/")


def test_module_files_are_one_image():
    link = PYTHON_DIR / "fenra_persist.abi3.so"
    assert link.is_symlink()
    assert os.path.samefile(link, PYTHON_DIR / "fenra_server" / "_native.abi3.so")


def test_fenra_persist_imports_on_its_own():
    result = run_child(
        "import sys, fenra_persist as p\n"
        "assert 'fenra_server' not in sys.modules\n"
        "print(p.__version__, p.Engine.__module__, p.Engine.__qualname__)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["53.0.1", "fenra_persist", "Engine"]


def test_fenra_server_shares_classes_with_fenra_persist():
    result = run_child(
        "import sys, fenra_persist, fenra_server\n"
        "import fenra_server.persist as sub\n"
        "assert sys.modules['fenra_server.persist'] is fenra_server._native.persist\n"
        f"for name in {EXCEPTIONS + ['Engine']!r}:\n"
        "    assert getattr(sub, name) is getattr(fenra_persist, name), name\n"
        "    assert getattr(fenra_server, name) is getattr(fenra_persist, name), name\n"
        "try:\n"
        "    raise sub.EngineClosed('x')\n"
        "except fenra_persist.PersistError:\n"
        "    print('caught')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "caught"


def test_module_constants():
    assert fenra_persist.__version__ == "53.0.1"
    versions = fenra_persist.SUPPORTED_SCHEMA_VERSIONS
    assert type(versions) is list
    assert versions == ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]


def test_exception_hierarchy():
    for name in EXCEPTIONS:
        cls = getattr(fenra_persist, name)
        assert cls.__module__ == "fenra_persist"
        assert f"{cls.__module__}.{cls.__qualname__}" == f"fenra_persist.{name}"
        assert cls.__doc__ is None
        if name in ("PersistError", "LensQueryError"):
            assert cls.__bases__ == (Exception,)
        else:
            assert cls.__bases__ == (fenra_persist.PersistError,)
    assert not issubclass(fenra_persist.LensQueryError, fenra_persist.PersistError)


def test_text_signatures():
    p = fenra_persist
    assert p.Engine.__text_signature__ == (
        "(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
        "local_pqc_key_id=None, local_pqc_key_path=None, identity_dir=None, keystore_alias=None, "
        "create_identity_if_missing=False, pqc_sweep_on_init=True, "
        "replication_sweeper_enabled=True, cache_mode=None, max_cache_bytes=None, "
        "cache_ttl_seconds=None, disk_pressure=None)")
    assert "process-singleton handle" in p.Engine.__doc__
    assert p.reset_engine.__text_signature__ == "(timeout_seconds=...)"
    assert p.engine_teardown_wait.__text_signature__ == "(timeout_seconds=...)"
    assert p.engine_teardowns_in_flight.__text_signature__ == "()"
    assert p.namespace_manifest_version.__text_signature__ == "()"
    assert p.persist_field_conformance.__text_signature__ == "()"
    assert p.transform_algebra_hash.__text_signature__ == "()"
    assert p.Engine.close_blocking.__text_signature__ == "($self, timeout_seconds=10.0, force=False)"
    assert p.Engine.close.__text_signature__ == "($self, force=False)"


def test_namespace_manifest_version():
    # The built-in supersets manifest's version, the same on every call.
    assert fenra_persist.namespace_manifest_version() == "0.3.0"
    assert fenra_persist.namespace_manifest_version() == "0.3.0"


def test_persist_field_conformance_of_this_build_is_empty():
    violations = fenra_persist.persist_field_conformance()
    assert type(violations) is list
    assert violations == []
    with pytest.raises(TypeError):
        fenra_persist.persist_field_conformance(1)


def test_transform_algebra_hash_is_the_digest_of_the_published_manifest():
    # The manifest rebuilt here from its published description, members in another order than
    # the node builds them: the pin is of the canonical bytes, so the order must not matter.
    rows = [
        ("truncate", 1, "string|bytes", "string|bytes", "live"),
        ("prefix", 1, "string", "string", "live"),
        ("suffix", 1, "string", "string", "live"),
        ("bucket", 1, "number|timestamp", "enum", "live"),
        ("round", 1, "number|timestamp", "number|timestamp", "live"),
        ("concat", 2, "string,string", "string", "live"),
        ("redact", 1, "any", "null|placeholder", "live"),
        ("strip_field", 1, "json-pointer", "object", "live"),
        ("salted_hash", 2, "bytes,salt", "digest", "live"),
        ("commit", 1, "bytes", "commitment", "declared_only"),
        ("nullifier", 2, "epoch,scope", "digest", "declared_only"),
        ("bbs_derive", 1, "signed-credential", "derived-proof", "declared_only"),
        ("gte", 2, "number|timestamp,threshold", "bool", "live"),
        ("lt", 2, "number|timestamp,threshold", "bool", "live"),
        ("in_range", 3, "number,lo,hi", "bool", "live"),
    ]
    manifest = {
        "version": 1,
        "opcodes": [dict(status=st, output_type=o, input_type=i, arity=a, op=op)
                    for op, a, i, o, st in rows],
        "principle": "STRICTLY TOTAL: named opcodes, fixed arity, no loops, no recursion, "
                     "no user-defined functions",
        "contract": "transform_algebra",
    }
    canonical = json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode()
    digest = fenra_persist.transform_algebra_hash()
    assert digest == hashlib.sha256(canonical).hexdigest()
    assert digest == fenra_persist.transform_algebra_hash()
