#!/usr/bin/python3
"""Checks in the built code that functions holding key material clear it with mbedtls_platform_zeroize.

A memset of a buffer that goes out of scope right after is a dead store the compiler drops, so the
source alone does not tell. Each named function must call the clearing itself or through a function of
the same object file (static helpers may be inlined or not).

  check_clearing.py --objdump OBJDUMP ARCHIVE:FUNCTION[,FUNCTION...] ...
"""
import argparse
import re
import subprocess
import sys

CLEAR = "mbedtls_platform_zeroize"
FUNCTION = re.compile(r"^[0-9a-f]+ <([^>]+)>:$")
MEMBER = re.compile(r"^(?:In archive .*|(\S+\.o):\s+file format .*)$")
RELOC = re.compile(r"\sR_\w+\s+([^\s+-]+)")
CALL = re.compile(r"\s(?:call|jmp)\w*\s+[0-9a-f]+\s+<([^>+]+)")


def objects(objdump, archive):
    """{member: {function: set of names it refers to}} from the disassembly with relocations."""
    out = subprocess.run([objdump, "-d", "-r", "--no-show-raw-insn", archive], check=True, capture_output=True,
                         text=True).stdout
    members, functions, current = {}, None, None
    for line in out.splitlines():
        m = MEMBER.match(line)
        if m and m.group(1):
            functions = members.setdefault(m.group(1), {})
            current = None
            continue
        m = FUNCTION.match(line)
        if m and functions is not None:
            current = functions.setdefault(m.group(1), set())
            continue
        if current is None:
            continue
        for pattern in (RELOC, CALL):
            for name in pattern.findall(line):
                # A static function in its own section may be named by the section.
                current.add(name[len(".text."):] if name.startswith(".text.") else name)
    return members


def clears(functions, name, seen):
    if name in seen:
        return False
    seen.add(name)
    refs = functions.get(name, ())
    return CLEAR in refs or any(ref in functions and clears(functions, ref, seen) for ref in refs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("checks", nargs="+", help="ARCHIVE:FUNCTION[,FUNCTION...]")
    args = parser.parse_args()
    failures = []
    for check in args.checks:
        archive, names = check.rsplit(":", 1)
        members = objects(args.objdump, archive)
        for name in names.split(","):
            owner = [functions for functions in members.values() if name in functions]
            if not owner:
                failures.append("%s: no function %s in %s" % (archive, name, ", ".join(sorted(members)) or "it"))
            elif not clears(owner[0], name, set()):
                failures.append("%s: %s does not clear with %s" % (archive, name, CLEAR))
            else:
                print("%s clears" % name)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
