"""What a pipeline takes from its entry point, on small modules written in SPIR-V assembly: the
bindings any instruction reaches (whole-block loads, stores and copies too), bindings that alias,
the workgroup size as the pipeline runs it, and the limits checked before Vulkan sees the module.
Every row runs in a child interpreter, which must end by itself whatever the row does: each either
runs with the right data or is refused with its text."""

import json
import re
import struct
import subprocess
import textwrap

import numpy as np
import pytest

from conftest import run_child

WORKGROUP_LIMITS = "local size does not fit the device's workgroup limits!"
UNDECORATED = "descriptor set and binding numbers must be below 4294967295!"

# Two blocks of two words, bindings 0 and 1 of set 0; BODY moves a's words to b.
TWO_BLOCKS = """
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint GLCompute %main "main" %a %b
               OpExecutionMode %main LocalSize 1 1 1
               OpDecorate %S Block
               OpMemberDecorate %S 0 Offset 0
               OpMemberDecorate %S 1 Offset 4
               OpDecorate %T Block
               OpMemberDecorate %T 0 Offset 0
               OpMemberDecorate %T 1 Offset 4
               OpDecorate %a DescriptorSet 0
               OpDecorate %a Binding 0
               OpDecorate %b DescriptorSet {b_set}
               OpDecorate %b Binding {b_binding}
       %void = OpTypeVoid
         %fn = OpTypeFunction %void
       %uint = OpTypeInt 32 0
          %S = OpTypeStruct %uint %uint
          %T = OpTypeStruct %uint %uint
      %ptr_S = OpTypePointer StorageBuffer %S
      %ptr_T = OpTypePointer StorageBuffer %T
          %a = OpVariable %ptr_S StorageBuffer
          %b = OpVariable %ptr_{b_type} StorageBuffer
       %move = OpFunction %void None %fn
       %body = OpLabel
{body}
               OpReturn
               OpFunctionEnd
       %main = OpFunction %void None %fn
      %entry = OpLabel
       %call = OpFunctionCall %void %move
               OpReturn
               OpFunctionEnd
"""

LOAD_STORE = "%v = OpLoad %S %a\nOpStore %b %v"
COPY_MEMORY = "OpCopyMemory %b %a"
COPY_LOGICAL = "%v = OpLoad %S %a\n%w = OpCopyLogical %T %v\nOpStore %b %w"


def two_blocks(body, b_type="S", b_set=0, b_binding=1):
    return TWO_BLOCKS.format(body=body, b_type=b_type, b_set=b_set, b_binding=b_binding)



# Both blocks are binding 0 of set 0: invocation i doubles float i of the vec4 view into float 4 + i.
ALIASED = """#version 450
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) buffer A { float a[]; };
layout(set = 0, binding = 0) buffer A4 { vec4 a4[]; };
void main() { a[4 + gl_LocalInvocationIndex] = 2.0 * a4[0][gl_LocalInvocationIndex]; }
"""

PAIR = np.array([7, 9], dtype=np.uint32)
EMPTY = np.full(2, 0xFFFFFFFF, dtype=np.uint32)


def row(name, source, expected, *, glsl=False, spec=None, push=None, groups=(1,), buffers=None, extensions=()):
    """One module and what create_pipeline and a dispatch must give: the refusal text, or the
    number of buffer arguments and the words each buffer holds afterwards. A row that names device
    extensions runs on a device created with them."""
    return pytest.param(dict(name=name, source=source, glsl=glsl, spec=spec, push=push, groups=list(groups),
                             buffers=[b.tolist() for b in buffers or []], expected=expected,
                             extensions=list(extensions)), id=name)


# One runtime array of words at binding 0; DECLARATIONS and BODY come from the row, gid and x (the
# invocation's x) are there for BODY to use.
ONE_ARRAY = """
               OpCapability Shader
{imports}
               OpMemoryModel Logical GLSL450
{entry_points}
               {mode_instruction} %main {size_mode}
{names}
               OpDecorate %gid BuiltIn GlobalInvocationId
               OpDecorate %R ArrayStride 4
               OpDecorate %B Block
               OpMemberDecorate %B 0 Offset 0
{binding_decorations}
{decorations}
       %void = OpTypeVoid
         %fn = OpTypeFunction %void
       %uint = OpTypeInt 32 0
      %uvec3 = OpTypeVector %uint 3
  %ptr_input = OpTypePointer Input %uvec3
        %gid = OpVariable %ptr_input Input
          %R = OpTypeRuntimeArray %uint
          %B = OpTypeStruct %R
      %ptr_B = OpTypePointer StorageBuffer %B
   %ptr_uint = OpTypePointer StorageBuffer %uint
          %a = OpVariable %ptr_B StorageBuffer
          %0 = OpConstant %uint 0
          %1 = OpConstant %uint 1
{declarations}
{functions}
       %main = OpFunction %void None %fn
      %entry = OpLabel
     %global = OpLoad %uvec3 %gid
          %x = OpCompositeExtract %uint %global 0
       %word = OpAccessChain %ptr_uint %a %0 %x
{body}
               OpReturn
               OpFunctionEnd
"""


def one_array(body="OpStore %word %x", declarations="", decorations="", interface="",
              size_mode="LocalSize 1 1 1", entry_points=None, functions="", imports="", names="",
              binding_decorations="OpDecorate %a DescriptorSet 0\nOpDecorate %a Binding 0"):
    if size_mode.startswith("%"):
        size_mode = "LocalSizeId " + size_mode
    entry_points = entry_points or f'OpEntryPoint GLCompute %main "main" %a %gid {interface}'
    mode_instruction = "OpExecutionModeId" if size_mode.startswith("LocalSizeId") else "OpExecutionMode"
    return ONE_ARRAY.format(mode_instruction=mode_instruction, body=body, declarations=declarations, decorations=decorations, size_mode=size_mode,
                            entry_points=entry_points, functions=functions, imports=imports, names=names,
                            binding_decorations=binding_decorations)


# Invocation i writes i to word i, and word 0xFFFFFFFF of the same array, which is out of bounds.
FAR_INDEX = one_array(
    declarations="%far = OpConstant %uint 4294967295",
    body="OpStore %word %x\n%outside = OpAccessChain %ptr_uint %a %0 %far\nOpStore %outside %x")

WRAPPING_PUSH = one_array(
    decorations="OpDecorate %P Block\nOpMemberDecorate %P 0 Offset 0\nOpMemberDecorate %P 1 Offset 4294967292",
    declarations="%P = OpTypeStruct %uint %uint\n%ptr_P = OpTypePointer PushConstant %P\n"
                 "%pc = OpVariable %ptr_P PushConstant\n%ptr_push_uint = OpTypePointer PushConstant %uint",
    interface="%pc",
    body="%far = OpAccessChain %ptr_push_uint %pc %1\n%value = OpLoad %uint %far\nOpStore %word %value")

NOT_BUILT_IN = one_array(
    decorations="OpDecorate %in Location 0",
    declarations="%ptr_in_uint = OpTypePointer Input %uint\n%in = OpVariable %ptr_in_uint Input",
    interface="%in",
    body="%value = OpLoad %uint %in\nOpStore %word %value")

BESIDE_A_VERTEX_MAIN = one_array(
    entry_points='OpEntryPoint Vertex %vertex "main"\nOpEntryPoint GLCompute %main "main" %a %gid',
    functions="%vertex = OpFunction %void None %fn\n%vertex_entry = OpLabel\nOpReturn\nOpFunctionEnd")

# The x size is spec constant 0 (default 2) times 2; y and z are 1.
SPEC_PRODUCT = one_array(
    size_mode="%size_x %1 %1",
    decorations="OpDecorate %k SpecId 0",
    declarations="%k = OpSpecConstant %uint 2\n%2 = OpConstant %uint 2\n%size_x = OpSpecConstantOp %uint IMul %k %2")
NULL_SIZE = one_array(size_mode="%size_x %1 %1", declarations="%size_x = OpConstantNull %uint")
NULL_BUILT_IN = one_array(decorations="OpDecorate %size BuiltIn WorkgroupSize",
                          declarations="%size = OpConstantNull %uvec3")
LITERAL_MAX = one_array(size_mode="LocalSize 4294967295 1 1")



# Invocation i writes word i of a constant table, read through a function-local copy of it. Names,
# decorations and non-semantic instructions may name the ids of function bodies.
TABLE = np.array([10, 20, 30, 40], dtype=np.uint32)


def local_table(decorations="", names="", imports="", declarations=""):
    return one_array(
        decorations=decorations, names=names, imports=imports,
        declarations="%4 = OpConstant %uint 4\n%Table = OpTypeArray %uint %4\n"
                     "%ptr_fn_table = OpTypePointer Function %Table\n%ptr_fn_uint = OpTypePointer Function %uint\n"
                     "%fn_lookup = OpTypeFunction %uint %uint\n" +
                     "".join(f"%c{value} = OpConstant %uint {value}\n" for value in TABLE) +
                     "%table = OpConstantComposite %Table " + " ".join(f"%c{value}" for value in TABLE) + "\n" +
                     declarations,
        functions="%lookup = OpFunction %uint None %fn_lookup\n%i = OpFunctionParameter %uint\n"
                  "%lookup_entry = OpLabel\n%local = OpVariable %ptr_fn_table Function %table\n"
                  "%cell = OpAccessChain %ptr_fn_uint %local %i\n%value = OpLoad %uint %cell\n"
                  "OpReturnValue %value\nOpFunctionEnd",
        body="%found = OpFunctionCall %uint %lookup %x\nOpStore %word %found")


NON_SEMANTIC_NOTES = ('OpExtension "SPV_KHR_non_semantic_info"\n'
                      'OpExtension "SPV_KHR_relaxed_extended_instruction"\n'
                      '%notes = OpExtInstImport "NonSemantic.Rizaro.Notes"')

# Two blocks of two words at bindings 0 and 1 of set 0, whose layout DECORATIONS give; b takes a's
# words swapped.
GROUPED = """
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint GLCompute %main "main" %a %b
               OpExecutionMode %main LocalSize 1 1 1
               OpDecorate %S Block
               OpDecorate %T Block
{decorations}
       %void = OpTypeVoid
         %fn = OpTypeFunction %void
       %uint = OpTypeInt 32 0
          %S = OpTypeStruct %uint %uint
          %T = OpTypeStruct %uint %uint
      %ptr_S = OpTypePointer StorageBuffer %S
      %ptr_T = OpTypePointer StorageBuffer %T
   %ptr_uint = OpTypePointer StorageBuffer %uint
          %a = OpVariable %ptr_S StorageBuffer
          %b = OpVariable %ptr_T StorageBuffer
          %0 = OpConstant %uint 0
          %1 = OpConstant %uint 1
       %main = OpFunction %void None %fn
      %entry = OpLabel
         %a0 = OpAccessChain %ptr_uint %a %0
         %a1 = OpAccessChain %ptr_uint %a %1
         %b0 = OpAccessChain %ptr_uint %b %0
         %b1 = OpAccessChain %ptr_uint %b %1
         %v0 = OpLoad %uint %a0
         %v1 = OpLoad %uint %a1
               OpStore %b0 %v1
               OpStore %b1 %v0
               OpReturn
               OpFunctionEnd
"""
PLAIN_OFFSETS = "\n".join(f"OpMemberDecorate %{block} {member} Offset {4 * member}"
                           for block in "ST" for member in (0, 1))
PLAIN_BINDINGS = "\n".join(f"OpDecorate %{variable} DescriptorSet 0\nOpDecorate %{variable} Binding {binding}"
                            for binding, variable in enumerate("ab"))
GROUPED_BINDINGS = GROUPED.format(decorations=PLAIN_OFFSETS + """
OpDecorate %set0 DescriptorSet 0
%set0 = OpDecorationGroup
OpDecorate %binding0 Binding 0
%binding0 = OpDecorationGroup
OpDecorate %binding1 Binding 1
%binding1 = OpDecorationGroup
OpGroupDecorate %set0 %a %b
OpGroupDecorate %binding1 %b
OpGroupDecorate %binding0 %a""")
GROUPED_OFFSETS = GROUPED.format(decorations=PLAIN_BINDINGS + """
OpDecorate %first Offset 0
%first = OpDecorationGroup
OpDecorate %second Offset 4
%second = OpDecorationGroup
OpGroupMemberDecorate %second %S 1 %T 1
OpGroupMemberDecorate %first %S 0 %T 0""")
SWAPPED = PAIR[::-1].copy()

# Had the check of set numbers missed the group, the driver would get set 0xFFFFFFFF and crash.
GROUPED_FAR_SET = GROUPED.format(decorations=PLAIN_OFFSETS + """
OpDecorate %a DescriptorSet 0
OpDecorate %a Binding 0
OpDecorate %far DescriptorSet 4294967295
OpDecorate %far Binding 1
%far = OpDecorationGroup
OpGroupDecorate %far %b""")


def shared_words(length, length_declaration="%n = OpConstant %uint {length}", decorations=""):
    """An array of `length` words of Workgroup storage that each invocation passes its x through."""
    return one_array(
        decorations=decorations, interface="%shared",
        declarations=length_declaration.format(length=length) + "\n%W = OpTypeArray %uint %n\n"
                     "%ptr_W = OpTypePointer Workgroup %W\n%shared = OpVariable %ptr_W Workgroup\n"
                     "%ptr_shared_uint = OpTypePointer Workgroup %uint",
        body="%cell = OpAccessChain %ptr_shared_uint %shared %0\nOpStore %cell %x\n"
             "%back = OpLoad %uint %cell\nOpStore %word %back")


SHARED_LIMIT = 32768  # lavapipe's maxComputeSharedMemorySize
WORKGROUP_INVOCATIONS = 1024  # and its maxComputeWorkGroupInvocations
SPEC_SHARED = shared_words(16, "%n = OpSpecConstant %uint {length}", "OpDecorate %n SpecId 0")
SHARED_TEXT = r"entry point uses {} bytes of Workgroup storage, more than the device's limit of \d+ bytes!"

COUNT = np.arange(4, dtype=np.uint32)
ZEROS = np.zeros(4, dtype=np.uint32)

ALIAS_DATA = np.arange(8, dtype=np.float32)
ALIAS_EXPECTED = np.concatenate([ALIAS_DATA[:4], 2 * ALIAS_DATA[:4]])

# An array of N words, N spec constant 0 (default 4), in one storage class; each invocation passes
# its x through element 0.
SPEC_LENGTH = "%n = OpSpecConstant %uint 4\n%L = OpTypeArray %uint %n\n"
LENGTH_ZERO = r"array type %\d+ has length 0 \(constant %\d+\) with this pipeline's specialization data!"


def array_in(storage_class):
    pointers = (f"%ptr_L = OpTypePointer {storage_class} %L\n"
                f"%ptr_cell = OpTypePointer {storage_class} %uint\n")
    through_cell = "%cell = OpAccessChain %ptr_cell %local %0\nOpStore %cell %x\n%back = OpLoad %uint %cell\n"
    if storage_class == "Function":
        # Function variables open their function's first block, so a callee holds it.
        return one_array(
            decorations="OpDecorate %n SpecId 0",
            declarations=SPEC_LENGTH + pointers + "%fn_pass = OpTypeFunction %uint %uint",
            functions="%pass = OpFunction %uint None %fn_pass\n%x_in = OpFunctionParameter %uint\n"
                      "%pass_entry = OpLabel\n%local = OpVariable %ptr_L Function\n"
                      + through_cell.replace("%x\n", "%x_in\n") + "OpReturnValue %back\nOpFunctionEnd",
            body="%passed = OpFunctionCall %uint %pass %x\nOpStore %word %passed")
    return one_array(
        decorations="OpDecorate %n SpecId 0", interface="%local",
        declarations=SPEC_LENGTH + pointers + f"%local = OpVariable %ptr_L {storage_class}",
        body=through_cell + "OpStore %word %back")


# A push block of one word at `offset`, or of N words (N spec constant 0) from byte 0; invocation x
# stores word x of the block (word 0 for the single word).
def push_block(offset=0, specialized=False):
    if specialized:
        member = SPEC_LENGTH + "%P = OpTypeStruct %L\n"
        decorations = "OpDecorate %n SpecId 0\nOpDecorate %L ArrayStride 4\n"
        read = "%v_ptr = OpAccessChain %ptr_push_uint %pc %0 %x\n"
    else:
        member, decorations = "%P = OpTypeStruct %uint\n", ""
        read = "%v_ptr = OpAccessChain %ptr_push_uint %pc %0\n"
    return one_array(
        decorations=decorations + f"OpDecorate %P Block\nOpMemberDecorate %P 0 Offset {offset}",
        declarations=member + "%ptr_P = OpTypePointer PushConstant %P\n%pc = OpVariable %ptr_P PushConstant\n"
                     "%ptr_push_uint = OpTypePointer PushConstant %uint",
        interface="%pc", body=read + "%v = OpLoad %uint %v_ptr\nOpStore %word %v")


def push_image(offset, word=0x12345678):
    """The block's image from byte 0: filler up to the member, then its word."""
    return (b"\xAA" * offset + struct.pack("I", word)).hex()


# An array type that no variable has: the driver sees its length all the same.
UNUSED_ARRAY = one_array(decorations="OpDecorate %n SpecId 0", declarations=SPEC_LENGTH)
PUSH_WORDS = np.arange(64, dtype=np.uint32) * 3 + 1
MEMBERS_END = r"push-constant block members end at byte {}, beyond the device's limit of \d+ bytes!"

# An 8 x 8 x 8 multiply-add of float16 A and B into a float32 accumulator, the shape lavapipe lists;
# ROWS (constant 0) gives the rows of A and of the accumulator, constant 1 the workgroup's x size.
COOPERATIVE_MULADD = """#version 450
#extension GL_KHR_cooperative_matrix : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
layout(local_size_x_id = 1) in;
layout(constant_id = 0) const uint ROWS = 8;
layout(set = 0, binding = 0) buffer A { float16_t a[]; };
layout(set = 0, binding = 1) buffer B { float16_t b[]; };
layout(set = 0, binding = 2) buffer C { float c[]; };
void main() {
    coopmat<float16_t, gl_ScopeSubgroup, ROWS, 8, gl_MatrixUseA> ma;
    coopmat<float16_t, gl_ScopeSubgroup, 8, 8, gl_MatrixUseB> mb;
    coopmat<float, gl_ScopeSubgroup, ROWS, 8, gl_MatrixUseAccumulator> mc =
        coopmat<float, gl_ScopeSubgroup, ROWS, 8, gl_MatrixUseAccumulator>(0.0);
    coopMatLoad(ma, a, 0, 8, gl_CooperativeMatrixLayoutRowMajor);
    coopMatLoad(mb, b, 0, 8, gl_CooperativeMatrixLayoutRowMajor);
    mc = coopMatMulAdd(ma, mb, mc);
    coopMatStore(mc, c, 0, 8, gl_CooperativeMatrixLayoutRowMajor);
}
"""
# The same with float32 A and B: lavapipe lists no such shape.
COOPERATIVE_FLOAT32 = COOPERATIVE_MULADD.replace("float16_t", "float")
MATRIX_A = (np.arange(64, dtype=np.float16) / 8).reshape(8, 8)
MATRIX_B = np.eye(8, dtype=np.float16)[::-1] * 2
PRODUCT = MATRIX_A.astype(np.float32) @ MATRIX_B.astype(np.float32)
SUBGROUP = 8  # lavapipe's subgroup size
UNLISTED = r"cooperative matrix type %\d+ of 8 x 8 components .* is not a shape the device lists!"


def spec_words(*values):
    return struct.pack(f"{len(values)}I", *values).hex()


SIZE_ROWS = [
    *(row(f"{storage_class} array of specialized length", array_in(storage_class), {"args": 1, "out": [COUNT]},
          spec=spec_words(2), groups=(4,), buffers=[ZEROS])
      for storage_class in ("Function", "Private", "Workgroup")),
    *(row(f"{storage_class} array of specialized length 0", array_in(storage_class), {"error": LENGTH_ZERO},
          spec=spec_words(0))
      for storage_class in ("Function", "Private", "Workgroup")),
    row("an unused array type of specialized length 0", UNUSED_ARRAY, {"error": LENGTH_ZERO}, spec=spec_words(0)),
    row("push block of specialized length 64", push_block(specialized=True), {"args": 1, "out": [PUSH_WORDS]},
        spec=spec_words(64), push=PUSH_WORDS.tobytes().hex(), groups=(64,), buffers=[np.zeros(64, np.uint32)]),
    row("push block of specialized length 65", push_block(specialized=True), {"error": MEMBERS_END.format(260)},
        spec=spec_words(65), push=(b"\0" * 260).hex()),
    row("push block of specialized length 0", push_block(specialized=True), {"error": LENGTH_ZERO},
        spec=spec_words(0)),
    *(row(f"push block at offset {offset}", push_block(offset), {"args": 1, "out": [[0x12345678]]},
          push=push_image(offset), buffers=[ZEROS[:1]])
      for offset in (16, 128, 252)),
    row("push block at offset 256", push_block(256), {"error": MEMBERS_END.format(260)}, push=push_image(256)),
    row("cooperative multiply-add of a listed shape", COOPERATIVE_MULADD,
        {"args": 3, "out": [MATRIX_A.view(np.uint32).ravel(), MATRIX_B.view(np.uint32).ravel(),
                            PRODUCT.view(np.uint32).ravel()]},
        glsl=True, spec=spec_words(8, SUBGROUP),
        buffers=[MATRIX_A.view(np.uint32).ravel(), MATRIX_B.view(np.uint32).ravel(), np.zeros(64, np.uint32)]),
    row("cooperative matrix of 0 rows", COOPERATIVE_MULADD,
        {"error": r"cooperative matrix type %\d+ has 0 rows and 8 columns with this pipeline's specialization data!"},
        glsl=True, spec=spec_words(0, SUBGROUP)),
    # Lavapipe enables flexible dimensions: any multiple of 8 rows is listed.
    row("cooperative matrix of an unlisted row count", COOPERATIVE_MULADD,
        {"error": r"cooperative matrix type %\d+ of 12 x 8 components .* is not a shape the device lists!"},
        glsl=True, spec=spec_words(12, SUBGROUP)),
    row("cooperative matrix of float32 components", COOPERATIVE_FLOAT32, {"error": UNLISTED}, glsl=True,
        spec=spec_words(8, SUBGROUP)),
    row("subgroup matrix in a workgroup narrower than a subgroup", COOPERATIVE_MULADD,
        {"error": r"a subgroup-scope cooperative matrix needs a workgroup x size that is a multiple of the "
                  r"subgroup size 8, not 4!"},
        glsl=True, spec=spec_words(8, 4)),
]

ROWS = [
    row("whole-block load and store", two_blocks(LOAD_STORE), {"args": 2, "out": [PAIR, PAIR]},
        buffers=[PAIR, EMPTY]),
    row("OpCopyMemory", two_blocks(COPY_MEMORY), {"args": 2, "out": [PAIR, PAIR]}, buffers=[PAIR, EMPTY]),
    row("OpCopyLogical", two_blocks(COPY_LOGICAL, b_type="T"), {"args": 2, "out": [PAIR, PAIR]},
        buffers=[PAIR, EMPTY]),
    row("aliased bindings", ALIASED, {"args": 1, "out": [ALIAS_EXPECTED.view(np.uint32)]}, glsl=True,
        buffers=[np.concatenate([ALIAS_DATA[:4], np.zeros(4, np.float32)]).view(np.uint32)]),
    row("set 0xFFFFFFFF", two_blocks(LOAD_STORE, b_set=0xFFFFFFFF), {"error": re.escape(UNDECORATED)}),
    row("binding 0xFFFFFFFF", two_blocks(LOAD_STORE, b_binding=0xFFFFFFFF), {"error": re.escape(UNDECORATED)}),
    row("access-chain index 0xFFFFFFFF", FAR_INDEX, {"args": 1, "out": [np.arange(4, dtype=np.uint32)]},
        groups=(4,), buffers=[np.zeros(4, dtype=np.uint32)]),
    row("push block members at 0 and 0xFFFFFFFC", WRAPPING_PUSH,
        {"error": r"push-constant block members end at byte 4294967296, beyond the device's limit of \d+ bytes!"}),
    row("an Input variable that is not a built-in", NOT_BUILT_IN,
        {"error": r"Input variable %\d+ of a compute entry point is not a built-in, so nothing fills it!"}),
    row("spec-constant product size 2 x 2", SPEC_PRODUCT, {"args": 1, "out": [COUNT]},
        spec=struct.pack("I", 2).hex(), buffers=[ZEROS]),
    row("spec-constant product size at the limit", SPEC_PRODUCT,
        {"args": 1, "out": [np.arange(WORKGROUP_INVOCATIONS, dtype=np.uint32)]},
        spec=struct.pack("I", WORKGROUP_INVOCATIONS // 2).hex(), buffers=[np.zeros(WORKGROUP_INVOCATIONS, np.uint32)]),
    row("spec-constant product size at 0", SPEC_PRODUCT, {"error": re.escape(WORKGROUP_LIMITS)},
        spec=struct.pack("I", 0).hex()),
    row("spec-constant product size above the limit", SPEC_PRODUCT, {"error": re.escape(WORKGROUP_LIMITS)},
        spec=struct.pack("I", 600).hex()),
    # The validator already refuses a LocalSizeId product that is 0 before specialization.
    row("OpConstantNull size", NULL_SIZE,
        {"error": r"(?s)invalid SPIR-V: LocalSizeId execution mode must not have a product of zero.*"}),
    row("OpConstantNull WorkgroupSize built-in", NULL_BUILT_IN, {"error": re.escape(WORKGROUP_LIMITS)}),
    row("literal size 0xFFFFFFFF", LITERAL_MAX, {"error": re.escape(WORKGROUP_LIMITS)}),
    row("Workgroup storage at the limit", shared_words(SHARED_LIMIT // 4), {"args": 1, "out": [COUNT[:1]]},
        buffers=[ZEROS[:1]]),
    row("Workgroup storage above the limit", shared_words(SHARED_LIMIT // 4 + 1),
        {"error": SHARED_TEXT.format(SHARED_LIMIT + 4)}),
    row("specialized Workgroup array at the limit", SPEC_SHARED, {"args": 1, "out": [COUNT[:1]]},
        spec=struct.pack("I", SHARED_LIMIT // 4).hex(), buffers=[ZEROS[:1]]),
    row("specialized Workgroup array above the limit", SPEC_SHARED, {"error": SHARED_TEXT.format(SHARED_LIMIT + 4)},
        spec=struct.pack("I", SHARED_LIMIT // 4 + 1).hex()),
    row("a function variable decorated NonWritable", local_table(decorations="OpDecorate %local NonWritable"),
        {"args": 1, "out": [TABLE]}, groups=(4,), buffers=[ZEROS]),
    row("a function variable with a UserSemantic string",
        local_table(decorations='OpDecorateString %local UserSemantic "lookup table"'),
        {"args": 1, "out": [TABLE]}, groups=(4,), buffers=[ZEROS]),
    row("a body result decorated RelaxedPrecision", local_table(decorations="OpDecorate %value RelaxedPrecision"),
        {"args": 1, "out": [TABLE]}, groups=(4,), buffers=[ZEROS]),
    row("OpName of body ids", local_table(names='OpName %local "local"\nOpName %value "value"'),
        {"args": 1, "out": [TABLE]}, groups=(4,), buffers=[ZEROS]),
    row("a module-scope non-semantic instruction naming a body id",
        local_table(imports=NON_SEMANTIC_NOTES, declarations="%note = OpExtInstWithForwardRefsKHR %void %notes 1 %value"),
        {"args": 1, "out": [TABLE]}, groups=(4,), buffers=[ZEROS],
        extensions=["VK_KHR_shader_relaxed_extended_instruction"]),
    row("DescriptorSet and Binding through decoration groups", GROUPED_BINDINGS, {"args": 2, "out": [PAIR, SWAPPED]},
        buffers=[PAIR, EMPTY]),
    row("set 0xFFFFFFFF through a decoration group", GROUPED_FAR_SET, {"error": re.escape(UNDECORATED)}),
    row("a function variable decorated through a group",
        local_table(decorations="OpDecorate %constant NonWritable\n%constant = OpDecorationGroup\n"
                                "OpGroupDecorate %constant %local"),
        {"args": 1, "out": [TABLE]}, groups=(4,), buffers=[ZEROS]),
    row("member Offsets through OpGroupMemberDecorate", GROUPED_OFFSETS, {"args": 2, "out": [PAIR, SWAPPED]},
        buffers=[PAIR, EMPTY]),
    row("a vertex entry point named like the compute one", BESIDE_A_VERTEX_MAIN, {"args": 1, "out": [COUNT]},
        groups=(4,), buffers=[ZEROS]),
]

CHILD = """
import json, sys
import rizaro

rows = json.load(open(sys.argv[1]))
# An instance keeps one device per index, so each set of extensions gets an instance of its own.
devices = {}
results = {}
for row in rows:
    with open("current.txt", "w") as current:
        current.write(row["name"])
    extensions = tuple(row["extensions"])
    if extensions not in devices:
        instance = rizaro.Instance()
        devices[extensions] = instance, instance.create_device(0, list(extensions) or None)
    device = devices[extensions][1]
    result = results[row["name"]] = {}
    try:
        module = device.load_shader(open(row["spirv"], "rb").read())
        spec = bytes.fromhex(row["spec"]) if row["spec"] is not None else None
        push = bytes.fromhex(row["push"]) if row["push"] is not None else None
        pipeline = device.create_pipeline(module, "main", spec, push)
    except (RuntimeError, ValueError) as error:
        result["error"] = str(error)
        continue
    result["args"] = pipeline.num_buffer_args
    buffers = []
    for words in row["buffers"]:
        buffer = device.allocate_buffer(4 * len(words))
        buffer.copy_in(memoryview(bytearray(b"".join(w.to_bytes(4, "little") for w in words))))
        buffers.append(buffer)
    pipeline.dispatch(row["groups"], buffers)
    device.sync()
    result["out"] = []
    for buffer, words in zip(buffers, row["buffers"]):
        host = bytearray(4 * len(words))
        buffer.copy_out(memoryview(host))
        result["out"].append([int.from_bytes(host[i:i + 4], "little") for i in range(0, len(host), 4)])
        device.deallocate_buffer(buffer)
print(json.dumps(results))
"""


ROWS += SIZE_ROWS


@pytest.fixture(scope="module")
def outcomes(device, tmp_path_factory):
    """Runs every row once in a child interpreter; a crash or hang there fails every row."""
    directory = tmp_path_factory.mktemp("interface")
    rows = []
    for param in ROWS:
        spec = dict(param.values[0])
        path = directory / f"{len(rows)}.spv"
        if spec["glsl"]:
            with pytest.MonkeyPatch.context() as patch:
                patch.chdir(directory)
                path.write_bytes(device.compile_glsl(spec["source"]).spv)
        else:
            text = directory / f"{len(rows)}.spvasm"
            text.write_text(textwrap.dedent(spec["source"]))
            subprocess.run(["spirv-as", "--target-env", "vulkan1.3", str(text), "-o", str(path)], check=True,
                           capture_output=True)
        rows.append(dict(name=spec["name"], spirv=str(path), spec=spec["spec"], push=spec["push"],
                         groups=spec["groups"], buffers=spec["buffers"], extensions=spec["extensions"]))
    (directory / "rows.json").write_text(json.dumps(rows))
    result, findings = run_child(CHILD, directory / "rows.json", cwd=directory)
    return json.loads(result.stdout.splitlines()[-1]), findings


@pytest.mark.parametrize("case", ROWS)
def test_entry_point_interface(outcomes, case):
    results, findings = outcomes
    result = results[case["name"]]
    expected = case["expected"]
    if "error" in expected:
        assert list(result) == ["error"], result
        assert re.fullmatch(expected["error"], result["error"]), result["error"]
        return
    assert "error" not in result, result["error"]
    assert result["args"] == expected["args"]
    assert [np.array(words, dtype=np.uint32).tolist() for words in result["out"]] == \
        [np.asarray(words).tolist() for words in expected["out"]]


def test_rows_leave_the_validation_log_empty(outcomes):
    assert outcomes[1].strip() == ""
