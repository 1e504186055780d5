"""Shaders that need the device's core features: each is compiled, dispatched and checked, and the
session's validation log must stay empty (a feature the device did not enable is a finding)."""

import numpy as np
import pytest

HEADER = "#version 450\nlayout(local_size_x = 4) in;\n"
WORDS = "layout(set = 0, binding = 0) buffer Out { uint words[]; };\n"
INDICES = np.arange(4)

# (GLSL body after the header, dtype of the result, expected leading elements)
CASES = {
    "int16": (
        "#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require\n" + WORDS + """
void main() {
    uint i = gl_GlobalInvocationID.x;
    words[i] = uint(uint16_t(i + 1u) * uint16_t(40000u));
}""", np.uint32, (INDICES + 1) * 40000 % 65536),
    "int64": (
        "#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require\n" + WORDS + """
void main() {
    uint i = gl_GlobalInvocationID.x;
    uint64_t v = uint64_t(i + 1u) * 0x100000001ul;
    words[i] = uint(v >> 32) + uint(v & 0xfffffffful);
}""", np.uint32, 2 * (INDICES + 1)),
    "float64": (WORDS + """
void main() {
    uint i = gl_GlobalInvocationID.x;
    words[i] = uint(1.0lf / double(i + 1u) * 1.0e9lf);
}""", np.uint32, [int(1.0 / (i + 1) * 1.0e9) for i in INDICES]),
    "vulkan memory model, device scope": (
        "#pragma use_vulkan_memory_model\n#extension GL_KHR_memory_scope_semantics : require\n" + WORDS + """
void main() {
    uint i = gl_GlobalInvocationID.x;
    atomicAdd(words[0], i + 1u, gl_ScopeDevice, gl_StorageSemanticsNone, gl_SemanticsRelaxed);
    atomicStore(words[i + 1u], 2u * i, gl_ScopeDevice, gl_StorageSemanticsBuffer, gl_SemanticsRelease);
}""", np.uint32, [10, 0, 2, 4, 6]),
    "float16": (
        "#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require\n" + WORDS + """
void main() {
    uint i = gl_GlobalInvocationID.x;
    words[i] = uint(float(float16_t(i + 1u) * float16_t(0.5)) * 4.0);
}""", np.uint32, 2 * (INDICES + 1)),
    "int8": (
        "#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require\n" + WORDS + """
void main() {
    uint i = gl_GlobalInvocationID.x;
    words[i] = uint(uint8_t(i + 1u) * uint8_t(100u));
}""", np.uint32, (INDICES + 1) * 100 % 256),
    "16-bit storage": ("""#extension GL_EXT_shader_16bit_storage : require
layout(set = 0, binding = 0) buffer Out { uint16_t halves[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    halves[i] = uint16_t(1000u * i + 7u);
}""", np.uint16, 1000 * INDICES + 7),
    "8-bit storage": ("""#extension GL_EXT_shader_8bit_storage : require
layout(set = 0, binding = 0) buffer Out { uint8_t bytes[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    bytes[i] = uint8_t(50u * i + 1u);
}""", np.uint8, 50 * INDICES + 1),
    # Scalar layout packs vec3 at 12 bytes; std430 would space them 16 apart.
    "scalar block layout": ("""#extension GL_EXT_scalar_block_layout : require
layout(scalar, set = 0, binding = 0) buffer Out { vec3 points[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    points[i] = vec3(i, 2u * i, 3u * i);
}""", np.float32, np.outer(INDICES, [1, 2, 3]).ravel()),
    "subgroup extended types": ("""#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_EXT_shader_subgroup_extended_types_int16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
""" + WORDS + """
void main() {
    uint i = gl_GlobalInvocationID.x;
    words[i] = uint(subgroupAdd(uint16_t(i + 1u)));
}""", np.uint32, [10] * 4),
    "integer dot product": ("""#extension GL_EXT_integer_dot_product : require
""" + WORDS + """
void main() {
    uint i = gl_GlobalInvocationID.x;
    words[i] = dotEXT(uvec4(i, 1u, 2u, 3u), uvec4(5u, 6u, 7u, 8u));
}""", np.uint32, 5 * INDICES + 6 + 14 + 24),
}


@pytest.fixture(scope="module")
def out(device):
    buffer = device.allocate_buffer(64)
    yield buffer
    device.deallocate_buffer(buffer)


@pytest.mark.parametrize("name", CASES)
def test_shader_using_a_core_feature_runs(device, out, in_tmp_dir, name):
    body, dtype, expected = CASES[name]
    module = device.compile_glsl(HEADER + body)
    pipeline = device.create_pipeline(module, "main")
    out.copy_in(bytes(out.size))
    pipeline.dispatch([1], [out])
    device.sync()
    host = np.zeros(out.size // np.dtype(dtype).itemsize, dtype=dtype)
    out.copy_out(host)
    np.testing.assert_array_equal(host[:len(expected)], np.asarray(expected, dtype=dtype))
