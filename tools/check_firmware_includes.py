#!/usr/bin/python3
"""Checks that firmware code includes no host code.

The firmware (lib/, targets/, applications/) reaches the world only through the platform layers'
firmware-facing headers. This check reads every #include of the scanned folders, follows the
repository headers they name (a platform header counts with everything it includes in turn), and
fails on:
- a header of the host side: a model's *_host.h, the kernel's rtos_host.h, anything under sim/ or
  tests/;
- a system header that the device's C and C++ libraries do not have (threads, sockets, the sanitizer
  interfaces, ...), other than the headers of the firmware's own dependencies.

Usage: check_firmware_includes.py --repo ROOT [DIR ...]   (default: lib targets applications)
Standard library only (Debian's python3).
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
SOURCES = (".c", ".cpp", ".h", ".hpp")
HEADER_FOLDERS = ("lib", "targets", "applications", "platform", "sim", "tests")
HOST_FOLDERS = ("sim", "tests")
# Headers the build writes into its own folder.
GENERATED = {"version_stamp.h"}
# What the device's C library and the freestanding part of its C++ library offer.
DEVICE_SYSTEM_HEADERS = {
    "assert.h", "ctype.h", "errno.h", "float.h", "inttypes.h", "limits.h", "math.h", "setjmp.h",
    "stdalign.h", "stdarg.h", "stdatomic.h", "stdbool.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h",
    "string.h", "time.h", "wchar.h",
    "algorithm", "array", "atomic", "cassert", "cctype", "cerrno", "cinttypes", "climits", "cmath",
    "cstdarg", "cstdbool", "cstddef", "cstdint", "cstdio", "cstdlib", "cstring", "ctime", "functional",
    "initializer_list", "iterator", "limits", "map", "memory", "new", "numeric", "optional", "set",
    "string_view", "tuple", "type_traits", "utility", "variant", "vector",
    # the device C library's file layer, which the storage service's POSIX layer serves
    "fcntl.h", "sys/stat.h", "sys/types.h",
}
# The firmware's dependencies, compiled into the image on the device too (pk_wrap.h: mbed TLS's key
# type table, from the build's patched copy).
DEPENDENCY_HEADER_PREFIXES = ("mbedtls/", "psa/", "lwip/", "cjson/", "zlib.h", "heatshrink_", "pb.h",
                              "pb_encode.h", "pb_decode.h", "stb_ds.h", "qrcodegen.h", "thorvg_capi.h",
                              "tusb.h", "device/dcd.h", "pk_wrap.h")


def repository_headers(repo):
    by_name = {}
    for folder in HEADER_FOLDERS:
        for base, dirs, files in os.walk(os.path.join(repo, folder)):
            for name in files:
                if name.endswith((".h", ".hpp")):
                    by_name.setdefault(name, []).append(os.path.join(base, name))
    return by_name


def is_generated_record_header(repo, name):
    """The nanopb records of a schema in proto/ ("state/wifi.pb.h" from proto/state/wifi.proto)."""
    return name.endswith(".pb.h") and os.path.isfile(os.path.join(repo, "proto", name[:-len(".pb.h")] + ".proto"))


def is_host_header(repo, path):
    relative = os.path.relpath(path, repo)
    top = relative.split(os.sep, 1)[0]
    name = os.path.basename(path)
    return top in HOST_FOLDERS or name.endswith("_host.h") or name == "rtos_host.h"


def check(repo, folders):
    headers = repository_headers(repo)
    problems = []
    seen = set()

    def visit(path, chain):
        if path in seen:
            return
        seen.add(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for kind, name in INCLUDE.findall(text):
            where = " <- ".join([os.path.relpath(p, repo) for p in reversed(chain + [path])])
            base = os.path.basename(name)
            local = os.path.join(os.path.dirname(path), name)
            candidates = [local] if kind == '"' and os.path.isfile(local) else headers.get(base, [])
            candidates = [c for c in candidates if c.endswith(name)]
            if candidates:
                for candidate in candidates:
                    if is_host_header(repo, candidate):
                        problems.append("%s includes the host header %s" % (where, os.path.relpath(candidate, repo)))
                    else:
                        visit(os.path.abspath(candidate), chain + [path])
            elif name in GENERATED or is_generated_record_header(repo, name):
                continue
            elif name not in DEVICE_SYSTEM_HEADERS and not name.startswith(DEPENDENCY_HEADER_PREFIXES):
                problems.append("%s includes %s, which the device's libraries do not have" % (where, name))

    for folder in folders:
        for base, dirs, files in os.walk(os.path.join(repo, folder)):
            for name in sorted(files):
                if name.endswith(SOURCES):
                    visit(os.path.abspath(os.path.join(base, name)), [])
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repo", required=True)
    parser.add_argument("folders", nargs="*", default=["lib", "targets", "applications"])
    args = parser.parse_args()
    repo = os.path.abspath(args.repo)
    problems = check(repo, args.folders)
    for problem in problems:
        print("firmware includes host code: %s" % problem)
    if problems:
        sys.exit(1)
    print("firmware includes no host code (%s)" % ", ".join(args.folders))


if __name__ == "__main__":
    main()
