"""Shader modules from Python: SPIR-V bytes and files turned into words, the refusal of code that
cannot be SPIR-V, the argument types each loader takes, and the two compilers, also run by several
processes in one working directory."""

import os
import pathlib
import subprocess
import sys

import pytest

import rizaro

SHORT = "SPIR-V code must hold at least 5 words!"
NO_MAGIC = "SPIR-V code does not begin with the SPIR-V magic number!"

DOUBLER = """#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer In { uint a[]; };
layout(set = 0, binding = 1) buffer Out { uint b[]; };
void main() { b[gl_GlobalInvocationID.x] = 2u * a[gl_GlobalInvocationID.x]; }
"""

KERNELS = """
__kernel void scale(__global float* data, __global float* out, float factor) {
    int i = get_global_id(0);
    out[i] = data[i] * factor;
}
__kernel void fill(__global uint* out) {
    out[get_global_id(0)] = 5;
}
"""


@pytest.fixture(scope="module")
def spirv(device, tmp_path_factory):
    """The SPIR-V of a small GLSL shader, compiled once through the device."""
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("glsl"))
        return device.compile_glsl(DOUBLER).spv


def test_spirv_round_trips_through_bytes(device, spirv):
    assert spirv[:4] == (0x07230203).to_bytes(4, "little")
    assert len(spirv) % 4 == 0
    assert device.load_shader(spirv).spv == spirv
    # Up to three bytes after the last whole word are not part of the code.
    assert device.load_shader(spirv + b"\x01\x02").spv == spirv


class Words(bytes):
    pass


def test_bytes_subclass_is_accepted(device, spirv):
    assert device.load_shader(Words(spirv)).spv == spirv


@pytest.mark.parametrize("code, message", [
    (b"", SHORT),
    (b"\x03\x02", SHORT),
    ((0x07230203).to_bytes(4, "little") * 4 + b"\x00\x00\x00", SHORT),
    ((0x03022307).to_bytes(4, "little") + bytes(16), NO_MAGIC),
    (bytes(20), NO_MAGIC),
], ids=["empty", "less than a word", "four words", "byte-swapped magic", "zeros"])
def test_code_that_cannot_be_spirv_is_refused(device, code, message):
    with pytest.raises(RuntimeError) as error:
        device.load_shader(code)
    assert str(error.value) == message


def test_file_round_trips(device, spirv, tmp_path):
    exact = tmp_path / "exact.spv"
    exact.write_bytes(spirv)
    assert device.load_shader_from_path(str(exact)).spv == spirv
    stray = tmp_path / "stray.spv"
    stray.write_bytes(spirv + b"\xff\xff\xff")
    assert device.load_shader_from_path(str(stray)).spv == spirv


@pytest.mark.parametrize("suffix", ["\0", "\0.bak", "\0/../other.spv"])
def test_path_with_a_nul_byte_is_refused_whole(device, spirv, tmp_path, suffix):
    # The part before the NUL names a loadable file, which must not be what gets loaded.
    shader = tmp_path / "shader.spv"
    shader.write_bytes(spirv)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        device.load_shader_from_path(str(shader) + suffix)


@pytest.mark.parametrize("name", ["missing.spv", "directory", "empty.spv"])
def test_path_without_words_is_refused(device, tmp_path, name):
    (tmp_path / "directory").mkdir()
    (tmp_path / "empty.spv").write_bytes(b"")
    with pytest.raises(RuntimeError) as error:
        device.load_shader_from_path(str(tmp_path / name))
    assert str(error.value) == SHORT


@pytest.mark.parametrize("call", [
    lambda device, spirv: device.load_shader(bytearray(spirv)),
    lambda device, spirv: device.load_shader(memoryview(spirv)),
    lambda device, spirv: device.load_shader(None),
    lambda device, spirv: device.load_shader(spirv=spirv),
    lambda device, spirv: device.load_shader_from_path(pathlib.Path("shader.spv")),
    lambda device, spirv: device.load_shader_from_path(b"shader.spv"),
    lambda device, spirv: device.load_shader_from_path(path="shader.spv"),
    lambda device, spirv: device.compile_glsl(DOUBLER.encode()),
    lambda device, spirv: device.compile_glsl(src=DOUBLER),
    lambda device, spirv: device.compile_cl(None),
    lambda device, spirv: device.compile_cl(src=KERNELS),
], ids=["load bytearray", "load memoryview", "load None", "load keyword", "path object", "path bytes",
        "path keyword", "glsl bytes", "glsl keyword", "cl None", "cl keyword"])
def test_wrong_argument_types_are_refused(device, spirv, in_tmp_dir, call):
    with pytest.raises(TypeError):
        call(device, spirv)
    assert not (in_tmp_dir / "tmp.comp").exists()
    assert not (in_tmp_dir / "tmp.cl").exists()


def test_broken_glsl_is_refused(device, in_tmp_dir):
    with pytest.raises(RuntimeError) as error:
        device.compile_glsl("#version 450\nvoid main() { undeclared = 1; }\n")
    assert str(error.value) == "compile with glslang failed!"


@pytest.mark.parametrize("source", [KERNELS, KERNELS.encode(), bytearray(KERNELS.encode())],
                         ids=["str", "bytes", "bytearray"])
def test_compiled_cl_kernels_reflect_their_arguments(device, clspv_on_path, in_tmp_dir, source):
    module = device.compile_cl(source)
    local_size = (64).to_bytes(4, "little") + (1).to_bytes(4, "little") * 2
    scale = device.create_pipeline(module, "scale", local_size, bytes(4))
    fill = device.create_pipeline(module, "fill", local_size)
    assert (scale.num_buffer_args, fill.num_buffer_args) == (2, 1)


def test_broken_cl_is_refused(device, clspv_on_path, in_tmp_dir):
    with pytest.raises(RuntimeError) as error:
        device.compile_cl("int not_a_kernel;")
    assert str(error.value) == "compile with clspv failed!"


@pytest.mark.parametrize("member, error_type", [
    ("compile_cl", TypeError),
    ("compile_glsl", UnicodeEncodeError),
    ("load_shader_from_path", UnicodeEncodeError),
])
def test_lone_surrogates_are_refused(device, in_tmp_dir, member, error_type):
    with pytest.raises(error_type):
        getattr(device, member)("\udc80")
    assert not (in_tmp_dir / "tmp.comp").exists()


# Compiles its share of tagged shaders, GLSL and OpenCL C in turn, and runs each: every dispatch must
# write the tag of the shader this worker compiled. The workers start compiling together.
TAGGING_WORKER = r'''
import pathlib
import struct
import sys
import time

import numpy as np
import rizaro

worker, workers, compiles = map(int, sys.argv[1:])
GLSL = """#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Out { uint tag; };
void main() { tag = %du; }
"""
CL = "__kernel void tag(__global uint* out) { out[get_global_id(0)] = %d; }"

instance = rizaro.Instance()
device = instance.create_device(0)
out = device.allocate_buffer(4)
pathlib.Path(f"ready-{worker}").touch()
deadline = time.monotonic() + 120
while len(list(pathlib.Path().glob("ready-*"))) < workers:
    assert time.monotonic() < deadline, "the other workers never started"
    time.sleep(0.01)
for i in range(compiles):
    tag = worker * 1000 + i
    if i % 2:
        pipeline = device.create_pipeline(device.compile_cl(CL % tag), "tag", struct.pack("3I", 1, 1, 1))
    else:
        pipeline = device.create_pipeline(device.compile_glsl(GLSL % tag), "main")
    pipeline.dispatch([1], [out])
    device.sync()
    seen = np.zeros(1, dtype=np.uint32)
    out.copy_out(seen)
    assert seen[0] == tag, f"compile {i} of worker {worker} ran the shader tagged {seen[0]}"
'''


def test_processes_compiling_in_one_directory_get_their_own_shaders(clspv_on_path, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    workers = []
    for worker in (1, 2, 3):
        env = dict(os.environ, VK_KHRONOS_VALIDATION_LOG_FILENAME=str(tmp_path / f"validation-{worker}.log"))
        with open(tmp_path / f"worker-{worker}.txt", "w") as output:
            workers.append(subprocess.Popen([sys.executable, "-c", TAGGING_WORKER, str(worker), "3", "30"],
                                            cwd=shared, env=env, stdout=output, stderr=subprocess.STDOUT))
    try:
        for process in workers:
            process.wait(timeout=300)
    finally:
        for process in workers:
            process.kill()
            process.wait()
    for worker, process in enumerate(workers, start=1):
        # A negative exit is the signal that ended the worker.
        assert process.returncode == 0, (f"worker {worker} exit {process.returncode}\n"
                                         + (tmp_path / f"worker-{worker}.txt").read_text())
        log = tmp_path / f"validation-{worker}.log"
        assert not log.exists() or log.read_text() == ""
