"""Build of the installable distribution.

`pip install --no-build-isolation .` runs this file with Debian's setuptools and
wheel. The two extension modules are built by the project's own CMake (only
the two module targets; tests and benchmarks are switched off) and copied into
the wheel next to their type stubs; the pure-Python package `kestova_stochastic`
comes from python/kestova_stochastic. The metadata lives in pyproject.toml.

Environment variables:
  KEST_CMAKE_BUILD_DIR  CMake build folder to use (kept between installs, so a
                        second install only rebuilds what changed); default: a
                        folder inside setuptools' temporary build folder.
  KEST_BUILD_JOBS       parallel compile jobs (default 2).
"""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
STUB_DIR = ROOT / "python" / "stubs"
# Build order does not matter to CMake; the geometry module comes first because
# the stochastic module imports it.
MODULES = ("kestova_geometry_py_geometry", "kestova_stochastic_py_stochastic")


class CMakeExtension(Extension):
    """An extension module that CMake builds; setuptools compiles nothing itself."""

    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


def _find_built_module(build_dir: Path, name: str) -> Path:
    """The module file CMake produced (multi-config generators add a per-config folder)."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    candidates = sorted((build_dir / "python").rglob(name + suffix))
    if not candidates:
        candidates = sorted(p for p in (build_dir / "python").rglob(name + ".*")
                            if p.suffix in (".so", ".pyd"))
    if not candidates:
        raise RuntimeError(f"CMake did not produce the module {name} under {build_dir / 'python'}")
    return candidates[0]


def _write_stubs(target_root: Path) -> None:
    """Places each module's stub beside the module (for editors that look there)
    and as a stub-only package '<module>-stubs' (the form type checkers such as
    mypy look for in site-packages)."""
    for name in MODULES:
        stub = STUB_DIR / f"{name}.pyi"
        if not stub.is_file():
            raise RuntimeError(f"missing type stub {stub}")
        target_root.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(stub, target_root / f"{name}.pyi")
        stub_package = target_root / f"{name}-stubs"
        stub_package.mkdir(exist_ok=True)
        shutil.copyfile(stub, stub_package / "__init__.pyi")


def _check_build_folder(build_dir: Path) -> None:
    """A CMake folder serves one source folder only; say so plainly instead of
    letting CMake fail on a reused folder."""
    cache = build_dir / "CMakeCache.txt"
    if not cache.is_file():
        return
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith("CMAKE_HOME_DIRECTORY:"):
            source = Path(line.split("=", 1)[1])
            if source.resolve() != ROOT:
                raise RuntimeError(f"the CMake build folder {build_dir} belongs to the sources in {source}, "
                                   f"not {ROOT}; choose another KEST_CMAKE_BUILD_DIR")


class CMakeBuild(build_ext):
    def run(self) -> None:
        if not self.extensions:
            return
        build_dir = Path(os.environ.get("KEST_CMAKE_BUILD_DIR") or Path(self.build_temp) / "cmake").resolve()
        _check_build_folder(build_dir)
        jobs = os.environ.get("KEST_BUILD_JOBS", "2")
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DKEST_BUILD_TESTS=OFF",
            "-DKEST_BUILD_BENCHMARKS=OFF",
        ]
        build = ["cmake", "--build", str(build_dir), "--config", "Release", "-j", jobs,
                 "--target", *[ext.name for ext in self.extensions]]
        for command in (configure, build):
            print(" ".join(command), flush=True)
            subprocess.run(command, check=True)
        for ext in self.extensions:
            destination = Path(self.get_ext_fullpath(ext.name))
            destination.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(_find_built_module(build_dir, ext.name), destination)


class BuildPyWithStubs(build_py):
    def run(self) -> None:
        super().run()
        _write_stubs(Path(self.build_lib))


setup(
    ext_modules=[CMakeExtension(name) for name in MODULES],
    cmdclass={"build_ext": CMakeBuild, "build_py": BuildPyWithStubs},
    # Keep setuptools' own build tree apart from the CMake folders (build/, build-*).
    options={"build": {"build_base": "build-pip"}},
    zip_safe=False,
)
