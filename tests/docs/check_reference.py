#!/usr/bin/python3
"""Checks the references against a running device, both ways.

- docs/control.md's tables under "Every row" name each control row exactly as `help` gives its synopsis,
  and every row `help` lists is there;
- docs/command-line.md's tables name every command of the device's command line (as `help` lists them,
  the developer-mode ones included) and of the smart-home shell, and nothing else;
- every `tools/ctl COMMAND` the README and docs/ show is a command the device takes (checked as a line of
  a script, which reads it without running it), and every `tools/ctl shell LINE` names a command.

    check_reference.py --repo DIR --device PROGRAM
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

BUILTINS = {"help", "?", "exit"}


def table_entries(path, heading):
    """The backticked entries of the first column of the tables in the section under heading."""
    text = open(path, encoding="utf-8").read()
    start = text.index("\n" + heading + "\n")
    end = text.find("\n## ", start + 1)
    entries = []
    for line in text[start:end if end >= 0 else len(text)].split("\n"):
        if not line.startswith("| `"):
            continue
        first = line[1:].split(" | ")[0]
        entries += [e.replace("\\|", "|") for e in re.findall(r"`([^`]+)`", first)]
    return entries


class Device:
    def __init__(self, device, work):
        self.state = os.path.join(work, "state")
        self.ctl = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tools", "ctl")
        self.process = subprocess.Popen([device, "--state", self.state, "--time", "stepped"], cwd=work,
                                        stdout=open(os.path.join(work, "device.log"), "w"),
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not self.answers():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the device did not open its control socket")
            time.sleep(0.05)

    def answers(self):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(os.path.join(self.state, "control.sock"))
            return True
        except OSError:
            return False

    def send(self, command):
        ran = subprocess.run([self.ctl, "--state", self.state, command], capture_output=True, text=True,
                             timeout=120)
        if ran.returncode != 0:
            raise SystemExit(f"{command}: {ran.stdout}{ran.stderr}")
        return ran.stdout.split("\n")

    def shell_commands(self):
        lines = self.send("shell help")
        grid = lines[lines.index("Available commands:") + 1:]
        names = set()
        for line in grid:
            if line.startswith("Find out more") or line.startswith("ok"):
                break
            names.update(line.split())
        return names

    def quit(self):
        self.send("quit")
        self.process.wait(timeout=30)


def script_check(device, work, command):
    """None when the device takes the command, else its complaint. The line is checked as a script's and
    a bad line after it stops the device before it starts, so nothing runs."""
    script = os.path.join(work, "check.script")
    with open(script, "w") as f:
        f.write(f"0 {command}\n0 not-a-row\n")
    ran = subprocess.run([device, "--state", os.path.join(work, "check-state"), "--script", script],
                         capture_output=True, text=True, timeout=60)
    complaint = ran.stderr.strip()
    if "line 2:" in complaint or "for a control session, not for a script" in complaint:
        return None
    return complaint or f"exit status {ran.returncode}"


def shown_ctl_commands(repo):
    files = [os.path.join(repo, "README.md")] + sorted(glob.glob(os.path.join(repo, "docs", "*.md")))
    found = []
    for path in files:
        if path.endswith("internals.md"):
            continue
        text = open(path, encoding="utf-8").read()
        spans = re.findall(r"`(tools/ctl [^`]+)`", text)
        spans += [l for block in re.findall(r"```sh\n(.*?)```", text, re.S) for l in block.split("\n")
                  if l.startswith("tools/ctl ")]
        for span in spans:
            # What tools/ctl sends: its words as the host's shell passes them (quotes taken off), joined.
            try:
                command = " ".join(shlex.split(span, comments=True)[1:])
            except ValueError:
                command = span.split(" #")[0][len("tools/ctl "):].strip()
            # A synopsis with placeholders (COMMAND, LINE) is checked by the tables, not here.
            if command and not any(re.fullmatch(r"[A-Z][A-Z_.]+|\[.*", w) for w in command.split()):
                found.append((os.path.relpath(path, repo), command))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--device", required=True)
    args = parser.parse_args()
    repo, device = os.path.abspath(args.repo), os.path.abspath(args.device)
    control_md = os.path.join(repo, "docs", "control.md")
    cli_md = os.path.join(repo, "docs", "command-line.md")
    problems = []

    work = tempfile.mkdtemp(prefix="docs-reference-")
    dev = Device(device, work)
    try:
        dev.send("run-until 60 Starting Power On")
        rows = {l.partition(": ")[0] for l in dev.send("help") if l and not l.startswith("ok")}
        main_commands = dev.shell_commands()
        dev.send("shell sysctl debug 1")
        debug_commands = dev.shell_commands()
        dev.send("shell matter")
        matter_commands = dev.shell_commands() - BUILTINS
        dev.send("shell exit")
    finally:
        dev.quit()

    documented_rows = table_entries(control_md, "## Every row")
    for row in sorted(rows - set(documented_rows)):
        problems.append(f"docs/control.md does not name the row `{row}`")
    for row in sorted(set(documented_rows) - rows):
        problems.append(f"docs/control.md names `{row}`, which is no row of the device (help: tools/ctl help)")

    def names(heading):
        return {entry.split()[0] for entry in table_entries(cli_md, heading)}

    commands = main_commands | debug_commands
    documented = names("## Commands")
    for name in sorted(commands - documented):
        problems.append(f"docs/command-line.md does not name the command `{name}`")
    for name in sorted(documented - commands):
        problems.append(f"docs/command-line.md names `{name}`, which is no command of the device")
    documented = names("## The smart-home shell")
    for name in sorted(matter_commands ^ documented):
        problems.append(f"docs/command-line.md's smart-home shell and the device's differ in `{name}`")

    for where, command in shown_ctl_commands(repo):
        complaint = script_check(device, work, command)
        if complaint:
            problems.append(f"{where}: `tools/ctl {command}`: {complaint}")
        elif command.split()[0] in ("shell", "shell-for", "shell-answer"):
            words = command.split()[1:]
            if command.startswith(("shell-for", "shell-answer")):
                words = words[1:]
            if words and words[0] not in commands:
                problems.append(f"{where}: `tools/ctl {command}`: {words[0]} is no command of the device")

    if not problems:
        shutil.rmtree(work)
    for problem in problems:
        print(problem)
    print(f"{len(rows)} rows, {len(commands)} commands, {len(matter_commands)} smart-home commands checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
