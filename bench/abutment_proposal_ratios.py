"""Cost of the abutment proposals as multiples of a uniform birth.

Usage (after building):
    /usr/bin/python3 bench/abutment_proposal_ratios.py [--binary build/bench/bench_abutment_moves] [--repetitions 5]

Runs the Google Benchmark binary bench_abutment_moves (see its header for the
model) with repetitions in random interleaving, takes the median CPU time per
call of each benchmark (Google Benchmark's CPU time: processor time of the
benchmark thread, not wall time) and prints, per tolerance, every proposal
kind's time and its ratio to the uniform birth of the same family and set
(the abutted set's births across ends against its own uniform birth):
propose() alone, and propose() plus the energy change of every term of the set.
"""
import argparse
import json
import statistics
import subprocess
from collections import defaultdict


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/bench_abutment_moves")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    out = subprocess.run(
        [args.binary, "--benchmark_format=json", "--benchmark_filter=^BM_Propose",
         f"--benchmark_repetitions={args.repetitions}", "--benchmark_enable_random_interleaving=true"],
        check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    times = defaultdict(list)
    for run in runs:
        if run.get("run_type") != "iteration":
            continue
        family, kind, tolerance = run["run_name"].split("/")
        times[(family, int(tolerance), run["label"])].append(run["cpu_time"])
    medians = {key: statistics.median(values) for key, values in times.items()}
    for family in ("BM_Propose", "BM_ProposeAndEvaluate"):
        for tolerance in sorted({key[1] for key in medians}, reverse=True):
            print(f"{family}, tolerance {tolerance / 1000:g} (median of {args.repetitions}, ns CPU per call):")
            for (f, t, label), value in sorted(medians.items(), key=lambda item: item[1]):
                if f == family and t == tolerance:
                    base = "uniform_birth_b" if label in ("uniform_birth_b", "abutted_birth") else "uniform_birth"
                    print(f"  {label:15s} {value:9.1f} ns   {value / medians[(family, tolerance, base)]:5.2f} x "
                          f"{base.replace('_', ' ')}")


if __name__ == "__main__":
    main()
