#!/usr/bin/env python3
"""Sums up the lines model_dir_mutator prints (one per mutant, tab-separated:
kind, file, index, change, outcome, stage, where it ended): per model kind
and file the mutants tried and their outcomes, then every place where
mutants ended, aborted or hung the process, with how many did and one
mutant's index.

    model_dir_report.py RUN.tsv [RUN.tsv ...]
"""
import collections
import sys

OUTCOMES = ["decoded", "decode-error", "refused", "refused-unnamed",
            "other-exception", "signal", "exit", "timeout"]
FINDINGS = {"other-exception", "signal", "exit", "timeout"}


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
                    places[(kind, outcome, stage, where)].append(
                        (name, index, change))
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
        name, index, change = found[0]
        print("- %s, %s at %s (%d mutants; e.g. %s #%s %s): %s" % (
            kind, outcome, stage or "start", len(found), name, index, change,
            where))


if __name__ == "__main__":
    main(sys.argv[1:])
