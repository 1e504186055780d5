"""Every test session runs with the Khronos validation layer on; any finding in its log fails the
session, even when every test passed. Devices are shared: one per test module."""

import os
import pathlib
import tempfile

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
