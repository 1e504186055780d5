"""Host data seen through memoryviews and NumPy arrays: a view that recasts memory of Python object
references as plain bytes is refused like the objects themselves, in both directions and as byte
data; views of plain numeric memory move their bytes exactly."""

import array
import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

WORDS = [0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00]
REFUSED = "^host data must not hold Python objects$"

PROBE = """#version 450
layout(local_size_x = 1) in;
layout(constant_id = 0) const uint S0 = 0u;
layout(constant_id = 1) const uint S1 = 0u;
layout(constant_id = 2) const uint S2 = 0u;
layout(constant_id = 3) const uint S3 = 0u;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
layout(push_constant) uniform Push { uint v[4]; } pc;
void main() {
    for (int i = 0; i < 4; ++i) words[i] = pc.v[i];
    words[4] = S0; words[5] = S1; words[6] = S2; words[7] = S3;
}
"""


@pytest.fixture(scope="module")
def probe(device, tmp_path_factory):
    """A shader that writes its four push-constant words and four specialization constants out."""
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("glsl"))
        return device.compile_glsl(PROBE)


@pytest.fixture(scope="module")
def target(device):
    """A 32-byte buffer, filled with 0xff before each test."""
    buffer = device.allocate_buffer(32)
    yield buffer
    device.sync()
    device.deallocate_buffer(buffer)


@pytest.fixture
def cleared(target):
    target.copy_in(np.full(32, 0xFF, dtype=np.uint8))
    return target


def device_bytes(buffer):
    host = bytearray(buffer.size)
    buffer.copy_out(host)
    return bytes(host)


OBJECT_ARRAY = "np.array([object() for _ in range(4)], dtype=object)"
PY_OBJECT_ARRAY = "(ctypes.py_object * 4)(*[object() for _ in range(4)])"

# (the memory of Python object references, the host object made of it as `owner`).
OBJECT_VIEWS = {
    "object array": (OBJECT_ARRAY, "memoryview(owner)"),
    "object array cast": (OBJECT_ARRAY, "memoryview(owner).cast('B')"),
    "view of an object array cast": (OBJECT_ARRAY, "memoryview(memoryview(owner).cast('B'))"),
    "cast of an object array cast": (OBJECT_ARRAY, "memoryview(owner).cast('B').cast('Q')"),
    "slice of an object array cast": (OBJECT_ARRAY, "memoryview(owner).cast('B')[8:]"),
    "py_object array cast": (PY_OBJECT_ARRAY, "memoryview(owner).cast('B')"),
    "view of a py_object array cast": (PY_OBJECT_ARRAY, "memoryview(memoryview(owner).cast('B'))"),
    "NumPy frombuffer of an object array cast": (OBJECT_ARRAY, "np.frombuffer(memoryview(owner).cast('B'), np.uint8)"),
    "NumPy asarray of an object array cast": (OBJECT_ARRAY, "np.asarray(memoryview(owner).cast('B'))"),
    "slice of NumPy frombuffer of a cast": (OBJECT_ARRAY, "np.frombuffer(memoryview(owner).cast('B'), np.uint8)[8:]"),
    "view of NumPy asarray of a cast": (OBJECT_ARRAY, "memoryview(np.asarray(memoryview(owner).cast('B')))"),
    "NumPy frombuffer of a py_object array cast": (
        PY_OBJECT_ARRAY, "np.frombuffer(memoryview(owner).cast('B'), np.uint8)"),
}


def built(device, probe):
    return device.create_pipeline(probe, "main", spec_constants=bytes(16), push_constants=bytes(16))


# The uses that only read the host object; writing into it is tested in a child interpreter.
READING_USES = {
    "copy_in": lambda device, probe, target, host: target.copy_in(host),
    "specialization": lambda device, probe, target, host: device.create_pipeline(
        probe, "main", spec_constants=host, push_constants=bytes(16)),
    "default push": lambda device, probe, target, host: device.create_pipeline(
        probe, "main", spec_constants=bytes(16), push_constants=host),
    "dispatch push": lambda device, probe, target, host: built(device, probe).dispatch([1], [target], host),
    "recorded push": lambda device, probe, target, host: device.create_sequence().record_pipeline(
        built(device, probe), [1], [target], host),
}


@pytest.mark.parametrize("use", READING_USES)
@pytest.mark.parametrize("view", OBJECT_VIEWS)
def test_views_of_python_object_references_refused_as_data_read(device, probe, cleared, view, use):
    make_owner, view_of = OBJECT_VIEWS[view]
    owner = eval(make_owner)
    host = eval(view_of, {"owner": owner, "np": np})
    with pytest.raises(BufferError, match=REFUSED):
        READING_USES[use](device, probe, cleared, host)
    device.sync()
    assert device_bytes(cleared) == b"\xff" * 32


WRITE_INTO = """
import ctypes
import numpy as np
import rizaro
instance = rizaro.Instance()
device = instance.create_device(0)
target = device.allocate_buffer(32)
target.copy_in(np.arange(32, dtype=np.uint8))
owner = {make_owner}
held = list(owner)
try:
    target.copy_out({view_of})
except BufferError as error:
    print(error)
assert all(now is before for now, before in zip(list(owner), held))
del owner, held
print("the objects are intact")
"""


@pytest.mark.parametrize("view", OBJECT_VIEWS)
def test_views_of_python_object_references_refused_as_copy_out_target(tmp_path, view):
    # Device bytes written over the references crash the interpreter, so the write runs in a child.
    make_owner, view_of = OBJECT_VIEWS[view]
    log = tmp_path / "validation.log"
    result = subprocess.run([sys.executable, "-c", WRITE_INTO.format(make_owner=make_owner, view_of=view_of)],
                            env=dict(os.environ, VK_KHRONOS_VALIDATION_LOG_FILENAME=str(log)),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode >= 0, f"the interpreter died of signal {-result.returncode}"
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "host data must not hold Python objects" in lines and "the objects are intact" in lines
    assert not log.exists() or log.read_text() == ""


# (numeric memory whose last 16 bytes hold WORDS, a view of those bytes made of it as `owner`).
NUMERIC_VIEWS = {
    "NumPy cast": ("np.array(WORDS, dtype=np.uint32)", "memoryview(owner).cast('B')"),
    "array.array cast of a cast": ("array.array('I', WORDS)", "memoryview(owner).cast('B').cast('I')"),
    "view of a cast": ("np.array(WORDS, dtype=np.uint32)", "memoryview(memoryview(owner).cast('B'))"),
    "ctypes cast": ("(ctypes.c_uint32 * 4)(*WORDS)", "memoryview(owner).cast('B')"),
    "slice of a cast": ("np.array([0] * 4 + WORDS, dtype=np.uint32)", "memoryview(owner).cast('B')[16:]"),
    "NumPy frombuffer of a cast": ("np.array(WORDS, dtype=np.uint32)",
                                   "np.frombuffer(memoryview(owner).cast('B'), np.uint8)"),
    "NumPy asarray of a ctypes cast": ("(ctypes.c_uint32 * 4)(*WORDS)", "np.asarray(memoryview(owner).cast('B'))"),
    # The datetimes export no buffer, so only the array over them is looked at.
    "NumPy view of datetimes": ("np.array(WORDS, dtype=np.uint32).view('M8[s]').copy()", "owner.view(np.uint32)"),
}


@pytest.mark.parametrize("view", NUMERIC_VIEWS)
def test_views_of_numeric_memory_move_their_bytes_exactly(device, probe, cleared, view):
    make_owner, view_of = NUMERIC_VIEWS[view]
    owner = eval(make_owner)
    host = eval(view_of, {"owner": owner, "np": np})
    expected = np.array(WORDS, dtype=np.uint32).tobytes()

    cleared.copy_in(host)
    assert device_bytes(cleared) == expected + b"\xff" * 16

    pipeline = device.create_pipeline(probe, "main", spec_constants=host, push_constants=bytes(16))
    pipeline.dispatch([1], [cleared], push_constants=host)
    device.sync()
    assert device_bytes(cleared) == expected * 2

    before = np.asarray(owner).tobytes()
    cleared.copy_in(np.arange(32, dtype=np.uint8))
    cleared.copy_out(host)
    assert np.asarray(owner).tobytes() == before[:-16] + bytes(range(16))


def chain_of_views(owner, links):
    """A view of `owner` through `links` objects, memoryviews and NumPy arrays in turn."""
    host = memoryview(owner).cast("B")
    for link in range(1, links):
        host = np.frombuffer(host, np.uint8) if link % 2 else memoryview(host)
    return host


@pytest.mark.parametrize("links", [2, 9, 1000])
def test_a_chain_of_views_is_followed_to_its_owner(device, cleared, links):
    with pytest.raises(BufferError, match=REFUSED):
        cleared.copy_in(chain_of_views(eval(OBJECT_ARRAY), links))
    host = chain_of_views(np.array(WORDS, dtype=np.uint32), links)
    cleared.copy_in(host)
    assert device_bytes(cleared) == bytes(host) + b"\xff" * 16


def test_a_chain_of_views_beyond_the_limit_is_refused(device, cleared):
    host = chain_of_views(np.array(WORDS, dtype=np.uint32), 1100)
    with pytest.raises(BufferError, match="^host data is viewed through too many objects$"):
        cleared.copy_in(host)
    assert device_bytes(cleared) == b"\xff" * 32
