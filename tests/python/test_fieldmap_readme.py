"""The README's sections "Analyse a field map" and "From a map to a model" run on
the real maps and print what they show. They need the maps of ../shared/realdata
(next to the project, or where KESTOVA_REALDATA points); a clone without them skips."""

import os
import re
from pathlib import Path

import pytest

from readme_sections import README, blocks, run_printing, section

REALDATA = Path(os.environ.get("KESTOVA_REALDATA") or README.parent.parent / "shared" / "realdata")
pytestmark = pytest.mark.skipif(not (REALDATA / "KB7").is_dir() or not (REALDATA / "KB11").is_dir(),
                                reason=f"the real maps are not in {REALDATA}")


def run_section(title, tmp_path, monkeypatch):
    text = section(title)
    code = [block.replace("../shared/realdata", str(REALDATA)) for block in blocks(text)]
    shown = blocks(text, "text")
    assert len(code) == len(shown)
    monkeypatch.chdir(tmp_path)
    scope = {"__name__": "readme"}
    for block, output in zip(code, shown):
        assert run_printing(block, scope) == output
    for picture in re.findall(r"!\[[^]]*\]\(([^)]+)\)", text):
        assert (README.parent / picture).stat().st_size > 0
    return scope


def test_analyse_a_field_map(tmp_path, monkeypatch):
    run_section("Analyse a field map", tmp_path, monkeypatch)
    for picture in ("kb7_nodes.png", "kb7_ternary.png"):
        assert (tmp_path / picture).stat().st_size > 0


def test_from_a_map_to_a_model(tmp_path, monkeypatch):
    scope = run_section("From a map to a model", tmp_path, monkeypatch)
    assert (tmp_path / "kb11_model.png").stat().st_size > 0
    assert set(scope["found"].targets.p20) == {"ENE", "NNW"}
