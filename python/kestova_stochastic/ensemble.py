"""Ensembles of independent chains, one per seed, run on a Dask cluster.

A single run of a ``FractureSimulationRunner`` is one Markov chain; quantifying
the uncertainty of a model takes many independent chains of the same model
with different seeds.  :func:`run_ensemble` sends one task per seed to a
``dask.distributed`` cluster: each task builds its own runner from a plain
:class:`~kestova_stochastic.model.NetworkModel` on its worker, seeds its own
``RandomEngine``, runs, and sends back its statistics (count, means, sample
variances, term names).  The results come back in seed order together with
their pooled statistics, combined exactly.

A run holds the interpreter lock from start to end, so threads cannot run two
chains at once: the local cluster started here has one single-threaded worker
*process* per core, and each worker runs its chain in a child process of its
own, so that the worker keeps answering the scheduler during long chains.

Example::

    from kestova_stochastic.ensemble import EnsembleConfig, run_ensemble

    config = EnsembleConfig(realizations=200, metropolis_hasting_steps=500,
                            burn_in_steps=2000, output_root="runs")
    if __name__ == "__main__":  # the local cluster starts worker processes
        result = run_ensemble(model, seeds=range(16), config=config)
        for chain in result.chains:
            print(chain.seed, chain.means if chain.ok else chain.error)
        print(result.pooled.term_names, result.pooled.means, result.pooled.variances)

    # on an existing cluster, unchanged:
    from distributed import Client
    with Client("tcp://scheduler:8786") as client:
        result = run_ensemble(model, range(64), config, client=client)
"""

from __future__ import annotations

import ast
import contextlib
import importlib.util
import logging
import multiprocessing
import os
import pickle
import subprocess
import sys
import tempfile
import uuid
from dataclasses import dataclass, replace
from types import FrameType
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union
from urllib.parse import quote

from .model import NetworkModel, build_runner, term_names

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

    The counts are those of ``SimulationConfigurator`` (same defaults).  With an
    ``output_root``, every chain writes its files into its own folder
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

    def __post_init__(self) -> None:
        for label in ("realizations", "metropolis_hasting_steps", "burn_in_steps"):
            _count(label, getattr(self, label))
        # The printer divides realization indices by the frequency.
        _count("realisations_print_frequency", self.realisations_print_frequency,
               minimum=1 if self.print_realisations else 0)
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

    ``means`` and ``variances`` follow ``term_names``; they are the running means
    and unbiased sample variances over the chain's ``count`` realizations, as
    the run's ``StatisticsMonitor`` holds them.  A failed chain has ``error`` set
    and no statistics.
    """

    seed: Seed
    term_names: Tuple[str, ...] = ()
    count: int = 0
    means: Tuple[float, ...] = ()
    variances: Tuple[float, ...] = ()
    output_folder: Optional[str] = None
    error: Optional[ChainError] = None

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


def run_chain(model: NetworkModel, seed: Seed, config: EnsembleConfig) -> ChainResult:
    """Run one chain of ``model`` with ``seed`` in this process.

    This is the task an ensemble sends to its workers; it may also be called
    directly to run chains one after another.  Any error raised while building,
    seeding or running the chain is re-raised as :class:`ChainError` carrying
    the seed and the original message.
    """
    seed = _check_seed(seed)
    if not isinstance(config, EnsembleConfig):
        raise TypeError(f"config must be an EnsembleConfig, not {type(config).__name__}")
    folder = None
    if config.output_root is not None:
        folder = os.path.join(config.output_root, seed_folder_name(seed))
    try:
        names = term_names(model)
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
        monitor = runner.run(engine, run_config)
        means = tuple(monitor.means)
        variances = tuple(monitor.variances)
        if len(means) != len(names):
            raise RuntimeError(f"the runner measured {len(means)} statistics but the model "
                               f"describes {len(names)} energy terms ({', '.join(names)})")
        return ChainResult(seed=seed, term_names=names, count=monitor.statiscal_count(),
                           means=means, variances=variances, output_folder=folder)
    except Exception as error:  # noqa: BLE001 - every failure is reported with its seed
        raise ChainError(seed, str(error), type(error).__name__) from error


def _chain_task(model: NetworkModel, seed: Seed, config: EnsembleConfig
                ) -> Tuple[ChainResult, Optional[Dict[str, bytes]]]:
    """What a worker runs for one seed, in a process of its own (see :func:`_call_in_child`)."""
    result: Tuple[ChainResult, Optional[Dict[str, bytes]]] = _call_in_child(
        __name__, "_chain_job", (model, seed, config), seed)
    return result


def _chain_job(model: NetworkModel, seed: Seed, config: EnsembleConfig
               ) -> Tuple[ChainResult, Optional[Dict[str, bytes]]]:
    """One chain, and its files when they must travel back to the caller."""
    if config.output_root is None or not config.transfer_files:
        return run_chain(model, seed, config), None
    with tempfile.TemporaryDirectory(prefix="kestova-chain-") as scratch:
        chain = run_chain(model, seed, replace(config, output_root=scratch))
        folder = os.path.join(scratch, seed_folder_name(seed))
        files = {}
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if os.path.isfile(path):
                    with open(path, "rb") as stream:
                        files[name] = stream.read()
        return chain, files


# Source run by a chain's own process: it imports the job named in the request
# file, calls it, and pickles ("ok", value) or ("error", exception) to the answer file.
_CHILD_SOURCE = "import sys; from kestova_stochastic.ensemble import _child_main; _child_main(*sys.argv[1:3])"


def _child_main(request_path: str, answer_path: str) -> None:
    with open(request_path, "rb") as stream:
        module, name, arguments = pickle.load(stream)
    try:
        outcome: Tuple[str, Any] = ("ok", getattr(importlib.import_module(module), name)(*arguments))
    except Exception as error:  # noqa: BLE001 - handed back to the worker as it is
        outcome = ("error", error)
    with open(answer_path, "wb") as stream:
        pickle.dump(outcome, stream)


def _call_in_child(module: str, name: str, arguments: Tuple[Any, ...], seed: Seed) -> Any:
    """Call ``module.name(*arguments)`` in a new interpreter and return its value or raise its error.

    A run holds the interpreter lock from start to end.  Run inside the worker
    process, it would silence the worker for the whole chain: no heartbeat
    reaches the scheduler, which after its worker time-to-live (5 minutes by
    default) declares the worker dead and starts the chain again elsewhere,
    without end for long chains.  In a process of its own, the chain leaves the
    worker free to answer while it waits; a chain whose process dies (a crash of
    the engine, a kill) fails with its seed instead of taking the worker down.
    The new interpreter finds modules where the worker finds them.
    """
    with tempfile.TemporaryDirectory(prefix="kestova-chain-") as scratch:
        request_path = os.path.join(scratch, "request.pickle")
        answer_path = os.path.join(scratch, "answer.pickle")
        with open(request_path, "wb") as stream:
            pickle.dump((module, name, arguments), stream)
        environment = dict(os.environ)
        environment["PYTHONPATH"] = os.pathsep.join(
            entry for entry in sys.path if isinstance(entry, str) and entry and os.path.isdir(entry))
        completed = subprocess.run([sys.executable, "-c", _CHILD_SOURCE, request_path, answer_path],
                                   env=environment, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        messages = completed.stderr.decode("utf-8", "replace").strip()
        if completed.returncode == 0 and os.path.exists(answer_path):
            if messages:  # the chain's log records, into the worker's own error stream
                print(messages, file=sys.stderr)
            with open(answer_path, "rb") as stream:
                status, value = pickle.load(stream)
            if status == "error":
                raise value
            return value
    if completed.returncode < 0:
        ending = f"was killed by signal {-completed.returncode}"
    else:
        ending = f"exited with status {completed.returncode}"
    last_line = messages.splitlines()[-1] if messages else "no message"
    raise ChainError(seed, f"the chain's process {ending} before giving a result ({last_line})",
                     "ChainProcessError")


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


def _module_folders() -> List[str]:
    """Folders from which this process imports the package and the extension modules."""
    folders = []
    for name in ("kestova_stochastic_py_stochastic", "kestova_geometry_py_geometry", "kestova_stochastic"):
        try:
            spec = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            spec = None
        if spec is None or not spec.origin or spec.origin in ("built-in", "frozen"):
            continue
        folder = os.path.dirname(spec.origin)
        if spec.submodule_search_locations is not None:  # a package: its parent folder
            folder = os.path.dirname(folder)
        folder = os.path.abspath(folder)
        if folder not in folders:
            folders.append(folder)
    return folders


# Runs on every worker.  It is sent as source text to the builtin ``exec``
# because this package may not be importable there yet: that is exactly what it
# fixes, so the callable cannot come from this package.  Only folders that exist
# on the worker are added, after the worker's own entries (an installation on
# the worker wins).
_EXTEND_PATH_SOURCE = """
import importlib, os, sys
for folder in folders:
    if folder not in sys.path and os.path.isdir(folder):
        sys.path.append(folder)
importlib.invalidate_caches()
"""


def _share_module_folders(client: Any) -> None:
    folders = _module_folders()
    if not folders:
        return
    workers = client.scheduler_info().get("workers", {})
    if not workers:
        _logger.warning("no worker is connected to the scheduler yet; chains wait for workers, "
                        "which must be able to import kestova_stochastic themselves")
        return
    try:
        client.run(exec, _EXTEND_PATH_SOURCE, {"folders": folders})
    except Exception as error:  # noqa: BLE001 - best effort: a worker that cannot import fails its chains
        _logger.warning("could not add the module folders to every worker's sys.path: %s", error)


#: Dask settings under which a scheduler balances chains well: chains are long
#: tasks that hold their worker's interpreter lock for their whole run, so a
#: worker gets its next chain only when it is free and chains are never moved
#: between workers.  Used for the local cluster; apply them when building a
#: scheduler of your own (``with dask.config.set(SCHEDULER_CONFIG): ...``, or the
#: environment variables DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION=1.0 and
#: DASK_DISTRIBUTED__SCHEDULER__WORK_STEALING=False for ``dask scheduler``).
SCHEDULER_CONFIG = {
    "distributed.scheduler.worker-saturation": 1.0,
    "distributed.scheduler.work-stealing": False,
}


_GUARD_ADVICE = ("run_ensemble(client=None) starts worker processes, which import the main module "
                 "again: put the call under  if __name__ == \"__main__\":")


def _is_main_guard(statement: ast.stmt) -> bool:
    """Whether ``statement`` is ``if __name__ == "__main__":`` (either operand order)."""
    if not isinstance(statement, ast.If) or not isinstance(statement.test, ast.Compare):
        return False
    test = statement.test
    if len(test.ops) != 1 or not isinstance(test.ops[0], ast.Eq):
        return False
    operands = [test.left, test.comparators[0]]
    names = [o for o in operands if isinstance(o, ast.Name) and o.id == "__name__"]
    texts = [o for o in operands if isinstance(o, ast.Constant) and o.value == "__main__"]
    return len(names) == 1 and len(texts) == 1


def _check_main_guard() -> None:
    """Refuse to start local worker processes from unguarded top-level code of the main module.

    New worker processes import the main module again; if that runs this call
    again, each of them starts a cluster of its own, and the workers never come
    up (Dask restarts them without end).  In a worker being started, the call is
    refused at once; in the caller, the main script's top-level statement that
    is running is checked to be the ``if __name__ == "__main__":`` guard.
    Interactive sessions and ``python -c`` have no main file and need no guard.
    """
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise RuntimeError(_GUARD_ADVICE)
    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if main is None or not isinstance(path, str) or not path.endswith(".py"):
        return
    frame: Optional[FrameType] = sys._getframe(1)
    line = None
    while frame is not None:  # the outermost frame running the main module's top level
        if frame.f_globals is vars(main) and frame.f_code.co_name == "<module>":
            line = frame.f_lineno
        frame = frame.f_back
    if line is None:
        return
    try:
        with open(path, encoding="utf-8") as stream:
            tree = ast.parse(stream.read(), path)
    except (OSError, SyntaxError, ValueError):
        return
    for statement in tree.body:
        end = getattr(statement, "end_lineno", None) or statement.lineno
        if statement.lineno <= line <= end:
            guarded = isinstance(statement, ast.If) and _is_main_guard(statement) and any(
                inner.lineno <= line <= (getattr(inner, "end_lineno", None) or inner.lineno)
                for inner in statement.body)
            if not guarded:
                raise RuntimeError(f"{_GUARD_ADVICE} (called from {path}, line {line})")
            return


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


def run_ensemble(model: Union[NetworkModel, Sequence[NetworkModel]], seeds: Iterable[Seed],
                 config: EnsembleConfig, client: Any = None, *, n_workers: Optional[int] = None,
                 progress: Optional[bool] = None, on_error: str = "report") -> EnsembleResult:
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
        A ``distributed.Client`` connected to any cluster; its workers must have
        the extension modules (folders from which this process imports them are
        added to the workers' ``sys.path`` when they exist there).  With None, a
        local cluster of single-threaded worker processes is started for the
        call and closed at its end.
    n_workers:
        Size of that local cluster; default: one per core, at most one per seed.
        Ignored with a ``client``.
    progress:
        Show Dask's progress bar while the chains run; by default only when
        standard output is a terminal.
    on_error:
        "report" (default): failed chains come back with their ``error`` set.
        "raise": once every chain has finished, raise :class:`EnsembleError`
        (its ``result`` still holds every chain).

    Returns the chains in seed order and the pooled statistics of the
    successful ones.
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
    if config.output_root is not None:
        config = replace(config, output_root=os.path.abspath(config.output_root))
    if not seeds:
        return EnsembleResult(chains=(), pooled=None)

    if client is None:
        _check_main_guard()
    with contextlib.ExitStack() as stack:
        if client is None:
            client = stack.enter_context(_local_client(n_workers or min(default_worker_count(), len(seeds))))
        _share_module_folders(client)
        batch = uuid.uuid4().hex
        futures = [
            client.submit(_chain_task, item, seed, config, key=f"kestova-chain-{batch}-{index}", pure=False)
            for index, (item, seed) in enumerate(zip(models, seeds))
        ]
        try:
            if _progress_enabled(progress):
                from distributed.diagnostics.progressbar import progress as progress_bar

                progress_bar(futures, notebook=False,  # type: ignore[no-untyped-call]
                             scheduler=client.scheduler.address)
            # Each result is awaited in seed order; a failed chain does not stop the others.
            chains = tuple(_chain_outcome(future, seed, config.output_root) for future, seed in zip(futures, seeds))
        finally:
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
def _local_client(n_workers: int) -> Iterator[Any]:
    """A local cluster of ``n_workers`` single-threaded processes and a client on it.

    Its scheduler hands a worker its next chain only when the worker is free
    (worker saturation 1.0) and never moves chains between workers: a worker
    busy with a chain holds the interpreter lock and answers late, so queued
    or stolen chains would leave one worker idle while the other still has
    chains waiting.
    """
    import dask
    from distributed import Client, LocalCluster

    with dask.config.set(SCHEDULER_CONFIG):  # read once, when the scheduler is built
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1,  # type: ignore[no-untyped-call]
                               processes=True, dashboard_address=":0", silence_logs=logging.ERROR)
    with cluster, Client(cluster, set_as_default=False) as client:  # type: ignore[no-untyped-call]
        yield client
