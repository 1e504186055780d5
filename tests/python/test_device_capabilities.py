"""What a device enabled decides which shaders it takes: a module may declare only the SPIR-V
capabilities, extensions and extended instruction sets the device provides, and no buffer device
addresses; a refusal names the extension that would help; an extension the caller names comes with
its features; and robust buffer access keeps a shader that writes past its buffer away from the others."""

import subprocess

import numpy as np
import pytest

import rizaro
from conftest import run_child

# Workgroup memory laid out as a block: capability WorkgroupMemoryExplicitLayoutKHR, which needs the
# feature of VK_KHR_workgroup_memory_explicit_layout.
SHARED_BLOCK = """#version 450
#extension GL_EXT_shared_memory_block : require
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
shared Block { uint values[4]; } block;
void main() {
    uint i = gl_GlobalInvocationID.x;
    block.values[i] = 3u * i + 1u;
    barrier();
    words[i] = block.values[3u - i];
}
"""

# Declares a SPIR-V extension of VK_EXT_shader_atomic_float, which no device enables by default,
# and no capability beyond Shader.
EXTENSION_ONLY = """
OpCapability Shader
OpExtension "SPV_EXT_shader_atomic_float_add"
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %main "main"
OpExecutionMode %main LocalSize 1 1 1
%void = OpTypeVoid
%function = OpTypeFunction %void
%main = OpFunction %void None %function
%entry = OpLabel
OpReturn
OpFunctionEnd
"""

REFUSAL = "cannot create shader module: the device does not provide SPIR-V "


def names_extension(what, extension):
    return (f"cannot create shader module: {what} needs extension {extension}, which the physical device offers but "
            "this device was created without: name it when the device is first created to enable it!")


def assemble(source, directory):
    (directory / "module.spvasm").write_text(source)
    subprocess.run(["spirv-as", "--target-env", "vulkan1.3", "module.spvasm", "-o", "module.spv"], cwd=directory,
                   check=True)
    return (directory / "module.spv").read_bytes()


# Lavapipe offers both extensions that would provide these, so the refusals name them.
@pytest.mark.parametrize("load, message", [
    (lambda device, directory: device.compile_glsl(SHARED_BLOCK),
     names_extension("SPIR-V capability WorkgroupMemoryExplicitLayoutKHR", "VK_KHR_workgroup_memory_explicit_layout")),
    (lambda device, directory: device.load_shader(assemble(EXTENSION_ONLY, directory)),
     names_extension("SPIR-V extension SPV_EXT_shader_atomic_float_add", "VK_EXT_shader_atomic_float")),
    # The validator takes any bytes in the name; the message shows them escaped.
    (lambda device, directory: device.load_shader(
        assemble(EXTENSION_ONLY, directory).replace(b"SPV_EXT_", b"SPV_\xff\xfeT_")),
     REFUSAL + r"extension SPV_\xff\xfeT_shader_atomic_float_add!"),
], ids=["capability", "extension", "undecodable extension"])
def test_what_the_device_did_not_enable_is_refused(device, in_tmp_dir, load, message):
    with pytest.raises(RuntimeError) as refused:
        load(device, in_tmp_dir)
    assert str(refused.value) == message


# Follows a physical storage buffer pointer taken from the push data.
PHYSICAL_POINTER = """
OpCapability Shader
OpCapability PhysicalStorageBufferAddresses
OpMemoryModel PhysicalStorageBuffer64 GLSL450
OpEntryPoint GLCompute %main "main" %push
OpExecutionMode %main LocalSize 1 1 1
OpDecorate %Words Block
OpMemberDecorate %Words 0 Offset 0
OpDecorate %Push Block
OpMemberDecorate %Push 0 Offset 0
%void = OpTypeVoid
%uint = OpTypeInt 32 0
%int = OpTypeInt 32 1
%zero = OpConstant %int 0
%one = OpConstant %uint 1
OpTypeForwardPointer %words_ptr PhysicalStorageBuffer
%Words = OpTypeStruct %uint
%words_ptr = OpTypePointer PhysicalStorageBuffer %Words
%Push = OpTypeStruct %words_ptr
%push_ptr = OpTypePointer PushConstant %Push
%push = OpVariable %push_ptr PushConstant
%push_member = OpTypePointer PushConstant %words_ptr
%uint_ptr = OpTypePointer PhysicalStorageBuffer %uint
%function = OpTypeFunction %void
%main = OpFunction %void None %function
%entry = OpLabel
%member = OpAccessChain %push_member %push %zero
%target = OpLoad %words_ptr %member
%word = OpAccessChain %uint_ptr %target %zero
OpStore %word %one Aligned 4
OpReturn
OpFunctionEnd
"""

BUFFER_REFERENCE = """#version 450
#extension GL_EXT_buffer_reference : require
layout(local_size_x = 4) in;
layout(buffer_reference, std430) buffer Words { uint w[]; };
layout(push_constant) uniform Push { Words target; } pc;
void main() { pc.target.w[gl_GlobalInvocationID.x] = 1u; }
"""

NO_ADDRESSES = ("cannot create shader module: SPIR-V capability PhysicalStorageBufferAddresses needs buffer device "
                "addresses, which are not supported!")


@pytest.fixture(scope="module")
def address_device():
    instance = rizaro.Instance()
    yield instance.create_device(0, ["VK_KHR_buffer_device_address"])


@pytest.mark.parametrize("named", [False, True], ids=["default device", "device naming the extension"])
@pytest.mark.parametrize("load", [
    lambda device, directory: device.load_shader(assemble(PHYSICAL_POINTER, directory)),
    lambda device, directory: device.compile_glsl(BUFFER_REFERENCE),
], ids=["assembled", "GLSL buffer reference"])
def test_buffer_device_addresses_are_refused_at_load(request, in_tmp_dir, named, load):
    device = request.getfixturevalue("address_device" if named else "device")
    with pytest.raises(RuntimeError) as refused:
        load(device, in_tmp_dir)
    assert str(refused.value) == NO_ADDRESSES


# Imports one set; `declaration` and `body` may use it, outside and inside the function.
IMPORT = """
OpCapability Shader
%set = OpExtInstImport "{name}"
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %main "main" %out
OpExecutionMode %main LocalSize 1 1 1
OpDecorate %Out Block
OpMemberDecorate %Out 0 Offset 0
OpDecorate %out DescriptorSet 0
OpDecorate %out Binding 0
%void = OpTypeVoid
%uint = OpTypeInt 32 0
%int = OpTypeInt 32 1
%float = OpTypeFloat 32
%zero = OpConstant %int 0
%seven = OpConstant %uint 7
%one = OpConstant %float 1
%two = OpConstant %float 2
%Out = OpTypeStruct %uint
%out_ptr = OpTypePointer StorageBuffer %Out
%out = OpVariable %out_ptr StorageBuffer
%uint_ptr = OpTypePointer StorageBuffer %uint
%function = OpTypeFunction %void
{declaration}
%main = OpFunction %void None %function
%entry = OpLabel
{body}
%word = OpAccessChain %uint_ptr %out %zero
OpStore %word %seven
OpReturn
OpFunctionEnd
"""


def importing(name, declaration="", body=""):
    return IMPORT.format(name=name, declaration=declaration, body=body)


@pytest.mark.parametrize("name, body", [
    ("SPV_AMD_shader_trinary_minmax", "%least = OpExtInst %float %set FMin3AMD %one %two %one"),
    ("SPV_AMD_gcn_shader", ""),
    ("DebugInfo", ""),
    ("OpenCL.std", ""),
    ("OpenCL.DebugInfo.100", ""),
], ids=["trinary min-max, used", "GCN", "DebugInfo", "OpenCL.std", "OpenCL.DebugInfo.100"])
def test_instruction_sets_the_device_cannot_run_are_refused_by_name(device, in_tmp_dir, name, body):
    spirv = assemble(importing(name, body=body), in_tmp_dir)
    with pytest.raises(RuntimeError) as refused:
        device.load_shader(spirv)
    assert str(refused.value) == (
        f"cannot create shader module: the device does not provide extended instruction set {name}!")


@pytest.mark.parametrize("load", [
    # A non-semantic instruction of a set no consumer knows, which every consumer may skip.
    lambda device, directory: device.load_shader(assemble(
        importing("NonSemantic.Rizaro.Note", declaration="%remark = OpExtInst %void %set 1 %seven"), directory)),
    lambda device, directory: device.compile_glsl("""#version 450
#extension GL_EXT_debug_printf : require
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Out { uint word; };
void main() { debugPrintfEXT("word %u", 7u); word = 7u; }
"""),
], ids=["unknown non-semantic set", "debug printf"])
def test_non_semantic_sets_run_where_the_device_provides_them(device, in_tmp_dir, load):
    out = device.allocate_buffer(4)
    out.copy_in(bytes(4))
    device.create_pipeline(load(device, in_tmp_dir), "main").dispatch([1], [out])
    device.sync()
    host = np.zeros(1, dtype=np.uint32)
    out.copy_out(host)
    assert host[0] == 7


# Votes of each subgroup, with the subgroup's number in the workgroup beside them.
SUBGROUP_VOTE = """#version 450
#extension GL_ARB_shader_group_vote : require
#extension GL_KHR_shader_subgroup_basic : require
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer In { uint values[]; };
layout(set = 0, binding = 1) buffer Out { uint results[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    bool set = values[i] != 0u;
    results[i] = (anyInvocationARB(set) ? 1u : 0u) | (allInvocationsARB(set) ? 2u : 0u) |
                 (allInvocationsEqualARB(set) ? 4u : 0u) | (gl_SubgroupID << 8);
}
"""


def test_a_capability_of_an_offered_extension_names_it(device, in_tmp_dir):
    with pytest.raises(RuntimeError) as refused:
        device.compile_glsl(SUBGROUP_VOTE)
    assert str(refused.value) == names_extension("SPIR-V capability SubgroupVoteKHR", "VK_EXT_shader_subgroup_vote")


@pytest.fixture(scope="module")
def vote_device():
    instance = rizaro.Instance()
    yield instance.create_device(0, ["VK_EXT_shader_subgroup_vote"])


def test_the_named_extension_runs_the_capability(vote_device, in_tmp_dir):
    device = vote_device
    groups = 4
    values = np.zeros(64 * groups, dtype=np.uint32)
    values[:64] = 1  # all set; the second group none; then mixed subgroups
    values[128:] = np.random.default_rng(25).integers(0, 2, 128)
    values[192::2] = 1
    source, out = device.allocate_buffer(values.nbytes), device.allocate_buffer(values.nbytes)
    source.copy_in(values)
    out.copy_in(bytes(values.nbytes))
    device.create_pipeline(device.compile_glsl(SUBGROUP_VOTE), "main").dispatch([groups], [source, out])
    device.sync()
    results = np.zeros_like(values)
    out.copy_out(results)

    subgroup = np.arange(values.size) // 64 * 1024 + (results >> 8)
    expected = np.zeros_like(values)
    for key in np.unique(subgroup):
        members = subgroup == key
        votes = values[members] != 0
        expected[members] = votes.any() * 1 | votes.all() * 2 | (votes.all() or not votes.any()) * 4
    np.testing.assert_array_equal(results & 0xff, expected)
    assert len(np.unique(subgroup)) > groups  # the votes were taken over more than one subgroup each


@pytest.fixture(scope="module")
def explicit_layout_device():
    instance = rizaro.Instance()  # held while the device is in use: the device goes with it
    yield instance.create_device(0, ["VK_KHR_workgroup_memory_explicit_layout"])


def test_a_named_extension_comes_with_its_features(explicit_layout_device, in_tmp_dir):
    device = explicit_layout_device
    out = device.allocate_buffer(16)
    out.copy_in(bytes(16))
    device.create_pipeline(device.compile_glsl(SHARED_BLOCK), "main").dispatch([1], [out])
    device.sync()
    host = np.zeros(4, dtype=np.uint32)
    out.copy_out(host)
    np.testing.assert_array_equal(host, [10, 7, 4, 1])


# 1,024 groups of 64 invocations each write one word: 256 KiB of writes into a buffer of 1 KiB,
# between eight buffers that hold a pattern.
OUT_OF_BOUNDS = """
import numpy as np
import rizaro
GLSL = '''#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
void main() { words[gl_GlobalInvocationID.x] = 0xdeadbeefu; }
'''
instance = rizaro.Instance()
device = instance.create_device(0)
pipeline = device.create_pipeline(device.compile_glsl(GLSL), "main")
pattern = np.arange(256, dtype=np.uint32) * np.uint32(2654435761)
before = [device.allocate_buffer(1024) for _ in range(4)]
target = device.allocate_buffer(1024)
after = [device.allocate_buffer(1024) for _ in range(4)]
for neighbour in before + after:
    neighbour.copy_in(pattern)
target.copy_in(np.zeros(256, dtype=np.uint32))
pipeline.dispatch([1024], [target])
device.sync()
changed = 0
for neighbour in before + after:
    host = np.zeros(256, dtype=np.uint32)
    neighbour.copy_out(host)
    changed += host.tobytes() != pattern.tobytes()
inside = np.zeros(256, dtype=np.uint32)
target.copy_out(inside)
print("changed neighbours:", changed, "words written inside:", int((inside == 0xdeadbeef).sum()))
"""


def test_writes_past_the_buffer_leave_the_neighbours_alone(tmp_path):
    result, findings = run_child(OUT_OF_BOUNDS, cwd=tmp_path)
    assert "changed neighbours: 0 words written inside: 256\n" in result.stdout
    assert findings == ""
