"""What the run's additions cost and what they buy, from Python.

Usage (after building):
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_run_control.py [--sizes 1000 10000 100000] [--rounds 3]

Prints, with the median of --rounds interleaved rounds:
  * traces: microseconds per step with trace_every=100 against plain stepping,
    at about 1,000, 10,000 and 100,000 fractures, and their ratio;
  * threads: two runs on two runners in two threads with release_gil=True,
    against the same two runs one after the other (wall time and ratio);
  * Ctrl-C: time from SIGINT (sent by another process) to the KeyboardInterrupt
    of a running run, at 10,000 and 100,000 fractures.
Each measurement runs in a fresh process so that sizes do not share memory.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

from bench_fracture_python import build_model as build  # the same two-set model


def config(ks, realizations, steps, burn_in):
    c = ks.SimulationConfigurator()
    c.realizations, c.metropolis_hasting_steps, c.burn_in_steps = realizations, steps, burn_in
    return c


def measure_trace(target, rounds):
    ks, runner, engine = build(target)
    runner.run(engine, config(ks, 0, 0, 8 * target), progress=False)  # fill the network
    steps = max(200_000, 2 * target)
    plain, traced = [], []
    for round_number in range(rounds):
        order = (("plain", None), ("traced", 100))
        for label, every in order if round_number % 2 == 0 else order[::-1]:  # neither always first
            started = time.perf_counter()
            runner.run(engine, config(ks, 0, 0, steps), progress=False, trace_every=every)
            elapsed = 1e6 * (time.perf_counter() - started) / steps
            (plain if label == "plain" else traced).append(elapsed)
    return {"target": target, "plain": statistics.median(plain), "traced": statistics.median(traced),
            "ratio": statistics.median(t / p for t, p in zip(traced, plain))}


def measure_threads(rounds):
    models = [build(10_000, seed) for seed in (1, 2)]
    for ks, runner, engine in models:
        runner.run(engine, config(ks, 0, 0, 80_000), progress=False)
    steps = 1_000_000

    def one(model):
        ks, runner, engine = model
        runner.run(engine, config(ks, 0, 0, steps), progress=False, release_gil=True)

    sequential, parallel = [], []
    for _ in range(rounds):
        started = time.perf_counter()
        for model in models:
            one(model)
        sequential.append(time.perf_counter() - started)
        threads = [threading.Thread(target=one, args=(model,)) for model in models]
        started = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        parallel.append(time.perf_counter() - started)
    return {"sequential": statistics.median(sequential), "threads": statistics.median(parallel),
            "ratio": statistics.median(p / s for p, s in zip(parallel, sequential))}


def interrupted_child(target):
    """Runs until interrupted; prints the monotonic time of the interruption."""
    ks, runner, engine = build(target)
    runner.run(engine, config(ks, 0, 0, 8 * target), progress=False)
    print("ready", flush=True)
    try:
        runner.run(engine, config(ks, 1_000_000, 1_000_000, 0), progress=False)
    except KeyboardInterrupt:
        print(time.monotonic(), flush=True)


def measure_interrupt(target, rounds):
    latencies = []
    for _ in range(rounds):
        child = subprocess.Popen([sys.executable, __file__, "--interrupt-child", str(target)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        caught = float(child.stdout.readline())
        child.wait()
        latencies.append(caught - sent)
    return {"target": target, "latency": statistics.median(latencies), "worst": max(latencies)}


def in_child(kind, *arguments):
    out = subprocess.run([sys.executable, __file__, "--one", kind, *map(str, arguments)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--one", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument("--interrupt-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.interrupt_child:
        interrupted_child(args.interrupt_child)
        return
    if args.one:
        kind = args.one[0]
        if kind == "trace":
            print(json.dumps(measure_trace(int(args.one[1]), int(args.one[2]))))
        elif kind == "threads":
            print(json.dumps(measure_threads(int(args.one[1]))))
        return
    print(f"load average: {os.getloadavg()[0]:.1f}")
    print(f"{'fractures':>10} {'us/step plain':>14} {'trace_every=100':>16} {'ratio':>6}")
    for size in args.sizes:
        r = in_child("trace", size, args.rounds)
        print(f"{r['target']:>10} {r['plain']:>14.3f} {r['traced']:>16.3f} {r['ratio']:>6.3f}")
    r = in_child("threads", args.rounds)
    print(f"two runs of 1,000,000 steps at 10,000 fractures: sequential {r['sequential']:.2f} s, "
          f"two threads {r['threads']:.2f} s, ratio {r['ratio']:.3f}")
    for size in (10_000, 100_000):
        r = measure_interrupt(size, args.rounds)
        print(f"SIGINT to KeyboardInterrupt at {size:,} fractures: median {1e3 * r['latency']:.1f} ms, "
              f"worst {1e3 * r['worst']:.1f} ms")


if __name__ == "__main__":
    main()
