# SPDX-License-Identifier: Apache-2.0
"""Imports peakwise from a directory in an interpreter of its own: run as a script, it imports the
module from the directory in argv[1] and prints, as JSON, the interpreter's version and the
function's name, or the import's error and the errors it was raised from (pybind11 raises an
initialisation's error from the one that stopped it)."""

import json
import sys


def import_from(directory, interpreter=sys.executable, env=None, options=()):
    """What the probe prints, run by `interpreter` with `options` and `env`."""
    # Here, not atop: the probe runs as a script too, with no package `support` to import from.
    from support import processes

    run = processes.run([interpreter, *options, __file__, directory], limit=60, env=env)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def main(directory):
    sys.path.insert(0, directory)
    outcome = {"version": sys.version, "function": None, "errors": []}
    try:
        import peakwise

        outcome["function"] = peakwise.keypoints_from_heatmaps.__name__
    except Exception as error:  # noqa: BLE001 - every error the import raises is reported
        while error is not None:
            outcome["errors"].append(f"{type(error).__name__}: {error}")
            error = error.__cause__
    print(json.dumps(outcome))


if __name__ == "__main__":
    main(sys.argv[1])
