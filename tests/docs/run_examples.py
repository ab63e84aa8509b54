#!/usr/bin/python3
"""Runs every example the README and docs/ mark as runnable, each on a fresh device.

A runnable example is a ```sh block right after a line "<!-- runnable -->". Its lines run one after
the other in a folder of their own: "tools/run ... &" starts the device program on a new state folder
(the next line waits until its control socket answers), "tools/ctl" talks to that device, the bundle
tool and host programs (curl) run as they stand. Host ports of --forward and --connect are swapped for
free ones everywhere in the block. Every line must succeed, and the device must have ended cleanly
(exit 0) by the block's end: a stale example fails here.

    run_examples.py --repo DIR --device PROGRAM [FILE...]
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

LINE_TIMEOUT = 240  # seconds a line may take (a real-time run-until of 120 s, curl's retries)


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
    text = "\n".join(body)
    for port in sorted(set(re.findall(r"--(?:forward|connect) \S+=(\d+)", text))):
        text = re.sub(rf"\b{port}\b", str(free_port()), text)
    return text.split("\n")


def socket_answers(path):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
        return True
    except OSError:
        return False


def run_block(where, body, repo, device):
    work = tempfile.mkdtemp(prefix="docs-example-")
    state = os.path.join(work, "state")
    ctl = shlex.quote(os.path.join(repo, "tools", "ctl")) + " --state " + shlex.quote(state)
    bundle_tool = shlex.quote(os.path.join(repo, "tools", "make_update_bundle", "make_update_bundle"))
    state_stream = shlex.quote(os.path.join(repo, "tools", "state_stream"))
    started = None
    log = open(os.path.join(work, "device.log"), "w+")

    def fail(why):
        log.flush()
        log.seek(0)
        tail = log.read()[-3000:]
        if started and started.poll() is None:
            started.kill()
        return f"{where}: {why}\n--- the device's output (end) ---\n{tail}"

    for number, line in enumerate(with_free_ports(body)):
        command = line.split(" #")[0].strip()
        if not command:
            continue
        shown = f"line {number + 1}: {command}"
        command = re.sub(r"^tools/make_update_bundle/make_update_bundle\b", bundle_tool, command)
        command = re.sub(r"^tools/ctl\b", ctl, command)
        command = re.sub(r"^tools/state_stream\b", state_stream, command)
        if command.startswith("tools/run"):
            if not command.endswith("&") or started:
                return fail(f"{shown}: an example starts one device, in the background")
            arguments = shlex.split(command[len("tools/run"):-1])
            started = subprocess.Popen([device, "--state", state] + arguments, cwd=work, stdout=log,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            # The next line may talk to it as soon as its control socket answers.
            deadline = time.monotonic() + 60
            while not socket_answers(os.path.join(state, "control.sock")):
                if started.poll() is not None:
                    return fail(f"{shown}: the device ended with status {started.returncode} before it answered")
                if time.monotonic() > deadline:
                    return fail(f"{shown}: the control socket did not answer within 60 s")
                time.sleep(0.05)
            continue
        try:
            ran = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=work, capture_output=True,
                                 text=True, timeout=LINE_TIMEOUT)
        except subprocess.TimeoutExpired:
            return fail(f"{shown}: no end within {LINE_TIMEOUT} s")
        if ran.returncode != 0:
            return fail(f"{shown}: exit status {ran.returncode}\n{ran.stdout}{ran.stderr}")
        for saved in re.findall(r"\bsnap (?:front|back) (?:raw )?(\S+)", command):
            if not os.path.getsize(os.path.join(work, saved)):
                return fail(f"{shown}: {saved} is empty")
    if started:
        try:
            status = started.wait(timeout=30)
        except subprocess.TimeoutExpired:
            return fail("the example leaves the device running (end it with tools/ctl quit)")
        if status != 0:
            return fail(f"the device ended with status {status}")
    log.close()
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
