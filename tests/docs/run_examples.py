#!/usr/bin/python3
"""Runs every example the README and docs/ mark as runnable, each on a fresh device.

A runnable example is a ```sh block right after a line "<!-- runnable -->". The block runs as one bash
script, as written, in a folder of its own, whose tools/ stand in for the checkout's: "tools/run"
starts the device program of this build on a new state folder (holding the folder first, as tools/run
does), "tools/ctl" talks to that device, the bundle tool is the checkout's; host programs run as they
stand. Nothing waits for the device but what the block itself does. Host ports of --forward and
--connect (the part after "=") are swapped for free ones everywhere in the block. Every line must
succeed (the script runs with -e and pipefail), every picture a snap line names must hold something,
the device must have ended cleanly (exit 0) by the block's end, and nothing the block started may be
left running: a stale example fails here.

    run_examples.py --repo DIR --device PROGRAM [FILE...]
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BLOCK_TIMEOUT = 600  # seconds a block may take (real-time run-untils of 120 s, curl's retries)
END_TIMEOUT = 30  # seconds the device and the block's other programs have to end after its last line


def runnable_blocks(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks = []
    for i, line in enumerate(lines):
        if line.strip() != "<!-- runnable -->":
            continue
        if i + 1 >= len(lines) or lines[i + 1].strip() != "```sh":
            raise SystemExit(f"{path}:{i + 1}: a runnable mark must stand right before a ```sh block")
        body = []
        for j in range(i + 2, len(lines)):
            if lines[j].strip() == "```":
                break
            body.append(lines[j])
        else:
            raise SystemExit(f"{path}:{i + 1}: the runnable block does not end")
        blocks.append((i + 3, body))
    return blocks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def with_free_ports(body):
    """The block with each host port of a --forward or --connect swapped for a free one everywhere; the
    device's side of the option (LINK:PORT, before the "=") keeps its port."""
    text = "\n".join(body)
    option = re.compile(r"(--(?:forward|connect) \S+?=)(\d+)\b")
    swapped = {port: str(free_port()) for port in sorted({m.group(2) for m in option.finditer(text)})}
    sides = []

    def aside(match):
        sides.append(match.group(1))
        return "\0" + match.group(2)

    text = option.sub(aside, text)
    for port, free in swapped.items():
        text = re.sub(rf"\b{port}\b", free, text)
    back = iter(sides)
    return re.sub("\0", lambda _: next(back), text).split("\n")


def make_stand_ins(work, repo, device, state, log, status):
    """The tools/ of the example's folder."""
    q = shlex.quote
    scripts = {
        # Holds the state folder before the device starts, as tools/run does; the device takes the hold
        # over (the lock names the process that becomes it), and this script lets go of it: a reset's
        # new image must find it free.
        "run": f"""#!/bin/bash
mkdir -p {q(state)} && exec 8<>{q(state)}/lock && flock --exclusive --nonblock 8 && echo $$ >{q(state)}/lock || exit 2
(echo $BASHPID >{q(state)}/lock && exec {q(device)} --state {q(state)} "$@" >>{q(log)} 2>&1) &
exec 8>&-
wait $!
echo $? >{q(status)}.new && mv {q(status)}.new {q(status)}
""",
        "ctl": f'#!/bin/bash\nexec {q(os.path.join(repo, "tools", "ctl"))} --state {q(state)} "$@"\n',
    }
    # The tools an example runs as they are.
    for name in ("make_update_bundle/make_update_bundle", "state_stream"):
        scripts[name] = f'#!/bin/bash\nexec {q(os.path.join(repo, "tools", name))} "$@"\n'
    for name, text in scripts.items():
        path = os.path.join(work, "tools", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)


def tail(path, size=3000):
    try:
        return open(path, errors="replace").read()[-size:]
    except OSError:
        return ""


def group_left(group):
    try:
        os.killpg(group, 0)
        return True
    except ProcessLookupError:
        return False


def run_block(where, body, repo, device):
    work = tempfile.mkdtemp(prefix="docs-example-")
    state, log, status = (os.path.join(work, name) for name in ("state", "device.log", "device.status"))
    lines = with_free_ports(body)
    starts = [line.split(" #")[0].strip() for line in lines if re.match(r"\s*tools/run\b", line)]
    if len(starts) > 1 or any(not start.endswith("&") for start in starts):
        return f"{where}: an example starts one device, in the background"
    make_stand_ins(work, repo, device, state, log, status)
    # The script's first line traces the line numbers (block line N is script line N + 1); after the
    # block come the checks of its pictures.
    checks = [f'test -s {picture} || {{ echo "{picture}: no picture" >&2; exit 1; }}'
              for picture in re.findall(r"\bsnap (?:front|back) (?:raw )?(\S+)", "\n".join(lines))]
    with open(os.path.join(work, "example.sh"), "w") as f:
        f.write("\n".join(["exec 3>.lines; trap 'echo $LINENO >&3' DEBUG"] + lines + checks) + "\n")
    output = os.path.join(work, "output")
    with open(output, "w") as out:
        shell = subprocess.Popen(["bash", "-e", "-o", "pipefail", "example.sh"], cwd=work, stdout=out,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)

    def fail(why, in_a_line=True):
        at = ""
        if in_a_line:
            traced = tail(os.path.join(work, ".lines"), 100).split()
            number = int(traced[-1]) - 1 if traced else 0
            at = (f"line {number}: {lines[number - 1].strip()}: " if 1 <= number <= len(lines)
                  else "after the block: ")
        try:
            os.killpg(shell.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return (f"{where}: {at}{why}\n--- the block's output (end) ---\n{tail(output)}"
                f"\n--- the device's output (end) ---\n{tail(log)}")

    try:
        code = shell.wait(timeout=BLOCK_TIMEOUT)
    except subprocess.TimeoutExpired:
        return fail(f"no end within {BLOCK_TIMEOUT} s")
    if code != 0:
        return fail(f"exit status {code}")
    deadline = time.monotonic() + END_TIMEOUT
    while starts and not os.path.exists(status) and time.monotonic() < deadline:
        time.sleep(0.1)
    if starts and not os.path.exists(status):
        return fail("the example leaves the device running (end it with tools/ctl quit)", in_a_line=False)
    device_status = open(status).read().strip() if starts else "0"
    if device_status != "0":
        return fail(f"the device ended with status {device_status}", in_a_line=False)
    while group_left(shell.pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if group_left(shell.pid):
        return fail("the example leaves a program running", in_a_line=False)
    shutil.rmtree(work)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    args.repo, args.device = os.path.abspath(args.repo), os.path.abspath(args.device)
    files = args.files or [os.path.join(args.repo, "README.md")] + sorted(
        glob.glob(os.path.join(args.repo, "docs", "*.md")))
    failures, count = [], 0
    for path in files:
        for line, body in runnable_blocks(path):
            where = f"{os.path.relpath(path, args.repo)}:{line}"
            count += 1
            failure = run_block(where, body, args.repo, args.device)
            print(f"{'FAIL' if failure else 'ok'}   {where}", flush=True)
            if failure:
                failures.append(failure)
    if not count:
        failures.append("no runnable example found")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{count - len(failures) if count else 0} of {count} runnable examples passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
