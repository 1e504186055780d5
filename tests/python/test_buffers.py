"""Buffers from Python: views and copies checked against whole roots read back, host data through
the buffer protocol on each transfer path, transfers beside dispatches, the registry's refusals, and
buffers held by work on the GPU."""

import gc

import numpy as np
import pytest

import rizaro

KIB = 1 << 10
MIB = 1 << 20
U64_MAX = (1 << 64) - 1

A_PATTERN = ((np.arange(256) * 7 + 3) % 256).astype(np.uint8)
B_PATTERN = ((np.arange(100) * 5 + 200) % 256).astype(np.uint8)


# The paths a host transfer can be forced onto; lavapipe's memory is host-visible, so each is taken.
TRANSFER_PATHS = ["staged", "mapped"]


@pytest.fixture(params=TRANSFER_PATHS)
def transfer_path(request, device):
    device._set_transfer_path(request.param)
    yield request.param
    device._set_transfer_path("auto")


def read_all(buffer, length=None):
    host = np.zeros(length if length is not None else buffer.size, dtype=np.uint8)
    buffer.copy_out(host)
    return host


@pytest.fixture(scope="module")
def roots(device):
    """A 256-byte root "a" and a 100-byte root "b", refilled with their patterns for each test."""
    buffers = {"a": device.allocate_buffer(256), "b": device.allocate_buffer(100, host=True)}
    yield buffers
    for buffer in buffers.values():
        device.deallocate_buffer(buffer)


@pytest.fixture
def filled(roots):
    roots["a"].copy_in(A_PATTERN)
    roots["b"].copy_in(B_PATTERN)
    return roots


def resolve(roots, spec):
    """"a", "a@64" (view of a at 64) or "a@64@64" (a view of that view)."""
    name, *offsets = spec.split("@")
    buffer = roots[name]
    for offset in offsets:
        buffer = buffer.view(int(offset))
    return buffer


def absolute_offset(spec):
    return sum(int(offset) for offset in spec.split("@")[1:])


OVERLAP = "Cannot copy between overlapping ranges of the same buffer!"
SELF_OFFSET = "selfOffset cannot be larger than size of buffer!"
DEST_OFFSET = "destOffset cannot be larger than size of buffer!"
SELF_SIZE = "selfOffset + size cannot be greated than buffer size!"
DEST_SIZE = "destOffset + size cannot be greated than buffer size!"

# (source, destination, copy_to arguments, expected): expected is (source start, destination start,
# byte count) in absolute root offsets, or the text of the ValueError.
COPIES = [
    ("a", "b", {}, (0, 0, 100)),
    ("a", "b", {"self_offset": 200}, (200, 0, 56)),
    ("a", "b", {"dest_offset": 60, "size": 40}, (0, 60, 40)),
    ("a", "b", {"self_offset": 156, "size": 100}, (156, 0, 100)),
    ("a", "b", {"size": 16}, (0, 0, 16)),
    ("b", "a", {"dest_offset": 200}, (0, 200, 56)),
    ("a@64", "b", {}, (64, 0, 100)),
    ("a@64", "b", {"self_offset": 191}, (255, 0, 1)),
    ("a@64@64", "b", {"size": 100}, (128, 0, 100)),
    ("a@255", "b", {}, (255, 0, 1)),
    ("b", "a@64@64", {"self_offset": 10}, (10, 128, 90)),
    ("a", "a", {"dest_offset": 128, "size": 128}, (0, 128, 128)),
    ("a", "a@128", {}, (0, 128, 128)),
    ("a", "a@255", {}, (0, 255, 1)),
    ("a", "b", {"dest_offset": 60, "size": 41}, DEST_SIZE),
    ("a", "b", {"self_offset": 200, "size": 57}, SELF_SIZE),
    ("a", "b", {"self_offset": 256}, SELF_OFFSET),
    ("a@64", "b", {"self_offset": 192}, SELF_OFFSET),
    ("a", "b", {"dest_offset": 100}, DEST_OFFSET),
    ("a", "b", {"self_offset": U64_MAX}, SELF_OFFSET),
    ("a@64", "b", {"self_offset": U64_MAX - 63}, SELF_OFFSET),
    ("b", "a@64", {"dest_offset": U64_MAX - 60}, DEST_OFFSET),
    ("a", "b", {"self_offset": 10, "size": U64_MAX - 4}, SELF_SIZE),
    ("a", "b", {"dest_offset": 99, "size": U64_MAX}, SELF_SIZE),
    ("a@200", "b", {"dest_offset": 50, "size": 51}, DEST_SIZE),
    ("a", "a", {}, OVERLAP),
    ("a", "a", {"dest_offset": 100, "size": 128}, OVERLAP),
    ("a@64", "a", {}, OVERLAP),
    ("a@64@64", "a@64", {}, OVERLAP),
    ("a@64", "a@64", {"self_offset": 10, "size": 20}, OVERLAP),
]


@pytest.mark.parametrize("source, destination, arguments, expected", COPIES)
def test_copy_to(filled, source, destination, arguments, expected):
    expected_roots = {"a": A_PATTERN.copy(), "b": B_PATTERN.copy()}
    call = lambda: resolve(filled, source).copy_to(resolve(filled, destination), **arguments)
    if isinstance(expected, str):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == expected
    else:
        call()
        start, target, count = expected
        source_bytes = expected_roots[source[0]][start:start + count].copy()
        expected_roots[destination[0]][target:target + count] = source_bytes
    for name, contents in expected_roots.items():
        np.testing.assert_array_equal(read_all(filled[name]), contents, err_msg=name)


@pytest.mark.parametrize("destination, source, expected", [
    ("a", "b", (0, 0, 100)),
    ("b", "a", (0, 0, 100)),
    ("a@64", "b", (0, 64, 100)),
    ("b", "a@200", (200, 0, 56)),
    ("a@128", "a", (0, 128, 128)),
    ("a", "a@64", OVERLAP),
])
def test_copy_from(filled, destination, source, expected):
    expected_roots = {"a": A_PATTERN.copy(), "b": B_PATTERN.copy()}
    call = lambda: resolve(filled, destination).copy_from(resolve(filled, source))
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"^{expected}$"):
            call()
    else:
        call()
        start, target, count = expected
        expected_roots[destination[0]][target:target + count] = expected_roots[source[0]][start:start + count]
    for name, contents in expected_roots.items():
        np.testing.assert_array_equal(read_all(filled[name]), contents, err_msg=name)


def test_copy_argument_conversion(filled):
    a, b = filled["a"], filled["b"]
    with pytest.raises(TypeError):
        a.copy_from(other=b)
    with pytest.raises(TypeError):
        a.copy_to(b, self_offset=-1)
    with pytest.raises(TypeError):
        a.copy_to(None)
    np.testing.assert_array_equal(read_all(b), B_PATTERN)


@pytest.mark.parametrize("chain, expected", [
    ("a@0", 0),
    ("a@64", 64),
    ("a@64@64", 128),
    ("a@255", 255),
    ("a@64@191", 255),
    ("a@256", "Offset << 256 is too large for buffer of size 256."),
    ("a@64@192", "Offset << 256 is too large for buffer of size 256."),
    ("a@64@4294967232", "Offset << 4294967296 is too large for buffer of size 256."),
    ("a@4294967295", "Offset << 4294967295 is too large for buffer of size 256."),
])
def test_view(filled, chain, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as refused:
            resolve(filled, chain)
        assert str(refused.value) == expected
    else:
        view = resolve(filled, chain)
        assert view.size == 256
        assert not view.destroyed
        np.testing.assert_array_equal(read_all(view, 256 - expected), A_PATTERN[expected:])
    np.testing.assert_array_equal(read_all(filled["a"]), A_PATTERN)


def test_view_argument_conversion(filled):
    for offset in (-1, 1 << 32, 1.0):
        with pytest.raises(TypeError):
            filled["a"].view(offset)


@pytest.mark.parametrize("dtype, shape", [
    (np.uint8, (192,)),
    (np.float32, (48,)),
    (np.int16, (3, 5)),
    (np.float64, (2, 3, 4)),
    (np.complex64, (4, 4)),
    (np.int64, ()),
    (np.bool_, (7,)),
])
@pytest.mark.parametrize("target", ["a", "a@64", "a@3"])
def test_round_trip(filled, transfer_path, dtype, shape, target):
    rng = np.random.default_rng(1)
    host = rng.integers(0, 100, size=shape).astype(dtype)
    buffer = resolve(filled, target)
    buffer.copy_in(host)
    back = np.zeros_like(host)
    buffer.copy_out(back)
    np.testing.assert_array_equal(back, host)

    start = absolute_offset(target)
    expected = A_PATTERN.copy()
    expected[start:start + host.nbytes] = np.frombuffer(host.tobytes(), dtype=np.uint8)
    np.testing.assert_array_equal(read_all(filled["a"]), expected)


@pytest.mark.parametrize("target, count", [("a", 257), ("a@64", 193), ("a@255", 2), ("b", 101)])
def test_host_object_longer_than_range(filled, target, count):
    buffer = resolve(filled, target)
    host = np.full(count, 0xAB, dtype=np.uint8)
    with pytest.raises(RuntimeError, match="^Size mismatch!$"):
        buffer.copy_in(host)
    with pytest.raises(RuntimeError, match="^Size mismatch!$"):
        buffer.copy_out(host)
    assert (host == 0xAB).all()
    np.testing.assert_array_equal(read_all(filled["a"]), A_PATTERN)
    np.testing.assert_array_equal(read_all(filled["b"]), B_PATTERN)


def test_host_objects_of_the_protocol(filled):
    a = filled["a"]
    matrix = np.arange(32, dtype=np.uint32).reshape(4, 8)
    a.copy_in(matrix)
    expected = A_PATTERN.copy()
    expected[:128] = np.frombuffer(matrix.tobytes(), dtype=np.uint8)
    np.testing.assert_array_equal(read_all(a), expected)

    a.copy_in(bytes(range(10)))
    expected[:10] = np.arange(10)
    host = bytearray(12)
    a.copy_out(host)
    assert host == bytes(expected[:12])

    backing = bytearray(b"\xff" * 20)
    a.view(100).copy_out(memoryview(backing)[4:9])
    assert backing == b"\xff" * 4 + bytes(expected[100:105]) + b"\xff" * 11


@pytest.mark.parametrize("make_host", [
    lambda: np.zeros((4, 8), dtype=np.uint32).T,
    lambda: np.zeros(64, dtype=np.uint8)[::2],
    lambda: np.zeros(64, dtype=np.uint8)[::-1],
    lambda: memoryview(bytearray(64))[::2],
], ids=["transposed", "strided", "reversed", "strided memoryview"])
def test_non_contiguous_host_data_refused(filled, make_host):
    host = make_host()
    with pytest.raises(BufferError):
        filled["a"].copy_in(host)
    with pytest.raises(BufferError):
        filled["a"].copy_out(host)
    assert not any(bytes(host))
    np.testing.assert_array_equal(read_all(filled["a"]), A_PATTERN)


OBJECT_HOSTS = [
    lambda: np.empty(2, dtype=object),
    lambda: np.array([(1, None)], dtype=[("count", "<u4"), ("item", object)]),
    lambda: np.empty((2, 2), dtype=[("inner", [("x", "<f4"), ("y", object)])]),
]
OBJECT_HOST_IDS = ["object array", "object field", "nested object field"]


@pytest.mark.parametrize("make_host", OBJECT_HOSTS, ids=OBJECT_HOST_IDS)
def test_host_data_holding_python_objects_refused(filled, make_host):
    host = make_host()
    before = [repr(item) for item in host.flat]
    with pytest.raises(BufferError, match="^host data must not hold Python objects$"):
        filled["a"].copy_out(host)
    with pytest.raises(BufferError, match="^host data must not hold Python objects$"):
        filled["a"].copy_in(host)
    assert [repr(item) for item in host.flat] == before
    np.testing.assert_array_equal(read_all(filled["a"]), A_PATTERN)


def test_field_names_with_the_object_code_are_plain_data(filled):
    host = np.zeros(4, dtype=[("Order", "<u4"), ("O", "<u4")])
    assert "O" in memoryview(host).format
    filled["a"].copy_out(host)
    np.testing.assert_array_equal(host.view(np.uint8), A_PATTERN[:32])


def test_read_only_and_foreign_objects_refused(filled):
    data = bytes(16)
    with pytest.raises(BufferError):
        filled["a"].copy_out(data)
    assert data == bytes(16)
    with pytest.raises(BufferError):
        filled["a"].copy_out(memoryview(data))
    with pytest.raises(TypeError):
        filled["a"].copy_in(5)
    with pytest.raises(TypeError):
        filled["a"].copy_in(None)


def test_empty_host_objects_change_nothing(filled):
    filled["a"].copy_in(b"")
    filled["a"].view(255).copy_out(bytearray())
    filled["a"].copy_out(np.zeros(0, dtype=np.float32))
    np.testing.assert_array_equal(read_all(filled["a"]), A_PATTERN)


# One chunk, just past the one-chunk size, the staging cap, and past the cap with a ragged end.
@pytest.mark.parametrize("size", [MIB, MIB + 1, 64 * MIB, 96 * MIB + 3])
@pytest.mark.parametrize("view_offset", [0, 4 * KIB])
def test_large_round_trip(device, transfer_path, view_offset, size):
    root = device.allocate_buffer(size + view_offset)
    try:
        head = np.arange(view_offset, dtype=np.uint8)
        if view_offset:
            root.copy_in(head)
        target = root.view(view_offset) if view_offset else root
        data = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8)
        target.copy_in(data)
        back = np.zeros_like(data)
        target.copy_out(back)
        assert np.array_equal(back, data)
        np.testing.assert_array_equal(read_all(root, view_offset), head)
    finally:
        device.deallocate_buffer(root)


def test_allocation_arguments(device):
    host = device.allocate_buffer(size=16, host=True)
    assert (host.size, host.destroyed) == (16, False)
    default = device.allocate_buffer(16, None)
    assert default.size == 16
    for buffer in (host, default):
        device.deallocate_buffer(buffer)
    with pytest.raises(ValueError, match="^Cannot allocate a buffer of 0 bytes!$"):
        device.allocate_buffer(0)
    with pytest.raises(RuntimeError, match=r"^Tried to allocate buffer of memory size 4294967295max memory size is \d+\.$"):
        device.allocate_buffer(4294967295)
    for size in (-1, 1 << 32):
        with pytest.raises(TypeError):
            device.allocate_buffer(size)
    with pytest.raises(RuntimeError, match="^Not implemented!$"):
        device.allocate_buffer_from_array(1, True)
    with pytest.raises(TypeError):
        device.allocate_buffer_from_array(-1, True)
    with pytest.raises(TypeError):
        device.deallocate_buffer(None)


def test_deallocation(device):
    root = device.allocate_buffer(64)
    child = root.view(16)
    grandchild = root.view(32).view(16)
    device.deallocate_buffer(root)
    assert root.destroyed and child.destroyed and grandchild.destroyed
    device.deallocate_buffer(root)
    assert root.destroyed


def test_dropped_views_leave_the_others_alone(filled):
    a = filled["a"]
    sibling = a.view(32)
    grandchild = a.view(64).view(64)
    dropped = a.view(16)
    del dropped
    gc.collect()
    assert not sibling.destroyed and not grandchild.destroyed and not a.destroyed
    np.testing.assert_array_equal(read_all(grandchild, 128), A_PATTERN[128:])
    grandchild.copy_in(np.zeros(8, dtype=np.uint8))
    expected = A_PATTERN.copy()
    expected[128:136] = 0
    np.testing.assert_array_equal(read_all(a), expected)
    np.testing.assert_array_equal(read_all(sibling, 224), expected[32:])


def test_deallocating_a_view_keeps_its_root(filled, device):
    a = filled["a"]
    view = a.view(64)
    device.deallocate_buffer(view)
    assert view.destroyed and not a.destroyed
    np.testing.assert_array_equal(read_all(a), A_PATTERN)


def test_destroyed_buffers_refused(device, filled):
    live = filled["b"]
    root = device.allocate_buffer(64)
    view = root.view(8)
    device.deallocate_buffer(root)
    for dead in (root, view):
        calls = [
            (lambda: dead.view(1), "cannot view a destroyed buffer!"),
            (lambda: dead.copy_in(b"1234"), "cannot copy a destroyed buffer!"),
            (lambda: dead.copy_out(bytearray(4)), "cannot copy a destroyed buffer!"),
            (lambda: dead.copy_to(live), "cannot copy a destroyed buffer!"),
            (lambda: live.copy_to(dead), "cannot copy a destroyed buffer!"),
            (lambda: dead.copy_from(live), "cannot copy a destroyed buffer!"),
            (lambda: live.copy_from(dead), "cannot copy a destroyed buffer!"),
        ]
        for call, message in calls:
            with pytest.raises(RuntimeError, match=f"^{message}$"):
                call()
        assert dead.size == 64
    np.testing.assert_array_equal(read_all(live), B_PATTERN)


def test_buffers_of_a_destroyed_and_a_vanished_device():
    instance = rizaro.Instance()
    device = instance.create_device(0)
    buffer = device.allocate_buffer(64)
    view = buffer.view(8)
    del instance
    gc.collect()
    assert device.destroyed and buffer.destroyed and view.destroyed
    with pytest.raises(RuntimeError, match="^cannot allocate buffer with destroyed device!$"):
        device.allocate_buffer(16)
    with pytest.raises(RuntimeError, match="^cannot deallocate buffer with destroyed device!$"):
        device.deallocate_buffer(buffer)
    del device
    gc.collect()
    with pytest.raises(RuntimeError, match="^cannot copy: its device no longer exists!$"):
        buffer.copy_in(b"1234")
    with pytest.raises(RuntimeError, match="^cannot view: its device no longer exists!$"):
        view.view(1)


def test_buffers_of_different_devices(monkeypatch):
    monkeypatch.setenv("VORN_VISIBLE_DEVICES", "0,0")
    instance = rizaro.Instance()
    first, second = instance.create_device(0), instance.create_device(1)
    assert first is not second
    mine, theirs = first.allocate_buffer(64), second.allocate_buffer(64)
    theirs.copy_in(A_PATTERN[:64])
    message = "^Copying buffers of different devices is not yet implemented!$"
    for call in (lambda: mine.copy_to(theirs), lambda: theirs.copy_from(mine.view(8)),
                 lambda: theirs.copy_to(mine, size=1)):
        with pytest.raises(RuntimeError, match=message):
            call()
    with pytest.raises(RuntimeError, match="^Cannot deallocate a buffer of another device!$"):
        first.deallocate_buffer(theirs)
    assert not theirs.destroyed
    np.testing.assert_array_equal(read_all(theirs), A_PATTERN[:64])


IN_USE = "^Cannot copy a buffer while it is in use!$"
DEALLOCATE_IN_USE = "^Cannot deallocate a buffer while it is in use!$"


def submit_copy(device, source, destination):
    sequence = device.create_sequence()
    sequence.record_copy_buffer(source, destination)
    return device.submit_sequence(sequence)


@pytest.fixture
def pair(device):
    """Two 256-byte roots: "src" holds the pattern, "dst" zeros."""
    buffers = {"src": device.allocate_buffer(256), "dst": device.allocate_buffer(256)}
    buffers["src"].copy_in(A_PATTERN)
    buffers["dst"].copy_in(np.zeros(256, dtype=np.uint8))
    yield buffers
    device.sync()
    for buffer in buffers.values():
        device.deallocate_buffer(buffer)


def test_buffers_in_use_by_submitted_work(device, pair):
    src, dst = pair["src"], pair["dst"]
    spare = device.allocate_buffer(256)
    submit_copy(device, src, dst)
    host = np.full(256, 7, dtype=np.uint8)
    refusals = [
        (lambda: dst.copy_in(np.zeros(16, dtype=np.uint8)), IN_USE),
        (lambda: dst.copy_out(host), IN_USE),
        (lambda: src.copy_to(spare), IN_USE),
        (lambda: spare.copy_to(dst), IN_USE),
        (lambda: spare.copy_from(src), IN_USE),
        (lambda: dst.copy_to(spare, self_offset=U64_MAX), IN_USE),
        (lambda: device.deallocate_buffer(src), DEALLOCATE_IN_USE),
        (lambda: device.deallocate_buffer(dst), DEALLOCATE_IN_USE),
    ]
    for call, message in refusals:
        with pytest.raises(RuntimeError, match=message):
            call()
    assert (host == 7).all()
    # A view reaches its root's memory, so work on the root holds it for transfers; deallocating it
    # gives no memory back and is allowed.
    view = src.view(128)
    with pytest.raises(RuntimeError, match=IN_USE):
        view.copy_out(bytearray(4))
    device.deallocate_buffer(view)
    assert view.destroyed and not src.destroyed
    device.sync()
    np.testing.assert_array_equal(read_all(dst), A_PATTERN)
    np.testing.assert_array_equal(read_all(src), A_PATTERN)
    for buffer in (spare, dst):
        device.deallocate_buffer(buffer)
        assert buffer.destroyed


def test_root_held_by_submitted_work_on_its_view(device, pair):
    src, dst = pair["src"], pair["dst"]
    view = dst.view(64)
    submit_copy(device, src.view(64), view)
    for call, message in [
        (lambda: device.deallocate_buffer(dst), DEALLOCATE_IN_USE),
        (lambda: device.deallocate_buffer(view), DEALLOCATE_IN_USE),
        (lambda: view.copy_out(bytearray(4)), IN_USE),
    ]:
        with pytest.raises(RuntimeError, match=message):
            call()
    assert not dst.destroyed and not view.destroyed
    device.sync()
    expected = np.zeros(256, dtype=np.uint8)
    expected[64:] = A_PATTERN[64:]
    np.testing.assert_array_equal(read_all(dst), expected)
    device.deallocate_buffer(view)
    assert view.destroyed and not dst.destroyed
    np.testing.assert_array_equal(read_all(dst), expected)


@pytest.mark.parametrize("recorded, released", [
    ("dst", "dst"),
    ("dst@64", "dst@64"),
    ("dst@64", "dst"),
    ("dst@64@64", "dst"),
], ids=["root", "view", "root of a view", "root of a view of a view"])
def test_buffers_recorded_but_not_submitted(device, pair, recorded, released):
    start = absolute_offset(recorded)
    target = resolve(pair, recorded)
    refused = target if released == recorded else pair[released]
    sequence = device.create_sequence()
    sequence.record_copy_buffer(pair["src"].view(start) if start else pair["src"], target)
    with pytest.raises(RuntimeError, match=DEALLOCATE_IN_USE):
        device.deallocate_buffer(refused)
    assert not refused.destroyed and not target.destroyed
    device.submit_sequence(sequence)
    device.sync()
    expected = np.zeros(256, dtype=np.uint8)
    expected[start:] = A_PATTERN[start:]
    np.testing.assert_array_equal(read_all(pair["dst"]), expected)


SCALE = """#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer In { uint inputs[]; };
layout(set = 0, binding = 1) buffer Out { uint outputs[]; };
layout(push_constant) uniform Push { uint count; } pc;
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < pc.count) outputs[i] = inputs[i] * 3u + 1u;
}
"""


@pytest.fixture(scope="module")
def scale(device, tmp_path_factory):
    """outputs[i] = inputs[i] * 3 + 1 over the first `count` words."""
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("glsl"))
        module = device.compile_glsl(SCALE)
    return device.create_pipeline(module, "main", push_constants=np.zeros(1, np.uint32).tobytes())


# Words, and the offset in bytes of the views the shader reads and writes.
@pytest.mark.parametrize("count, offset", [(1, 0), (1000, 0), (1 << 18, 0), (1000, 16), (4097, 4096)])
@pytest.mark.parametrize("path", TRANSFER_PATHS + ["auto"])
def test_transfers_beside_dispatches(device, scale, path, count, offset):
    """An upload right before a dispatch that reads it, and a download right after one that wrote
    the buffer, checked against NumPy; again after a recorded copy of the result."""
    device._set_transfer_path(path)
    size = offset + count * 4
    roots = [device.allocate_buffer(size) for _ in range(3)]
    try:
        inputs, outputs, copied = [root.view(offset) if offset else root for root in roots]
        guard = np.full(offset, 0xEE, np.uint8)
        if offset:
            roots[1].copy_in(guard)
        rng = np.random.default_rng(count)
        push = np.array([count], np.uint32).tobytes()
        for _ in range(2):
            data = rng.integers(0, 1 << 30, count, dtype=np.uint32)
            inputs.copy_in(data)
            scale.dispatch([(count + 63) // 64], [inputs, outputs], push)
            device.sync()
            back = np.zeros(count, np.uint32)
            outputs.copy_out(back)
            np.testing.assert_array_equal(back, data * 3 + 1)

            sequence = device.create_sequence()
            sequence.record_copy_buffer(outputs, copied)
            device.submit_sequence(sequence)
            device.sync()
            again = np.zeros(count, np.uint32)
            copied.copy_out(again)
            np.testing.assert_array_equal(again, data * 3 + 1)
        np.testing.assert_array_equal(read_all(roots[1], offset), guard)
    finally:
        device._set_transfer_path("auto")
        device.sync()
        for root in roots:
            device.deallocate_buffer(root)


def test_unknown_transfer_path_refused(device):
    with pytest.raises(ValueError, match='^unknown transfer path "imported": expected auto, staged or mapped$'):
        device._set_transfer_path("imported")
