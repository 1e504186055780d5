"""Sequences from Python: chains of dispatches and copies that are never synchronised in between,
the states of a sequence and their refusals, the warnings, the dispatch limit seen through the
in-use refusal of deallocation, and the argument rules of the bound members."""

import gc

import numpy as np
import pytest

import rizaro

ELEMENTS = 256
GROUPS = ELEMENTS // 64
IN_USE = "Cannot deallocate a buffer while it is in use!"
RESUBMIT = ("WARNING! Cannot re-submit sequence that has been submitted without first calling "
            "vorn::Device::sync()\n\tThis sequence submission will be canceled.\n")
DESTROYED_WHILE_EXECUTING = ("WARNING: Command sequence was destroyed during execution, check to ensure it has "
                             "not gone out of scope!\n")

ADD_ONE = """#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Data { uint v[]; } data;
void main() { data.v[gl_GlobalInvocationID.x] += 1u; }
"""

# b = 2 * a
DOUBLE_INTO = """#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer In { uint v[]; } a;
layout(set = 0, binding = 1) buffer Out { uint v[]; } b;
void main() { uint i = gl_GlobalInvocationID.x; b.v[i] = 2u * a.v[i]; }
"""


def compile_modules(device, directory):
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(directory)
        return device.compile_glsl(ADD_ONE), device.compile_glsl(DOUBLE_INTO)


@pytest.fixture(scope="module")
def modules(device, tmp_path_factory):
    return compile_modules(device, tmp_path_factory.mktemp("glsl"))


@pytest.fixture(scope="module")
def add_one(device, modules):
    return device.create_pipeline(modules[0], "main")


@pytest.fixture(scope="module")
def double_into(device, modules):
    return device.create_pipeline(modules[1], "main")


@pytest.fixture
def buffers(device):
    """Makes filled buffers and deallocates them after the test, once everything is synchronised."""
    made = []

    def make(values=None, count=ELEMENTS):
        values = np.arange(count, dtype=np.uint32) if values is None else np.asarray(values, dtype=np.uint32)
        buffer = device.allocate_buffer(values.nbytes)
        buffer.copy_in(values)
        made.append(buffer)
        return buffer

    yield make
    device.sync()
    for buffer in made:
        device.deallocate_buffer(buffer)


def contents(buffer):
    host = np.zeros(buffer.size // 4, dtype=np.uint32)
    buffer.copy_out(host)
    return host


def copy_sequence(device, src, dst):
    sequence = device.create_sequence()
    sequence.record_copy_buffer(src, dst)
    return sequence


def test_dispatch_chain_without_sync(device, add_one, buffers):
    data = buffers()
    add_one.dispatch([GROUPS], [data])
    device.dispatch_pipeline(add_one, [GROUPS], [data])
    recorded = device.create_sequence()
    recorded.record_pipeline(add_one, [GROUPS], [data])
    device.submit_sequence(recorded)
    add_one.dispatch(workgroup=[GROUPS], buffers=[data])
    assert device.sync() is None
    np.testing.assert_array_equal(contents(data), np.arange(ELEMENTS) + 4)


def test_copy_chain_without_sync(device, add_one, buffers):
    chain = [buffers(np.arange(ELEMENTS) * 3)] + [buffers(np.zeros(ELEMENTS)) for _ in range(3)]
    for src, dst in zip(chain, chain[1:]):
        device.submit_sequence(copy_sequence(device, src, dst))
    add_one.dispatch([GROUPS], [chain[-1]])
    device.submit_sequence(copy_sequence(device, chain[-1], chain[0]))
    device.sync()
    expected = np.arange(ELEMENTS) * 3
    np.testing.assert_array_equal(contents(chain[1]), expected)
    np.testing.assert_array_equal(contents(chain[2]), expected)
    np.testing.assert_array_equal(contents(chain[3]), expected + 1)
    np.testing.assert_array_equal(contents(chain[0]), expected + 1)


def test_record_copy_buffer_copies_first_into_second(device, buffers):
    source, target = buffers(np.arange(64) + 100, 64), buffers(np.zeros(64), 64)
    device.submit_sequence(copy_sequence(device, source, target))
    device.sync()
    np.testing.assert_array_equal(contents(target), np.arange(64) + 100)
    np.testing.assert_array_equal(contents(source), np.arange(64) + 100)


def test_commands_of_one_batch_are_ordered(device, double_into, buffers):
    a, b, c = buffers(np.arange(ELEMENTS) + 1), buffers(np.zeros(ELEMENTS)), buffers(np.zeros(ELEMENTS))
    sequence = device.create_sequence()
    sequence.record_pipeline(double_into, [GROUPS], [a, b])
    sequence.record_pipeline(double_into, [GROUPS], [b, b])  # b named twice
    sequence.record_copy_buffer(b, c)
    device.submit_sequence(sequence)
    device.sync()
    np.testing.assert_array_equal(contents(c), (np.arange(ELEMENTS) + 1) * 4)


# Two buffers reaching one root's memory, as (first, second) byte offsets into it (0: the root).
ALIASES = {
    "root then view": (0, 256),
    "view then root": (256, 0),
    "two views at different offsets": (256, 512),
}


@pytest.mark.parametrize("first_op, second_op", [("dispatch", "copy"), ("copy", "dispatch"),
                                                 ("dispatch", "dispatch")], ids=lambda op: op)
@pytest.mark.parametrize("one_batch", [True, False], ids=["one batch", "two sequences"])
@pytest.mark.parametrize("offsets", ALIASES.values(), ids=ALIASES.keys())
def test_buffers_of_one_memory_are_ordered(device, add_one, buffers, offsets, one_batch, first_op, second_op):
    """The second command sees what the first wrote through another buffer object of the same memory;
    synchronization validation checks that a barrier or a wait orders them."""
    root = buffers()
    first, second = (root.view(offset) if offset else root for offset in offsets)
    start, next_start = (offset // 4 for offset in offsets)
    expected = np.arange(ELEMENTS, dtype=np.uint32)
    source = buffers(1000 + np.arange(ELEMENTS - start))
    target = buffers(np.zeros(ELEMENTS - next_start))

    sequence = device.create_sequence()
    if first_op == "dispatch":
        sequence.record_pipeline(add_one, [(ELEMENTS - start) // 64], [first])
        expected[start:] += 1
    else:
        sequence.record_copy_buffer(source, first)
        expected[start:] = 1000 + np.arange(ELEMENTS - start)
    if not one_batch:
        device.submit_sequence(sequence)
        sequence = device.create_sequence()
    if second_op == "dispatch":
        sequence.record_pipeline(add_one, [(ELEMENTS - next_start) // 64], [second])
        expected[next_start:] += 1
    else:
        sequence.record_copy_buffer(second, target)
    device.submit_sequence(sequence)
    device.sync()
    np.testing.assert_array_equal(contents(root), expected)
    if second_op == "copy":
        np.testing.assert_array_equal(contents(target), expected[next_start:])


@pytest.mark.parametrize("offset", [0, 64])
def test_copies_between_views_use_their_own_ranges(device, buffers, offset):
    source = buffers(np.arange(64), 64)
    target = buffers(np.zeros(64 - offset // 4), 64 - offset // 4)
    device.submit_sequence(copy_sequence(device, source.view(offset), target))
    device.sync()
    np.testing.assert_array_equal(contents(target), np.arange(offset // 4, 64))


REFUSED_COPIES = [
    ("different lengths", lambda a, b: (a, b), RuntimeError, "buffer size mismatch!"),
    ("a buffer into itself", lambda a, b: (a, a), ValueError,
     "Cannot copy between overlapping ranges of the same buffer!"),
    ("a view into its root", lambda a, b: (a.view(64), a), ValueError,
     "Cannot copy between overlapping ranges of the same buffer!"),
]


@pytest.mark.parametrize("pick, error, message", [row[1:] for row in REFUSED_COPIES],
                         ids=[row[0] for row in REFUSED_COPIES])
def test_refused_copies(device, buffers, pick, error, message):
    a, b = buffers(count=64), buffers(count=48)
    sequence = device.create_sequence()
    with pytest.raises(error) as raised:
        sequence.record_copy_buffer(*pick(a, b))
    assert str(raised.value) == message


def test_submit_returns_the_same_object_and_warns_on_resubmit(device, buffers, capfd):
    a, b = buffers(), buffers(np.zeros(ELEMENTS))
    sequence = copy_sequence(device, a, b)
    assert device.submit_sequence(sequence) is sequence
    capfd.readouterr()
    assert device.submit_sequence(sequence) is sequence
    assert capfd.readouterr().err == RESUBMIT
    device.sync()

    # After the sync a new batch submits normally.
    sequence.record_copy_buffer(b, a)
    assert device.submit_sequence(sequence) is sequence
    assert capfd.readouterr().err == ""
    device.sync()
    np.testing.assert_array_equal(contents(a), np.arange(ELEMENTS))


def test_recording_into_an_executing_sequence_is_refused(device, add_one, buffers):
    a, b = buffers(), buffers()
    sequence = device.submit_sequence(copy_sequence(device, a, b))
    for record in (lambda: sequence.record_copy_buffer(a, b),
                   lambda: sequence.record_pipeline(add_one, [GROUPS], [a])):
        with pytest.raises(RuntimeError, match="^Cannot begin recording if sequence is executing!$"):
            record()
    device.sync()
    # Only the first copy ran; the refused commands never joined a batch.
    sequence.record_pipeline(add_one, [GROUPS], [a])
    device.submit_sequence(sequence)
    device.sync()
    np.testing.assert_array_equal(contents(a), np.arange(ELEMENTS) + 1)
    np.testing.assert_array_equal(contents(b), np.arange(ELEMENTS))


def test_submitting_with_nothing_recorded_changes_nothing(device, buffers):
    a = buffers()
    sequence = device.create_sequence()
    with pytest.raises(RuntimeError, match="^Cannot end command sequence with nothing recorded!$"):
        device.submit_sequence(sequence)
    # Nothing was submitted, so nothing holds the buffer and the sequence still records.
    sequence.record_copy_buffer(a, buffers(np.zeros(ELEMENTS)))
    device.submit_sequence(sequence)
    device.sync()


def test_destroy_while_executing_warns_then_waits(device, add_one, buffers, capfd):
    data = buffers()
    sequence = add_one.dispatch([GROUPS], [data])
    capfd.readouterr()
    assert device.destroy_sequence(sequence) is None
    assert capfd.readouterr().out == DESTROYED_WHILE_EXECUTING
    assert sequence.destroyed
    device.destroy_sequence(sequence)
    idle = device.create_sequence()
    device.destroy_sequence(idle)
    assert capfd.readouterr().out == ""
    with pytest.raises(RuntimeError, match="^cannot submit a destroyed sequence!$"):
        device.submit_sequence(sequence)
    device.sync()
    np.testing.assert_array_equal(contents(data), np.arange(ELEMENTS) + 1)


def test_sync_with_nothing_submitted_returns_at_once(device):
    device.sync()
    assert device.sync() is None


def test_dropping_a_pipeline_after_recording_is_safe(device, modules, buffers):
    data = buffers()
    sequence = device.create_sequence()
    sequence.record_pipeline(device.create_pipeline(modules[0], "main"), [GROUPS], [data])
    pipeline = device.create_pipeline(modules[0], "main")
    dispatched = device.dispatch_pipeline(pipeline, [GROUPS], [data])
    del pipeline
    gc.collect()
    device.submit_sequence(sequence)
    del sequence, dispatched
    gc.collect()
    device.sync()
    np.testing.assert_array_equal(contents(data), np.arange(ELEMENTS) + 2)


def test_argument_rules(device, add_one, buffers):
    a, b = buffers(), buffers()
    sequence = device.create_sequence()
    refused = [
        lambda: device.dispatch_pipeline(add_one, [GROUPS], buffers=[a]),
        lambda: device.dispatch_pipeline(pipeline=add_one, workgroup=[GROUPS], buffers=[a]),
        lambda: device.dispatch_pipeline(add_one, [GROUPS], [a], None),
        lambda: device.dispatch_pipeline(None, [GROUPS], [a]),
        lambda: device.dispatch_pipeline(add_one, [GROUPS], [None]),
        lambda: sequence.record_copy_buffer(a, dst=b),
        lambda: sequence.record_copy_buffer(a, None),
        lambda: device.submit_sequence(sequence=sequence),
        lambda: device.submit_sequence(None),
        lambda: device.destroy_sequence(None),
        lambda: device.sync(True),
    ]
    for call in refused:
        with pytest.raises(TypeError):
            call()
    assert not sequence.destroyed
    with pytest.raises(RuntimeError, match="^Cannot end command sequence with nothing recorded!$"):
        device.submit_sequence(sequence)


def test_dispatch_limit_and_manual_sync(tmp_path):
    """A new Device: 64 submissions keep the first buffer in use, the 65th synchronises them all; a
    manual sync in between does not restart the count."""
    instance = rizaro.Instance()
    device = instance.create_device(0)
    pipeline = device.create_pipeline(compile_modules(device, tmp_path)[0], "main")
    data = [device.allocate_buffer(256) for _ in range(64)]
    for buffer in data:
        buffer.copy_in(np.zeros(64, dtype=np.uint32))
    for buffer in data[:10]:
        pipeline.dispatch([1], [buffer])
    device.sync()
    for buffer in data[10:]:
        pipeline.dispatch([1], [buffer])  # calls 11 to 64
    with pytest.raises(RuntimeError, match=f"^{IN_USE}$"):
        device.deallocate_buffer(data[10])
    pipeline.dispatch([1], [data[0]])  # call 65 waits for all before it
    device.deallocate_buffer(data[63])
    device.sync()
    np.testing.assert_array_equal(contents(data[10]), np.ones(64))
    np.testing.assert_array_equal(contents(data[0]), np.full(64, 2))
    del pipeline, data
    del device, instance
    gc.collect()


def test_objects_of_another_device_are_refused(monkeypatch):
    monkeypatch.setenv("VORN_VISIBLE_DEVICES", "0,0")
    instance = rizaro.Instance()
    first, second = instance.create_device(0), instance.create_device(1)
    ours, theirs = first.allocate_buffer(64), second.allocate_buffer(64)
    foreign_sequence = second.create_sequence()
    sequence = first.create_sequence()
    cases = [
        (lambda: sequence.record_copy_buffer(ours, theirs),
         "Copying buffers of different devices is not yet implemented!"),
        (lambda: first.submit_sequence(foreign_sequence), "cannot submit a sequence of another device!"),
        (lambda: first.destroy_sequence(foreign_sequence), "cannot destroy a sequence of another device!"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message
    assert not foreign_sequence.destroyed
    del cases, sequence, foreign_sequence, ours, theirs, first, second, instance
    gc.collect()


def test_create_sequence_on_a_destroyed_device():
    instance = rizaro.Instance()
    device = instance.create_device(0)
    sequence = device.create_sequence()
    del instance
    gc.collect()
    assert sequence.destroyed
    with pytest.raises(RuntimeError, match="^cannot create sequence with destroyed device!$"):
        device.create_sequence()
