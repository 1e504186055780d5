"""Python objects may be dropped in any order, and the interpreter may exit with work in flight."""

import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

SETUP = """
import gc, struct
import numpy as np
import rizaro
GLSL = '''
#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Data { float values[]; };
layout(push_constant) uniform Push { float step; };
void main() { values[gl_GlobalInvocationID.x] += step; }
'''
instance = rizaro.Instance()
device = instance.create_device(0)
module = device.compile_glsl(GLSL)
pipeline = device.create_pipeline(module, "main", push_constants=struct.pack("f", 1.0))
buffer = device.allocate_buffer(1 << 20)
view = buffer.view(4096)
sequence = device.create_sequence()
sequence.record_pipeline(pipeline, [16], [view])
"""

OBJECTS = ["instance", "device", "module", "pipeline", "buffer", "view", "sequence"]


def run(body, tmp_path):
    """Runs SETUP and body in a fresh interpreter; its validation findings go to a log of its own."""
    log = tmp_path / "validation.log"
    env = dict(os.environ, VK_KHRONOS_VALIDATION_LOG_FILENAME=str(log))
    result = subprocess.run([sys.executable, "-c", SETUP + textwrap.dedent(body)], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=300)
    findings = log.read_text() if log.exists() else ""
    return result, findings


def test_a_temporary_pipeline_dispatches_and_syncs(device, in_tmp_dir):
    module = device.compile_glsl(SETUP.split("'''")[1])
    data = device.allocate_buffer(4 * 64)
    data.copy_in(np.zeros(64, dtype=np.float32))
    device.create_pipeline(module, "main", push_constants=struct.pack("f", 2.5)).dispatch([1], [data])
    device.sync()
    result = np.empty(64, dtype=np.float32)
    data.copy_out(result)
    assert (result == 2.5).all()


@pytest.mark.parametrize("order", [
    OBJECTS,
    list(reversed(OBJECTS)),
    ["device", "instance", "sequence", "view", "module", "buffer", "pipeline"],
    ["pipeline", "sequence", "instance", "buffer", "device", "view", "module"],
])
@pytest.mark.parametrize("submitted", [False, True], ids=["recorded", "in flight"])
def test_dropping_every_object_in_any_order_is_clean(tmp_path, order, submitted):
    body = "device.submit_sequence(sequence)\n" if submitted else ""
    body += "".join(f"del {name}\ngc.collect()\n" for name in order)
    body += "print('done')\n"
    result, findings = run(body, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("done")
    assert findings == ""


def test_exiting_with_work_in_flight_is_clean(tmp_path):
    body = """
    for _ in range(8):
        pipeline.dispatch([16], [buffer])
    device.submit_sequence(sequence)
    """
    result, findings = run(body, tmp_path)
    assert result.returncode == 0, result.stderr
    assert findings == ""
