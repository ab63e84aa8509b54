#!/usr/bin/python3
"""tools/run from a fresh copy of the tree: two devices started at once on two state folders both come
up (their builds take turns in the one build folder); then, with the build up to date, the README's
first example runs as a reader pastes it and leaves a picture in the checkout, and two more devices
started at once come up without a build and without waiting for one.

  two_devices_test.py SOURCE_TREE WORK_FOLDER
"""
import os
import re
import shutil
import subprocess
import sys

BOOTED = "Startup complete"
LIMIT_S = 1800  # a guard against a run that hangs, not a wait: each run ends on its own


def copy_tree(source, target):
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            check=True, capture_output=True).stdout.split(b"\0")
    for name in filter(None, (n.decode() for n in listed)):
        path = os.path.join(source, name)
        if not os.path.lexists(path):
            continue  # deleted in the working tree
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(path, os.path.join(target, name), follow_symlinks=False)
    # A checkout of its own, so nothing of it is read from the tree it was copied from.
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t")
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "tree"]):
        subprocess.run(["git", "-C", target] + command, check=True, env=env)


def start(tree, state, log):
    out = open(log, "w")
    return subprocess.Popen([os.path.join(tree, "tools/run"), "--time", "virtual", "--run-for", "2", "--state", state],
                            stdout=out, stderr=subprocess.STDOUT), out


def came_up(process, out, log, what):
    status = process.wait(timeout=LIMIT_S)
    out.close()
    text = open(log, errors="replace").read()
    if status != 0 or BOOTED not in text:
        print("%s: exit status %d, %s\n%s" % (what, status, "booted" if BOOTED in text else "not booted", text[-4000:]))
        return False
    return True


def readme_example_runs(tree, log):
    """The README's first example, pasted into a shell at the top of the checkout (its device on the
    default state folder); a picture written into the checkout is no input of the build."""
    text = open(os.path.join(tree, "README.md"), encoding="utf-8").read()
    block = re.search(r"<!-- runnable -->\n```sh\n(.*?)```", text, re.S).group(1)
    with open(log, "w") as out:
        status = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block], cwd=tree, stdout=out,
                                stderr=subprocess.STDOUT, timeout=LIMIT_S).returncode
    with open(os.path.join(tree, "front.png"), "wb") as picture:
        picture.write(b"\x89PNG\r\n\x1a\n")
    if status != 0:
        print("the README's first example: exit status %d\n%s" % (status, open(log, errors="replace").read()[-4000:]))
        return False
    return True


def main(source, work):
    shutil.rmtree(work, ignore_errors=True)
    tree = os.path.join(work, "tree")
    copy_tree(source, tree)
    a = start(tree, os.path.join(work, "state_a"), os.path.join(work, "a.log"))
    b = start(tree, os.path.join(work, "state_b"), os.path.join(work, "b.log"))
    ok = came_up(*a, os.path.join(work, "a.log"), "first device")
    ok = came_up(*b, os.path.join(work, "b.log"), "second device") and ok
    if not ok:
        return 1
    if not readme_example_runs(tree, os.path.join(work, "readme.log")):
        return 1
    runs = {name: start(tree, os.path.join(work, "state_" + name), os.path.join(work, name + ".log")) for name in "cd"}
    for name, (process, out) in runs.items():
        log = os.path.join(work, name + ".log")
        ok = came_up(process, out, log, "device %s on the built tree" % name) and ok
        text = open(log, errors="replace").read()
        for sign in ("waiting for the other build", "Preset CMake variables"):
            if sign in text:
                print("device %s on the built tree: %r in its output\n%s" % (name, sign, text[:2000]))
                ok = False
    if not ok:
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("both devices came up, and two more on the built tree without a build")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
