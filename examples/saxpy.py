"""saxpy on the GPU with rizaro: y = a * x + y over a million floats, checked against NumPy."""

import os
import struct
import tempfile

import numpy as np

import rizaro

SAXPY = """
#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer X { float x[]; };
layout(set = 0, binding = 1) buffer Y { float y[]; };
layout(push_constant) uniform Params { float a; uint n; };

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < n) y[i] = a * x[i] + y[i];
}
"""


def main():
    n, a = 1 << 20, 2.5
    rng = np.random.default_rng(2026)
    x = rng.standard_normal(n, dtype=np.float32)
    y = rng.standard_normal(n, dtype=np.float32)

    instance = rizaro.Instance()  # keep it referenced: its devices live only as long as it does
    device = instance.create_device(0)

    # glslang runs in the working directory and leaves its source file there: use a scratch one.
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        shader = device.compile_glsl(SAXPY)
        os.chdir(here)

    # The push-constant block is (a, n); the pipeline keeps these bytes as its defaults.
    pipeline = device.create_pipeline(shader, "main", push_constants=struct.pack("<fI", a, n))
    x_buffer = device.allocate_buffer(x.nbytes)
    y_buffer = device.allocate_buffer(y.nbytes)
    x_buffer.copy_in(x)
    y_buffer.copy_in(y)

    pipeline.dispatch([(n + 63) // 64], [x_buffer, y_buffer])
    device.sync()

    result = np.empty_like(y)
    y_buffer.copy_out(result)
    expected = a * x + y
    if not np.allclose(result, expected, rtol=1e-6, atol=1e-6):
        raise SystemExit("saxpy: the GPU result differs from NumPy")
    print(f"saxpy: y = {a} * x + y over {n} floats in {pipeline.num_buffer_args} buffers, "
          f"{n // 64} workgroups of 64; matches NumPy (max error {np.abs(result - expected).max():.2e})")


if __name__ == "__main__":
    main()
