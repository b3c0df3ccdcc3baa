#!/usr/bin/env python3
"""Checks where calendar days start in every zone of the system's tz database.

The bridge's answers come from the program named as the first argument (it
reads "zone yyyy-mm-dd" lines and writes seconds since 1970); the expected
ones from Python's zoneinfo, which reads the same files, footer rule included.
A day starts at the earliest instant at which the wall clock shows its
midnight or later: a skipped midnight gives the end of the gap, a repeated
one the first of the two, a day skipped whole the start of the next day.

The days: those around every transition that a zone's file lists, those
around every change that its footer rule makes from its last listed
transition to 2100 and in two far years, a fixed random sample from 1900 to
2100, and far days from year 1 to 9999.
"""

import datetime
import os
import random
import struct
import subprocess
import sys
from zoneinfo import ZoneInfo

ZONE_DIRECTORY = "/usr/share/zoneinfo"
# Other forms of the database beside the zones, and names that are no zone a
# library can be in: the placeholder of an unset clock and the default rule
# of POSIX TZ strings.
SKIPPED_TREES = {"posix", "right"}
SKIPPED_NAMES = {"Factory", "posixrules"}

SAMPLE_FIRST_YEAR = 1900
SAMPLE_LAST_YEAR = 2100
RANDOM_DAYS_PER_ZONE = 40
SEED = 19
FAR_DAYS = [datetime.date(*day) for day in [
    (1, 1, 3), (100, 3, 1), (1000, 7, 15), (1582, 10, 15), (1800, 6, 30), (1899, 12, 31),
    (2262, 4, 12), (2500, 7, 1), (4000, 2, 29), (9999, 12, 29)]]
# Years far ahead in which the changes of a footer rule are looked for too.
FAR_RULE_YEARS = [2500, 9998]

DAY = 86400
WEEK = 7 * DAY
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def seconds_of(day):
    """Midnight of `day` read as UTC, in seconds since 1970."""
    return (day - EPOCH.date()).days * DAY


def day_of(zone, instant):
    return datetime.datetime.fromtimestamp(instant, zone).date()


def offset_at(zone, instant):
    return int(datetime.datetime.fromtimestamp(instant, zone).utcoffset().total_seconds())


def zone_files():
    """Every zone file of the database by name, as bytes."""
    files = {}
    for root, directories, names in os.walk(ZONE_DIRECTORY):
        if root == ZONE_DIRECTORY:
            directories[:] = [d for d in directories if d not in SKIPPED_TREES]
        for name in names:
            path = os.path.join(root, name)
            key = os.path.relpath(path, ZONE_DIRECTORY)
            # A link can lead nowhere ("localtime" without /etc/localtime).
            if key in SKIPPED_NAMES or not os.path.isfile(path):
                continue
            with open(path, "rb") as file:
                content = file.read()
            if content.startswith(b"TZif"):
                files[key] = content
    return files


def listed_transitions_and_rule(content):
    """The transitions of a TZif file's 64-bit block, and its footer rule."""
    def counts(at):
        return struct.unpack(">6l", content[at + 20:at + 44])

    def block_size(c, time_size):
        isut, isstd, leap, times, types, chars = c
        return times * (time_size + 1) + types * 6 + chars + leap * (time_size + 4) + isstd + isut

    if content[4] == 0:
        return [], ""
    second = 44 + block_size(counts(0), 4)
    c = counts(second)
    data = second + 44
    times = list(struct.unpack(f">{c[3]}q", content[data:data + 8 * c[3]]))
    footer = data + block_size(c, 8)
    rule = content[footer + 1:content.index(b"\n", footer + 1)].decode()
    return times, rule


def rule_changes(zone, start, end):
    """The instants in [start, end) at which the zone's offset changes, found
    by weekly steps and halving: a footer rule changes at most twice a year."""
    changes = []
    previous = offset_at(zone, start)
    at = start
    while at < end:
        step = min(at + WEEK, end)
        offset = offset_at(zone, step)
        if offset != previous:
            low, high = at, step
            while high - low > 1:
                middle = (low + high) // 2
                if offset_at(zone, middle) == previous:
                    low = middle
                else:
                    high = middle
            changes.append(high)
            previous = offset
        at = step
    return changes


def days_to_check(zone, content, sample):
    listed, rule = listed_transitions_and_rule(content)
    low = seconds_of(datetime.date(1, 1, 3))
    high = seconds_of(datetime.date(9999, 12, 29))
    transitions = [t for t in listed if low <= t <= high]
    if "," in rule:
        last = listed[-1] if listed else seconds_of(datetime.date(SAMPLE_FIRST_YEAR, 1, 1))
        transitions += rule_changes(zone, last, seconds_of(datetime.date(SAMPLE_LAST_YEAR + 1, 1, 1)))
        for year in FAR_RULE_YEARS:
            transitions += rule_changes(zone, seconds_of(datetime.date(year, 1, 1)),
                                        seconds_of(datetime.date(year + 1, 1, 1)))
    days = set(FAR_DAYS)
    one = datetime.timedelta(days=1)
    for t in transitions:
        before, after = day_of(zone, t - 1), day_of(zone, t)
        days.update({before, before + one, after, after + one})
    first = datetime.date(SAMPLE_FIRST_YEAR, 1, 1).toordinal()
    last = datetime.date(SAMPLE_LAST_YEAR, 12, 31).toordinal()
    days.update(datetime.date.fromordinal(sample.randint(first, last)) for _ in range(RANDOM_DAYS_PER_ZONE))
    return sorted(days)


def first_instant(zone, day):
    """The earliest instant at which the wall clock shows `day`'s midnight or
    later, from zoneinfo's answers for the midnight and for instants."""
    midnight = seconds_of(day)
    wall = datetime.datetime.combine(day, datetime.time())
    # fold 0: the offset before a transition, which gives the earlier of two
    # midnights; fold 1: the offset after it.
    before = int(wall.replace(tzinfo=zone, fold=0).utcoffset().total_seconds())
    after = int(wall.replace(tzinfo=zone, fold=1).utcoffset().total_seconds())
    instant = midnight - before
    if instant + offset_at(zone, instant) != midnight:
        # Midnight falls in a gap: the clock jumps past it at the transition,
        # which lies after midnight - after and at or before midnight - before.
        low, high = midnight - after, midnight - before
        while high - low > 1:
            middle = (low + high) // 2
            if middle + offset_at(zone, middle) >= midnight:
                high = middle
            else:
                low = middle
        instant = high
    if not (instant + offset_at(zone, instant) >= midnight > instant - 1 + offset_at(zone, instant - 1)):
        raise AssertionError(f"no clear start of {day} in {zone.key}")
    return instant


def utc_text(instant):
    return (EPOCH + datetime.timedelta(seconds=instant)).strftime("%Y-%m-%dT%H:%M:%SZ")


def main():
    program = sys.argv[1]
    files = zone_files()
    sample = random.Random(SEED)
    expected_by_content = {}
    queries = []
    for name in sorted(files):
        content = files[name]
        if content not in expected_by_content:
            with open(os.path.join(ZONE_DIRECTORY, name), "rb") as file:
                zone = ZoneInfo.from_file(file, key=name)
            expected_by_content[content] = [(day, first_instant(zone, day))
                                            for day in days_to_check(zone, content, sample)]
        queries += [(name, day, expected) for day, expected in expected_by_content[content]]

    lines = "".join(f"{name} {day.year:04d}-{day.month:02d}-{day.day:02d}\n" for name, day, _ in queries)
    answers = subprocess.run([program], input=lines, capture_output=True, text=True, check=True).stdout.split()
    if len(answers) != len(queries):
        print(f"{len(queries)} days asked, {len(answers)} answered")
        return 1

    wrong = [(name, day, expected, answer) for (name, day, expected), answer in zip(queries, answers)
             if answer != str(expected)]
    for name, day, expected, answer in wrong[:20]:
        shown = answer if answer == "unknown" else utc_text(int(answer))
        print(f"{name} {day}: bridge {shown}, zoneinfo {utc_text(expected)}")
    print(f"{len(files)} zones, {len(queries)} days: {len(queries) - len(wrong)} agree, {len(wrong)} differ")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
