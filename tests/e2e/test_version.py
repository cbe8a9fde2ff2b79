from conftest import run_cli


def test_version_words_print_the_version_line():
    for word in ("version", "--version", "-v"):
        r = run_cli([word])
        assert r.returncode == 0
        assert r.stdout == "tarnwick version 1.0.0\n"
        assert r.stderr == ""


def test_version_ignores_further_arguments():
    r = run_cli(["version", "--port", "x"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "tarnwick version 1.0.0\n", "")


def test_only_the_first_argument_selects_a_command():
    # "-v" after "run" is a run flag, not the version word.
    r = run_cli(["run", "-v"])
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith("flag provided but not defined: -v\nUsage of run:\n")
