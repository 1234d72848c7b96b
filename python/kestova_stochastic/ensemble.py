"""Ensembles of independent chains, one per seed, run on a Dask cluster.

A single run of a ``FractureSimulationRunner`` is one Markov chain; quantifying
the uncertainty of a model, or judging whether chains have mixed, takes many
independent chains of the same model with different seeds.
:func:`run_ensemble` sends one task per seed to a ``dask.distributed``
cluster: each task builds its own runner from a plain
:class:`~kestova_stochastic.model.NetworkModel` on its worker, seeds its own
``RandomEngine`` and runs its chain in the worker's own thread without the
interpreter lock (``release_gil=True``).  The worker therefore keeps answering
its scheduler during long chains, and the threads of one process run chains at
once.  Each task sends back the statistics of every realization of its chain
(realizations x terms), their count, means and variances, the term names as
the runner gives them and, when asked, the chain's statistics trace.  The
results come back in seed order together with their pooled statistics,
combined exactly.

The workers must import this package and the extension modules themselves:
install the package on them, or share a ``PYTHONPATH``.

Example::

    from kestova_stochastic.diagnostics import diagnose
    from kestova_stochastic.ensemble import EnsembleConfig, run_ensemble

    config = EnsembleConfig(realizations=200, metropolis_hasting_steps=500,
                            burn_in_steps=100_000, output_root="runs")
    result = run_ensemble(model, seeds=range(16), config=config)
    for chain in result.chains:
        print(chain.seed, chain.means if chain.ok else chain.error)
    print(result.pooled.term_names, result.pooled.means, result.pooled.variances)
    print(diagnose(result.statistics, names=result.pooled.term_names).summary())

    # on an existing cluster, unchanged:
    from distributed import Client
    with Client("tcp://scheduler:8786") as client:
        result = run_ensemble(model, range(64), config, client=client)
"""

from __future__ import annotations

import contextlib
import logging
import os
import sys
import tempfile
import threading
import uuid
from dataclasses import dataclass, field, replace
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple, Union
from urllib.parse import quote

import numpy as np
import numpy.typing as npt

from .model import NetworkModel, build_runner
from .runs import Trace, trace_of

__all__ = [
    "ChainError",
    "ChainResult",
    "EnsembleConfig",
    "EnsembleError",
    "EnsembleResult",
    "PooledStatistics",
    "SCHEDULER_CONFIG",
    "default_worker_count",
    "pool_moments",
    "pool_statistics",
    "run_chain",
    "run_ensemble",
    "seed_folder_name",
]

_logger = logging.getLogger(__name__)

Seed = Union[int, str]
FloatArray = npt.NDArray[np.float64]

_MAX_COUNT = 2**32 - 1
_MAX_SEED = 2**64 - 1


def _count(label: str, value: Any, minimum: int = 0) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"EnsembleConfig.{label} must be an int, not {type(value).__name__}")
    if not minimum <= value <= _MAX_COUNT:
        raise ValueError(f"EnsembleConfig.{label} must be in [{minimum}, {_MAX_COUNT}], got {value}")
    return value


@dataclass(frozen=True)
class EnsembleConfig:
    """How each chain of an ensemble runs, and what it writes.

    The counts are those of ``SimulationConfigurator`` (same defaults).  With
    ``trace_every`` set, each chain also records every term's statistic every
    that many steps, burn-in included (``run(trace_every=...)``), and hands the
    trace back with its result.

    With an ``output_root``, every chain writes its files into its own folder
    ``<output_root>/seed_<seed>`` (see :func:`seed_folder_name`), using the
    ``SimulationPrinterConfigurator`` switches below; without one, no file is
    written.  As for a single run, a statistics file left in that folder by an
    earlier run is appended to, never truncated.

    ``transfer_files`` is for clusters whose workers do not share a file system
    with the caller: each chain then writes into a private temporary folder on
    its worker, its files travel back with its result, and the caller writes
    them into ``<output_root>/seed_<seed>``, replacing files of the same names
    (an earlier statistics file is not appended to in this mode).  The files of
    a chain that fails are not transferred.
    """

    realizations: int = 1000
    metropolis_hasting_steps: int = 1000
    burn_in_steps: int = 1000
    output_root: Optional[str] = None
    print_statistics: bool = True
    print_statistics_summary: bool = True
    print_realisations: bool = True
    realisations_print_frequency: int = 100
    transfer_files: bool = False
    trace_every: Optional[int] = None

    def __post_init__(self) -> None:
        for label in ("realizations", "metropolis_hasting_steps", "burn_in_steps"):
            _count(label, getattr(self, label))
        # The printer divides realization indices by the frequency.
        _count("realisations_print_frequency", self.realisations_print_frequency,
               minimum=1 if self.print_realisations else 0)
        if self.trace_every is not None:
            _count("trace_every", self.trace_every, minimum=1)
        for label in ("print_statistics", "print_statistics_summary", "print_realisations", "transfer_files"):
            if not isinstance(getattr(self, label), bool):
                raise TypeError(f"EnsembleConfig.{label} must be a bool, "
                                f"not {type(getattr(self, label)).__name__}")
        if self.output_root is not None:
            try:
                root = os.fspath(self.output_root)
            except TypeError:
                raise TypeError("EnsembleConfig.output_root must be a path or None, "
                                f"not {type(self.output_root).__name__}") from None
            if not isinstance(root, str) or not root:
                raise ValueError("EnsembleConfig.output_root must be a non-empty text path")
            object.__setattr__(self, "output_root", root)


class ChainError(RuntimeError):
    """The failure of one chain: its seed and the message of the error that stopped it.

    ``message`` is the original error's text (the engine's message for a
    ``RuntimeError`` of the extension), ``error_type`` the original error's class
    name.
    """

    def __init__(self, seed: Seed, message: str, error_type: str = "RuntimeError"):
        super().__init__(f"chain with seed {seed!r} failed: {error_type}: {message}")
        self.seed = seed
        self.message = message
        self.error_type = error_type

    def __reduce__(self) -> Tuple[Any, Tuple[Seed, str, str]]:
        # Crosses process boundaries (Dask pickles task errors) with its fields.
        return (type(self), (self.seed, self.message, self.error_type))


@dataclass(frozen=True)
class ChainResult:
    """What one chain gave: its statistics, or the error that stopped it.

    ``term_names`` are the runner's energy terms in statistics order.
    ``statistics`` holds every term's statistic at every realization, shape
    ``(count, len(term_names))``, in the order the chain visited them: the
    material to judge mixing within and across chains (see
    :mod:`kestova_stochastic.diagnostics`).  ``means`` and ``variances`` are
    the running means and unbiased sample variances over those realizations,
    as the run's ``StatisticsMonitor`` holds them.  ``trace`` is the chain's
    :class:`~kestova_stochastic.runs.Trace` (every term's statistic every
    ``trace_every`` steps, burn-in included) when the configuration asked for
    one, else None.

    A failed chain has ``error`` set and, in general, no statistics.  Two
    results compare equal when their seeds, names, counts, means, variances,
    folders and errors are equal (the arrays are left out of the comparison).
    """

    seed: Seed
    term_names: Tuple[str, ...] = ()
    count: int = 0
    means: Tuple[float, ...] = ()
    variances: Tuple[float, ...] = ()
    output_folder: Optional[str] = None
    error: Optional[ChainError] = None
    statistics: Optional[FloatArray] = field(default=None, compare=False, repr=False)
    trace: Optional[Trace] = field(default=None, compare=False, repr=False)

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class PooledStatistics:
    """Mean and unbiased variance of every term over all realizations of the chains pooled."""

    term_names: Tuple[str, ...]
    n_chains: int
    count: int
    means: Tuple[float, ...]
    variances: Tuple[float, ...]


@dataclass(frozen=True)
class EnsembleResult:
    """The chains of an ensemble in seed order, and the pooled statistics of those that succeeded.

    ``pooled`` is None when the successful chains do not share the same term
    names (different models per seed), since their statistics cannot be pooled
    term by term.
    """

    chains: Tuple[ChainResult, ...]
    pooled: Optional[PooledStatistics]

    @property
    def seeds(self) -> Tuple[Seed, ...]:
        return tuple(chain.seed for chain in self.chains)

    @property
    def failures(self) -> Tuple[ChainResult, ...]:
        return tuple(chain for chain in self.chains if not chain.ok)

    @property
    def ok(self) -> bool:
        return not self.failures

    @property
    def statistics(self) -> FloatArray:
        """Per-realization statistics of the successful chains, stacked in seed order.

        Shape ``(chains, realizations, terms)``, terms in the order of
        ``pooled.term_names``: what
        :func:`kestova_stochastic.diagnostics.diagnose` takes (with
        ``names=result.pooled.term_names``) to judge the mixing of the chains.
        Raises ValueError when no chain succeeded, or when the successful chains
        measure different terms or have different numbers of realizations.
        """
        chains = [chain for chain in self.chains if chain.ok]
        if not chains:
            raise ValueError("no chain succeeded: there are no statistics to stack")
        if self.pooled is None:
            raise ValueError("the chains measure different terms: their statistics cannot be stacked")
        arrays = []
        for chain in chains:
            if chain.statistics is None:
                raise ValueError(f"chain {chain.seed!r} holds no per-realization statistics")
            arrays.append(chain.statistics)
        counts = sorted({array.shape[0] for array in arrays})
        if len(counts) > 1:
            raise ValueError(f"the chains hold different numbers of realizations ({counts}): "
                             "cut them to a common length to stack them")
        return np.stack(arrays)

    def raise_for_failures(self) -> None:
        """Raise :class:`EnsembleError` if any chain failed."""
        if self.failures:
            raise EnsembleError(self)


class EnsembleError(RuntimeError):
    """Raised after every chain has finished when some failed; ``result`` holds them all."""

    def __init__(self, result: EnsembleResult):
        failures = result.failures
        lines = [f"{len(failures)} of {len(result.chains)} chains failed:"]
        lines += [f"  {chain.error}" for chain in failures]
        super().__init__("\n".join(lines))
        self.result = result


def seed_folder_name(seed: Seed) -> str:
    """The folder of a seed's output files: "seed_" followed by the seed.

    Characters other than letters, digits and ``_.-~`` are percent-encoded, so
    that a text seed cannot name a path outside the output root.
    """
    return "seed_" + quote(str(seed), safe="")


def _check_seed(seed: Any) -> Seed:
    if isinstance(seed, bool) or not isinstance(seed, (int, str)):
        raise TypeError(f"a seed must be an int or a str, not {type(seed).__name__}")
    if isinstance(seed, int) and not 0 <= seed <= _MAX_SEED:
        raise ValueError(f"an integer seed must be in [0, 2**64 - 1], got {seed}")
    return seed


def _check_seeds(seeds: Iterable[Any]) -> List[Seed]:
    if isinstance(seeds, (str, bytes, int)):
        raise TypeError("seeds must be a sequence of seeds, not a single seed")
    checked = [_check_seed(seed) for seed in seeds]
    folders: Dict[str, Seed] = {}
    for seed in checked:
        folder = seed_folder_name(seed)
        if folder in folders:
            raise ValueError(f"seeds {folders[folder]!r} and {seed!r} repeat the same chain "
                             f"(same engine seed and output folder {folder})")
        folders[folder] = seed
    return checked


class _ChainStopped(RuntimeError):
    """Ends a chain whose ensemble the caller gave up on (see :func:`_abandon_batch`)."""


def run_chain(model: NetworkModel, seed: Seed, config: EnsembleConfig) -> ChainResult:
    """Run one chain of ``model`` with ``seed`` in this thread.

    This is what an ensemble's task runs on its worker; it may also be called
    directly to run chains one after another.  The run releases the interpreter
    lock, so other threads go on while it runs (and Ctrl-C still stops it when
    called from the main thread).  Any error raised while building, seeding or
    running the chain is re-raised as :class:`ChainError` carrying the seed and
    the original message.
    """
    return _run_chain(model, seed, config, None)


def _run_chain(model: NetworkModel, seed: Seed, config: EnsembleConfig,
               should_stop: Optional[Callable[[], bool]]) -> ChainResult:
    """:func:`run_chain`, stopped early with an error once ``should_stop()`` is true.

    ``should_stop`` is asked at the start of each phase and about ten times a
    second while the chain runs.
    """
    seed = _check_seed(seed)
    if not isinstance(config, EnsembleConfig):
        raise TypeError(f"config must be an EnsembleConfig, not {type(config).__name__}")
    folder = None
    if config.output_root is not None:
        folder = os.path.join(config.output_root, seed_folder_name(seed))
    try:
        runner = build_runner(model)
        import kestova_stochastic_py_stochastic as stochastic

        engine = stochastic.RandomEngine()
        engine.set_seed(seed)
        run_config = stochastic.SimulationConfigurator()
        run_config.realizations = config.realizations
        run_config.metropolis_hasting_steps = config.metropolis_hasting_steps
        run_config.burn_in_steps = config.burn_in_steps
        if folder is not None:
            printer = stochastic.SimulationPrinterConfigurator()
            printer.output_folder = folder
            printer.print_statistics = config.print_statistics
            printer.print_statistics_summary = config.print_statistics_summary
            printer.print_realisations = config.print_realisations
            printer.realisations_print_frequency = config.realisations_print_frequency
            run_config.printer = printer
        names = runner.term_names
        values = np.empty((config.realizations, len(names)), dtype=np.float64)

        def keep_realization(index: int) -> None:
            # The same recount the run hands to its monitor and its files.
            values[index] = runner.statistics()

        def report(_: Any) -> None:
            if should_stop is not None and should_stop():
                raise _ChainStopped("stopped before its end: the ensemble it belongs to was abandoned")

        # A callable (never None) for progress: no progress bar from a worker's thread.
        monitor = runner.run(engine, run_config, progress=report, on_realization=keep_realization,
                             release_gil=True, trace_every=config.trace_every)
        count = monitor.statiscal_count()
        return ChainResult(seed=seed, term_names=names, count=count, means=tuple(monitor.means),
                           variances=tuple(monitor.variances), output_folder=folder,
                           statistics=values[:count],
                           trace=trace_of(runner) if config.trace_every is not None else None)
    except Exception as error:  # noqa: BLE001 - every failure is reported with its seed
        raise ChainError(seed, str(error), type(error).__name__) from error


# Batches of chains whose caller stopped waiting for them (Ctrl-C, an error
# while gathering): their chains still running stop at their next progress
# report, and those not started yet stop at once.  A set per process, shared
# by the worker threads of that process.
_abandoned_batches: Set[str] = set()
_abandoned_lock = threading.Lock()


def _abandon_batch(batch: str) -> None:
    """Run on every worker when the caller gives up a batch of chains."""
    with _abandoned_lock:
        _abandoned_batches.add(batch)


def _batch_abandoned(batch: str) -> bool:
    with _abandoned_lock:
        return batch in _abandoned_batches


def _chain_task(model: NetworkModel, seed: Seed, config: EnsembleConfig, batch: str
                ) -> Tuple[ChainResult, Optional[Dict[str, bytes]]]:
    """What a worker runs for one seed: the chain, and its files when they must travel back."""

    def stopped() -> bool:
        return _batch_abandoned(batch)

    if config.output_root is None or not config.transfer_files:
        return _run_chain(model, seed, config, stopped), None
    with tempfile.TemporaryDirectory(prefix="kestova-chain-") as scratch:
        chain = _run_chain(model, seed, replace(config, output_root=scratch), stopped)
        folder = os.path.join(scratch, seed_folder_name(seed))
        files = {}
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if os.path.isfile(path):
                    with open(path, "rb") as stream:
                        files[name] = stream.read()
        return chain, files


def _store_files(chain: ChainResult, files: Dict[str, bytes], output_root: str) -> ChainResult:
    """Write a chain's transferred files into its seed folder under ``output_root``."""
    folder = os.path.join(output_root, seed_folder_name(chain.seed))
    try:
        os.makedirs(folder, exist_ok=True)
        for name, content in files.items():
            with open(os.path.join(folder, name), "wb") as stream:
                stream.write(content)
    except OSError as error:
        # The statistics stay with the result; the chain counts as failed since
        # the files that were asked for are missing.
        return replace(chain, output_folder=folder,
                       error=ChainError(chain.seed, f"cannot store the output files: {error}", type(error).__name__))
    return replace(chain, output_folder=folder)


def pool_moments(parts: Iterable[Tuple[int, Sequence[float], Sequence[float]]]
                 ) -> Tuple[int, Tuple[float, ...], Tuple[float, ...]]:
    """Combine (count, means, unbiased variances) of disjoint samples into those of their union.

    Pairwise update of Chan, Golub and LeVeque: with n = na + nb and
    delta = mean_b - mean_a, the mean is mean_a + delta * nb / n and the sum of
    squared deviations is M2a + M2b + delta^2 * na * nb / n, where
    M2 = variance * (count - 1).  The result equals the mean and unbiased
    variance of all values taken together (up to rounding), not an average of
    the parts.  Parts with count 0 contribute nothing.  As in the run's monitor,
    the variance is 0 while the total count is below 2, and the means are 0 for
    a total count of 0.
    """
    total = 0
    means: List[float] = []
    squares: List[float] = []
    width: Optional[int] = None
    for count, part_means, part_variances in parts:
        if isinstance(count, bool) or not isinstance(count, int) or count < 0:
            raise ValueError(f"a count must be a non-negative int, got {count!r}")
        part_means = [float(value) for value in part_means]
        part_variances = [float(value) for value in part_variances]
        if len(part_means) != len(part_variances):
            raise ValueError("means and variances of a part differ in length")
        if width is None:
            width = len(part_means)
            means = [0.0] * width
            squares = [0.0] * width
        elif len(part_means) != width:
            raise ValueError(f"parts hold different numbers of statistics ({width} and {len(part_means)})")
        if count == 0:
            continue
        new_total = total + count
        for index in range(width):
            delta = part_means[index] - means[index]
            part_squares = part_variances[index] * (count - 1) if count > 1 else 0.0
            means[index] += delta * count / new_total
            squares[index] += part_squares + delta * delta * total * count / new_total
        total = new_total
    if width is None:
        return 0, (), ()
    variances = [value / (total - 1) if total > 1 else 0.0 for value in squares]
    return total, tuple(means), tuple(variances)


def pool_statistics(chains: Iterable[ChainResult]) -> PooledStatistics:
    """Pooled statistics of successful chains that share the same term names."""
    chains = list(chains)
    failed = [chain.seed for chain in chains if not chain.ok]
    if failed:
        raise ValueError(f"cannot pool failed chains (seeds {failed!r})")
    names = chains[0].term_names if chains else ()
    for chain in chains:
        if chain.term_names != names:
            raise ValueError(f"chains measure different terms ({', '.join(names)} and "
                             f"{', '.join(chain.term_names)}); their statistics cannot be pooled")
    count, means, variances = pool_moments((chain.count, chain.means, chain.variances) for chain in chains)
    return PooledStatistics(term_names=names, n_chains=len(chains), count=count, means=means,
                            variances=variances)


def default_worker_count() -> int:
    """Cores this process may use: the size of a local cluster by default."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


#: Dask settings under which a scheduler balances chains well: chains are long
#: tasks, so a worker gets its next chain only when one of its threads is free
#: and chains are never moved between workers (a chain queued behind another
#: would wait for it, while stealing it back costs a round trip per chain for
#: nothing when every thread is busy).  Used for the local cluster; apply them
#: when building a scheduler of your own (``with dask.config.set(SCHEDULER_CONFIG): ...``,
#: or the environment variables DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION=1.0
#: and DASK_DISTRIBUTED__SCHEDULER__WORK_STEALING=False for ``dask scheduler``).
SCHEDULER_CONFIG = {
    "distributed.scheduler.worker-saturation": 1.0,
    "distributed.scheduler.work-stealing": False,
}


def _progress_enabled(progress: Optional[bool]) -> bool:
    if progress is not None:
        return bool(progress)
    try:
        return sys.stdout.isatty()
    except (AttributeError, ValueError):
        return False


def _chain_outcome(future: Any, seed: Seed, output_root: Optional[str]) -> ChainResult:
    try:
        chain: ChainResult
        files: Optional[Dict[str, bytes]]
        chain, files = future.result()
        if files is None or output_root is None:
            return chain
        return _store_files(chain, files, output_root)
    except ChainError as error:
        return ChainResult(seed=seed, error=error)
    except Exception as error:  # noqa: BLE001 - lost workers, unpicklable tasks, cancellation...
        return ChainResult(seed=seed, error=ChainError(seed, str(error) or repr(error), type(error).__name__))


def _abandon(client: Any, batch: str) -> None:
    """Tell every worker to stop the batch's chains (best effort: the caller is leaving)."""
    try:
        client.run(_abandon_batch, batch)
    except Exception as error:  # noqa: BLE001 - a worker that cannot be told finishes its chain
        _logger.warning("could not stop the running chains of the ensemble: %s", error)


def run_ensemble(model: Union[NetworkModel, Sequence[NetworkModel]], seeds: Iterable[Seed],
                 config: EnsembleConfig, client: Any = None, *, n_workers: Optional[int] = None,
                 processes: bool = False, progress: Optional[bool] = None,
                 on_error: str = "report") -> EnsembleResult:
    """Run one independent chain per seed on a Dask cluster and gather their statistics.

    Parameters
    ----------
    model:
        A :class:`NetworkModel`, shared by every chain, or a sequence of models
        with one model per seed (same length as ``seeds``).
    seeds:
        Ints in [0, 2**64 - 1] (``RandomEngine.set_seed(int)``) or strs
        (``set_seed(str)``).  Two seeds that would repeat a chain (equal seeds,
        or an int and its decimal text, which share a folder) are refused.
    config:
        An :class:`EnsembleConfig`; a relative ``output_root`` is resolved
        against this process's working directory.  On a remote cluster, give
        a folder the workers can write to, or set ``transfer_files`` to have
        the files sent back and written here.
    client:
        A ``distributed.Client`` connected to any cluster; its workers must be
        able to import this package and the extension modules.  With None, a
        local cluster is started for the call and closed at its end.
    n_workers:
        Size of that local cluster (chains run at once); default: one per core,
        at most one per seed.  Ignored with a ``client``.
    processes:
        False (default): the local cluster's workers are threads of this
        process, which start in a fraction of a second and run chains at once
        since a chain does not hold the interpreter lock.  True: one worker
        process per worker (a second or so each to start), which keeps this
        process safe from a crash of a chain; as with any code that starts
        processes, the call must then sit under ``if __name__ == "__main__":``
        in a script.  Ignored with a ``client``.
    progress:
        Show Dask's progress bar while the chains run; by default only when
        standard output is a terminal.
    on_error:
        "report" (default): failed chains come back with their ``error`` set.
        "raise": once every chain has finished, raise :class:`EnsembleError`
        (its ``result`` still holds every chain).

    Returns the chains in seed order and the pooled statistics of the
    successful ones.  When the call is interrupted (Ctrl-C) while chains run,
    the chains of this call stop within a fraction of a second and the
    interruption propagates.
    """
    seeds = _check_seeds(seeds)
    if isinstance(model, NetworkModel):
        models = [model] * len(seeds)
    elif isinstance(model, (list, tuple)):
        models = list(model)
        if len(models) != len(seeds):
            raise ValueError(f"{len(models)} models given for {len(seeds)} seeds")
        for index, item in enumerate(models):
            if not isinstance(item, NetworkModel):
                raise TypeError(f"model[{index}] must be a NetworkModel, not {type(item).__name__}")
    else:
        raise TypeError(f"model must be a NetworkModel or a list of them, not {type(model).__name__}")
    if not isinstance(config, EnsembleConfig):
        raise TypeError(f"config must be an EnsembleConfig, not {type(config).__name__}")
    if on_error not in ("report", "raise"):
        raise ValueError(f"on_error must be 'report' or 'raise', got {on_error!r}")
    if n_workers is not None and (isinstance(n_workers, bool) or not isinstance(n_workers, int) or n_workers < 1):
        raise ValueError(f"n_workers must be a positive int, got {n_workers!r}")
    if not isinstance(processes, bool):
        raise TypeError(f"processes must be a bool, not {type(processes).__name__}")
    if config.output_root is not None:
        config = replace(config, output_root=os.path.abspath(config.output_root))
    if not seeds:
        return EnsembleResult(chains=(), pooled=None)

    with contextlib.ExitStack() as stack:
        if client is None:
            size = n_workers or min(default_worker_count(), len(seeds))
            client = stack.enter_context(_local_client(size, processes))
        batch = uuid.uuid4().hex
        futures = [
            client.submit(_chain_task, item, seed, config, batch, key=f"kestova-chain-{batch}-{index}",
                          pure=False)
            for index, (item, seed) in enumerate(zip(models, seeds))
        ]
        gathered = False
        try:
            if _progress_enabled(progress):
                from distributed.diagnostics.progressbar import progress as progress_bar

                progress_bar(futures, notebook=False,  # type: ignore[no-untyped-call]
                             scheduler=client.scheduler.address)
            # Each result is awaited in seed order; a failed chain does not stop the others.
            chains = tuple(_chain_outcome(future, seed, config.output_root) for future, seed in zip(futures, seeds))
            gathered = True
        finally:
            if not gathered:
                _abandon(client, batch)
            client.cancel(futures)
            del futures

    successful = [chain for chain in chains if chain.ok]
    try:
        pooled = pool_statistics(successful)
    except ValueError:
        pooled = None
    result = EnsembleResult(chains=chains, pooled=pooled)
    for chain in result.failures:
        _logger.error("%s", chain.error)
    if on_error == "raise":
        result.raise_for_failures()
    return result


@contextlib.contextmanager
def _local_client(n_workers: int, processes: bool = False) -> Iterator[Any]:
    """A local cluster of ``n_workers`` single-threaded workers and a client on it.

    The workers are threads of this process, or processes of their own with
    ``processes``.  Its scheduler follows :data:`SCHEDULER_CONFIG`.
    """
    import dask
    from distributed import Client, LocalCluster

    with dask.config.set(SCHEDULER_CONFIG):  # read once, when the scheduler is built
        # Threads share this process's memory: a per-worker memory limit would
        # measure the caller's own data and pause the workers for it.
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1,  # type: ignore[no-untyped-call]
                               processes=processes, dashboard_address=":0", silence_logs=logging.ERROR,
                               **({} if processes else {"memory_limit": 0}))
    with cluster, Client(cluster, set_as_default=False) as client:  # type: ignore[no-untyped-call]
        yield client
