"""Task and thought JSON texts for the task and thought door tests, and the engine fixture over
each kind of store."""

import json

T1 = "2026-01-02T03:04:05Z"
T2 = "2026-01-02T03:04:06Z"
T3 = "2026-01-02T03:04:07Z"


def task(task_id="t1", **members):
    """A Task JSON text with every required member; `members` override or add (None drops)."""
    row = {"task_id": task_id, "channel_id": "c", "description": "d", "status": "pending",
           "created_at": T1, "updated_at": T1, "agent_occurrence_id": "occ"}
    row.update(members)
    return json.dumps({k: v for k, v in row.items() if v is not None})


def thought(thought_id="h1", source_task_id="t1", **members):
    row = {"thought_id": thought_id, "source_task_id": source_task_id, "status": "pending",
           "created_at": T1, "updated_at": T1, "content": "c", "agent_occurrence_id": "occ"}
    row.update(members)
    return json.dumps({k: v for k, v in row.items() if v is not None})
