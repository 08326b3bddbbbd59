#!/usr/bin/env python3
"""Instructions per operation of the benchmarks' measured regions, split by owner.

Reads the callgrind dumps that bench/callgrind_region.h asks for (one per measured
region, named "<benchmark> ops=<n>") and charges every instruction to the code it
belongs to:
  driver    functions of a driver image (*.sys.so), or defined in kernel/, rdmaep/,
            iser/ or nvmf/ when a benchmark links the driver's library directly
  platform  the platform's library, and the rest of the benchmark program, in three:
    os        the stand-in for the operating system: platform/kernel, platform/ndis,
              platform/machine, the DMA and bus-address code, and the other services
              a driver calls (Storport, NDK, WSK, IP helper)
    adapter   the simulated adapter and the wire: platform/adapter, platform/wire,
              platform/bus; real hardware does this work with no host instruction
    scaffold  the platform's tools for tests and benchmarks: the send factory that
              builds the lists a benchmark sends, the receive check, the back-to-back
              pair
  harness   the benchmark's own code (bench/), the tests' fakes and fixtures it drives
            the driver through (tests/), and Google Benchmark
A benchmark run several times (Google Benchmark's iteration estimate) leaves several
dumps: the figures are the difference of the largest and the next one (of at most 90%
of its operations), per operation between them, so that what a region costs once does
not depend on how many operations it ran.
Code that is nobody's own (the C and C++ runtime, the loader, and the standard
library's templates as the program instantiates them) is charged to whoever called it,
shared among its callers by what their calls cost: a memcpy the driver asks for is the
driver's, a mutex the platform takes is the platform's, a vector the benchmark grows is
the benchmark's.

  callgrind_split.py [--top N] PROGRAM DUMP...
--top N lists, under each benchmark, the N functions that cost most per operation by
themselves, with their owner and file.
"""

import os
import re
import sys
from collections import defaultdict

DRIVER_DIRS = ("/kernel/", "/rdmaep/", "/iser/", "/nvmf/")
# Files of the platform that serve tests and benchmarks rather than stand in for
# anything a driver runs on.
SCAFFOLD_FILES = ("/platform/ndis/send_factory.cpp", "/platform/wire/receive_check", "/platform/g7/back_to_back",
                  "/platform/wire/back_to_back")
ADAPTER_DIRS = ("/platform/adapter/", "/platform/wire/", "/platform/bus/")
OWNERS = ("driver", "os", "adapter", "scaffold", "harness")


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


def project_file(file):
    """Whether a source file is the project's: object files built elsewhere (a compiler
    cache) name it relative to their build directory, so anything but the system's
    headers and the C library's sources counts."""
    return bool(file) and file != "???" and not file.startswith(("/usr/", "./"))


def owner_of(obj, file, program):
    """The owner of a function's code, or None when it is nobody's own (a shared
    library's, or a standard template's) and goes to its callers."""
    if obj is None:
        return None
    if obj.endswith(".sys.so"):
        return "driver"
    our_object = "g7_platform" in os.path.basename(obj) or os.path.realpath(obj) == os.path.realpath(program)
    if not our_object:
        return None
    if not project_file(file):
        return None  # a header of the system's: the standard library, Google Benchmark's
    # The tests' fakes and fixtures a benchmark drives the driver through (the NDK fake
    # under tests/rdmaep/, say) are the harness's, whatever directory names they share
    # with the driver.
    if "/bench/" in file or "/tests/" in file:
        return "harness"
    if "/platform/" not in file and any(d in file for d in DRIVER_DIRS):
        return "driver"
    if any(s in file for s in SCAFFOLD_FILES):
        return "scaffold"
    if any(d in file for d in ADAPTER_DIRS):
        return "adapter"
    if "/platform/" in file:
        return "os"
    return "harness" if "benchmark" in file else None


def split(path, program):
    desc, self_cost, arcs, where = parse(path)
    owner = {k: owner_of(o, f, program) for k, (o, f) in where.items()}
    callers = defaultdict(list)  # callee -> [(caller, inclusive cost)]
    for (caller, callee), cost in arcs.items():
        if caller != callee and cost > 0:
            callers[callee].append((caller, cost))

    shares_of = {}

    def shares(key, visiting):
        """Each owner's share of what function `key` costs by itself."""
        if owner.get(key) is not None:
            return {owner[key]: 1.0}
        if key in shares_of:
            return shares_of[key]
        if key in visiting:
            return {}
        visiting.add(key)
        total = defaultdict(float)
        weight = sum(cost for _, cost in callers.get(key, ()))
        for caller, cost in callers.get(key, ()):
            for o, s in shares(caller, visiting).items():
                total[o] += s * cost / weight
        visiting.discard(key)
        # A root of nobody's code (a thread's start in the C library): the platform's
        # threads.
        result = dict(total) if total else {"os": 1.0}
        shares_of[key] = result
        return result

    totals = defaultdict(float)
    by_function = []
    for k, cost in self_cost.items():
        if cost == 0:
            continue
        for o, s in shares(k, set()).items():
            totals[o] += cost * s
        o, f = where.get(k, (None, None))
        by_function.append((k, owner.get(k) or "(callers)", f or "?", cost))
    return desc, totals, by_function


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
        desc, totals, by_function = split(path, program)
        m = re.search(r"Client Request: (.*) ops=(\d+)$", desc)
        if not m:
            continue
        name, ops = m.group(1), int(m.group(2))
        if ops == 0:
            continue
        runs[name].append((ops, totals, by_function))
    for name, measured in sorted(runs.items()):
        measured.sort(key=lambda run: run[0])
        ops, totals, by_function = measured[-1]
        # What a region costs once (its first operations' warming, work due by time
        # rather than by operation) would be shared out over however many operations
        # the benchmark chose to run: the difference of the two largest runs is what
        # the operations themselves cost.
        per_op = {c: totals[c] / ops for c in OWNERS}
        per_function = {k: (o, f, cost / ops) for k, o, f, cost in by_function}
        smaller_runs = [run for run in measured if run[0] * 10 <= ops * 9]
        if smaller_runs:
            smaller_ops, smaller, smaller_functions = smaller_runs[-1]
            span = ops - smaller_ops
            per_op = {c: (totals[c] - smaller[c]) / span for c in OWNERS}
            before = {k: cost for k, _, _, cost in smaller_functions}
            per_function = {k: (o, f, (cost - before.get(k, 0)) / span) for k, o, f, cost in by_function}
        driver, harness = per_op["driver"], per_op["harness"]
        os_, adapter, scaffold = per_op["os"], per_op["adapter"], per_op["scaffold"]
        platform = os_ + adapter + scaffold
        print(f"{name:<48} {ops:>8} {driver:>10.0f} {platform:>10.0f} {driver + platform:>10.0f} {harness:>9.0f}"
              f" {os_:>9.0f} {adapter:>9.0f} {scaffold:>9.0f}")
        top = sorted(per_function.items(), key=lambda item: -item[1][2])
        for (_, function), (o, f, cost) in top[:show_top]:
            print(f"    {cost:>8.0f}  {o:<9}  {os.path.basename(f):<26} {function[:100]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
