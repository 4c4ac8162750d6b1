#!/usr/bin/env python3
"""Sums up the lines model_dir_mutator prints (one per mutant, tab-separated:
kind, file, index, change, outcome, stage, where it ended): per model kind
and file the mutants tried and their outcomes, then every place where
mutants ended, aborted or hung the process, with how many did and one
mutant's index.

    model_dir_report.py RUN.tsv [RUN.tsv ...]
"""
import collections
import re
import sys

OUTCOMES = ["decoded", "decode-error", "refused", "refused-unnamed",
            "other-exception", "signal", "exit", "timeout"]
FINDINGS = {"other-exception", "signal", "exit", "timeout"}


def place(where):
    """The code location a finding's log line names, with the first words
    of its message (names and numbers vary between mutants)."""
    match = re.search(r"Check failed at (?:\S*?/)?((?:engine|nimra|util|base|"
                      r"matrix|fft|gemm|lm|grammar)/[\w/.#\-]+?):#+", where)
    if match:
        return "CHECK at " + match.group(1)
    match = re.search(r"\s((?:engine|nimra|util|base|matrix|lm|grammar)/"
                      r"[\w/.#\-]+?):#+\]\s*(.*)", where)
    if match:
        return "%s: %s" % (match.group(1),
                           " ".join(match.group(2).split()[:2]))
    match = re.match(r"(St\w+): (\w+ \w+)", where)
    if match:
        return "%s %s" % (match.group(1), match.group(2))
    return where[:60]


def main(paths):
    counts = collections.defaultdict(collections.Counter)
    places = collections.defaultdict(list)
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                fields = line.rstrip("\n").split("\t")
                if len(fields) != 7:
                    continue
                kind, name, index, change, outcome, stage, where = fields
                counts[(kind, name)][outcome] += 1
                if outcome in FINDINGS:
                    # A signal's or a hang's log says nothing of where: its
                    # stack does (run the mutant under gdb).
                    at = "" if outcome in ("signal", "timeout") else place(where)
                    places[(kind, outcome, stage, at)].append(
                        (name, index, change, where))
    print("| kind | file | tried | " + " | ".join(OUTCOMES) +
          " | end/abort/hang |")
    print("|---" * (len(OUTCOMES) + 4) + "|")
    totals = collections.defaultdict(collections.Counter)
    for (kind, name), c in sorted(counts.items()):
        totals[kind].update(c)
        found = sum(c[o] for o in FINDINGS)
        print("| %s | %s | %d | %s | %d |" % (
            kind, name, sum(c.values()),
            " | ".join(str(c[o]) for o in OUTCOMES), found))
    for kind, c in sorted(totals.items()):
        print("| **%s** | all | %d | %s | %d |" % (
            kind, sum(c.values()), " | ".join(str(c[o]) for o in OUTCOMES),
            sum(c[o] for o in FINDINGS)))
    print()
    for (kind, outcome, stage, where), found in sorted(
            places.items(), key=lambda item: (item[0][0], -len(item[1]))):
        files = sorted(set(f[0] for f in found))
        name, index, change, example = found[0]
        print("- %s, %s at %s, %s: %d mutants of %s; e.g. %s #%s %s: %s" % (
            kind, outcome, stage or "start", where, len(found),
            ", ".join(files), name, index, change, example[:200]))


if __name__ == "__main__":
    main(sys.argv[1:])
