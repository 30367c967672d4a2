import os

import pytest

from node_process import NODE, Node


@pytest.fixture
def nodes(tmp_path):
    """Makes node processes under the test's temporary folder; kills what is left at the end."""
    if not os.path.exists(NODE):
        pytest.skip("BRAVINDLE_NODE not built")
    made = []

    def make(*args, **kwargs):
        made.append(Node(tmp_path, *args, **kwargs))
        return made[-1]

    yield make
    for n in made:
        n.close()
