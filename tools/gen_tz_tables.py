#!/usr/bin/python3
"""Generates the firmware's time-zone tables from the host's tzdata.

For every zone named in the list file it reads the compiled zone file (TZif, version 2 or later) under
the zoneinfo folder and keeps only the rules in force now: the standard offset, and for zones with
daylight saving the daylight offset with the two yearly transition rules. They come from the zone
file's footer (a POSIX TZ string). Before a zone is written, the footer is checked against the
explicit transitions the file lists from VALID_FROM_YEAR on, so the tables hold from then on (earlier
dates may fall under older rules); a zone whose later history the rules do not reproduce (a change of
rules announced for the future, transitions that follow no yearly rule) stops the build, since its
table would be wrong.

Usage: gen_tz_tables.py --zoneinfo DIR --zones LIST --output FILE.c
Standard library only (Debian's python3).
"""

import argparse
import calendar
import os
import re
import struct
import sys
import time

VALID_FROM_YEAR = 2027
VALID_FROM = calendar.timegm((VALID_FROM_YEAR, 1, 1, 0, 0, 0))


class ZoneError(Exception):
    pass


def read_tzif(path):
    """Returns (transitions [(time, type index)], types [(utoff, isdst, abbr)], footer)."""
    with open(path, "rb") as f:
        data = f.read()

    def header(offset):
        if data[offset:offset + 4] != b"TZif":
            raise ZoneError("not a TZif file")
        version = data[offset + 4]
        counts = struct.unpack(">6l", data[offset + 20:offset + 44])
        return version, counts

    version, (isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt) = header(0)
    if version < ord("2"):
        raise ZoneError("TZif version 1 has no footer")
    # Skip the 32-bit block.
    offset = 44 + timecnt * 5 + typecnt * 6 + charcnt + leapcnt * 8 + isstdcnt + isutcnt
    _, (isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt) = header(offset)
    offset += 44
    times = struct.unpack(">%dq" % timecnt, data[offset:offset + timecnt * 8])
    offset += timecnt * 8
    indexes = data[offset:offset + timecnt]
    offset += timecnt
    raw_types = []
    for i in range(typecnt):
        raw_types.append(struct.unpack(">lBB", data[offset + i * 6:offset + i * 6 + 6]))
    offset += typecnt * 6
    chars = data[offset:offset + charcnt]
    offset += charcnt + leapcnt * 12 + isstdcnt + isutcnt
    types = []
    for utoff, isdst, abbrind in raw_types:
        end = chars.index(b"\0", abbrind)
        types.append((utoff, isdst, chars[abbrind:end].decode("ascii")))
    footer = data[offset:].decode("ascii")
    if not footer.startswith("\n") or not footer.endswith("\n"):
        raise ZoneError("malformed footer")
    return list(zip(times, indexes)), types, footer.strip("\n")


def parse_posix_tz(text):
    """Parses a POSIX TZ string. Offsets come back in seconds east of UTC."""
    pos = 0

    def name():
        nonlocal pos
        if text.startswith("<", pos):
            end = text.index(">", pos)
            value = text[pos + 1:end]
            pos = end + 1
        else:
            match = re.compile(r"[A-Za-z]{3,}").match(text, pos)
            if not match:
                raise ZoneError("bad zone abbreviation in %r" % text)
            value = match.group(0)
            pos = match.end()
        return value

    def clock(allow_sign=True):
        nonlocal pos
        match = re.compile(r"([+-]?)(\d{1,3})(?::(\d{1,2}))?(?::(\d{1,2}))?").match(text, pos)
        if not match or (match.group(1) and not allow_sign):
            raise ZoneError("bad time in %r" % text)
        pos = match.end()
        seconds = int(match.group(2)) * 3600 + int(match.group(3) or 0) * 60 + int(match.group(4) or 0)
        return -seconds if match.group(1) == "-" else seconds

    def rule():
        nonlocal pos
        match = re.compile(r"M(\d{1,2})\.(\d)\.(\d)").match(text, pos)
        if not match:
            raise ZoneError("only month.week.day transition rules are supported: %r" % text)
        pos = match.end()
        month, week, weekday = (int(g) for g in match.groups())
        if not (1 <= month <= 12 and 1 <= week <= 5 and 0 <= weekday <= 6):
            raise ZoneError("rule out of range in %r" % text)
        at = 2 * 3600
        if text.startswith("/", pos):
            pos += 1
            at = clock()
        return (month, week, weekday, at)

    std_name = name()
    std_offset = -clock()
    if pos == len(text):
        return {"std_name": std_name, "std_offset": std_offset, "dst": None}
    dst_name = name()
    dst_offset = std_offset + 3600
    if pos < len(text) and text[pos] != ",":
        dst_offset = -clock()
    if not text.startswith(",", pos):
        raise ZoneError("daylight saving without rules in %r" % text)
    pos += 1
    start = rule()
    if not text.startswith(",", pos):
        raise ZoneError("missing end rule in %r" % text)
    pos += 1
    end = rule()
    if pos != len(text):
        raise ZoneError("trailing text in %r" % text)
    return {"std_name": std_name, "std_offset": std_offset,
            "dst": {"name": dst_name, "offset": dst_offset, "start": start, "end": end}}


def rule_local_seconds(year, rule):
    """Local seconds since the epoch at which a month.week.day rule fires in a year."""
    month, week, weekday, at = rule
    first_weekday = (calendar.weekday(year, month, 1) + 1) % 7  # 0 Sunday
    day = 1 + (weekday - first_weekday) % 7 + (week - 1) * 7
    month_days = calendar.monthrange(year, month)[1]
    while day > month_days:
        day -= 7
    return calendar.timegm((year, month, day, 0, 0, 0)) + at


def evaluate(zone, t):
    """(offset seconds, abbreviation) of a parsed TZ string at UTC time t."""
    dst = zone["dst"]
    if dst is None:
        return zone["std_offset"], zone["std_name"]
    year = time.gmtime(t).tm_year
    changes = []
    for y in (year - 1, year, year + 1):
        changes.append((rule_local_seconds(y, dst["start"]) - zone["std_offset"], True))
        changes.append((rule_local_seconds(y, dst["end"]) - dst["offset"], False))
    changes.sort()
    in_dst = False
    for when, to_dst in changes:
        if when <= t:
            in_dst = to_dst
    if in_dst:
        return dst["offset"], dst["name"]
    return zone["std_offset"], zone["std_name"]


def footer_changes(zone, first_year, last_year):
    dst = zone["dst"]
    if dst is None:
        return []
    changes = []
    for y in range(first_year, last_year + 1):
        changes.append(rule_local_seconds(y, dst["start"]) - zone["std_offset"])
        changes.append(rule_local_seconds(y, dst["end"]) - dst["offset"])
    return changes


def check_zone(name, transitions, types, zone):
    """The rules must give what the zone file says at every change, its own or the file's, from VALID_FROM
    up to the file's last transition (the footer alone describes the time after it)."""
    if not transitions or transitions[-1][0] < VALID_FROM:
        return
    last = transitions[-1][0]
    points = [VALID_FROM] + [t for t, _ in transitions if t > VALID_FROM]
    points += [t for t in footer_changes(zone, VALID_FROM_YEAR, time.gmtime(last).tm_year)
               if VALID_FROM <= t < last]
    for t in sorted(set(points)):
        in_force = [i for when, i in transitions if when <= t][-1]
        utoff, _, abbr = types[in_force]
        if evaluate(zone, t) != (utoff, abbr):
            raise ZoneError("%s: the rules give %r at %s, the zone file %r" %
                            (name, evaluate(zone, t), time.strftime("%Y-%m-%d %H:%M", time.gmtime(t)),
                             (utoff, abbr)))


def minutes(seconds, what):
    if seconds % 60:
        raise ZoneError("%s is not a whole number of minutes" % what)
    return seconds // 60


def split_abbreviations(std, dst):
    """A printf format and the two parameters that give the standard and the daylight abbreviation.

    CET/CEST become "CE%sT" with "" and "S"; names that differ by more than one letter keep "%s"."""
    prefix = os.path.commonprefix([std, dst])
    suffix = os.path.commonprefix([std[len(prefix):][::-1], dst[len(prefix):][::-1]])[::-1]
    std_middle = std[len(prefix):len(std) - len(suffix)]
    dst_middle = dst[len(prefix):len(dst) - len(suffix)]
    if all(len(m) <= 1 and (m == "" or m.isalpha()) for m in (std_middle, dst_middle)):
        return prefix.replace("%", "%%") + "%s" + suffix.replace("%", "%%"), std_middle, dst_middle
    return "%s", std, dst


def c_string(text):
    if not re.fullmatch(r"[A-Za-z0-9_/+\-%]*", text):
        raise ZoneError("unexpected characters in %r" % text)
    return '"%s"' % text


def c_rule(rule):
    month, week, weekday, at = rule
    return "{%d, %d, %d, %d}" % (month, week, weekday, at)


def tzdata_version(zoneinfo):
    try:
        with open(os.path.join(zoneinfo, "tzdata.zi"), encoding="ascii") as f:
            first = f.readline().split()
            if len(first) == 3 and first[1] == "version":
                return first[2]
    except OSError:
        pass
    return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zoneinfo", required=True)
    parser.add_argument("--zones", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    with open(args.zones, encoding="ascii") as f:
        names = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    if len(set(names)) != len(names):
        sys.exit("gen_tz_tables: duplicate zone names in %s" % args.zones)
    names.sort()

    rules_lines = []
    zone_lines = []
    try:
        for index, name in enumerate(names):
            transitions, types, footer = read_tzif(os.path.join(args.zoneinfo, name))
            zone = parse_posix_tz(footer)
            check_zone(name, transitions, types, zone)
            std_offset = minutes(zone["std_offset"], name + " standard offset")
            dst = zone["dst"]
            if dst is None:
                zone_lines.append("    {%d, %s, \"\", NULL}, /* %s */" %
                                  (std_offset, c_string(zone["std_name"].replace("%", "%%")), name))
                continue
            fmt, std_param, dst_param = split_abbreviations(zone["std_name"], dst["name"])
            rules_lines.append("static const UtzRules rules_%d = {%d, %s, %s, %s}; /* %s */" %
                               (index, minutes(dst["offset"], name + " daylight offset"), c_rule(dst["start"]),
                                c_rule(dst["end"]), c_string(dst_param), name))
            zone_lines.append("    {%d, %s, %s, &rules_%d}, /* %s */" %
                              (std_offset, c_string(fmt), c_string(std_param), index, name))
    except (OSError, ZoneError, ValueError) as error:
        sys.exit("gen_tz_tables: %s" % error)

    out = []
    out.append("/* Generated by tools/gen_tz_tables.py from tzdata %s. Do not edit. */" %
               tzdata_version(args.zoneinfo))
    out.append('#include "utz_tables.h"')
    out.append("")
    out.append("const char utz_zone_names[] =")
    for name in names:
        out.append('    "%s\\0"' % name)
    out.append("    ;")
    out.append("const uint16_t utz_num_zone_names = %d;" % len(names))
    out.append("")
    out.extend(rules_lines)
    out.append("")
    out.append("const UtzZoneData utz_zone_data[%d] = {" % len(names))
    out.extend(zone_lines)
    out.append("};")
    text = "\n".join(out) + "\n"

    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
