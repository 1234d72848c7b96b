"""The README's section "Analyse a network" runs, after the tutorial it
continues, and prints what it shows."""

import re

from kestova_stochastic import gis

from readme_sections import README, blocks, run_printing, run_tutorial, section


def test_analysis_section_runs_and_prints_what_it_shows(tmp_path, monkeypatch):
    text = section("Analyse a network")
    code = blocks(text)
    shown = blocks(text, "text")
    assert len(code) == len(shown) == 4
    monkeypatch.chdir(tmp_path)
    scope = run_tutorial()
    for block, output in zip(code, shown):
        assert run_printing(block, scope) == output
    for picture in ("ternary.png", "clusters.png", "traces.png"):
        assert (tmp_path / picture).stat().st_size > 0
    assert len(gis.read_fractures(tmp_path / "realization.gpkg")) == len(scope["pattern"])
    for picture in re.findall(r"!\[[^]]*\]\(([^)]+)\)", text):
        assert (README.parent / picture).stat().st_size > 0
