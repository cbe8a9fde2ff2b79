from conftest import run_cli


def test_version_words_print_the_version_line():
    for word in ("version", "--version", "-v"):
        r = run_cli([word])
        assert r.returncode == 0
        assert r.stdout == "tarnwick version 1.0.0\n"
        assert r.stderr == ""
