"""Every test session runs with the Khronos validation layer on; any finding in its log fails the
session, even when every test passed. Devices are shared: one per test module."""

import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import pytest

VALIDATION_LOG = pathlib.Path(tempfile.gettempdir()) / f"rizaro-validation-{os.getpid()}.log"
os.environ["VK_INSTANCE_LAYERS"] = "VK_LAYER_KHRONOS_validation"
os.environ["VK_KHRONOS_VALIDATION_LOG_FILENAME"] = str(VALIDATION_LOG)
# Synchronization validation: lavapipe runs work serially, so a missing barrier never shows in the data.
os.environ["VK_KHRONOS_VALIDATION_VALIDATE_SYNC"] = "true"
os.environ["VK_KHRONOS_VALIDATION_SYNCVAL_SHADER_ACCESSES_HEURISTIC"] = "true"
VALIDATION_LOG.unlink(missing_ok=True)

TEST_TOOLS = pathlib.Path(__file__).resolve().parent.parent / "tools"

import rizaro  # noqa: E402  (imported after the layer is configured)


def pytest_sessionfinish(session, exitstatus):
    findings = VALIDATION_LOG.read_text() if VALIDATION_LOG.exists() else ""
    VALIDATION_LOG.unlink(missing_ok=True)
    if findings.strip():
        session.config.pluginmanager.get_plugin("terminalreporter").write_line(
            "The validation layer reported findings:\n" + findings, red=True)
        session.exitstatus = 1


def run_child(code, *args, cwd, timeout=300):
    """Runs `code` in a child interpreter in `cwd`, with a validation log of its own, so that a crash
    ends only the child. The child may write what it works on to current.txt: a hang or an exit
    other than 0 (a negative one is the signal that ended it) fails the test and names that input.
    Returns the finished child and the log's findings."""
    log = cwd / "validation.log"
    current = cwd / "current.txt"
    env = dict(os.environ, VK_KHRONOS_VALIDATION_LOG_FILENAME=str(log))

    def working_on():
        return current.read_text() if current.exists() else "no input"

    try:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], cwd=cwd, env=env,
                                capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung on " + working_on())
    assert result.returncode == 0, f"exit {result.returncode} on {working_on()}\n{result.stderr}"
    return result, log.read_text() if log.exists() else ""


@pytest.fixture(scope="module")
def instance():
    return rizaro.Instance()


@pytest.fixture(scope="module")
def device(instance):
    return instance.create_device(0)


@pytest.fixture
def clspv_on_path(monkeypatch):
    """Puts the project's stand-in for clspv first on PATH."""
    monkeypatch.setenv("PATH", f"{TEST_TOOLS}{os.pathsep}{os.environ['PATH']}")


@pytest.fixture
def in_tmp_dir(tmp_path, monkeypatch):
    """The compilers write their temporary files into the working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
