#!/usr/bin/env python3
"""The include check against the real map: each probe file is checked as if it sat in the tree;
the forbidden includes must each be named, and nothing else (the tree itself passes)."""
import os
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]

# (where the probe pretends to sit, what it includes, allowed?)
CASES = [
    ("src/common/text", "runner/base/log.h", False),  # the foundation never uses a program
    ("src/common/net", "shell/platform/platform.h", False),
    ("src/common/text", "common/sys/files.h", False),  # text sits below sys
    ("src/common/sys", "common/text/json.h", True),
    ("src/common/text", "common/text/nowhere.h", False),  # no such file
    ("src/shell/app", "runner/office/wire.h", False),
    ("src/shell/platform", "common/net/ws_client.h", False),  # the shell has no WebSocket layer
    ("src/shell/platform", "common/net/http.h", True),
    ("src/runner/office", "shell/platform/platform.h", False),
    ("src/runner/device", "runner/office/wire.h", False),
    ("src/runner/base", "runner/office/wire.h", False),
    ("src/runner/agents", "runner/base/log.h", True),
    ("src/runner/safety", "runner/device/executors.h", False),  # rooms use no engine
    ("src/runner/rules", "runner/agents/cli_args.h", False),
    ("src/runner/safety", "runner/base/jsregex.h", True),
    ("src/runner/api", "runner/agents/turn_runner.h", False),
    ("tests/shell/app", "runner/office/wire.h", False),
    ("tests/common/text", "support/temp_dir.h", True),
]


def main():
    with tempfile.TemporaryDirectory() as scratch:
        args = []
        for n, (folder, include, _) in enumerate(CASES):
            probe = os.path.join(scratch, "probe_%d.cpp" % n)
            with open(probe, "w") as fh:
                fh.write('// probe\n#include "%s"\n' % include)
            args += ["--pretend", "%s/probe_%d.cpp=%s" % (folder, n, probe)]
        run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check-includes"),
                              "--root", ROOT] + args, capture_output=True, text=True)
    out = run.stdout + run.stderr
    failures = []
    for n, (folder, include, allowed) in enumerate(CASES):
        named = any(line.startswith("%s/probe_%d.cpp:2:" % (folder, n))
                    for line in out.splitlines())
        if named == allowed:
            failures.append("%s including %s: expected %s" %
                            (folder, include, "no complaint" if allowed else "a complaint"))
    reported = [line for line in out.splitlines() if "probe_" not in line and ": " in line
                and "known exception" not in line and not line.startswith("include map:")]
    if reported:
        failures.append("the tree itself broke the map:\n  " + "\n  ".join(reported))
    if run.returncode != 1:
        failures.append("the check ended with %d, not 1" % run.returncode)
    if failures:
        print(out)
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
