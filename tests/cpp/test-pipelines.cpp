// Shader modules and pipelines on lavapipe: what the Device registers, and who releases a
// pipeline's Vulkan objects when the pipeline and its Device end in either order.
#include "vorn.hpp"

#include "vorn-spv-reflection.hpp"
#include "vorn-spv-validation.hpp"

#include "runtime-test-support.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {

struct DeviceTestAccess {
    static size_t shaderModules(Device& device) { return device.mAllocatedShaderModules.size(); }
    static size_t createdPipelines(Device& device) { return device.mCreatedPipelines.size(); }
};

}  // namespace vorn

namespace {

using Devices = test_support::RuntimeDevices;
using test_support::expectError;

using vorn::DeviceTestAccess;

const char* const COUNTER_SHADER = R"(
#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
void main() { words[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x + 1u; }
)";

std::vector<uint32_t>& counterWords() {
    static std::vector<uint32_t> words = test_support::compileComputeShader(COUNTER_SHADER);
    return words;
}


TEST(ShaderModules, EverySuccessfulLoadRegistersOneModuleAndAFailedOneNone) {
    vorn::Device& device = Devices::first();
    test_support::ScopedWorkingDirectory scratch;
    struct Case {
        const char* name;
        std::function<vorn::shader_module_ptr()> load;
        const char* refusal;
    };
    std::vector<uint32_t> tooShort(counterWords().begin(),
                                   counterWords().begin() + 4);
    const std::vector<Case> cases = {
        {"words", [&] { return device.loadShader(counterWords()); }, nullptr},
        {"the same words again", [&] { return device.loadShader(counterWords()); }, nullptr},
        {"four words", [&] { return device.loadShader(tooShort); }, "SPIR-V code must hold at least 5 words!"},
        {"missing file", [&] { return device.loadShaderFromPath(scratch.path() + "/missing.spv"); },
         "SPIR-V code must hold at least 5 words!"},
        {"GLSL", [&] { return device.compileGLSL(COUNTER_SHADER); }, nullptr},
        {"broken GLSL", [&] { return device.compileGLSL("#version 450\nvoid main() { x = 1; }\n"); },
         "compile with glslang failed!"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const size_t before = DeviceTestAccess::shaderModules(device);
        if (row.refusal) {
            expectError<std::runtime_error>([&] { row.load(); }, row.refusal);
            EXPECT_EQ(DeviceTestAccess::shaderModules(device), before);
        } else {
            const vorn::shader_module_ptr module = row.load();
            EXPECT_EQ(module->getSpv().front(), 0x07230203u);
            EXPECT_EQ(DeviceTestAccess::shaderModules(device), before + 1);
        }
    }
}

TEST(Pipelines, DeviceKeepsOnlyLivePipelinesInItsList) {
    vorn::Device& device = Devices::first();
    const vorn::shader_module_ptr module = device.loadShader(counterWords());
    const size_t before = DeviceTestAccess::createdPipelines(device);
    std::vector<vorn::pipeline_ptr> pipelines;
    for (int i = 0; i < 3; ++i) pipelines.push_back(device.createPipeline(module, "main", {}, {}));
    EXPECT_EQ(DeviceTestAccess::createdPipelines(device), before + 3);

    expectError<std::runtime_error>([&] { device.createPipeline(module, "absent", {}, {}); },
                                    "SPIR-V reflection failed!");
    EXPECT_EQ(DeviceTestAccess::createdPipelines(device), before + 3);

    pipelines.clear();
    const vorn::pipeline_ptr survivor = device.createPipeline(module, "main", {}, {});
    EXPECT_EQ(DeviceTestAccess::createdPipelines(device), 1u);
}

const char* const SIZED_SHADER = R"(
#version 450
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
void main() { words[gl_LocalInvocationIndex] = gl_WorkGroupSize.x; }
)";

TEST(Pipelines, ModuleIsValidatedOnceWhateverItsPipelinesAndLocalSizes) {
    vorn::Device& device = Devices::first();
    std::vector<uint32_t> words = test_support::compileComputeShader(SIZED_SHADER);
    const uint64_t before = spirvValidationCount();
    const vorn::shader_module_ptr module = device.loadShader(words);
    EXPECT_EQ(spirvValidationCount(), before + 1);

    std::vector<vorn::pipeline_ptr> pipelines;
    for (std::vector<uint32_t> size : {std::vector<uint32_t>{1, 1, 1}, {4, 2, 3}, {64, 1, 1}}) {
        pipelines.push_back(device.createPipeline(module, "main", vorn::packConstants(size), {}));
    }
    const vorn::cl_program_ptr program = device.createCLProgram(module);
    std::string entryPoint = "main";
    for (const std::vector<uint32_t>& localSize : {std::vector<uint32_t>{8}, {16, 2}, {2, 2, 2}}) {
        pipelines.push_back(program->getPipeline(entryPoint, localSize, {}));
    }
    EXPECT_EQ(spirvValidationCount(), before + 1);
}

TEST(Pipelines, ModuleOfAnotherDeviceIsRefused) {
    vorn::Instance instance;
    const vorn::device_ptr other = instance.createDevice(0, {});
    const vorn::shader_module_ptr foreign = other->loadShader(counterWords());
    expectError<std::runtime_error>(
        [&] { Devices::first().createPipeline(foreign, "main", {}, {}); },
        "cannot create pipeline from a shader module of another device!");
    expectError<std::runtime_error>([&] { Devices::first().createPipeline(nullptr, "main", {}, {}); },
                                    "cannot create pipeline without a shader module!");
}

// Each case tears down a Device of its own; a pipeline released twice, or not at all, shows up in
// the validation log (or as a crash) and a refused call names what is gone.
TEST(Pipelines, ReleasedOnceWhicheverEndsFirst) {
    enum class End { PipelineFirst, DeviceDestroyedButHeld, DeviceGone };
    struct Case {
        const char* name;
        End end;
        const char* dispatchRefusal;
        const char* createRefusal;
    };
    const std::vector<Case> cases = {
        {"pipeline dropped first", End::PipelineFirst, nullptr, nullptr},
        {"device destroyed, still held", End::DeviceDestroyedButHeld, "cannot dispatch a destroyed pipeline!",
         "cannot create pipeline from a destroyed shader module!"},
        {"device object gone", End::DeviceGone, "cannot dispatch: its device no longer exists!",
         "cannot create pipeline: its device no longer exists!"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto instance = std::make_unique<vorn::Instance>();
        vorn::device_ptr device = instance->createDevice(0, {});
        const vorn::shader_module_ptr module = device->loadShader(counterWords());
        vorn::pipeline_ptr pipeline = device->createPipeline(module, "main", {}, {});
        const vorn::buffer_ptr out = device->allocateBuffer(64, false);
        pipeline->dispatch({4}, {out});
        device->sync();
        std::vector<uint32_t> host(16);
        out->copyOut(host.data(), 64);
        EXPECT_EQ(host[3], 4u);

        if (row.end == End::PipelineFirst) pipeline.reset();
        if (row.end == End::DeviceGone) device.reset();
        instance.reset();
        if (row.end == End::PipelineFirst) continue;

        EXPECT_EQ(pipeline->getNumBufferArguments(), 1u);
        expectError<std::runtime_error>([&] { pipeline->dispatch({1}, {out}); }, row.dispatchRefusal);
        std::vector<uint8_t> none;
        expectError<std::runtime_error>([&] { std::make_shared<vorn::Pipeline>(module, "main", none, none); },
                                        row.createRefusal);
        pipeline.reset();
    }
}

}  // namespace

namespace {

// Limits made up for the decision alone; lavapipe's own are far from the edges tested here.
TEST(WorkgroupLimits, SizesAreCheckedPerDimensionAndInTotal) {
    vk::PhysicalDeviceLimits limits;
    limits.maxComputeWorkGroupSize = std::array<uint32_t, 3>{64, 32, 16};
    limits.maxComputeWorkGroupInvocations = 128;
    struct Case {
        const char* name;
        std::array<uint32_t, 3> size;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"one invocation", {1, 1, 1}, true},
        {"x at its limit", {64, 1, 1}, true},
        {"x one above", {65, 1, 1}, false},
        {"y at its limit", {1, 32, 1}, true},
        {"y one above", {1, 33, 1}, false},
        {"z at its limit", {1, 1, 16}, true},
        {"z one above", {1, 1, 17}, false},
        {"0 in x", {0, 1, 1}, false},
        {"0 in y", {1, 0, 1}, false},
        {"0 in z", {1, 1, 0}, false},
        {"product at the invocation limit", {8, 16, 1}, true},
        {"product one step above", {64, 2, 2}, false},
        {"every axis at its limit", {64, 32, 16}, false},
        {"a product that overflows 32 bits", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.fits) {
            EXPECT_NO_THROW(checkWorkgroupFits(row.size, limits));
        } else {
            expectError<std::runtime_error>([&] { checkWorkgroupFits(row.size, limits); },
                        "local size does not fit the device's workgroup limits!");
        }
    }
}

}  // namespace
