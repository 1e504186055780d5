"""What a device enabled decides which shaders it takes: a module may declare only the SPIR-V
capabilities and extensions the device provides, an extension the caller names comes with its
features, and robust buffer access keeps a shader that writes past its buffer away from the others."""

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


def assemble(source, directory):
    (directory / "module.spvasm").write_text(source)
    subprocess.run(["spirv-as", "--target-env", "vulkan1.3", "module.spvasm", "-o", "module.spv"], cwd=directory,
                   check=True)
    return (directory / "module.spv").read_bytes()


@pytest.mark.parametrize("load, message", [
    (lambda device, directory: device.compile_glsl(SHARED_BLOCK), "capability WorkgroupMemoryExplicitLayoutKHR!"),
    (lambda device, directory: device.load_shader(assemble(EXTENSION_ONLY, directory)),
     "extension SPV_EXT_shader_atomic_float_add!"),
    # The validator takes any bytes in the name; the message shows them escaped.
    (lambda device, directory: device.load_shader(
        assemble(EXTENSION_ONLY, directory).replace(b"SPV_EXT_", b"SPV_\xff\xfeT_")),
     r"extension SPV_\xff\xfeT_shader_atomic_float_add!"),
], ids=["capability", "extension", "undecodable extension"])
def test_what_the_device_did_not_enable_is_refused(device, in_tmp_dir, load, message):
    with pytest.raises(RuntimeError) as refused:
        load(device, in_tmp_dir)
    assert str(refused.value) == REFUSAL + message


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
