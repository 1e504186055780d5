"""Pipelines and CL programs from Python: what construction accepts and refuses, how buffers land in
the reflected sets and bindings, push constants per dispatch, the CL program's pipeline map, and
the argument rules of the bound members."""

import gc
import os
import re
import struct

import numpy as np
import pytest

import rizaro

SPEC_COUNT = "Invalid number of spec constants supplied to shader!"
SPEC_WIDTH = "specification constants must all be 32-bit data types!"
PUSH_LENGTH = "Attempting to execute a shader that requires push constants without supplying push constants!"
DIMENSIONS = "workgroup size cannot have more than 3 dimensions!"
OTHER_DEVICE = ("Cannot invoke Pipeline::updateBuffers with buffer_ptr instances which do not belong to the "
                "same device as the Pipeline.")
DESTROYED_BUFFER = "Attempted to bind a destroyed buffer to Pipeline instance!"


def push_size_text(given, reflected):
    return (f"Size of push constant block provided ({given} bytes) does not match the size inferred from "
            f"reflection ({reflected} bytes)\n")


def words(*values):
    return struct.pack(f"{len(values)}I", *values)


HEADER = "#version 450\nlayout(local_size_x = 1) in;\n"

SHADERS = {
    # Invocation i writes i + 1 to word i.
    "plain": HEADER + """
layout(set = 0, binding = 0) buffer Out { uint words[]; };
void main() { words[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x + 1u; }
""",
    "spec": HEADER + """
layout(constant_id = 0) const uint A = 1u;
layout(constant_id = 1) const uint B = 1u;
layout(constant_id = 2) const uint C = 1u;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
void main() { words[0] = A; words[1] = B; words[2] = C; }
""",
    "push": HEADER + """
layout(push_constant) uniform Push { uint values[4]; } pc;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
void main() { for (int i = 0; i < 4; ++i) words[i] = pc.values[i]; }
""",
    # Each binding marks a word of its own, so one buffer may stand for several bindings.
    "two_sets": HEADER + """
layout(set = 0, binding = 0) buffer A { uint a[]; };
layout(set = 0, binding = 1) buffer B { uint b[]; };
layout(set = 1, binding = 0) buffer C { uint c[]; };
void main() { a[0] = 10u; b[1] = 20u; c[2] = 30u; }
""",
    # Binding 1 is declared but never used, so reflection leaves it out.
    "unused_binding": HEADER + """
layout(set = 0, binding = 0) buffer A { uint a[]; };
layout(set = 0, binding = 1) buffer B { uint b[]; };
layout(set = 0, binding = 2) buffer C { uint c[]; };
void main() { a[0] = 7u; c[0] = 9u; }
""",
    "no_bindings": HEADER + "void main() {}\n",
    "nine_sets": HEADER + "".join(
        f"layout(set = {s}, binding = 0) buffer B{s} {{ uint b{s}[]; }};\n" for s in range(9)) +
        "void main() {" + "".join(f" b{s}[0] = {s}u;" for s in range(9)) + " }\n",
    # Each invocation writes its workgroup's size as the digits x, y, z.
    "sized": """#version 450
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
void main() {
    if (gl_LocalInvocationIndex < words.length()) {
        words[gl_LocalInvocationIndex] = 100u * gl_WorkGroupSize.x + 10u * gl_WorkGroupSize.y + gl_WorkGroupSize.z;
    }
}
""",
    # Its defaults, 64 by 32, are more invocations than the device allows in one workgroup.
    "sized_default": """#version 450
layout(local_size_x = 64, local_size_x_id = 0, local_size_y = 32, local_size_y_id = 1) in;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
void main() { if (gl_LocalInvocationIndex < words.length()) words[gl_LocalInvocationIndex] = gl_WorkGroupSize.x; }
""",
    "huge_push": HEADER + """
layout(push_constant) uniform Push { uint values[128]; } pc;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
void main() { words[0] = pc.values[127]; }
""",
}

KERNELS = """
__kernel void ids(__global uint* out) {
    out[get_global_id(0)] = get_group_id(0) * 1000 + get_local_size(0);
}
__kernel void fill(__global uint* out, uint value) {
    out[get_global_id(0)] = value;
}
"""


@pytest.fixture(scope="module")
def modules(device, tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("glsl"))
        return {name: device.compile_glsl(source) for name, source in SHADERS.items()}


@pytest.fixture(scope="module")
def cl_module(device, tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("cl"))
        patch.setenv("PATH", f"{os.path.dirname(__file__)}/../tools{os.pathsep}{os.environ['PATH']}")
        return device.compile_cl(KERNELS)


@pytest.fixture(scope="module")
def out(device):
    """A 256-byte result buffer, filled with 0xff before each use."""
    buffer = device.allocate_buffer(256)
    yield buffer
    device.deallocate_buffer(buffer)


def cleared(buffer):
    buffer.copy_in(np.full(buffer.size, 0xff, dtype=np.uint8))
    return buffer


def read_words(buffer, count):
    host = np.zeros(buffer.size // 4, dtype=np.uint32)
    buffer.copy_out(host)
    return host[:count].tolist()


UNSET = 0xffffffff

# (module, specialization data, default push constants, expected error or None)
CONSTRUCTION = [
    ("plain", None, None, None),
    ("plain", b"", b"", None),
    ("plain", bytes(4), None, (RuntimeError, SPEC_COUNT)),
    ("plain", bytes(6), None, (RuntimeError, SPEC_WIDTH)),
    ("spec", words(7, 8, 9), None, None),
    ("spec", None, None, (RuntimeError, SPEC_COUNT)),
    ("spec", bytes(8), None, (RuntimeError, SPEC_COUNT)),
    ("spec", bytes(6), None, (RuntimeError, SPEC_WIDTH)),
    ("spec", bytes(16), None, (RuntimeError, SPEC_COUNT)),
    ("plain", None, bytes(8), (ValueError, push_size_text(8, 0))),
    ("push", None, None, (ValueError, push_size_text(0, 16))),
    ("push", None, bytes(12), (ValueError, push_size_text(12, 16))),
    ("push", bytes(4), bytes(12), (RuntimeError, SPEC_COUNT)),
    ("push", None, words(1, 2, 3, 4), None),
    ("no_bindings", None, None, None),
    ("nine_sets", None, None,
     (RuntimeError, re.compile(r"entry point uses 9 descriptor sets, more than the device can bind \(\d+\)!"))),
    ("huge_push", None, bytes(512),
     (RuntimeError, re.compile(r"push-constant block members end at byte 512, beyond the device's limit of \d+ bytes!"))),
]


@pytest.mark.parametrize("name, spec, push, expected", CONSTRUCTION)
def test_construction(device, modules, name, spec, push, expected):
    if expected is None:
        device.create_pipeline(modules[name], "main", spec, push)
        return
    error_type, message = expected
    with pytest.raises(error_type) as error:
        device.create_pipeline(modules[name], "main", spec, push)
    if isinstance(message, str):
        assert str(error.value) == message
    else:
        assert message.fullmatch(str(error.value))


def test_a_module_is_validated_once_whatever_its_pipelines(device, modules, cl_module):
    before = rizaro._validation_count()
    module = device.load_shader(modules["sized"].spv)
    assert rizaro._validation_count() == before + 1
    for size in [(1, 1, 1), (4, 2, 3), (8, 1, 1)]:
        device.create_pipeline(module, "main", words(*size))
    program = device.create_cl_program(cl_module)
    for local_size in [[1], [8], [64], [4, 4]]:
        program.get_pipeline("ids", local_size)
    program.get_pipeline("fill", [8], words(0))
    assert rizaro._validation_count() == before + 1


def test_missing_entry_point_is_refused(device, modules):
    with pytest.raises(RuntimeError) as error:
        device.create_pipeline(modules["plain"], "absent")
    assert str(error.value) == "SPIR-V reflection failed!"


def test_specialization_data_reaches_the_shader(device, modules, out):
    pipeline = device.create_pipeline(modules["spec"], "main", np.array([7, 8, 9], dtype=np.uint32))
    pipeline.dispatch([1], [cleared(out)])
    device.sync()
    assert read_words(out, 4) == [7, 8, 9, UNSET]


def test_group_counts_are_padded(device, modules, out):
    pipeline = device.create_pipeline(modules["plain"], "main")
    assert pipeline.num_buffer_args == 1
    pipeline.dispatch([5], [cleared(out)])
    device.sync()
    assert read_words(out, 6) == [1, 2, 3, 4, 5, UNSET]
    with pytest.raises(RuntimeError) as error:
        pipeline.dispatch([1, 1, 1, 1], [out])
    assert str(error.value) == DIMENSIONS


def test_dropped_pipeline_finishes_its_work(device, modules, out):
    device.create_pipeline(modules["plain"], "main").dispatch([3], [cleared(out)])
    gc.collect()
    device.sync()
    assert read_words(out, 4) == [1, 2, 3, UNSET]


def test_push_constants_per_dispatch(device, modules, out):
    pipeline = device.create_pipeline(modules["push"], "main", None, words(1, 2, 3, 4))
    for push, expected in [(None, [1, 2, 3, 4]), (words(5, 6, 7, 8), [5, 6, 7, 8]), (None, [1, 2, 3, 4])]:
        pipeline.dispatch([1], [cleared(out)], push)
        device.sync()
        assert read_words(out, 4) == expected


def test_wrong_push_constant_length_records_nothing(device, modules, out):
    pipeline = device.create_pipeline(modules["push"], "main", None, words(1, 2, 3, 4))
    sequence = device.create_sequence()
    sequence.record_pipeline(pipeline, [1], [cleared(out)], words(5, 6, 7, 8))
    # Had the refused recordings bound the set of `dropped`, deallocating it would leave the batch
    # naming a destroyed set and buffer, which the validation layer reports at submission.
    dropped = device.allocate_buffer(64)
    for wrong in [bytes(12), bytes(20)]:
        with pytest.raises(RuntimeError) as error:
            sequence.record_pipeline(pipeline, [1], [dropped], wrong)
        assert str(error.value) == PUSH_LENGTH
        with pytest.raises(RuntimeError) as error:
            pipeline.dispatch([1], [dropped], wrong)
        assert str(error.value) == PUSH_LENGTH
    device.deallocate_buffer(dropped)
    device.submit_sequence(sequence)
    device.sync()
    assert read_words(out, 4) == [5, 6, 7, 8]


def test_push_constants_without_a_block_are_ignored(device, modules, out):
    pipeline = device.create_pipeline(modules["plain"], "main")
    pipeline.dispatch([2], [cleared(out)], b"\x01\x02\x03")
    device.sync()
    assert read_words(out, 3) == [1, 2, UNSET]


@pytest.fixture
def three(device):
    buffers = [device.allocate_buffer(64) for _ in range(3)]
    yield buffers
    for buffer in buffers:
        device.deallocate_buffer(buffer)


def test_buffers_land_in_their_sets_and_bindings(device, modules, three):
    pipeline = device.create_pipeline(modules["two_sets"], "main")
    assert pipeline.num_buffer_args == 3
    pipeline.dispatch([1], [cleared(b) for b in three])
    device.sync()
    assert [read_words(b, 3) for b in three] == [[10, UNSET, UNSET], [UNSET, 20, UNSET], [UNSET, UNSET, 30]]
    # One buffer for all three bindings.
    pipeline.dispatch([1], [cleared(three[0])] * 3)
    device.sync()
    assert read_words(three[0], 3) == [10, 20, 30]


def test_binding_left_out_by_reflection_keeps_the_others_in_place(device, modules, three):
    pipeline = device.create_pipeline(modules["unused_binding"], "main")
    assert pipeline.num_buffer_args == 2
    pipeline.dispatch([1], [cleared(three[0]), cleared(three[1])])
    device.sync()
    assert (read_words(three[0], 1), read_words(three[1], 1)) == ([7], [9])


def test_entry_point_without_bindings_runs(device, modules):
    pipeline = device.create_pipeline(modules["no_bindings"], "main")
    assert pipeline.num_buffer_args == 0
    pipeline.dispatch([2, 2], [])
    device.sync()


def test_buffer_refusals(device, modules, three):
    pipeline = device.create_pipeline(modules["two_sets"], "main")
    gone = device.allocate_buffer(64)
    device.deallocate_buffer(gone)
    cases = [
        (three + three[:1], ValueError, "Expected 3 buffers to be passed, got 4 instead.\n"),
        (three[:2], ValueError, "Expected 3 buffers to be passed, got 2 instead.\n"),
        ([three[0], gone, three[2]], RuntimeError, DESTROYED_BUFFER),
        ([three[0], three[1], three[2].view(4)], RuntimeError,
         "Cannot bind a buffer at offset 4: storage buffers must be bound at a multiple of 16 bytes on this "
         "device!"),
    ]
    for buffers, error_type, message in cases:
        with pytest.raises(error_type) as error:
            pipeline.dispatch([1], buffers)
        assert str(error.value) == message
    # An aligned view binds.
    pipeline.dispatch([1], [three[0], three[1], three[2].view(16)])
    device.sync()


OBJECTS = np.empty(4, dtype=object)


@pytest.mark.parametrize("call", [
    lambda device, modules, cl, out: device.create_pipeline(modules["spec"], "main", spec_constants=OBJECTS),
    lambda device, modules, cl, out: device.create_pipeline(modules["push"], "main", push_constants=OBJECTS),
    lambda device, modules, cl, out: device.create_pipeline(modules["push"], "main", None, bytes(16)).dispatch(
        [1], [out], OBJECTS),
    lambda device, modules, cl, out: device.create_sequence().record_pipeline(
        device.create_pipeline(modules["push"], "main", None, bytes(16)), [1], [out], OBJECTS),
    lambda device, modules, cl, out: device.create_cl_program(cl).get_pipeline("ids", [1], OBJECTS),
    lambda device, modules, cl, out: device.create_cl_program(cl).dispatch("ids", [1], [1], [out], OBJECTS),
], ids=["specialization", "default push", "dispatch push", "recorded push", "CL pipeline push", "CL dispatch push"])
def test_byte_data_holding_python_objects_refused(device, modules, cl_module, out, call):
    with pytest.raises(BufferError, match="^host data must not hold Python objects$"):
        call(device, modules, cl_module, cleared(out))
    device.sync()
    assert read_words(out, 4) == [UNSET] * 4


@pytest.fixture(scope="module")
def two_devices():
    """The one lavapipe device opened twice, through an Instance of its own."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("VORN_VISIBLE_DEVICES", "0,0")
        instance = rizaro.Instance()
    yield instance.create_device(0), instance.create_device(1)
    del instance
    gc.collect()


def test_objects_of_another_device_are_refused(two_devices, modules, tmp_path, monkeypatch):
    first, second = two_devices
    monkeypatch.chdir(tmp_path)
    module = first.compile_glsl(SHADERS["plain"])
    pipeline = first.create_pipeline(module, "main")
    foreign = second.allocate_buffer(64)
    with pytest.raises(RuntimeError) as error:
        pipeline.dispatch([1], [foreign])
    assert str(error.value) == OTHER_DEVICE
    with pytest.raises(RuntimeError) as error:
        second.create_pipeline(module, "main")
    assert str(error.value) == "cannot create pipeline from a shader module of another device!"
    sequence = second.create_sequence()
    with pytest.raises(RuntimeError) as error:
        sequence.record_pipeline(pipeline, [1], [foreign])
    assert str(error.value) == "cannot record a pipeline of another device!"
    second.deallocate_buffer(foreign)


def test_objects_of_a_destroyed_device_are_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    instance = rizaro.Instance()
    device = instance.create_device(0)
    module = device.compile_glsl(SHADERS["plain"])
    pipeline = device.create_pipeline(module, "main")
    program = device.create_cl_program(module)
    spirv = module.spv
    del instance
    gc.collect()
    assert device.destroyed
    cases = [
        (lambda: device.create_pipeline(module, "main"), "cannot create pipeline with destroyed device!"),
        (lambda: device.load_shader(spirv), "cannot load shader with destroyed device!"),
        (lambda: device.compile_glsl(SHADERS["plain"]), "cannot compile shader with destroyed device!"),
        (lambda: device.create_cl_program(module), "cannot create CL program with destroyed device!"),
        (lambda: program.get_pipeline("main", [1]), "cannot create pipeline with destroyed device!"),
        (lambda: pipeline.dispatch([1], []), "cannot dispatch a destroyed pipeline!"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == message
    # What needs no Vulkan call still answers.
    assert (module.spv, pipeline.num_buffer_args) == (spirv, 1)


def test_cl_program_keeps_one_pipeline_per_kernel_and_local_size(device, cl_module):
    program = device.create_cl_program(cl_module)
    first = program.get_pipeline("ids", [64])
    assert program.get_pipeline("ids", [64]) is first
    assert program.get_pipeline("ids", [64, 1, 1]) is first
    assert program.get_pipeline(entry_point="ids", local_size=(64, 1)) is first
    assert program.get_pipeline("ids", [32]) is not first
    assert program.get_pipeline("fill", [64], words(0)) is not first
    with pytest.raises(RuntimeError) as error:
        program.get_pipeline("ids", [64, 1, 1, 1])
    assert str(error.value) == DIMENSIONS
    with pytest.raises(RuntimeError) as error:
        program.get_pipeline("absent", [64])
    assert str(error.value) == "SPIR-V reflection failed!"
    with pytest.raises(ValueError) as error:
        program.get_pipeline("fill", [16])
    assert str(error.value) == push_size_text(0, 4)
    assert program.get_pipeline("fill", [16], words(3)).num_buffer_args == 1


def test_cl_dispatch_takes_global_size_as_group_counts(device, cl_module, out):
    program = device.create_cl_program(cl_module)
    program.dispatch("ids", [4], [8], [cleared(out)])
    device.sync()
    expected = [group * 1000 + 8 for group in range(4) for _ in range(8)]
    assert read_words(out, 64) == expected + [UNSET] * 32


def test_cl_pipeline_keeps_its_first_default_push_constants(device, cl_module, out):
    program = device.create_cl_program(cl_module)
    pipeline = program.get_pipeline("fill", [2], words(42))
    assert program.get_pipeline("fill", [2], words(99)) is pipeline
    program.dispatch("fill", [2], [2], [cleared(out)], words(99))
    device.sync()
    assert read_words(out, 5) == [99] * 4 + [UNSET]
    pipeline.dispatch([1], [cleared(out)])
    device.sync()
    assert read_words(out, 3) == [42, 42, UNSET]


# Calls refused by the argument conversion, before the runtime is entered.
BINDING_REFUSALS = [
    ("create_pipeline None module", lambda d, m, p, c, b: d.create_pipeline(None, "main")),
    ("create_pipeline None entry point", lambda d, m, p, c, b: d.create_pipeline(m, None)),
    ("create_pipeline str data", lambda d, m, p, c, b: d.create_pipeline(m, "main", "data")),
    ("create_cl_program keyword", lambda d, m, p, c, b: d.create_cl_program(shader_module=m)),
    ("create_cl_program None", lambda d, m, p, c, b: d.create_cl_program(None)),
    ("dispatch None buffer", lambda d, m, p, c, b: p.dispatch([1], [None])),
    ("dispatch None buffers", lambda d, m, p, c, b: p.dispatch([1], None)),
    ("dispatch str workgroup", lambda d, m, p, c, b: p.dispatch("1", [b])),
    ("dispatch negative count", lambda d, m, p, c, b: p.dispatch([-1], [b])),
    ("dispatch count beyond 32 bits", lambda d, m, p, c, b: p.dispatch([1 << 32], [b])),
    ("dispatch_pipeline keyword", lambda d, m, p, c, b: d.dispatch_pipeline(p, [1], buffers=[b])),
    ("get_pipeline None entry point", lambda d, m, p, c, b: c.get_pipeline(None, [1])),
    ("cl dispatch None buffer", lambda d, m, p, c, b: c.dispatch("main", [1], [1], [None])),
    ("record_pipeline None pipeline", lambda d, m, p, c, b: d.create_sequence().record_pipeline(None, [1], [b])),
]


@pytest.mark.parametrize("call", [row[1] for row in BINDING_REFUSALS], ids=[row[0] for row in BINDING_REFUSALS])
def test_binding_refusals(device, modules, out, call):
    module = modules["plain"]
    pipeline = device.create_pipeline(module, "main")
    program = device.create_cl_program(module)
    with pytest.raises(TypeError):
        call(device, module, pipeline, program, out)


def test_non_contiguous_data_is_refused(device, modules):
    strided = np.arange(6, dtype=np.uint32)[::2]
    with pytest.raises(BufferError):
        device.create_pipeline(modules["spec"], "main", strided)


def test_members_take_their_parameter_names(device, modules, out):
    pipeline = device.create_pipeline(shader_module=modules["push"], entry_point="main",
                                      spec_constants=None, push_constants=words(1, 1, 1, 1))
    pipeline.dispatch(workgroup=[1], buffers=[cleared(out)], push_constants=words(4, 3, 2, 1))
    device.sync()
    assert read_words(out, 4) == [4, 3, 2, 1]


@pytest.mark.parametrize("groups, axis", [([65536], 0), ([1, 65536], 1), ([1, 1, 65536], 2)])
def test_group_counts_beyond_the_device_limit_are_refused(device, modules, out, groups, axis):
    pipeline = device.create_pipeline(modules["plain"], "main")
    with pytest.raises(RuntimeError) as error:
        pipeline.dispatch(groups, [out])
    assert str(error.value) == f"group count 65536 in dimension {axis} exceeds the device's limit of 65535!"


WORKGROUP_LIMITS = "local size does not fit the device's workgroup limits!"
OP_DECORATE = 71
SPEC_ID = 1


def without_spec_ids(code):
    """The module with its SpecId decorations removed: its constants keep their defaults."""
    values = struct.unpack(f"{len(code) // 4}I", code)
    kept, index = list(values[:5]), 5
    while index < len(values):
        count = values[index] >> 16
        if not (values[index] & 0xFFFF == OP_DECORATE and values[index + 2] == SPEC_ID):
            kept.extend(values[index:index + count])
        index += count
    return words(*kept)


@pytest.mark.parametrize("size", [(0, 1, 1), (1, 0, 1), (1, 1, 0), (1025, 1, 1), (1, 1025, 1), (1, 1, 2048),
                                  (64, 32, 1), (2, 2, 257)])
def test_specialized_workgroup_sizes_beyond_the_limits_are_refused(device, modules, size):
    with pytest.raises(RuntimeError) as error:
        device.create_pipeline(modules["sized"], "main", words(*size))
    assert str(error.value) == WORKGROUP_LIMITS


@pytest.mark.parametrize("size", [(1024, 1, 1), (1, 1024, 1), (32, 32, 1), (4, 2, 3)])
def test_specialized_workgroup_sizes_within_the_limits_run(device, modules, out, size):
    device.create_pipeline(modules["sized"], "main", words(*size)).dispatch([1], [cleared(out)])
    device.sync()
    digits = 100 * size[0] + 10 * size[1] + size[2]
    invocations = min(size[0] * size[1] * size[2], out.size // 4)
    assert read_words(out, invocations) == [digits] * invocations


def test_defaults_of_constants_without_data_size_the_workgroup(device, modules):
    with pytest.raises(RuntimeError) as error:
        device.create_pipeline(device.load_shader(without_spec_ids(modules["sized_default"].spv)), "main")
    assert str(error.value) == WORKGROUP_LIMITS
    # With their IDs the constants take the data given instead.
    device.create_pipeline(modules["sized_default"], "main", words(8, 8))


@pytest.mark.parametrize("local_size", [[0], [2048], [1, 2048], [1, 1, 2048], [64, 64]])
def test_cl_local_sizes_beyond_the_workgroup_limits_are_refused(device, cl_module, local_size):
    program = device.create_cl_program(cl_module)
    with pytest.raises(RuntimeError) as error:
        program.get_pipeline("ids", local_size)
    assert str(error.value) == WORKGROUP_LIMITS
