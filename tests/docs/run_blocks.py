#!/usr/bin/python3
"""Runs the blocks of the README and the guides that say they run, so that
they work as written:

    ```sh run        each line with bash -e, in a directory of its own, with
                     the programs of BIN_DIR first on PATH and a simulator
                     of its own as the tool's device (OSTRAK_HOST and
                     OSTRAK_PORT); 30 s at most; exit 0
    ```toml check    written to bridge.toml there and checked with
                     `ostrak-bridge --config bridge.toml --check`; exit 0

    run_blocks.py BIN_DIR FILE.md...
Prints each block's file and line and what failed; exits 1 when one did,
and when no block at all was marked (the marks were lost)."""

import os
import re
import subprocess
import sys
import tempfile

BIN = os.path.abspath(sys.argv[1])


def blocks(path):
    """(line, kind, text) of each marked block."""
    out, kind, start, body = [], None, 0, []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            if kind is None:
                m = re.match(r"^```(sh run|toml check)\s*$", line)
                if m:
                    kind, start, body = m.group(1), n, []
            elif line.startswith("```"):
                out.append((start, kind, "".join(body)))
                kind = None
            else:
                body.append(line)
    return out


def simulator():
    sim = subprocess.Popen([BIN + "/ostrak-device-sim", "--listen", "127.0.0.1:0", "--quiet"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    m = re.match(r"listening on 127\.0\.0\.1:(\d+)", sim.stdout.readline())
    if not m:
        sim.kill()
        raise SystemExit("the simulator did not listen")
    return sim, m.group(1)


def main():
    failed, ran = [], 0
    for path in sys.argv[2:]:
        for line, kind, text in blocks(path):
            ran += 1
            where = "%s:%d (%s)" % (os.path.relpath(path), line, kind)
            with tempfile.TemporaryDirectory(prefix="ostrak-docs-") as work:
                env = dict(os.environ, PATH=BIN + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
                if kind == "sh run":
                    sim, port = simulator()
                    env.update(OSTRAK_HOST="127.0.0.1", OSTRAK_PORT=port)
                    try:
                        r = subprocess.run(["bash", "-e", "-c", text], cwd=work, env=env, capture_output=True, text=True,
                                           timeout=30)
                    except subprocess.TimeoutExpired:
                        r = None
                    finally:
                        sim.kill()
                        sim.wait(5)
                else:
                    with open(os.path.join(work, "bridge.toml"), "w") as f:
                        f.write(text)
                    r = subprocess.run(["ostrak-bridge", "--config", "bridge.toml", "--check"], cwd=work, env=env,
                                       capture_output=True, text=True, timeout=30)
            if r is None:
                failed.append("%s: did not end within 30 s" % where)
            elif r.returncode != 0:
                failed.append("%s: exit %d\n%s%s" % (where, r.returncode, r.stdout, r.stderr))
            else:
                print("%s: ok" % where)
    for f in failed:
        print("FAILED " + f)
    if ran == 0:
        print("no block is marked to run")
        return 1
    return 1 if failed else 0


sys.exit(main())
