"""A node keeps its files in its home: a real `fenra-server` started on a fresh home, claimed by
its owner, signed in to and stopped writes nothing into the user's HOME, the working directory,
the temporary directories or /var/lib/fenra; its databases, their journals and its secret files
are its owner's alone (mode 0600); and `--help` prints the usage without touching the disk."""

import os
import stat
import subprocess

from server_node import COMMAND, ServerNode
from test_server_claim import Person, console_pin

SYSTEM_HOME = "/var/lib/fenra"


def tree(root):
    """Every path under root (relative) with its size and modification time."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            found[os.path.relpath(path, root)] = (info.st_size, info.st_mtime_ns)
    return found


def fenra_files_in_tmp():
    """The files of /tmp itself named like this system's own. What the node makes through the
    temporary directory goes to TMPDIR, which is watched whole; this catches a path written into
    the code. Folders are left out: tests running beside this one make scratch folders there."""
    return {entry.name for entry in os.scandir("/tmp")
            if entry.name.lower().startswith("fenra") and not entry.is_dir(follow_symlinks=False)}


def modes(home):
    """The permission bits of every regular file under the home, by relative path."""
    return {path: stat.S_IMODE(os.lstat(home / path).st_mode) for path in tree(home)
            if stat.S_ISREG(os.lstat(home / path).st_mode)}


def confined_environment(tmp_path):
    user_home, work, scratch = tmp_path / "user-home", tmp_path / "cwd", tmp_path / "tmpdir"
    for folder in (user_home, work, scratch):
        folder.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("FENRA_DATA_DIR", "FENRA_KEY_PATH", "XDG_DATA_HOME")}
    env.update(HOME=str(user_home), TMPDIR=str(scratch), NO_COLOR="1")
    return env, {"HOME": user_home, "cwd": work, "TMPDIR": scratch}


def test_help_prints_the_usage_and_touches_nothing(tmp_path):
    env, watched = confined_environment(tmp_path)
    system_home_before = os.path.exists(SYSTEM_HOME) and tree(SYSTEM_HOME)
    for flag in ("--help", "-h"):
        done = subprocess.run([str(COMMAND), flag], env=env, cwd=watched["cwd"],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("usage: fenra-server [--home <path>]"), done.stdout
        assert "config get <key>" in done.stdout and "import-traces <dump-dir>" in done.stdout
        assert done.stderr == ""
    assert (os.path.exists(SYSTEM_HOME) and tree(SYSTEM_HOME)) == system_home_before
    for name, folder in watched.items():
        assert tree(folder) == {}, name


def test_start_claim_sign_in_and_stop_leave_nothing_outside_the_home(tmp_path):
    env, watched = confined_environment(tmp_path)
    tmp_before = fenra_files_in_tmp()
    system_home_before = os.path.exists(SYSTEM_HOME) and tree(SYSTEM_HOME)

    # The owner's own identity is made apart from the node (its signer runs in a child of its
    # own folder), outside the watched working directory.
    person = Person(tmp_path / "person")
    # The node's commands and its process run in the watched working directory.
    before = os.getcwd()
    os.chdir(watched["cwd"])
    try:
        node = ServerNode(tmp_path, "node", env=env)
    finally:
        os.chdir(before)
    try:
        os.chdir(watched["cwd"])
        try:
            node.start()
        finally:
            os.chdir(before)
        pin, node_code = console_pin(node)
        _, identity = node.call_json("GET", "/v1/identity")
        body = {"node_code": node_code, "claim_pin": pin, "cohort_scope": "self",
                "owner_binding": person.owner_binding(identity["key_id"]),
                "owner_username": "Ada", "owner_password": "correct horse battery"}
        status, claimed = node.call_json("POST", "/v1/setup/root", body, timeout=60)
        assert status == 201, claimed
        status, login = node.call_json("POST", "/v1/auth/login",
                                       {"username": claimed["wa_id"],
                                        "password": "correct horse battery"})
        assert status == 200, login

        # While the node runs its database has its journals beside it: all the owner's alone.
        data = node.home / "data"
        running = modes(node.home)
        for name in ("fenra_engine.db", "fenra_engine.db-wal", "fenra_engine.db-shm"):
            assert running.get(os.path.relpath(data / name, node.home)) == 0o600, (name, running)
    finally:
        assert node.stop() == 0

    after = modes(node.home)
    # Secret files: the node's key material and every database or journal (the key store's
    # bootstrap lock beside them holds nothing: it is only ever locked, never read or written).
    secrets = {path: mode for path, mode in after.items()
               if (path.startswith("identity/") and not path.endswith(".lock")) or ".db" in path
               or path.endswith((".key", ".seed", ".sqlite"))}
    assert any(path.endswith(".p256.key") for path in secrets), sorted(after)
    assert {path: mode for path, mode in secrets.items() if mode & 0o077} == {}

    for name, folder in watched.items():
        assert tree(folder) == {}, (name, tree(folder))
    assert fenra_files_in_tmp() - tmp_before == set()
    assert (os.path.exists(SYSTEM_HOME) and tree(SYSTEM_HOME)) == system_home_before
