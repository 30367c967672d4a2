"""The signed wire index rebuild a store owes after an upgrade runs at the first boot of a real
node and not at the next: the boot clears the reason it served, and serves a reason filed
later at the boot after it, once."""

import sqlite3

from waits import eventually

REBUILT = "signed_wire_index REBUILT once at boot"


UP = "FenraServer up as a"


def logged(node, text):
    return "".join(p.read_text(errors="replace")
                   for p in sorted((node.home / "logs").glob("fenra-server.log.*"))).count(text)


def rebuilds(node):
    return logged(node, REBUILT)


def reasons(node):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return [row[0] for row in db.execute("SELECT reason FROM signed_wire_index_rebuild_due")]


def boot_whole(node):
    """Starts the node and waits until its boot is through (the health route answers before
    the boot has reached the store), then stops it."""
    before = logged(node, UP)
    node.start()
    eventually(lambda: logged(node, UP) > before, 60, interval=0.1)
    assert logged(node, UP) == before + 1
    assert node.stop() == 0


def test_the_owed_rebuild_runs_at_the_first_boot_only(server_nodes):
    node = server_nodes("a", start=False)
    boot_whole(node)
    assert reasons(node) == []
    assert rebuilds(node) == 1
    boot_whole(node)
    assert rebuilds(node) == 1  # owed no more
    # A reason filed again (a later release's) is served at the next boot, once.
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        db.execute("INSERT INTO signed_wire_index_rebuild_due (reason) VALUES ('again')")
    boot_whole(node)
    assert reasons(node) == []
    assert rebuilds(node) == 2
