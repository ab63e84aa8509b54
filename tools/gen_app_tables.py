#!/usr/bin/python3
"""Generates the firmware's tables of services, start-up hooks, applications and commands.

Reads the list of every row (applications/app_list.json) and the build's answer to which row targets
exist (lines "target=1" or "target=0", written by cmake/app_tables.cmake), and writes one C file with
the tables of the rows whose target exists, in list order. Each row it leaves out is printed.

A kept row names the module header that declares its function ("header"): the tables include it and
take the function's address into a typed field, so a signature that differs from the row's kind is a
compile error rather than a call through the wrong type.

Usage: gen_app_tables.py --list app_list.json --present targets_present.txt --output tables.c
Standard library only (Debian's python3).
"""

import argparse
import json
import os
import re
import sys

# table key -> (C array, row kind)
TABLES = [
    ("services", "VANTREL_SERVICES", "application"),
    ("on_system_start", "VANTREL_ON_SYSTEM_START", "hook"),
    ("apps", "VANTREL_APPS", "application"),
    ("system_apps", "VANTREL_SYSTEM_APPS", "application"),
    ("settings_apps", "VANTREL_SETTINGS_APPS", "application"),
    ("debug_apps", "VANTREL_DEBUG_APPS", "application"),
    ("cli_commands", "VANTREL_CLI_COMMANDS", "command"),
]
ROW_TYPES = {
    "application": "VantrelInternalApplication",
    "hook": "VantrelInternalOnStartHook",
    "command": "VantrelInternalCommandApplication",
}
FIELDS = {
    "application": {"name": str, "appid": str, "stack_size": int, "function": str, "target": str},
    "hook": {"function": str, "stack_size": int, "target": str},
    "command": {"name": str, "stack_size": int, "function": str, "target": str},
}
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
HEADER = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_./-]*\.h")


class ListError(Exception):
    pass


def c_text(text):
    return json.dumps(text, ensure_ascii=True)  # a JSON string literal is a valid C string literal here


def check_row(table, index, kind, row):
    where = "%s[%d]" % (table, index)
    if not isinstance(row, dict):
        raise ListError("%s is not an object" % where)
    for field, kind_of in FIELDS[kind].items():
        if not isinstance(row.get(field), kind_of) or isinstance(row.get(field), bool):
            raise ListError("%s: %r must be a %s" % (where, field, kind_of.__name__))
    if "header" in row and not (isinstance(row["header"], str) and HEADER.fullmatch(row["header"])):
        raise ListError("%s: header must be a file name like module.h" % where)
    unknown = set(row) - set(FIELDS[kind]) - {"flags", "header"}
    if unknown:
        raise ListError("%s: unknown fields %s" % (where, ", ".join(sorted(unknown))))
    flags = row.get("flags", 0)
    if not isinstance(flags, int) or isinstance(flags, bool) or not 0 <= flags <= 255:
        raise ListError("%s: flags must be 0 to 255" % where)
    if row["stack_size"] <= 0:
        raise ListError("%s: stack_size must be positive" % where)
    if not IDENTIFIER.fullmatch(row["function"]):
        raise ListError("%s: function %r is no C identifier" % (where, row["function"]))
    for field in ("name", "appid"):
        if field in row and not row[field].isprintable():
            raise ListError("%s: %s holds unprintable characters" % (where, field))


def load(list_path, present_path):
    with open(list_path, encoding="utf-8") as f:
        doc = json.load(f)
    present = {}
    with open(present_path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if line:
                target, _, value = line.partition("=")
                present[target] = value == "1"
    tables = {}
    left_out = []
    for key, _, kind in TABLES:
        rows = doc.get(key)
        if not isinstance(rows, list):
            raise ListError("%s must be a list" % key)
        for index, row in enumerate(rows):
            check_row(key, index, kind, row)
        if kind != "hook":
            seen = set()
            for row in rows:
                ident = row.get("appid", row["name"])
                if ident in seen:
                    raise ListError("%s: %r appears twice" % (key, ident))
                seen.add(ident)
        missing = [row["target"] for row in rows if row["target"] not in present]
        if missing:
            raise ListError("the build did not report on targets %s" % ", ".join(sorted(set(missing))))
        tables[key] = [row for row in rows if present[row["target"]]]
        left_out.extend((key, row) for row in rows if not present[row["target"]])
        for index, row in enumerate(rows):
            if present[row["target"]] and "header" not in row:
                raise ListError("%s[%d]: module %s is built, so the row must name the header that declares %s"
                                % (key, index, row["target"], row["function"]))
    autorun = doc.get("autorun_app_name")
    if not isinstance(autorun, str):
        raise ListError("autorun_app_name must be a text")
    return tables, autorun, left_out


def row_initialiser(kind, row):
    if kind == "application":
        return "{%s, %s, %s, %d, (VantrelInternalApplicationFlag)%d}" % (
            row["function"], c_text(row["name"]), c_text(row["appid"]), row["stack_size"], row.get("flags", 0))
    if kind == "hook":
        return "{%s, %d}" % (row["function"], row["stack_size"])
    return "{%s, %s, %d, %d}" % (row["function"], c_text(row["name"]), row["stack_size"], row.get("flags", 0))


def render(list_name, tables, autorun):
    out = ["/* Generated by tools/gen_app_tables.py from %s. Do not edit. */" % list_name,
           '#include "vantrel_app_tables.h"', ""]
    headers = sorted({row["header"] for key, _, _ in TABLES for row in tables[key]})
    out.extend('#include "%s"' % header for header in headers)
    out.append("")
    for key, array, kind in TABLES:
        rows = tables[key]
        if rows:
            out.append("const %s %s[] = {" % (ROW_TYPES[kind], array))
            out.extend("    %s," % row_initialiser(kind, row) for row in rows)
            out.append("};")
        else:
            out.append("const %s %s[1] = {0}; /* no row is built; the count is 0 */" % (ROW_TYPES[kind], array))
        out.append("const size_t %s_COUNT = %d;" % (array, len(rows)))
        out.append("")
    out.append("const char* const VANTREL_AUTORUN_APP_NAME = %s;" % c_text(autorun))
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", required=True)
    parser.add_argument("--present", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    try:
        tables, autorun, left_out = load(args.list, args.present)
    except (OSError, ValueError, ListError) as error:
        sys.exit("gen_app_tables: %s" % error)
    for key, row in left_out:
        print("app tables: %s row %s left out: module %s is not built yet"
              % (key, row.get("appid", row.get("name", row["function"])), row["target"]))
    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(render(os.path.basename(args.list), tables, autorun))
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
