"""The README's example runs as a new user would run it and checks itself against NumPy."""

import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "saxpy.py"


def test_saxpy_example_matches_numpy(tmp_path):
    workdir = tmp_path / "work"
    workdir.mkdir()
    log = tmp_path / "validation.log"
    env = dict(os.environ, VK_KHRONOS_VALIDATION_LOG_FILENAME=str(log))
    result = subprocess.run([sys.executable, str(EXAMPLE)], cwd=workdir, env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "matches NumPy" in result.stdout
    assert list(workdir.iterdir()) == []
    assert not log.exists() or log.read_text() == ""
