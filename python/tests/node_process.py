"""One node of a multi-node test, in a process of its own (the engine is one per process).

Started with a JSON object naming the store's connection string and the node's two seed files;
then answers one request per line on stdin, {"method": name, "args": [...]}, with one line on
stdout: {"ok": result} or {"error": [exception class name, text]}. It ends at end of input.
"""

import json
import sys

import fenra_persist


def main():
    config = json.loads(sys.argv[1])
    engine = fenra_persist.Engine(config["dsn"], "node-signer", local_key_id="node",
                                  local_key_path=config["ed25519_seed"],
                                  local_pqc_key_id="node-pqc",
                                  local_pqc_key_path=config["ml_dsa_65_seed"])
    for line in sys.stdin:
        request = json.loads(line)
        try:
            answer = {"ok": getattr(engine, request["method"])(*request["args"])}
        except Exception as failure:  # every refusal goes back to the test as it was raised
            answer = {"error": [type(failure).__name__, str(failure)]}
        print(json.dumps(answer), flush=True)
    engine.close_blocking(10.0)


if __name__ == "__main__":
    main()
