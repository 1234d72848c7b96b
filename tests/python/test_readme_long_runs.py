"""The README's section on long runs runs after the tutorial it continues, and
its acceptance table is the one the run gives."""

from readme_sections import blocks, run_printing, run_tutorial, section


def test_long_runs_section_runs_and_prints_its_acceptance_table(tmp_path, monkeypatch):
    text = section("Long runs")
    code = blocks(text)
    shown = blocks(text, "text")
    assert len(code) == 5 and len(shown) == 1
    monkeypatch.chdir(tmp_path)
    scope = run_tutorial()
    files_before = {path: path.read_bytes() for path in (tmp_path / "run").iterdir()}
    printed = [run_printing(block, scope) for block in code]
    assert printed[2] == shown[0]
    assert printed[3].startswith("50 ('NE', 'NW') ")
    assert printed[4] == "[1, 2]\n"
    # The section's runs wrote nothing: the tutorial's files are as they were.
    assert {path: path.read_bytes() for path in (tmp_path / "run").iterdir()} == files_before
