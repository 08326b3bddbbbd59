#!/usr/bin/env python3
"""Instructions per operation of the benchmarks' measured regions, split by owner.

Reads the callgrind dumps that bench/callgrind_region.h asks for (one per measured
region, named "<benchmark> ops=<n>") and charges every instruction to the code it
belongs to:
  driver    functions of a driver image (*.sys.so), or defined in kernel/, rdmaep/,
            iser/ or nvmf/ when a benchmark links the driver's library directly
  platform  the platform's library, and the rest of the benchmark program: platform/,
            and the standard-library templates it instantiates
  harness   the benchmark's own code (bench/), the tests' fakes and fixtures it drives
            the driver through (tests/), and Google Benchmark
A benchmark run several times (Google Benchmark's iteration estimate) leaves several
dumps: the figures are the difference of the largest and the next one (of at most 90%
of its operations), per operation between them, so that what a region costs once does
not depend on how many operations it ran.
Code of shared libraries (the C and C++ runtime, the loader) is charged to whoever
called it: a memcpy the driver asks for is the driver's, a mutex the platform takes
is the platform's.
"""

import os
import re
import sys
from collections import defaultdict

DRIVER_DIRS = ("/kernel/", "/rdmaep/", "/iser/", "/nvmf/")


def parse(path):
    """Self cost per function, calls between functions with their inclusive cost, and
    each function's object and file."""
    desc = ""
    self_cost = defaultdict(int)
    arcs = defaultdict(int)  # (caller, callee) -> inclusive instructions
    where = {}  # function key -> (object, file)
    names = {"ob": {}, "fl": {}, "fn": {}}

    def name_of(kind, value):
        # Compressed names: "(id) name" defines, "(id)" refers.
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
            return m.group(2)
        return names[kind][m.group(1)]

    ob = fl = fn = None
    cob = cfl = cfn = None
    pending_call = False
    with open(path, errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending_call:
                    callee = (cob or ob, cfn)
                    where.setdefault(callee, (cob or ob, cfl or fl))
                    arcs[((ob, fn), callee)] += cost
                    pending_call = False
                    cob = cfl = cfn = None
                else:
                    self_cost[(ob, fn)] += cost
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                ob = name_of("ob", value)
            elif key in ("fl", "fi", "fe"):
                file = name_of("fl", value)
                if key == "fl":
                    fl = file
            elif key == "fn":
                fn = name_of("fn", value)
                where[(ob, fn)] = (ob, fl)
            elif key == "cob":
                cob = name_of("ob", value)
            elif key in ("cfi", "cfl"):
                cfl = name_of("fl", value)
            elif key == "cfn":
                cfn = name_of("fn", value)
            elif key == "calls":
                pending_call = True
            elif line.startswith("desc: Trigger:"):
                desc = line[len("desc: Trigger:"):].strip()
    return desc, self_cost, arcs, where


def category(obj, file, program):
    if obj is None:
        return "platform"
    if obj.endswith(".sys.so"):
        return "driver"
    if "g7_platform" in os.path.basename(obj):
        return "platform"
    if os.path.realpath(obj) != os.path.realpath(program):
        return "library"
    file = file or ""
    # The tests' fakes and fixtures a benchmark drives the driver through (the NDK fake
    # under tests/rdmaep/, say) are the harness's, whatever directory names they share
    # with the driver.
    if "/tests/" in file or "/bench/" in file or "benchmark" in file:
        return "harness"
    if any(d in file for d in DRIVER_DIRS) and "/platform/" not in file:
        return "driver"
    return "platform"


def split(path, program):
    desc, self_cost, arcs, where = parse(path)
    cat = {k: category(o, f, program) for k, (o, f) in where.items()}
    totals = defaultdict(int)
    for k, cost in self_cost.items():
        c = cat.get(k, "platform")
        if c != "library":
            totals[c] += cost
    library_self = sum(cost for k, cost in self_cost.items() if cat.get(k) == "library")
    # Library code goes to its caller: the inclusive cost of every call from our code
    # into a library. A library that calls back into our code (a thread's start) would
    # count twice; those calls are taken off again.
    charged = defaultdict(int)
    callbacks = 0
    for (caller, callee), cost in arcs.items():
        a, b = cat.get(caller, "platform"), cat.get(callee, "platform")
        if a != "library" and b == "library":
            charged[a] += cost
        elif a == "library" and b != "library":
            callbacks += cost
    charged_total = sum(charged.values())
    if charged_total > 0:
        keep = max(0.0, min(1.0, library_self / charged_total)) if callbacks else 1.0
        for c, cost in charged.items():
            totals[c] += int(cost * keep)
    # The functions that cost most by themselves, for --top.
    top = sorted(((cost, cat.get(k, "platform"), k[1]) for k, cost in self_cost.items()), reverse=True)
    return desc, totals, top


def main():
    args = sys.argv[1:]
    show_top = 0
    if len(args) >= 2 and args[0] == "--top":
        show_top = int(args[1])
        args = args[2:]
    if len(args) < 2:
        print("usage: callgrind_split.py [--top N] PROGRAM DUMP...", file=sys.stderr)
        return 2
    program = args[0]
    runs = defaultdict(list)
    for path in args[1:]:
        desc, totals, top = split(path, program)
        m = re.search(r"Client Request: (.*) ops=(\d+)$", desc)
        if not m:
            continue
        name, ops = m.group(1), int(m.group(2))
        if ops == 0:
            continue
        runs[name].append((ops, totals, top))
    for name, measured in sorted(runs.items()):
        measured.sort(key=lambda run: run[0])
        ops, totals, top = measured[-1]
        # What a region costs once (its first operations' warming, work due by time
        # rather than by operation) would be shared out over however many operations
        # the benchmark chose to run: the difference of the two largest runs is what
        # the operations themselves cost.
        per_op = {c: totals[c] / ops for c in ("driver", "platform", "harness")}
        smaller_runs = [run for run in measured if run[0] * 10 <= ops * 9]
        if smaller_runs:
            smaller_ops, smaller, _ = smaller_runs[-1]
            per_op = {c: (totals[c] - smaller[c]) / (ops - smaller_ops) for c in per_op}
        driver, platform, harness = per_op["driver"], per_op["platform"], per_op["harness"]
        print(f"{name:<48} {ops:>8} {driver:>10.0f} {platform:>10.0f} {driver + platform:>10.0f} {harness:>9.0f}")
        for cost, owner, function in top[:show_top]:
            print(f"    {cost / ops:>8.0f}  {owner:<8}  {function[:120]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
