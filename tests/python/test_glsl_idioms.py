"""Everyday GLSL, as ported kernels use it: each idiom is compiled by glslang, dispatched, and its
buffers compared with NumPy. A valid idiom that is refused or gives other data is a failure.

The rows run in this interpreter: each is a module glslang made from valid GLSL and the validator
accepted at load, and none touches what is known to bring a driver down (arrays sized 0, matrices of
0 rows, device addresses); a module of that kind that the runtime mishandles raises."""

import struct
from dataclasses import dataclass, field

import numpy as np
import pytest

N = 128  # invocations of most rows: two workgroups of 64
RNG = np.random.default_rng(25)


@dataclass
class Idiom:
    """A shader, the initial contents of its buffers (bindings 0, 1, ... of set 0), and the contents
    `expected` gives for each buffer from what the dispatch left there (None: not checked)."""
    source: str
    buffers: list
    expected: object
    groups: list = field(default_factory=lambda: [N // 64])
    spec: bytes = None
    push: bytes = None


HEADER = "#version 450\nlayout(local_size_x = 64) in;\n"

INDEX = RNG.integers(0, 5, N).astype(np.uint32)
SCALAR_TABLE = np.array([1.0, 2.0, 7.0, -3.5, 0.25], dtype=np.float32)

VEC4_TABLE = np.array([[1, 0, 0, 1], [0, 0.5, 1, 1], [0.25, 0.75, 0.125, 0]], dtype=np.float32)
INDEX3 = INDEX % 3

ENTRY_WEIGHTS = np.array([0.5, 2.0, -1.5], dtype=np.float32)
ENTRY_CODES = np.array([3, 5, 7], dtype=np.float32)
ENTRY_DELTAS = np.array([-1, 4, 0], dtype=np.float32)

GRID = np.array([[1, 2, 3, 4], [-5, 6, -7, 8], [9, 10, 11, -12]], dtype=np.int32)
CELLS = np.stack([RNG.integers(0, 3, N), RNG.integers(0, 4, N)], axis=1).astype(np.uint32)

DATA = RNG.integers(0, 1000, N).astype(np.uint32)
DATA8 = RNG.integers(0, 1000, 8 * N).astype(np.uint32)
FLOATS = RNG.uniform(-4, 4, N).astype(np.float32)


def local_history(data8, index):
    """What the local-array shader computes: a rotated history of eight products, read twice."""
    result = np.zeros(N, dtype=np.uint32)
    for i in range(N):
        history = np.zeros(8, dtype=np.uint32)
        for j in range(8):
            history[(j + index[i]) % 8] = data8[8 * i + j] * (j + 1)
        result[i] = history[index[i] % 8] + 100 * history[(index[i] + 5) % 8]
    return result


# std430: a struct of float[4] and a uint has stride 20; the block's float weights[4] come first.
SERIES = np.dtype({"names": ["values", "count"], "formats": [("<f4", 4), "<u4"], "offsets": [0, 16],
                   "itemsize": 20})
WEIGHTS = np.array([0.5, -1.0, 2.0, 0.25], dtype=np.float32)
SERIES_DATA = np.zeros(N, dtype=SERIES)
SERIES_DATA["values"] = RNG.uniform(-8, 8, (N, 4)).astype(np.float32)
SERIES_DATA["count"] = RNG.integers(0, 5, N)


def weighted_sums(series):
    sums = np.zeros(N, dtype=np.float32)
    for i, (values, count) in enumerate(zip(series["values"], series["count"])):
        for k in range(count):
            sums[i] = np.float32(sums[i] + values[k] * WEIGHTS[k])
    return sums


def visited(data4):
    """What the nested inout calls compute: per four words the sum (odd multiples of 3 kept, others
    doubled), the count, and the first two words in order."""
    quads = data4.reshape(N, 4)
    sums = np.where(quads % 3 != 0, 2 * quads, quads).sum(axis=1)
    return np.stack([sums, np.full(N, 4), quads[:, :2].min(axis=1), quads[:, :2].max(axis=1)],
                    axis=1).astype(np.uint32)


def subgroup_sums(outputs):
    """Expected subgroupAdd and subgroupInclusiveAdd from the subgroups the invocations reported:
    the sums over the invocations of one workgroup and subgroup id."""
    data, reported = outputs[0], outputs[1]
    size, subgroup, lane = reported[:, 2], reported[:, 3], reported[:, 4]
    workgroup = np.arange(N) // 64
    assert (size == size[0]).all() and size[0] >= 1 and (lane < size).all(), reported[:, 2:]
    total = np.zeros(N, dtype=np.uint32)
    inclusive = np.zeros(N, dtype=np.uint32)
    for i in range(N):
        same = (workgroup == workgroup[i]) & (subgroup == subgroup[i])
        total[i] = data[same].sum()
        inclusive[i] = data[same & (lane <= lane[i])].sum()
    return [None, np.stack([total, inclusive, size, subgroup, lane], axis=1).astype(np.uint32)]


PUSH_WEIGHTS = np.array([1.0, -2.0, 0.5, 4.0], dtype=np.float32)
PUSH_FIRST, PUSH_LAST, PUSH_SCALE = 10, 100, 1.5

SPEC_MULTIPLIER, SPEC_BIAS, SPEC_SCALE = 5, -7, 0.5

IDIOMS = {
    "const scalar table": Idiom(HEADER + """
layout(set = 0, binding = 0) readonly buffer Index { uint index[]; };
layout(set = 0, binding = 1) writeonly buffer Out { float result[]; };
const float table[] = float[](1.0, 2.0, 7.0, -3.5, 0.25);
void main() { uint i = gl_GlobalInvocationID.x; result[i] = table[index[i]]; }
""", [INDEX, np.zeros(N, np.float32)], lambda out: [None, SCALAR_TABLE[INDEX]]),

    "const vec4 table": Idiom(HEADER + """
layout(set = 0, binding = 0) readonly buffer Index { uint index[]; };
layout(set = 0, binding = 1) writeonly buffer Out { vec4 result[]; };
const vec4 colors[3] = vec4[](vec4(1.0, 0.0, 0.0, 1.0), vec4(0.0, 0.5, 1.0, 1.0), vec4(0.25, 0.75, 0.125, 0.0));
void main() { uint i = gl_GlobalInvocationID.x; result[i] = colors[index[i]] * float(i); }
""", [INDEX3, np.zeros((N, 4), np.float32)],
        lambda out: [None, VEC4_TABLE[INDEX3] * np.arange(N, dtype=np.float32)[:, None]]),

    "const struct table": Idiom(HEADER + """
layout(set = 0, binding = 0) readonly buffer Index { uint index[]; };
layout(set = 0, binding = 1) writeonly buffer Out { float result[]; };
struct Entry { float weight; uint code; int delta; };
const Entry entries[3] = Entry[](Entry(0.5, 3u, -1), Entry(2.0, 5u, 4), Entry(-1.5, 7u, 0));
void main() {
    uint i = gl_GlobalInvocationID.x;
    Entry e = entries[index[i]];
    result[i] = e.weight * float(e.code) + float(e.delta);
}
""", [INDEX3, np.zeros(N, np.float32)],
        lambda out: [None, ENTRY_WEIGHTS[INDEX3] * ENTRY_CODES[INDEX3] + ENTRY_DELTAS[INDEX3]]),

    "const 2-D table": Idiom(HEADER + """
layout(set = 0, binding = 0) readonly buffer Cells { uvec2 cells[]; };
layout(set = 0, binding = 1) writeonly buffer Out { int result[]; };
const int grid[3][4] = int[3][4](int[4](1, 2, 3, 4), int[4](-5, 6, -7, 8), int[4](9, 10, 11, -12));
void main() { uint i = gl_GlobalInvocationID.x; result[i] = grid[cells[i].x][cells[i].y]; }
""", [CELLS, np.zeros(N, np.int32)], lambda out: [None, GRID[CELLS[:, 0], CELLS[:, 1]]]),

    "local array with dynamic indices": Idiom(HEADER + """
layout(set = 0, binding = 0) readonly buffer Data { uint data[]; };
layout(set = 0, binding = 1) readonly buffer Index { uint index[]; };
layout(set = 0, binding = 2) writeonly buffer Out { uint result[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    uint history[8];
    for (uint j = 0u; j < 8u; ++j) history[(j + index[i]) % 8u] = data[8u * i + j] * (j + 1u);
    result[i] = history[index[i] % 8u] + 100u * history[(index[i] + 5u) % 8u];
}
""", [DATA8, INDEX, np.zeros(N, np.uint32)], lambda out: [None, None, local_history(DATA8, INDEX)]),

    "struct of arrays in a storage buffer": Idiom(HEADER + """
struct Series { float values[4]; uint count; };
layout(std430, set = 0, binding = 0) readonly buffer Data { float weights[4]; Series series[]; };
layout(set = 0, binding = 1) writeonly buffer Out { float result[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    float sum = 0.0;
    for (uint k = 0u; k < series[i].count; ++k) sum += series[i].values[k] * weights[k];
    result[i] = sum;
}
""", [np.concatenate([WEIGHTS.view(np.uint8), SERIES_DATA.view(np.uint8)]), np.zeros(N, np.float32)],
        lambda out: [None, weighted_sums(SERIES_DATA)]),

    "nested calls with inout parameters": Idiom(HEADER + """
layout(set = 0, binding = 0) readonly buffer Data { uint data[]; };
layout(set = 0, binding = 1) writeonly buffer Out { uvec4 result[]; };
void accumulate(inout uint sum, inout uint count, uint value) { sum += value; count += 1u; }
void visit(inout uint sum, inout uint count, uint value) {
    if (value % 3u != 0u) accumulate(sum, count, 2u * value); else accumulate(sum, count, value);
}
void order(inout uint low, inout uint high) { if (low > high) { uint t = low; low = high; high = t; } }
void main() {
    uint i = gl_GlobalInvocationID.x;
    uint sum = 0u, count = 0u;
    for (uint j = 0u; j < 4u; ++j) visit(sum, count, data[4u * i + j]);
    uint low = data[4u * i], high = data[4u * i + 1u];
    order(low, high);
    result[i] = uvec4(sum, count, low, high);
}
""", [DATA8[:4 * N], np.zeros((N, 4), np.uint32)], lambda out: [None, visited(DATA8[:4 * N])]),

    "shared memory with barriers": Idiom(HEADER + """
layout(set = 0, binding = 0) readonly buffer Data { uint data[]; };
layout(set = 0, binding = 1) writeonly buffer Mirrored { uint mirrored[]; };
layout(set = 0, binding = 2) writeonly buffer Sums { uint sums[]; };
shared uint partial[64];
void main() {
    uint l = gl_LocalInvocationID.x;
    partial[l] = data[gl_GlobalInvocationID.x];
    barrier();
    uint other = partial[63u - l];
    barrier();
    mirrored[gl_GlobalInvocationID.x] = other;
    for (uint stride = 32u; stride > 0u; stride >>= 1u) {
        if (l < stride) partial[l] += partial[l + stride];
        barrier();
    }
    if (l == 0u) sums[gl_WorkGroupID.x] = partial[0];
}
""", [DATA, np.zeros(N, np.uint32), np.zeros(N // 64, np.uint32)],
        lambda out: [None, DATA.reshape(-1, 64)[:, ::-1].ravel(), DATA.reshape(-1, 64).sum(axis=1)]),

    "atomics on counters": Idiom(HEADER + """
layout(set = 0, binding = 0) readonly buffer Data { uint data[]; };
layout(set = 0, binding = 1) buffer Counters { uint odd; uint total; uint maximum; };
void main() {
    uint value = data[gl_GlobalInvocationID.x];
    if ((value & 1u) == 1u) atomicAdd(odd, 1u);
    atomicAdd(total, value);
    atomicMax(maximum, value);
}
""", [DATA, np.zeros(3, np.uint32)],
        lambda out: [None, np.array([(DATA & 1).sum(), DATA.sum(), DATA.max()], dtype=np.uint32)]),

    "gl_WorkGroupSize from local_size_x_id": Idiom("""#version 450
layout(local_size_x_id = 0) in;
layout(set = 0, binding = 0) writeonly buffer Out { uint result[]; };
void main() { result[gl_GlobalInvocationID.x] = 1000u * gl_WorkGroupSize.x + gl_LocalInvocationID.x; }
""", [np.zeros(48, np.uint32)], lambda out: [1000 * 16 + np.arange(48) % 16], groups=[3],
        spec=struct.pack("<I", 16)),

    "shared array sized by gl_WorkGroupSize from local_size_x_id": Idiom("""#version 450
layout(local_size_x_id = 0) in;
layout(set = 0, binding = 0) readonly buffer Data { uint data[]; };
layout(set = 0, binding = 1) writeonly buffer Out { uint result[]; };
shared uint staged[gl_WorkGroupSize.x];
void main() {
    uint l = gl_LocalInvocationID.x;
    staged[l] = data[gl_GlobalInvocationID.x];
    barrier();
    result[gl_GlobalInvocationID.x] = staged[gl_WorkGroupSize.x - 1u - l];
}
""", [DATA, np.zeros(N, np.uint32)], lambda out: [None, DATA.reshape(-1, 32)[:, ::-1].ravel()],
        groups=[N // 32], spec=struct.pack("<I", 32)),

    "subgroup arithmetic": Idiom("""#version 450
#extension GL_KHR_shader_subgroup_arithmetic : require
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer Data { uint data[]; };
layout(set = 0, binding = 1) writeonly buffer Out { uint result[][5]; };
void main() {
    uint value = data[gl_GlobalInvocationID.x];
    result[gl_GlobalInvocationID.x] = uint[5](subgroupAdd(value), subgroupInclusiveAdd(value), gl_SubgroupSize,
                                              gl_SubgroupID, gl_SubgroupInvocationID);
}
""", [DATA, np.zeros((N, 5), np.uint32)], subgroup_sums),

    "push-constant struct": Idiom(HEADER + """
struct Range { uint first; uint last; };
layout(push_constant) uniform Params { vec4 weights; Range range; float scale; } params;
layout(set = 0, binding = 0) readonly buffer Data { float data[]; };
layout(set = 0, binding = 1) writeonly buffer Out { float result[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    bool inside = i >= params.range.first && i < params.range.last;
    result[i] = inside ? data[i] * params.weights[i % 4u] * params.scale : -1.0;
}
""", [FLOATS, np.zeros(N, np.float32)],
        lambda out: [None, np.where((np.arange(N) >= PUSH_FIRST) & (np.arange(N) < PUSH_LAST),
                                    FLOATS * PUSH_WEIGHTS[np.arange(N) % 4] * np.float32(PUSH_SCALE),
                                    np.float32(-1))],
        push=PUSH_WEIGHTS.tobytes() + struct.pack("<IIf", PUSH_FIRST, PUSH_LAST, PUSH_SCALE)),

    "specialization constants in arithmetic": Idiom(HEADER + """
layout(constant_id = 0) const uint MULTIPLIER = 3u;
layout(constant_id = 1) const int BIAS = 0;
layout(constant_id = 2) const float SCALE = 1.0;
const uint STEP = 2u * MULTIPLIER + 1u;
layout(set = 0, binding = 0) readonly buffer Data { uint data[]; };
layout(set = 0, binding = 1) writeonly buffer Out { float result[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    result[i] = float(int(data[i] * STEP) + BIAS) * SCALE;
}
""", [DATA, np.zeros(N, np.float32)],
        lambda out: [None, ((DATA.astype(np.int64) * (2 * SPEC_MULTIPLIER + 1) + SPEC_BIAS) * SPEC_SCALE)
                     .astype(np.float32)],
        spec=struct.pack("<Iif", SPEC_MULTIPLIER, SPEC_BIAS, SPEC_SCALE)),
}


@pytest.fixture(scope="module")
def modules(device, tmp_path_factory):
    """Each idiom compiled once; a refused compile is kept for its row to report."""
    compiled = {}
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("idioms"))
        for name, idiom in IDIOMS.items():
            try:
                compiled[name] = device.compile_glsl(idiom.source)
            except RuntimeError as error:
                compiled[name] = error
    return compiled


@pytest.mark.parametrize("name", IDIOMS)
def test_idiom_gives_numpy_result(device, modules, name):
    idiom = IDIOMS[name]
    module = modules[name]
    if isinstance(module, Exception):
        pytest.fail(f"compiling refused: {module}")
    pipeline = device.create_pipeline(module, "main", idiom.spec, idiom.push)
    buffers = []
    try:
        for initial in idiom.buffers:
            buffer = device.allocate_buffer(initial.nbytes)
            buffer.copy_in(np.ascontiguousarray(initial))
            buffers.append(buffer)
        pipeline.dispatch(idiom.groups, buffers)
        device.sync()
        outputs = []
        for buffer, initial in zip(buffers, idiom.buffers):
            host = np.empty_like(initial)
            buffer.copy_out(host)
            outputs.append(host)
    finally:
        for buffer in buffers:
            device.deallocate_buffer(buffer)
    for index, (output, expected) in enumerate(zip(outputs, idiom.expected(outputs))):
        if expected is None:
            continue
        expected = np.asarray(expected).astype(output.dtype).reshape(output.shape)
        if output.dtype.kind == "f":
            np.testing.assert_allclose(output, expected, rtol=1e-6, err_msg=f"buffer {index}")
        else:
            np.testing.assert_array_equal(output, expected, err_msg=f"buffer {index}")
