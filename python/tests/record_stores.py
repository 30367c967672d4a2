"""The three stores an engine of the record doors opens in the tests: a SQLite file, SQLite in
memory and a scratch PostgreSQL database of the server scripts/with-postgres starts, and the
rows a test writes past the engine (key records and revocations, which no door of these tests
admits). Every value in a statement is the test's own constant, quoted by `literal`.
"""

import base64
import hashlib
import json
import os
import pathlib
import re
import shutil
import sqlite3
import subprocess
import uuid

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from directory_rows import literal, node_key_id

T0 = "2026-01-01T00:00:00+00:00"
VECTORS = pathlib.Path(__file__).with_name("vectors") / "mldsa65_keys.json"
# The ML-DSA-65 seed of the engines' post-quantum key, and its verifying key as an independent
# implementation derives it.
PQC_SEED = bytes.fromhex("5a" * 32)


def pqc_verifying_key_b64(seed=PQC_SEED):
    for key in json.loads(VECTORS.read_text())["keys"]:
        if key["seed"] == seed.hex():
            return key["verifying_key_b64"]
    raise KeyError(seed.hex())


def ed25519_public_b64(seed):
    public = ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(public).decode()


class Store:
    """One store: its connection string and a way to run statements on it past the engine."""

    def __init__(self, kind, dsn, runner=None):
        self.kind = kind
        self.dsn = dsn
        self._runner = runner

    @property
    def dialect(self):
        return "postgres" if self.kind == "postgres" else "sqlite"

    def run(self, *statements):
        if self._runner is None:
            pytest.skip("an in-memory store is reached through the engine only")
        self._runner(list(statements))

    def _bytes(self, hex_text):
        return f"X'{hex_text}'" if self.dialect == "sqlite" else f"decode('{hex_text}', 'hex')"

    def table(self, name):
        return name if self.dialect == "sqlite" else "fenralens." + name

    def key(self, key_id, pubkey_b64, identity_ref="ref", mldsa_b64=None, identity_type="agent",
            scrub_timestamp=T0, envelope="{}", pqc=None, valid_until=None):
        """A key record as the store holds it once admitted; `pqc` is (signature, completed_at)."""
        value = lambda v: literal(v) if v is not None else "NULL"
        signature, completed = pqc if pqc else (None, None)
        self.run(
            f"INSERT INTO {self.table('federation_keys')} (key_id, pubkey_ed25519_base64, "
            "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
            "valid_until, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
            "pqc_completed_at, persist_row_hash, admitted_at) VALUES "
            f"({literal(key_id)}, {literal(pubkey_b64)}, {value(mldsa_b64)}, 'hybrid', "
            f"{literal(identity_type)}, {literal(identity_ref)}, {literal(T0)}, "
            f"{value(valid_until)}, {literal(envelope)}, {self._bytes('00ff')}, "
            f"{literal('sig-' + key_id)}, {value(signature)}, {literal(key_id)}, "
            f"{literal(scrub_timestamp)}, {value(completed)}, {literal('h-' + key_id)}, "
            f"{literal(T0)})")

    def revocation(self, revocation_id, subject_sha256, revoking_key_id, effective_at,
                   region="us", reason=None):
        value = lambda v: literal(v) if v is not None else "NULL"
        self.run(
            f"INSERT INTO {self.table('federation_revocations')} (revocation_id, revoked_key_id, "
            "revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, "
            "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            "observed_region, persist_row_hash, admitted_at, revoked_key_sha256_ed25519_raw) "
            f"VALUES ({literal(revocation_id)}, NULL, {literal(revoking_key_id)}, "
            f"{value(reason)}, {literal(effective_at)}, {literal(effective_at)}, "
            f"'{{\"z\":1,\"a\":2}}', {self._bytes('0aff')}, 'sig', {literal(revoking_key_id)}, "
            f"{literal(effective_at)}, {literal(region)}, 'h', {literal(effective_at)}, "
            f"{literal(subject_sha256)})")

    def consent_peer(self, node, peer, source):
        self.run(
            f"INSERT INTO {self.table('consent_peer_set')} (node_key_id, for_key_id, peer_key_id, "
            f"source_attestation_id, asserted_at) VALUES ({literal(node)}, {literal(node)}, "
            f"{literal(peer)}, {literal(source)}, {literal(T0)})")


def subject_sha256(pubkey_b64):
    return hashlib.sha256(base64.b64decode(pubkey_b64)).hexdigest()


def _run_sqlite(path, statements):
    with sqlite3.connect(path) as db:
        for statement in statements:
            db.execute(statement)


def _psql(url, *args, stdin=None):
    return subprocess.run(["psql", url, "-v", "ON_ERROR_STOP=1", "-q", *args], input=stdin,
                          text=True, capture_output=True, check=True)


def postgres_url():
    url = os.environ.get("FENRA_TEST_POSTGRES_URL")
    if not url:
        pytest.skip("no PostgreSQL server: run under scripts/with-postgres")
    return url


# The scratch databases made since the last drop_scratch_databases(): each is a copy of the
# migrated template (some 20 MB), so a whole run that kept them all would fill a small disk or a
# memory-backed /tmp.
_scratch_names = []

# The stores at the newest schema, made by the build's migrate_store (beside the extension, and
# built from the same store code): a test's store is a copy, which the engine opening it finds
# migrated, instead of one it migrates from empty. The PostgreSQL template is made once per server
# (and set of migrations) and asked for once per worker; the SQLite file once per worker, in the
# folder conftest.py gives (`template_dir`).
_templates = {}
_TEMPLATE_NAME = re.compile(r"fenra_tmpl_[0-9a-f_]+")
template_dir = None
_sqlite_template = None


def _migrate_store(*args):
    import fenra_persist
    tool = pathlib.Path(fenra_persist.__file__).with_name("migrate_store")
    if not tool.exists():
        raise RuntimeError(f"no {tool}: build the target migrate_store with the extension")
    done = subprocess.run([str(tool), *args], capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"migrate_store {args[0]} exited {done.returncode}: "
                           f"{done.stderr.strip()}")
    return done.stdout.strip()


def _migrated_template(url):
    name = _templates.get(url)
    if name is None:
        name = _migrate_store("template", url)
        if not _TEMPLATE_NAME.fullmatch(name):
            raise RuntimeError(f"migrate_store named no template: {name!r}")
        _templates[url] = name
    return name


def migrated_sqlite_dsn(path):
    """Puts a SQLite store at the newest schema, holding nothing else, at `path` (a file that does
    not exist yet) and returns its connection string."""
    global _sqlite_template
    if _sqlite_template is None:
        made = pathlib.Path(template_dir) / "migrated.db"
        if not made.exists():
            _migrate_store("sqlite", str(made))
        # The tool's last connection folded the write-ahead log into the file as it closed.
        assert not made.with_name(made.name + "-wal").exists(), "the migrated file is not whole"
        _sqlite_template = made
    shutil.copyfile(_sqlite_template, path)
    return f"sqlite:///{path}"


def scratch_postgres_dsn():
    """A fresh database at the newest schema on the test server; the test's teardown drops it
    (conftest.py)."""
    url = postgres_url()
    name = "records_" + uuid.uuid4().hex[:12]
    try:
        _psql(url, "-c", f"CREATE DATABASE {name} TEMPLATE {_migrated_template(url)} "
                         "STRATEGY FILE_COPY")
    except subprocess.CalledProcessError as error:
        # Dropped since this worker found it (by a build with other migrations): made again.
        if "does not exist" not in error.stderr:
            raise
        _templates.pop(url, None)
        _psql(url, "-c", f"CREATE DATABASE {name} TEMPLATE {_migrated_template(url)} "
                         "STRATEGY FILE_COPY")
    _scratch_names.append(name)
    return url.rsplit("/", 1)[0] + "/" + name


def drop_scratch_databases(keep):
    """Drops the scratch databases made since the last call, ending any session still on them;
    with `keep` (a failed test) they stay on the server for a look and are only forgotten."""
    names = list(_scratch_names)
    _scratch_names.clear()
    if keep or not names:
        return
    url = os.environ["FENRA_TEST_POSTGRES_URL"]
    _psql(url, stdin="".join(f"DROP DATABASE IF EXISTS {n} WITH (FORCE);\n" for n in names))


def open_store(kind, tmp_path):
    if kind == "file":
        tmp_path.mkdir(parents=True, exist_ok=True)
        path = tmp_path / "node.db"
        return Store(kind, migrated_sqlite_dsn(path), lambda s: _run_sqlite(path, s))
    if kind == "memory":
        return Store(kind, "sqlite::memory:")
    dsn = scratch_postgres_dsn()
    return Store(kind, dsn, lambda s: _psql(dsn, stdin=";\n".join(s) + ";\n"))


def engine_keys(seeds_dir):
    """(Ed25519 seed path, ML-DSA-65 seed path) of an engine whose post-quantum key is PQC_SEED."""
    ed, pq = seeds_dir / "ed25519.seed", seeds_dir / "ml_dsa_65.seed"
    ed.write_bytes(bytes(range(32)))
    pq.write_bytes(PQC_SEED)
    return str(ed), str(pq)


def node_identity(ed_path):
    """(key id, Ed25519 public key in base64) of the engine's node key under label "node"."""
    with open(ed_path, "rb") as f:
        seed = f.read()
    return node_key_id(ed_path, "node"), ed25519_public_b64(seed)


def hybrid_engine(dsn, seeds):
    """An engine signing as the node under both halves: Ed25519 "node" and ML-DSA-65 "node-pqc"."""
    import fenra_persist
    ed, pq = seeds
    return fenra_persist.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                                local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


class Node:
    """An engine with its store and the node's own key id beside it; every other attribute is the
    engine's."""

    def __init__(self, engine, store, me):
        self.engine, self.store, self.me = engine, store, me

    def __getattr__(self, name):
        return getattr(self.engine, name)


def open_node(kind, seeds, tmp_path):
    """A hybrid-signing node on a scratch store of `kind` of its own."""
    store = open_store(kind, tmp_path / "store")
    return Node(hybrid_engine(store.dsn, seeds), store, node_key_id(seeds[0]))
