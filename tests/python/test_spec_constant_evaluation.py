"""The evaluation of a module's constants against the driver. Random expression trees over
specialization and plain constants, of every integer width, booleans and vectors, give the x size
(LocalSizeId) of a compute shader whose invocations each add 1 to a counter. Each tree runs once, one
workgroup, with random specialization data: the counter must equal what a reference evaluation with
SPIR-V's semantics gives, and where that gives no value, 0, or a size beyond the device's limits,
create_pipeline must refuse the size. All rows run in one child interpreter, which must end by itself."""

import json
import os
import pathlib
import random
import struct

import pytest

from conftest import run_child

WORKGROUP_LIMITS = "local size does not fit the device's workgroup limits!"
MAX_SIZE = 1024  # lavapipe's maxComputeWorkGroupSize x and maxComputeWorkGroupInvocations
SEED = 25
# Under the sanitizers each pipeline costs several times more; fewer trees keep the file quick there.
ROW_COUNT = 800 if "libasan" in os.environ.get("LD_PRELOAD", "") else 5000

GRAMMAR = json.loads(pathlib.Path("/usr/include/spirv/unified1/spirv.core.grammar.json").read_text())
OPCODES = {instruction["opname"]: instruction["opcode"] for instruction in GRAMMAR["instructions"]}
ENUMS = {kind["kind"]: {value["enumerant"]: value["value"] for value in kind.get("enumerants", [])}
         for kind in GRAMMAR["operand_kinds"]}


def enum(kind, name):
    value = ENUMS[kind][name]
    return value if isinstance(value, int) else int(value, 0)


# The reference: values are integers zero-extended from their width, booleans 0 or 1, vectors
# tuples; None where SPIR-V leaves the result undefined, and for everything computed from it (a
# Select that does not pick it too).

def mask(width):
    return (1 << width) - 1


def signed(value, width):
    return value - (1 << width) if value >> (width - 1) else value


def truncated_quotient(a, b):
    quotient = abs(a) // abs(b)
    return quotient if (a < 0) == (b < 0) else -quotient


def binary(operation, a, b, width):
    m = mask(width)
    if operation == "IAdd":
        return (a + b) & m
    if operation == "ISub":
        return (a - b) & m
    if operation == "IMul":
        return (a * b) & m
    if operation == "BitwiseOr":
        return a | b
    if operation == "BitwiseXor":
        return a ^ b
    if operation == "BitwiseAnd":
        return a & b
    if operation in ("UDiv", "UMod"):
        if b == 0:
            return None
        return a // b if operation == "UDiv" else a % b
    sa, sb = signed(a, width), signed(b, width)
    if sb == 0 or (sa == -(1 << (width - 1)) and sb == -1):
        return None
    quotient = truncated_quotient(sa, sb)
    if operation == "SDiv":
        return quotient & m
    if operation == "SRem":
        return (sa - sb * quotient) & m
    return (sa % sb) & m  # SMod: Python's remainder takes the divisor's sign, as SMod does


def shift(operation, base, amount, width):
    if amount >= width:
        return None
    if operation == "ShiftLeftLogical":
        return (base << amount) & mask(width)
    if operation == "ShiftRightLogical":
        return base >> amount
    return (signed(base, width) >> amount) & mask(width)


COMPARISONS = {
    "IEqual": lambda a, b: a == b, "INotEqual": lambda a, b: a != b,
    "ULessThan": lambda a, b: a < b, "SLessThan": lambda a, b: a < b,
    "UGreaterThan": lambda a, b: a > b, "SGreaterThan": lambda a, b: a > b,
    "ULessThanEqual": lambda a, b: a <= b, "SLessThanEqual": lambda a, b: a <= b,
    "UGreaterThanEqual": lambda a, b: a >= b, "SGreaterThanEqual": lambda a, b: a >= b,
}
LOGICAL = {
    "LogicalOr": lambda a, b: a or b, "LogicalAnd": lambda a, b: a and b,
    "LogicalEqual": lambda a, b: a == b, "LogicalNotEqual": lambda a, b: a != b,
}


def compare(operation, a, b, width):
    if operation[0] == "S":
        a, b = signed(a, width), signed(b, width)
    return int(COMPARISONS[operation](a, b))


def componentwise(function, *operands):
    """`function` on each component of scalar or vector operands; None when any part is None."""
    if any(operand is None for operand in operands):
        return None
    if not isinstance(operands[0], tuple):
        return function(*operands)
    parts = tuple(function(*components) for components in zip(*operands))
    return None if None in parts else parts


# A minimal SPIR-V writer for the instructions these modules use.

def string_words(text):
    data = text.encode() + b"\0"
    data += b"\0" * (-len(data) % 4)
    return list(struct.unpack(f"{len(data) // 4}I", data))


class Module:
    def __init__(self):
        self.bound = 1
        self.capabilities = {enum("Capability", "Shader")}
        self.annotations = []
        # Types first, then plain constants, then the rest, as compilers lay them out: the validation
        # layer's own folding of specialization constants may refer to a plain constant of the same value,
        # which must come before it.
        self.types = []
        self.constants = []
        self.declarations = []
        self.cache = {}

    def id(self):
        self.bound += 1
        return self.bound - 1

    @staticmethod
    def instruction(opcode, *operands):
        return [(len(operands) + 1) << 16 | OPCODES[opcode], *operands]

    def declare(self, opcode, *operands, result_type=None):
        """Appends a declaration and returns its result id."""
        result = self.id()
        head = [] if result_type is None else [result_type]
        if opcode.startswith("OpType"):
            section = self.types
        elif opcode in ("OpConstant", "OpConstantTrue", "OpConstantFalse"):
            section = self.constants
        else:
            section = self.declarations
        section += self.instruction(opcode, *head, result, *operands)
        return result

    def cached(self, key, make):
        if key not in self.cache:
            self.cache[key] = make()
        return self.cache[key]

    def int_type(self, width, is_signed):
        capability = {8: "Int8", 16: "Int16", 64: "Int64"}.get(width)
        if capability:
            self.capabilities.add(enum("Capability", capability))
        return self.cached(("int", width, is_signed), lambda: self.declare("OpTypeInt", width, int(is_signed)))

    def bool_type(self):
        return self.cached("bool", lambda: self.declare("OpTypeBool"))

    def vector_type(self, component):
        return self.cached(("vector", component), lambda: self.declare("OpTypeVector", component, 2))

    @staticmethod
    def literal(value, width, is_signed):
        """The literal words of an integer constant: narrow signed values sign-extend into their word."""
        if width == 64:
            return [value & 0xFFFFFFFF, value >> 32]
        return [signed(value, width) & 0xFFFFFFFF if is_signed else value]

    def constant(self, ty, value):
        width, is_signed = ty
        type_id = self.int_type(width, is_signed)
        return self.cached(("constant", ty, value),
                           lambda: self.declare("OpConstant", *self.literal(value, width, is_signed),
                                                result_type=type_id))

    def boolean(self, value):
        opcode = "OpConstantTrue" if value else "OpConstantFalse"
        return self.cached(("boolean", value), lambda: self.declare(opcode, result_type=self.bool_type()))

    def operation(self, type_id, opname, *operands):
        return self.declare("OpSpecConstantOp", OPCODES["Op" + opname], *operands, result_type=type_id)

    def words(self, body):
        capabilities = [w for c in sorted(self.capabilities) for w in self.instruction("OpCapability", c)]
        memory_model = self.instruction("OpMemoryModel", enum("AddressingModel", "Logical"),
                                        enum("MemoryModel", "GLSL450"))
        return [0x07230203, 0x00010600, 0, self.bound, 0, *capabilities, *memory_model, *body]


UINT = (32, False)
SPEC_TYPES = [(32, True), (32, True), (32, False), (32, False), "bool"]
WIDTHS = (8, 16, 32, 64)
INTEGER_BINARY = ["IAdd", "ISub", "IMul", "SDiv", "SRem", "SMod", "BitwiseOr", "BitwiseXor", "BitwiseAnd"]
UNSIGNED_BINARY = ["UDiv", "UMod"]
SHIFTS = ["ShiftLeftLogical", "ShiftRightLogical", "ShiftRightArithmetic"]


class TreeWriter:
    """Writes one random expression tree into a module; each method returns a result id and the
    reference value of what it wrote."""

    def __init__(self, rng, module, specs):
        self.rng = rng
        self.module = module
        # SpecId -> (id, value the pipeline gives it)
        self.specs = specs
        # Whether the tree uses an operation that the validation layer folds its own way (see random_row).
        self.layer_differs = False

    def note(self, operation, ty):
        """Marks the operations on which the validation layer's folding differs from SPIR-V's: SMod
        with a remainder of 0 and a negative divisor gives the divisor there, and SConvert, SDiv and
        SRem read unsigned 8- and 16-bit values as unsigned."""
        narrow_unsigned = ty[0] < 32 and not ty[1]
        if operation == "SMod" or (narrow_unsigned and operation in ("SConvert", "SDiv", "SRem")):
            self.layer_differs = True

    def edge(self, width):
        rng = self.rng
        m = mask(width)
        choices = [0, 1, 2, 3, 7, m, 1 << (width - 1), m >> 1, width - 1, width, width + 1, -24 & m, -7 & m,
                   -3 & m, 1023 & m, 1024 & m, 1025 & m, rng.randrange(2048) & m, rng.getrandbits(width)]
        return rng.choice(choices)

    def leaf(self, ty):
        specs = [spec_id for spec_id, spec_type in enumerate(SPEC_TYPES) if spec_type == ty]
        if specs and self.rng.random() < 0.5:
            return self.specs[self.rng.choice(specs)]
        value = self.edge(ty[0])
        return self.module.constant(ty, value), value

    def integer_type(self):
        return self.rng.choice(WIDTHS), self.rng.random() < 0.5

    def integer(self, ty, depth):
        """An integer expression of type `ty`, a (width, signedness) pair."""
        rng, module = self.rng, self.module
        if depth <= 0 or rng.random() < 0.2:
            return self.leaf(ty)
        width, is_signed = ty
        type_id = module.int_type(width, is_signed)
        kind = rng.choices(["binary", "shift", "unary", "convert", "select", "extract"], [8, 3, 1, 2, 1, 1])[0]
        if kind == "binary":
            operation = rng.choice(INTEGER_BINARY + ([] if is_signed else UNSIGNED_BINARY))
            self.note(operation, ty)
            (a, va), (b, vb) = self.integer(ty, depth - 1), self.integer(ty, depth - 1)
            return module.operation(type_id, operation, a, b), componentwise(
                lambda x, y: binary(operation, x, y, width), va, vb)
        if kind == "shift":
            operation = rng.choice(SHIFTS)
            amount_type = ty if rng.random() < 0.5 else self.integer_type()
            (a, va) = self.integer(ty, depth - 1)
            if rng.random() < 0.6:
                amount = rng.choice([0, 1, width - 2, width - 1, width, width + 1]) & mask(amount_type[0])
                b, vb = module.constant(amount_type, amount), amount
            else:
                b, vb = self.integer(amount_type, depth - 1)
            return module.operation(type_id, operation, a, b), componentwise(
                lambda x, y: shift(operation, x, y, width), va, vb)
        if kind == "unary":
            operation = rng.choice(["SNegate", "Not"])
            a, va = self.integer(ty, depth - 1)
            return module.operation(type_id, operation, a), componentwise(
                lambda x: (-x if operation == "SNegate" else ~x) & mask(width), va)
        if kind == "convert":
            operation = "UConvert" if not is_signed and rng.random() < 0.5 else "SConvert"
            source = (rng.choice([w for w in WIDTHS if w != width]), rng.random() < 0.5)
            self.note(operation, source)
            a, va = self.integer(source, depth - 1)
            if operation == "UConvert":
                return module.operation(type_id, operation, a), componentwise(lambda x: x & mask(width), va)
            return module.operation(type_id, operation, a), componentwise(
                lambda x: signed(x, source[0]) & mask(width), va)
        if kind == "select":
            (c, vc), (a, va), (b, vb) = (self.condition(depth - 1), self.integer(ty, depth - 1),
                                         self.integer(ty, depth - 1))
            value = None if None in (vc, va, vb) else (va if vc else vb)
            return module.operation(type_id, "Select", c, a, b), value
        index = rng.randrange(2)
        v, vv = self.vector(ty, depth - 1)
        return module.operation(type_id, "CompositeExtract", v, index), None if vv is None else vv[index]

    def condition(self, depth):
        rng, module = self.rng, self.module
        bool_type = module.bool_type()
        if depth <= 0 or rng.random() < 0.25:
            if rng.random() < 0.5:
                return self.specs[SPEC_TYPES.index("bool")]
            value = rng.random() < 0.5
            return module.boolean(value), int(value)
        kind = rng.choices(["compare", "logical", "not"], [4, 2, 1])[0]
        if kind == "compare":
            operation = rng.choice(list(COMPARISONS))
            ty = self.integer_type()
            (a, va), (b, vb) = self.integer(ty, depth - 1), self.integer(ty, depth - 1)
            return module.operation(bool_type, operation, a, b), componentwise(
                lambda x, y: compare(operation, x, y, ty[0]), va, vb)
        if kind == "logical":
            operation = rng.choice(list(LOGICAL))
            (a, va), (b, vb) = self.condition(depth - 1), self.condition(depth - 1)
            return module.operation(bool_type, operation, a, b), componentwise(
                lambda x, y: int(LOGICAL[operation](x, y)), va, vb)
        a, va = self.condition(depth - 1)
        return module.operation(bool_type, "LogicalNot", a), componentwise(lambda x: int(not x), va)

    def vector(self, ty, depth):
        """A two-component vector expression of `ty` components."""
        rng, module = self.rng, self.module
        vector_type = module.vector_type(module.int_type(*ty))
        kind = rng.choices(["composite", "shuffle", "insert", "binary", "select"], [3, 2, 1, 2, 1])[0]
        if depth <= 0 or kind == "composite":
            (a, va), (b, vb) = self.integer(ty, depth - 1), self.integer(ty, depth - 1)
            value = None if None in (va, vb) else (va, vb)
            return module.declare("OpSpecConstantComposite", a, b, result_type=vector_type), value
        if kind == "shuffle":
            (a, va), (b, vb) = self.vector(ty, depth - 1), self.vector(ty, depth - 1)
            picks = [rng.randrange(4) for _ in range(2)]
            if rng.random() < 0.05:
                picks[rng.randrange(2)] = 0xFFFFFFFF
            value = None
            if va is not None and vb is not None and 0xFFFFFFFF not in picks:
                value = tuple((va + vb)[pick] for pick in picks)
            return module.operation(vector_type, "VectorShuffle", a, b, *picks), value
        if kind == "insert":
            (s, vs), (v, vv) = self.integer(ty, depth - 1), self.vector(ty, depth - 1)
            index = rng.randrange(2)
            value = None
            if vs is not None and vv is not None:
                value = tuple(vs if i == index else vv[i] for i in range(2))
            return module.operation(vector_type, "CompositeInsert", s, v, index), value
        if kind == "binary":
            operation = rng.choice(INTEGER_BINARY + ([] if ty[1] else UNSIGNED_BINARY))
            self.note(operation, ty)
            (a, va), (b, vb) = self.vector(ty, depth - 1), self.vector(ty, depth - 1)
            return module.operation(vector_type, operation, a, b), componentwise(
                lambda x, y: binary(operation, x, y, ty[0]), va, vb)
        (c1, vc1), (c2, vc2) = self.condition(depth - 1), self.condition(depth - 1)
        conditions = module.declare("OpSpecConstantComposite", c1, c2,
                                    result_type=module.vector_type(module.bool_type()))
        (a, va), (b, vb) = self.vector(ty, depth - 1), self.vector(ty, depth - 1)
        value = componentwise(lambda c, x, y: x if c else y, None if None in (vc1, vc2) else (vc1, vc2), va, vb)
        return module.operation(vector_type, "Select", conditions, a, b), value


def spec_value(rng, spec_type):
    if spec_type == "bool":
        return rng.randrange(2)
    return rng.choice([0, 1, 2, 31, 32, 33, 64, 1023, 1024, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFFFFE8,
                       rng.randrange(2048), rng.getrandbits(32)])


# How the tree's value becomes the size: (a mask of its low bits or None, a number added): biased so
# most sizes fall within the limits.
ROOT_SHAPES = [(None, 0), (1023, 0), (1023, 1), (2047, 0)]


def shaped(value, low_bits, plus):
    if value is None:
        return None
    return (value if low_bits is None else value & low_bits) + plus


def in_range(size):
    return size is not None and 1 <= size <= MAX_SIZE


def random_row(rng):
    """One module, its specialization data and the size the reference gives (None: no value)."""
    module = Module()
    spec_ids = [module.id() for _ in SPEC_TYPES]
    defaults = [spec_value(rng, spec_type) for spec_type in SPEC_TYPES]
    data = [spec_value(rng, spec_type) for spec_type in SPEC_TYPES]
    for spec_id, (result, spec_type) in enumerate(zip(spec_ids, SPEC_TYPES)):
        module.annotations += module.instruction("OpDecorate", result, enum("Decoration", "SpecId"), spec_id)
    uint = module.int_type(*UINT)
    specs = []
    for result, spec_type, default in zip(spec_ids, SPEC_TYPES, defaults):
        if spec_type == "bool":
            opcode = "OpSpecConstantTrue" if default else "OpSpecConstantFalse"
            module.declarations += module.instruction(opcode, module.bool_type(), result)
        else:
            module.declarations += module.instruction("OpSpecConstant", module.int_type(*spec_type), result,
                                                      default)
        specs.append((result, data[len(specs)]))

    writer = TreeWriter(rng, module, specs)
    root, value = writer.integer(UINT, rng.choice([1, 2, 2, 3, 3, 4, 5]))
    low_bits, plus = rng.choices(ROOT_SHAPES, [25, 30, 30, 15])[0]
    if writer.layer_differs and in_range(shaped(value, low_bits, plus)):
        # The validation layer evaluates the size itself, and reports the size it gets when that is
        # beyond the limits: kept within them whatever the tree gives, the size is one it accepts.
        low_bits, plus = 1023, 1
    if low_bits is None and root in module.cache.values():
        # The validator checks a plain constant's size itself.
        root = module.operation(uint, "IAdd", root, module.constant(UINT, 0))
    if low_bits is not None:
        root = module.operation(uint, "BitwiseAnd", root, module.constant(UINT, low_bits))
    if plus:
        root = module.operation(uint, "IAdd", root, module.constant(UINT, plus))
    return module, root, data, shaped(value, low_bits, plus)


def compute_shader(module, root):
    """The counting shader around the module's constants, `root` as its x size."""
    one, zero = module.constant(UINT, 1), module.constant(UINT, 0)
    uint = module.int_type(*UINT)
    void = module.declare("OpTypeVoid")
    function_type = module.declare("OpTypeFunction", void)
    block = module.declare("OpTypeStruct", uint)
    storage = enum("StorageClass", "StorageBuffer")
    block_pointer = module.declare("OpTypePointer", storage, block)
    word_pointer = module.declare("OpTypePointer", storage, uint)
    counter = module.declare("OpVariable", storage, result_type=block_pointer)
    main, label, word, old = (module.id() for _ in range(4))
    instruction = module.instruction
    body = [
        *instruction("OpEntryPoint", enum("ExecutionModel", "GLCompute"), main, *string_words("main"), counter),
        *instruction("OpExecutionModeId", main, enum("ExecutionMode", "LocalSizeId"), root, one, one),
        *instruction("OpDecorate", block, enum("Decoration", "Block")),
        *instruction("OpMemberDecorate", block, 0, enum("Decoration", "Offset"), 0),
        *instruction("OpDecorate", counter, enum("Decoration", "DescriptorSet"), 0),
        *instruction("OpDecorate", counter, enum("Decoration", "Binding"), 0),
        *module.annotations,
        *module.types,
        *module.constants,
        *module.declarations,
        *instruction("OpFunction", void, main, enum("FunctionControl", "None"), function_type),
        *instruction("OpLabel", label),
        *instruction("OpAccessChain", word_pointer, word, counter, zero),
        # Scope 1 is Device; semantics 0 is Relaxed.
        *instruction("OpAtomicIAdd", uint, old, word, one, zero, one),
        *instruction("OpReturn"),
        *instruction("OpFunctionEnd"),
    ]
    return module.words(body)


def make_rows():
    rng = random.Random(SEED)
    rows = []
    for _ in range(ROW_COUNT):
        module, root, data, value = random_row(rng)
        words = compute_shader(module, root)
        rows.append(dict(spirv=struct.pack(f"{len(words)}I", *words).hex(),
                         spec=struct.pack(f"{len(data)}I", *data).hex(),
                         expected=value))
    return rows


CHILD = """
import json, sys
import rizaro

rows = json.load(open(sys.argv[1]))
instance = rizaro.Instance()
device = instance.create_device(0)
counter = device.allocate_buffer(4)
results = []
for index, row in enumerate(rows):
    with open("current.txt", "w") as current:
        current.write(f"row {index}")
    module = device.load_shader(bytes.fromhex(row["spirv"]))
    try:
        pipeline = device.create_pipeline(module, "main", bytes.fromhex(row["spec"]))
    except RuntimeError as error:
        results.append({"error": str(error)})
        continue
    counter.copy_in(memoryview(bytearray(4)))
    pipeline.dispatch([1], [counter])
    device.sync()
    host = bytearray(4)
    counter.copy_out(memoryview(host))
    results.append({"count": int.from_bytes(host, "little")})
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Runs every row once in a child interpreter; a crash or hang there fails every test."""
    directory = tmp_path_factory.mktemp("evaluation")
    rows = make_rows()
    (directory / "rows.json").write_text(json.dumps(rows))
    result, findings = run_child(CHILD, directory / "rows.json", cwd=directory, timeout=1200)
    return rows, json.loads(result.stdout.splitlines()[-1]), findings


def describe(index, row, outcome):
    return f"row {index}: reference {row['expected']}, spec {row['spec']}, got {outcome}"


def test_sizes_in_range_run_that_many_invocations(outcomes):
    rows, results, _ = outcomes
    wrong = [describe(i, row, outcome) for i, (row, outcome) in enumerate(zip(rows, results))
             if in_range(row["expected"]) and outcome != {"count": row["expected"]}]
    assert not wrong, f"{len(wrong)} rows differ:\n" + "\n".join(wrong[:20])


def test_sizes_without_value_or_beyond_the_limits_are_refused(outcomes):
    rows, results, _ = outcomes
    wrong = [describe(i, row, outcome) for i, (row, outcome) in enumerate(zip(rows, results))
             if not in_range(row["expected"]) and outcome != {"error": WORKGROUP_LIMITS}]
    assert not wrong, f"{len(wrong)} rows differ:\n" + "\n".join(wrong[:20])


def test_the_trees_reach_both_outcomes_and_undefined_values(outcomes):
    """Guards the generator: a bias gone wrong would leave one of the tests above with nothing to check."""
    rows = outcomes[0]
    assert sum(in_range(row["expected"]) for row in rows) > len(rows) // 3
    assert sum(row["expected"] is None for row in rows) > len(rows) // 20


def test_rows_leave_the_validation_log_empty(outcomes):
    assert outcomes[2].strip() == ""
