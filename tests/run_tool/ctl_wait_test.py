#!/usr/bin/python3
"""tools/ctl and a device on its way: while the state folder is held as tools/run holds it (from before
its build check, handed to the device through exec), ctl waits for the control socket; with nobody
holding the folder, or once the holder lets go without a device, it gives up at once.

  ctl_wait_test.py SOURCE_TREE DEVICE WORK_FOLDER
"""
import os
import shlex
import shutil
import subprocess
import sys
import time

CTL_WAIT_S = 30  # what ctl waits at most; "at once" is well below it
LIMIT_S = 120  # a guard against a hang, not a wait


def holder(state, then):
    """A process that holds the state folder as tools/run does, does `then` (its build check), and
    goes on as `then` leaves it."""
    q = shlex.quote
    script = (f"mkdir -p {q(state)} && exec 8<>{q(state)}/lock && flock --exclusive --nonblock 8 && "
              f"echo $$ >{q(state)}/lock && {then}")
    return subprocess.Popen(["bash", "-c", script], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)


def ctl(tree, state, command):
    started = time.monotonic()
    ran = subprocess.run([os.path.join(tree, "tools", "ctl"), "--state", state, command], capture_output=True,
                         text=True, timeout=LIMIT_S)
    return ran, time.monotonic() - started


def main(tree, device, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    problems = []

    def gives_up_at_once(what, state):
        ran, took = ctl(tree, state, "time")
        if ran.returncode != 2 or "cannot reach the device" not in ran.stderr or took >= CTL_WAIT_S / 3:
            problems.append(f"{what}: exit {ran.returncode} after {took:.1f} s: {ran.stdout}{ran.stderr}")

    # Nobody holds the folder: a new one, and lock files left behind.
    gives_up_at_once("an empty state folder", os.path.join(work, "empty"))
    ended = subprocess.Popen(["true"])
    ended.wait()
    for what, pid in (("a lock naming a process that ended", ended.pid),
                      ("a lock naming a live process that does not hold it", os.getpid())):
        stale = os.path.join(work, "stale%d" % pid)
        os.makedirs(stale)
        with open(os.path.join(stale, "lock"), "w") as f:
            f.write("%d\n" % pid)
        gives_up_at_once(what, stale)

    # Held while the "build check" goes on, then the device: ctl's command reaches it.
    state = os.path.join(work, "starting")
    starting = holder(state, f"sleep 2 && exec {shlex.quote(device)} --state {shlex.quote(state)} --time stepped")
    ran, _ = ctl(tree, state, "run-until 60 Startup complete")
    if ran.returncode != 0 or "Startup complete" not in ran.stdout:
        problems.append(f"a starting device: exit {ran.returncode}: {ran.stdout}{ran.stderr}")
        starting.kill()
    else:
        ctl(tree, state, "quit")
    if starting.wait(timeout=LIMIT_S) != 0:
        problems.append(f"the started device ended with status {starting.returncode}")

    # Held, then let go without a device (a build that failed): ctl stops waiting then.
    state = os.path.join(work, "failed")
    failing = holder(state, "sleep 2 && exit 1")
    ran, took = ctl(tree, state, "time")
    failing.wait(timeout=LIMIT_S)
    if ran.returncode != 2 or took >= CTL_WAIT_S / 2:
        problems.append(f"a holder that let go: exit {ran.returncode} after {took:.1f} s: {ran.stderr}")

    for problem in problems:
        print(problem)
    if problems:
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("ctl waited for the starting device and gave up at once without one")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
