#!/usr/bin/python3
"""Times two builds of count_bench in turns, run after run, over the cases
of the compiled table, and prints each case's medians and their ratio:
the way to see whether a change to the compiled count slowed a case down,
on a machine whose speed drifts from minute to minute.

Usage: bench/turns.py DATA OLD_COUNT_BENCH NEW_COUNT_BENCH [RUNS] [CASE...]
DATA is the folder bench/prepare.sh made (bench/data); CASE picks cases
by a word of their names (all of them by default)."""
import statistics
import subprocess
import sys
import time

CASES = [
    ("any × 100 words", "words100.txt", "any", "kjv-256.txt", 1),
    ("word × 10,000 words", "words10k.txt", "word", "kjv-256.txt", 1),
    ("line × 1,000 lines", "lines1000.txt", "line", "kjv-256.txt", 1),
    ("any × 100,000 words", "words100k.txt", "any", "kjv-64.txt", 1),
    ("any × a … a^1000", "a-to-a1000.txt", "any", "a-64.txt", 1),
    ("any × 3 log words", "log3.txt", "any", "kjv-256.txt", 1),
    ("any × 3 log words, 2 threads", "log3.txt", "any", "kjv-256.txt", 2),
    ("any × 20 random", "random20.txt", "any", "kjv-256.txt", 1),
    ("word × 100 rare words", "rare100.txt", "word", "kjv-256.txt", 1),
    ("any × 1,000 random", "random1000.txt", "any", "kjv-256.txt", 1),
]


def main():
    data, old, new = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    picked = sys.argv[5:]
    print("| case | old s | new s | new ÷ old |")
    print("|---|---|---|---|")
    for name, terms, mode, text, threads in CASES:
        if picked and not any(p in name for p in picked):
            continue
        times = {old: [], new: []}
        outputs = {}
        for _ in range(runs):
            for prog in (old, new):
                cmd = [prog, f"{data}/{terms}", mode, f"{data}/{text}", str(threads)]
                start = time.perf_counter()
                out = subprocess.run(cmd, stdout=subprocess.PIPE, check=True).stdout
                times[prog].append(time.perf_counter() - start)
                outputs[prog] = out
        if outputs[old] != outputs[new]:
            sys.exit(f"{name}: the two reports differ")
        a, b = statistics.median(times[old]), statistics.median(times[new])
        print(f"| {name} | {a:.3f} | {b:.3f} | {b / a:.2f} |", flush=True)


main()
