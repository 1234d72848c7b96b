"""Wall time of calibrating the tutorial's two sets to three targets, against the naive loop.

The model is the README tutorial's (NE: power-law lengths and a minimal
spacing; NW: uniform lengths and an intensity term; crossing inhibition) on a
core box large enough for about 3,000 fractures in the extended box. The
targets are NE P20, NW P20 and the crossing intensity (``--targets p20``, the
default) or NE P20, NW P21 and the crossing intensity (``--targets p21``), to a
relative tolerance of 1 %.

* calibration: :func:`kestova_stochastic.calibration.calibrate` from a freshly
  built runner (its burn-in included);
* naive loop: what a user does by hand -- per round a full run of a freshly
  built runner (burn-in of 100 steps per fracture, as the README advises, then
  a measurement), then each calibrated gamma multiplied by target / achieved
  (the crossing value kept at most 1), until every achieved mean is within the
  tolerance. Each measurement runs as many steps as the calibration's achieved
  means rest on (its last parameters' draws), so that both decide the
  tolerance with the same precision.

Each repetition times the calibration, then the naive loop, one after the
other (seeds differ per repetition); the medians and the median ratios (of
wall time, of CPU time -- steadier on a shared machine -- and of steps) are
printed last.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/bench_calibration.py [--repeat 3 --targets p21 ...]
"""

import argparse
import statistics
import sys
import time
from dataclasses import replace

import numpy as np

import kestova_stochastic_py_stochastic as ks
from kestova_stochastic.calibration import Targets, calibrate
from kestova_stochastic.model import DistributionModel, DomainModel, FractureSetModel, NetworkModel, build_runner


def tutorial_model(side: float) -> NetworkModel:
    """The README tutorial's sets (without its observed fractures) in a side x side core box."""
    return NetworkModel(
        domain=DomainModel(0.0, 0.0, side, side, buffer=2.0),
        sets=(
            FractureSetModel(name="NE",
                             length=DistributionModel("TruncatedPowerLaw", alpha=2.5, min_value=1.0, max_value=15.0),
                             azimuth=DistributionModel("VonMises", mean=40.0, kappa=8.0),
                             p20=0.08, minimal_spacing=0.5),
            FractureSetModel(name="NW", length=DistributionModel("UniformClosed", min_value=2.0, max_value=8.0),
                             azimuth=DistributionModel("VonMises", mean=130.0, kappa=5.0), p20=0.05, p21=0.7),
        ),
        x_node_beta=0.3,
    )


# Two choices of three targets: the NW set calibrated by its P21 (its p21 parameter) or by its P20.
TARGET_CHOICES = {
    "p21": Targets(p20={"NE": 0.05}, p21={"NW": 0.35}, crossings=0.008),
    "p20": Targets(p20={"NE": 0.05, "NW": 0.07}, crossings=0.008),
}
START = {"NE_density": 0.08, "NW_density": 0.05, "NW_intensity": 0.7, "inter_set_x_nodes": 0.3}


def with_parameters(model: NetworkModel, gammas: dict) -> NetworkModel:
    sets = tuple(replace(s, p20=gammas.get(f"{s.name}_density", s.p20), p21=gammas.get(f"{s.name}_intensity", s.p21))
                 for s in model.sets)
    return replace(model, sets=sets, x_node_beta=gammas.get("inter_set_x_nodes", model.x_node_beta))


def fracture_count(model: NetworkModel) -> int:
    """Fractures of the extended box at the targets (NW: 0.07 per unit area, its P21 0.35 over the mean
    length 5 of its law), as the README's burn-in rule counts them."""
    d = model.domain
    area = (d.xmax - d.xmin) * (d.ymax - d.ymin)
    extended = (d.xmax - d.xmin + 2 * d.buffer) * (d.ymax - d.ymin + 2 * d.buffer)
    return int(area * (0.05 + 0.07) + 2 * (extended - area))


def naive_loop(model: NetworkModel, targets: Targets, measure_steps: int, tolerance: float, seed: int,
               max_rounds: int, verbose: bool):
    """Full runs with multiplicative updates; returns (wall seconds, CPU seconds, rounds, converged, steps)."""
    d = model.domain
    area = (d.xmax - d.xmin) * (d.ymax - d.ymin)
    burn_in = 100 * fracture_count(model)
    wanted = {term: value for _, term, _, _, value in targets.entries()}
    gammas = {term: START[term] for term in wanted}
    start, cpu = time.perf_counter(), time.process_time()
    steps = 0
    for round_index in range(1, max_rounds + 1):
        runner = build_runner(with_parameters(model, gammas))
        engine = ks.RandomEngine()
        engine.set_seed(f"naive-{seed}-{round_index}")
        config = ks.SimulationConfigurator()
        config.burn_in_steps = burn_in
        config.realizations = 1
        config.metropolis_hasting_steps = measure_steps
        runner.run(engine, config, progress=False, trace_every=max(1, measure_steps // 2000))
        trace = runner.trace()
        rows = np.asarray(trace["steps"]) > burn_in
        names = list(trace["names"])
        steps += burn_in + measure_steps
        achieved = {term: float(np.asarray(trace["values"])[rows, names.index(term)].mean()) / area
                    for term in wanted}
        if verbose:
            print("    naive round", round_index, {t: f"{achieved[t] / wanted[t] - 1:+.2%}" for t in wanted},
                  flush=True)
        if all(abs(achieved[t] - wanted[t]) <= tolerance * wanted[t] for t in wanted):
            return time.perf_counter() - start, time.process_time() - cpu, round_index, True, steps
        for term in wanted:
            gammas[term] *= wanted[term] / max(achieved[term], 1e-12)
        if "inter_set_x_nodes" in gammas:
            gammas["inter_set_x_nodes"] = min(gammas["inter_set_x_nodes"], 1.0)
    return time.perf_counter() - start, time.process_time() - cpu, max_rounds, False, steps


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--side", type=float, default=105.0, help="side of the core box")
    parser.add_argument("--targets", choices=sorted(TARGET_CHOICES), default="p20",
                        help="p21: NE P20, NW P21, crossings; p20: NE P20, NW P20, crossings")
    parser.add_argument("--verbose", action="store_true", help="print every naive round")
    parser.add_argument("--tolerance", type=float, default=0.01)
    parser.add_argument("--naive-rounds", type=int, default=25, help="give the naive loop up after this many rounds")
    args = parser.parse_args()

    model = tutorial_model(args.side)
    targets = TARGET_CHOICES[args.targets]
    listed = ", ".join(f"{label} {value:g}" for label, _, _, _, value in targets.entries())
    print(f"model: tutorial sets in a {args.side:g} x {args.side:g} core box (buffer 2), about "
          f"{fracture_count(model):,} fractures; targets {listed} per unit area; "
          f"tolerance {100 * args.tolerance:g}%", flush=True)
    timings, naive_timings, ratios, cpu_ratios, step_ratios = [], [], [], [], []
    for repetition in range(args.repeat):
        runner = build_runner(model)
        engine = ks.RandomEngine()
        engine.set_seed(1000 + repetition)
        start, cpu = time.perf_counter(), time.process_time()
        result = calibrate(runner, engine, targets, tolerance=args.tolerance, progress=False)
        seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - cpu
        final = result.history[-1]
        errors = ", ".join(f"{t.label} {100 * t.relative_error:+.2f}%" for t in result.targets)
        print(f"[{repetition + 1}] calibration: {seconds:6.2f} s (CPU {cpu_seconds:6.2f} s), {result.rounds} rounds, "
              f"{result.steps:,} steps ({errors}; achieved means from {final.steps_here:,} steps)", flush=True)
        naive_seconds, naive_cpu, naive_rounds, converged, naive_steps = naive_loop(
            model, targets, final.steps_here, args.tolerance, repetition, args.naive_rounds, args.verbose)
        state = "converged" if converged else f"NOT converged, stopped at {args.naive_rounds} rounds"
        print(f"[{repetition + 1}] naive loop:  {naive_seconds:6.2f} s (CPU {naive_cpu:6.2f} s), {naive_rounds} rounds, "
              f"{naive_steps:,} steps ({state})", flush=True)
        ratio = seconds / naive_seconds
        print(f"[{repetition + 1}] ratio calibration / naive loop: wall time {ratio:.3f}, CPU time "
              f"{cpu_seconds / naive_cpu:.3f}, steps {result.steps / naive_steps:.3f}"
              f"{'' if converged else ' (at most: the naive loop had not converged)'}", flush=True)
        timings.append(seconds)
        naive_timings.append(naive_seconds)
        ratios.append(ratio)
        cpu_ratios.append(cpu_seconds / naive_cpu)
        step_ratios.append(result.steps / naive_steps)
    print(f"median over {args.repeat}: calibration {statistics.median(timings):.2f} s, naive loop "
          f"{statistics.median(naive_timings):.2f} s; ratio: wall time {statistics.median(ratios):.3f} (goal <= 0.25), "
          f"CPU time {statistics.median(cpu_ratios):.3f}, steps {statistics.median(step_ratios):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
