"""The README's section "From field measurements to a model" runs, after the
tutorial it continues, and prints what it shows."""

import re

from readme_sections import README, blocks, run_printing, run_tutorial, section


def test_calibration_section_runs_and_prints_what_it_shows(tmp_path, monkeypatch):
    text = section("From field measurements to a model")
    code = blocks(text)
    shown = blocks(text, "text")
    assert len(code) == len(shown) == 2
    monkeypatch.chdir(tmp_path)
    scope = run_tutorial()
    for block, output in zip(code, shown):
        assert run_printing(block, scope) == output
    # What the text claims: every target met within the tolerance, known to it, and the
    # runner back at the calibrated values after the refused target.
    result, runner = scope["result"], scope["runner"]
    for item in result.targets:
        assert abs(item.relative_error) <= result.tolerance
        assert 2 * item.mcse <= result.tolerance * item.target
    for term, gamma in result.parameters.items():
        assert runner.model_parameter(term) == gamma
    assert (tmp_path / "calibrated.png").stat().st_size > 0
    for picture in re.findall(r"!\[[^]]*\]\(([^)]+)\)", text):
        assert (README.parent / picture).stat().st_size > 0
