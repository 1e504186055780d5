"""The README's code as written: its Python blocks run in order as one program in a fresh
interpreter, and each command of its shell blocks names a real tools/dev subcommand and options."""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
FENCED = re.compile(r"^```(\w*)\n(.*?)^```", re.MULTILINE | re.DOTALL)


def blocks(language):
    return [body for name, body in FENCED.findall((REPO / "README.md").read_text()) if name == language]


def test_python_blocks_run_in_order(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    log = tmp_path / "validation.log"
    env = dict(os.environ, PATH=f"{REPO / 'tests' / 'tools'}{os.pathsep}{os.environ['PATH']}",
               VK_KHRONOS_VALIDATION_LOG_FILENAME=str(log))
    program = "\n".join(blocks("python"))
    assert program.strip()
    result = subprocess.run([sys.executable, "-c", program], cwd=work, env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not log.exists() or log.read_text() == ""


def dev_subcommands():
    """The names the dispatching `case` at the end of tools/dev takes, internal ones aside."""
    script = (REPO / "tools" / "dev").read_text()
    dispatch = script[script.rindex('case "${1:-}" in'):]
    return set(re.findall(r"^    ([a-z]+)\)", dispatch, re.MULTILINE))


def bench_options():
    help_text = subprocess.run([sys.executable, str(REPO / "bench" / "bench.py"), "--help"], capture_output=True,
                               text=True, check=True, timeout=60).stdout
    listed = help_text[help_text.index("\noptions:\n"):]
    return set(re.findall(r"^  (?:-\w, )?(--[\w-]+)", listed, re.MULTILINE))


def shell_commands():
    return [shlex.split(line, comments=True) for block in blocks("sh") for line in block.splitlines()
            if shlex.split(line, comments=True)]


def test_shell_blocks_name_real_subcommands_and_options():
    subcommands, options = dev_subcommands(), bench_options()
    assert {"setup", "build", "test", "run", "bench", "shell"} <= subcommands
    commands = shell_commands()
    assert commands
    for words in commands:
        assert words[0] == "tools/dev" and len(words) > 1, words
        subcommand, rest = words[1], words[2:]
        assert subcommand in subcommands, words
        if subcommand == "bench":
            assert all(word in options for word in rest if word.startswith("-")), words
        elif subcommand == "run":
            assert rest and shutil.which(rest[0]), words
            assert all((REPO / word).exists() for word in rest[1:] if "/" in word and not word.startswith("-")), words
        else:
            assert rest == [], words
