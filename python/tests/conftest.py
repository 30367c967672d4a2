"""Finds the built extension and gives every test a private data directory and a clean engine
slot.

The build puts the extension and its module symlinks in one folder; FENRA_PYTHON_DIR names it
(scripts/test exports "$build/python"). Without it the tests look in build/python beside the
sources.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYTHON_DIR = pathlib.Path(os.environ.get("FENRA_PYTHON_DIR", ROOT / "build" / "python"))
if not (PYTHON_DIR / "fenra_persist.abi3.so").exists():
    raise pytest.UsageError(
        f"no fenra_persist.abi3.so in {PYTHON_DIR}: build the extension and set FENRA_PYTHON_DIR")
sys.path.insert(0, str(PYTHON_DIR))
# The tests sit in one folder per subsystem and borrow fixtures and helpers from each other by
# module name, whichever folder pytest reaches first.
TEST_FOLDERS = sorted(str(d) for d in pathlib.Path(__file__).resolve().parent.iterdir()
                      if d.is_dir() and any(d.glob("test_*.py")))
sys.path[1:1] = TEST_FOLDERS
# The same folders and the shared helpers beside this file, for a child interpreter's PYTHONPATH.
TESTS_PATH = os.pathsep.join([str(pathlib.Path(__file__).resolve().parent)] + TEST_FOLDERS)

import fenra_persist  # noqa: E402
import record_stores  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def worker_home(tmp_path_factory):
    """A HOME of this worker's own: what a node or a library keeps under the user's home (key
    files among them) is never shared by tests running side by side, nor left in the real one."""
    home = tmp_path_factory.getbasetemp() / "home"
    home.mkdir(exist_ok=True)
    saved = os.environ.get("HOME")
    os.environ["HOME"] = str(home)
    yield home
    if saved is None:
        os.environ.pop("HOME", None)
    else:
        os.environ["HOME"] = saved


@pytest.fixture(scope="session", autouse=True)
def store_templates(tmp_path_factory):
    """This worker's folder for the migrated SQLite file its file stores are copied from
    (record_stores.py)."""
    record_stores.template_dir = tmp_path_factory.mktemp("templates")
    yield record_stores.template_dir
    record_stores.template_dir = None


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    """A fresh FENRA_DATA_DIR: the key store and the bootstrap lock live there."""
    path = tmp_path / "data"
    monkeypatch.setenv("FENRA_DATA_DIR", str(path))
    monkeypatch.setenv("FENRA_PERSIST_KEYRING_PATH_OK", "1")
    return path


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Marks a test whose set-up or call failed, so its teardown keeps what it wrote."""
    report = (yield).get_result()
    if report.failed:
        item.fenra_failed = True


@pytest.fixture
def tmp_path(request, tmp_path_factory):
    """pytest's own tmp_path, except that a test that passed has it removed by clean_slot: a whole
    run keeps thousands of stores and key files otherwise, gigabytes on a small /tmp."""
    name = re.sub(r"[\W]", "_", request.node.name)[:30]
    path = tmp_path_factory.mktemp(name, numbered=True)
    request.node.fenra_tmp_path = path
    return path


@pytest.fixture(autouse=True)
def clean_slot(request):
    """Each test starts and ends without a live engine and with its teardowns finished; once the
    engine is gone, a test that passed leaves neither its scratch databases nor its files."""
    fenra_persist.reset_engine(10.0)
    fenra_persist.engine_teardown_wait(10.0)
    yield
    fenra_persist.reset_engine(10.0)
    fenra_persist.engine_teardown_wait(10.0)
    failed = getattr(request.node, "fenra_failed", False)
    record_stores.drop_scratch_databases(keep=failed)
    path = getattr(request.node, "fenra_tmp_path", None)
    if path is not None and not failed:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def seeds(tmp_path):
    """A local hybrid identity: (ed25519 seed path, ML-DSA-65 seed path)."""
    ed = tmp_path / "ed25519.seed"
    pq = tmp_path / "ml_dsa_65.seed"
    ed.write_bytes(os.urandom(32))
    pq.write_bytes(os.urandom(32))
    return str(ed), str(pq)


@pytest.fixture
def edge(data_dir, tmp_path, seeds):
    """A real edge on 127.0.0.1 over a SQLite engine with a local hybrid identity; closed after."""
    import fenra_edge  # here, so that a test of importing it alone still sees a fresh process

    ed, pq = seeds
    engine = fenra_persist.Engine(
        "sqlite:///" + str(tmp_path / "node.db"), "node-signer", local_key_id="node",
        local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    built = fenra_edge.init_edge_runtime(engine, str(tmp_path / "identity"),
                                         listen_addr="127.0.0.1:0")
    yield built
    built.close()
    engine.close_blocking()


def pythonpath_env():
    """The environment for a child interpreter that must import the built modules."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PYTHON_DIR)
    return env


@pytest.fixture(params=["file", "memory", "postgres"])
def dsn(request, tmp_path):
    """The engine's store, once per kind: a SQLite file, SQLite in memory and a scratch database
    of the test's own on the PostgreSQL server of scripts/with-postgres (skipped without it). The
    file and the database start at the newest schema, as copies (record_stores.py)."""
    if request.param == "file":
        return record_stores.migrated_sqlite_dsn(tmp_path / "node.db")
    if request.param == "memory":
        return "sqlite::memory:"
    return record_stores.scratch_postgres_dsn()


def spins_while(call):
    """Runs call() on another thread and counts how often this thread's loop turns meanwhile. A
    method that keeps the interpreter lock for its whole work lets the loop turn hardly at all;
    one that releases it lets it turn thousands of times."""
    done = threading.Event()
    failure = []

    def work():
        try:
            call()
        except BaseException as error:  # re-raised on the test's thread
            failure.append(error)
        finally:
            done.set()

    worker = threading.Thread(target=work)
    ticks = 0
    worker.start()
    time.sleep(0.001)
    while not done.is_set():
        ticks += 1
    worker.join()
    if failure:
        raise failure[0]
    return ticks


def waits_on_locked_tables(dsn, tables, call):
    """Runs call() on another thread while a second PostgreSQL session holds the tables in ACCESS
    EXCLUSIVE mode, and asserts the call waited on the lock while this thread kept running: a
    method that kept the interpreter lock while it waited would stop this thread too. The lock is
    taken before the call starts and released only after the check, so the result does not hang
    on the machine's load. Returns the call's result, or the exception it raised."""
    locker = subprocess.Popen(["psql", dsn, "-q", "-X", "-v", "ON_ERROR_STOP=1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(_outcome_of(call)))
    try:
        locker.stdin.write(f"BEGIN; LOCK TABLE {', '.join(tables)} IN ACCESS EXCLUSIVE MODE;\n"
                           "\\echo locked\n")
        locker.stdin.flush()
        assert locker.stdout.readline().strip() == "locked", "the tables could not be locked"
        worker.start()
        ticks = 0
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            ticks += 1
        assert worker.is_alive() and not outcome, "the call did not wait on the lock"
        assert ticks > 1000, "the interpreter did not run while the call waited"
    finally:
        locker.stdin.write("COMMIT;\n")
        locker.stdin.close()
        locker.wait(10)
        if worker.ident is not None:
            worker.join(10)
    assert outcome, "the call did not end once the lock was released"
    return outcome[0]


def _outcome_of(call):
    try:
        return call()
    except Exception as error:  # handed to the test, which decides whether it is expected
        return error


def refused_open_and_closed(engine, name, args, kwargs, cls, text, note):
    """Calls engine.name(*args, **kwargs), arguments its binding refuses, on the open engine and
    again once it is closed: the arguments are checked before the engine, so both calls raise
    exactly `cls`, with `text` (unless None) and the note naming `note` (none when empty)."""
    for state in ("open", "closed"):
        if state == "closed":
            engine.close()
        with pytest.raises(cls) as refused:
            getattr(engine, name)(*args, **kwargs)
        assert type(refused.value) is cls, state
        if text is not None:
            assert str(refused.value) == text, state
        assert getattr(refused.value, "__notes__", []) == (
            [f"while processing '{note}'"] if note else []), state


@pytest.fixture
def server_nodes(tmp_path):
    """A factory of real `fenra-server` nodes on free ports (server_node.ServerNode); every node
    it made is stopped when the test ends."""
    from server_node import ServerNode

    made = []

    def make(name="node", env=None, start=True, port=None):
        node = ServerNode(tmp_path, name, env, port)
        made.append(node)
        return node.start() if start else node

    yield make
    for node in made:
        node.stop()


def pytest_addoption(parser):
    parser.addoption("--reverse", action="store_true",
                     help="run the tests in the reverse of their collected order (a test that "
                          "depends on another's leftovers then fails)")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--reverse"):
        items.reverse()
