"""Malformed SPIR-V is refused by load_shader with the validator's message, and no mutation of a good
module, accepted or not, crashes or hangs the interpreter or draws a validation finding in loading,
pipeline creation, dispatch or sync."""

import struct

import pytest

from conftest import run_child

INVALID = "invalid SPIR-V: "
OP_MEMBER_DECORATE = 72
OP_EXT_INST_IMPORT = 11

GOOD = """#version 450
layout(local_size_x = 8) in;
layout(set = 0, binding = 0) buffer Data { uint count; float values[]; };
void main() { values[gl_GlobalInvocationID.x] *= float(count); }
"""

SPECIALIZED = """#version 450
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(constant_id = 2) const float SCALE = 2.0;
layout(set = 0, binding = 0) buffer Data { float values[]; };
layout(push_constant) uniform Push { uint n; };
void main() { if (gl_GlobalInvocationID.x < n) values[gl_GlobalInvocationID.x] *= SCALE; }
"""

SHARED = """#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer In { uint a[]; };
layout(set = 1, binding = 0) buffer Out { uint b[]; };
shared uint partial[64];
void main() {
    partial[gl_LocalInvocationIndex] = a[gl_GlobalInvocationID.x];
    barrier();
    if (gl_LocalInvocationIndex == 0) b[gl_WorkGroupID.x] = partial[63];
}
"""


def to_words(code):
    return list(struct.unpack(f"{len(code) // 4}I", code))


def to_bytes(words):
    return struct.pack(f"{len(words)}I", *words)


def instruction_starts(words):
    """The word index of every instruction after the 5-word header."""
    starts, index = [], 5
    while index < len(words):
        starts.append(index)
        index += max(words[index] >> 16, 1)
    return starts


@pytest.fixture(scope="module")
def good(device, tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("glsl"))
        return {name: device.compile_glsl(source).spv
                for name, source in {"good": GOOD, "specialized": SPECIALIZED, "shared": SHARED}.items()}


def cut(words, length):
    return words[:length]


def with_word(words, index, value):
    changed = list(words)
    changed[index] = value
    return changed


def member_index_out_of_range(words):
    start = next(i for i in instruction_starts(words) if words[i] & 0xFFFF == OP_MEMBER_DECORATE)
    return with_word(words, start + 2, 1000)


def import_name_not_utf8(words):
    start = next(i for i in instruction_starts(words) if words[i] & 0xFFFF == OP_EXT_INST_IMPORT)
    return with_word(words, start + 2, words[start + 2] | 0xFF)


MALFORMED = [
    ("header only", lambda w: cut(w, 5)),
    ("one word after the header", lambda w: cut(w, 6)),
    ("half", lambda w: cut(w, len(w) // 2)),
    ("last word missing", lambda w: cut(w, len(w) - 1)),
    ("schema word 1", lambda w: with_word(w, 4, 1)),
    ("id bound 0xFFFFFFFF", lambda w: with_word(w, 3, 0xFFFFFFFF)),
    ("member index out of range", member_index_out_of_range),
    ("an import name that is not UTF-8", import_name_not_utf8),
]


@pytest.mark.parametrize("mutate", [row[1] for row in MALFORMED], ids=[row[0] for row in MALFORMED])
def test_malformed_modules_are_refused(device, good, mutate):
    with pytest.raises(RuntimeError) as error:
        device.load_shader(to_bytes(mutate(to_words(good["good"]))))
    assert str(error.value).startswith(INVALID)
    # The interpreter and the device carry on: the good module still makes a pipeline.
    device.create_pipeline(device.load_shader(good["good"]), "main")


FUZZ = """
import os, random, struct, sys
import rizaro

def to_words(code):
    return list(struct.unpack(f"{len(code) // 4}I", code))

def starts(words):
    found, index = [], 5
    while index < len(words):
        found.append(index)
        index += max(words[index] >> 16, 1)
    return found

# Execution modes, decorations and constants end in a literal: changing it often keeps the module
# valid, so those mutants reach pipeline creation.
LITERAL_ENDED = {16, 43, 50, 71, 72}

def mutate(rng, words):
    words = list(words)
    kind = rng.randrange(5)
    if kind == 4:
        begin = rng.choice([i for i in starts(words) if words[i] & 0xFFFF in LITERAL_ENDED])
        end = begin + max(words[begin] >> 16, 1) - 1
        words[end] = rng.choice([0, 1, 2, 3, 64, 1024, 1025, 0x7FFFFFFF, 0xFFFFFFFF, rng.getrandbits(32)])
        return words
    if kind == 0:
        for _ in range(rng.randint(1, 3)):
            index = rng.randrange(1, len(words))
            words[index] = rng.choice([words[index] ^ (1 << rng.randrange(32)), rng.getrandbits(32),
                                       words[index] + 1, 0])
        return words
    if kind == 1:
        return words[:rng.randrange(5, len(words))]
    begin = rng.choice(starts(words))
    end = begin + max(words[begin] >> 16, 1)
    if kind == 2:
        return words[:end] + words[begin:end] + words[end:]
    return words[:begin] + words[end:]

instance = rizaro.Instance()
device = instance.create_device(0)
rng = random.Random(int(sys.argv[1]))
goods = [to_words(open(path, "rb").read()) for path in sys.argv[3:]]
log = os.environ["VK_KHRONOS_VALIDATION_LOG_FILENAME"]
# Small buffers, one per binding, shared by every dispatch; robust buffer access keeps the mutants'
# accesses inside them.
buffers = []
accepted = dispatched = 0

def logged():
    return os.path.getsize(log) if os.path.exists(log) else 0

for number in range(int(sys.argv[2])):
    words = mutate(rng, rng.choice(goods))
    code = struct.pack(f"{len(words)}I", *words)
    with open("current.txt", "w") as current:
        current.write(f"input {number}: {code.hex()}")
    before = logged()
    try:
        module = device.load_shader(code)
    except RuntimeError:
        continue
    accepted += 1
    for spec in (None, struct.pack("3I", 4, 2, 3)):
        for push in (bytes(4), None):
            try:
                pipeline = device.create_pipeline(module, "main", spec, push)
            except (RuntimeError, ValueError):
                continue
            while len(buffers) < pipeline.num_buffer_args:
                buffers.append(device.allocate_buffer(1024))
            try:
                pipeline.dispatch([2, 1, 1], buffers[:pipeline.num_buffer_args])
                dispatched += 1
            except (RuntimeError, ValueError):
                pass
            device.sync()
    if logged() > before:
        print(f"input {number} added validation findings: {code.hex()}", file=sys.stderr)
os.remove("current.txt")
print(f"accepted {accepted} dispatched {dispatched}")
"""


def test_mutated_modules_never_crash_or_hang(good, tmp_path):
    paths = []
    for name, code in good.items():
        paths.append(tmp_path / f"{name}.spv")
        paths[-1].write_bytes(code)
    # The mutants' findings go to a log of their own, so that the failure shows them apart.
    result, findings = run_child(FUZZ, "20261216", "1500", *paths, cwd=tmp_path, timeout=240)
    assert not findings.strip(), ("the validation layer reported findings on mutants:\n" +
                                  "\n".join(findings.splitlines()[:40]) + "\n" + result.stderr[:4000])
    # Some mutants must pass the validator and some pipelines run, or the later stages are never reached.
    counts = result.stdout.split()
    assert int(counts[counts.index("accepted") + 1]) > 0
    assert int(counts[counts.index("dispatched") + 1]) > 0
