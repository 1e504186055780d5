// Shader modules and pipelines on lavapipe: what the Device registers, and who releases a
// pipeline's Vulkan objects when the pipeline and its Device end in either order.
#include "vorn.hpp"

#include "vorn-pipeline-interface.hpp"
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

// Counts of the shader modules and pipelines the Device has registered, used to check what each
// load or create adds.
struct DeviceTestAccess {
    static size_t shaderModules(Device& device) { return device.mAllocatedShaderModules.size(); }
    static size_t createdPipelines(Device& device) { return device.mCreatedPipelines.size(); }
};

}  // namespace vorn

namespace {

using Devices = test_support::RuntimeDevices;
using test_support::expectError;

using vorn::DeviceTestAccess;

// Invocation i writes i + 1 into word i, so a dispatch of 4 leaves word 3 holding 4.
const char* const COUNTER_SHADER = R"(
#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Out { uint words[]; };
void main() { words[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x + 1u; }
)";

// Compiled once, on first use, and shared by every test in this file.
std::vector<uint32_t>& counterWords() {
    static std::vector<uint32_t> words = test_support::compileComputeShader(COUNTER_SHADER);
    return words;
}


TEST(ShaderModules, EverySuccessfulLoadRegistersOneModuleAndAFailedOneNone) {
    vorn::Device& device = Devices::first();
    // Provides a directory for a file name that the test never creates.
    test_support::ScopedWorkingDirectory scratch;
    struct Case {
        const char* name;
        std::function<vorn::shader_module_ptr()> load;
        const char* refusal;
    };
    // Four words are fewer than the five-word SPIR-V header, so this load is refused.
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
    // Identical words still register a new module, and a refused load registers none; the missing
    // file is refused with the same message as four words.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const size_t before = DeviceTestAccess::shaderModules(device);
        if (row.refusal) {
            expectError<std::runtime_error>([&] { row.load(); }, row.refusal);
            EXPECT_EQ(DeviceTestAccess::shaderModules(device), before);
        } else {
            const vorn::shader_module_ptr module = row.load();
            // 0x07230203 is the SPIR-V magic number, so a module that starts with it holds real
            // SPIR-V.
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

    // An unknown entry point fails during reflection, and the failed pipeline is not kept in the
    // list.
    expectError<std::runtime_error>([&] { device.createPipeline(module, "absent", {}, {}); },
                                    "SPIR-V reflection failed!");
    EXPECT_EQ(DeviceTestAccess::createdPipelines(device), before + 3);

    pipelines.clear();
    const vorn::pipeline_ptr survivor = device.createPipeline(module, "main", {}, {});
    // The new pipeline leaves the list at exactly 1, so ended pipelines, including those left by
    // earlier tests, are dropped by the time a new one is created.
    EXPECT_EQ(DeviceTestAccess::createdPipelines(device), 1u);
}

// The workgroup size comes from specialization constants 0, 1 and 2, so each pipeline can give it
// a different size.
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
    // packConstants turns the three sizes into the specialization data for constants 0 to 2.
    for (std::vector<uint32_t> size : {std::vector<uint32_t>{1, 1, 1}, {4, 2, 3}, {64, 1, 1}}) {
        pipelines.push_back(device.createPipeline(module, "main", vorn::packConstants(size), {}));
    }
    const vorn::cl_program_ptr program = device.createCLProgram(module);
    std::string entryPoint = "main";
    // Local sizes with one, two and three dimensions, each asked of the CL program for the same
    // entry point.
    for (const std::vector<uint32_t>& localSize : {std::vector<uint32_t>{8}, {16, 2}, {2, 2, 2}}) {
        pipelines.push_back(program->getPipeline(entryPoint, localSize, {}));
    }
    // Six pipelines later the count has still risen by only one, the validation done at load.
    EXPECT_EQ(spirvValidationCount(), before + 1);
}

TEST(Pipelines, ModuleOfAnotherDeviceIsRefused) {
    vorn::Instance instance;
    // A separate Instance gives a device that is not Devices::first(), so its module counts as
    // foreign.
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
    // PipelineFirst drops the pipeline before the Instance ends. DeviceDestroyedButHeld keeps the
    // device pointer while the Instance is torn down. DeviceGone also releases the device pointer
    // first.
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
        // sync waits for the dispatch to finish before the copy reads the buffer.
        device->sync();
        std::vector<uint32_t> host(16);
        out->copyOut(host.data(), 64);
        EXPECT_EQ(host[3], 4u);

        if (row.end == End::PipelineFirst) pipeline.reset();
        if (row.end == End::DeviceGone) device.reset();
        // Ending the Instance ends its Device; what is still held afterwards depends on the case.
        instance.reset();
        if (row.end == End::PipelineFirst) continue;

        // The pipeline still reports its interface after its device has ended; only the calls that
        // need the device are refused, each with a message that depends on whether the Device
        // object still exists.
        EXPECT_EQ(pipeline->getNumBufferArguments(), 1u);
        expectError<std::runtime_error>([&] { pipeline->dispatch({1}, {out}); }, row.dispatchRefusal);
        std::vector<uint8_t> none;
        expectError<std::runtime_error>([&] { std::make_shared<vorn::Pipeline>(module, "main", none, none); },
                                        row.createRefusal);
        // The last release comes after the device is gone and must free the pipeline's Vulkan
        // objects at most once.
        pipeline.reset();
    }
}

}  // namespace

namespace {

// Limits made up for the decision alone; lavapipe's own are far from the edges tested here.
TEST(WorkgroupLimits, SizesAreCheckedPerDimensionAndInTotal) {
    vk::PhysicalDeviceLimits limits;
    limits.maxComputeWorkGroupSize = std::array<uint32_t, 3>{64, 32, 16};
    // The axis limits allow up to 64 x 32 x 16 = 32768, but the invocation limit is 128, so a size
    // can pass every axis check and still be refused.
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

namespace {

// A made-up device: 8 x 8 x 8 float16 into float32 at subgroup scope, subgroups of 8, and, when
// flexible dimensions are on, that shape at any multiple of 8.
PipelineLimits matrixDevice(bool flexible) {
    // Only the limits that the checks read are set; the other PipelineLimits fields keep their
    // default values.
    PipelineLimits device;
    device.limits.maxComputeWorkGroupSize = std::array<uint32_t, 3>{1024, 1024, 64};
    device.limits.maxComputeWorkGroupInvocations = 1024;
    device.limits.maxBoundDescriptorSets = 4;
    device.limits.maxPushConstantsSize = 128;
    device.limits.maxComputeSharedMemorySize = 16384;
    device.subgroupSize = 8;
    ListedCooperativeMatrixShape fixed;
    fixed.m = fixed.n = fixed.k = 8;
    fixed.componentTypes = {VK_COMPONENT_TYPE_FLOAT16_KHR, VK_COMPONENT_TYPE_FLOAT16_KHR,
                            VK_COMPONENT_TYPE_FLOAT32_KHR, VK_COMPONENT_TYPE_FLOAT32_KHR};
    fixed.scope = VK_SCOPE_SUBGROUP_KHR;
    device.cooperativeMatrixShapes.push_back(fixed);
    if (flexible) {
        // The flexible shape copies the fixed one but moves it to workgroup scope, allows
        // multiples of each dimension, and is tied to workgroups of exactly 64 invocations.
        ListedCooperativeMatrixShape multiples = fixed;
        multiples.multiples = true;
        multiples.scope = VK_SCOPE_WORKGROUP_KHR;
        multiples.workgroupInvocations = 64;
        device.cooperativeMatrixShapes.push_back(multiples);
    }
    return device;
}

// Short names for the table's component types and scopes.
constexpr uint32_t F16 = VK_COMPONENT_TYPE_FLOAT16_KHR;
constexpr uint32_t F32 = VK_COMPONENT_TYPE_FLOAT32_KHR;
constexpr uint32_t SUBGROUP = VK_SCOPE_SUBGROUP_KHR;
constexpr uint32_t WORKGROUP = VK_SCOPE_WORKGROUP_KHR;

// The decision alone, on fabricated interfaces and devices.
TEST(PipelineFits, SizesAgainstTheDevice) {
    struct Case {
        const char* name;
        PipelineInterface pipeline;
        size_t sets;
        bool flexible;
        std::string refusal;  // empty: it fits
    };
    // Builds an interface with only the workgroup size set, so each case checks only the one thing
    // it adds.
    const auto withSize = [](std::array<uint32_t, 3> size) {
        PipelineInterface pipeline;
        pipeline.workgroupSize = size;
        return pipeline;
    };
    const auto withMatrix = [&](CooperativeMatrixShape matrix, std::array<uint32_t, 3> size = {8, 1, 1}) {
        PipelineInterface pipeline = withSize(size);
        pipeline.matrices.push_back(matrix);
        return pipeline;
    };
    const auto withMulAdd = [&](CooperativeMatrixMulAddShape mulAdd) {
        PipelineInterface pipeline = withSize({8, 1, 1});
        pipeline.mulAdds.push_back(mulAdd);
        return pipeline;
    };
    PipelineInterface pushAtLimit = withSize({1, 1, 1});
    // pushEnd is the byte where the push-constant members end: 128 equals the limit and fits,
    // while 132 goes beyond it.
    pushAtLimit.pushEnd = 128;
    PipelineInterface pushBeyond = withSize({1, 1, 1});
    pushBeyond.pushEnd = 132;
    PipelineInterface storageBeyond = withSize({1, 1, 1});
    storageBeyond.workgroupStorage = 16388;
    // A substring shared by the shape refusals, matched at the end of each full message.
    const std::string unlisted = "is not a shape the device lists!";
    const std::vector<Case> cases = {
        {"nothing to check", withSize({1, 1, 1}), 0, false, ""},
        {"sets at the limit", withSize({1, 1, 1}), 4, false, ""},
        {"sets beyond the limit", withSize({1, 1, 1}), 5, false, "more than the device can bind (4)!"},
        {"push block ending at the limit", pushAtLimit, 0, false, ""},
        {"push block ending beyond the limit", pushBeyond, 0, false,
         "push-constant block members end at byte 132, beyond the device's limit of 128 bytes!"},
        {"Workgroup storage beyond the limit", storageBeyond, 0, false,
         "entry point uses 16388 bytes of Workgroup storage, more than the device's limit of 16384 bytes!"},
        {"listed matrix A", withMatrix({1, F16, SUBGROUP, 8, 8, 0}), 0, false, ""},
        {"listed accumulator of the result type", withMatrix({1, F32, SUBGROUP, 8, 8, 2}), 0, false, ""},
        {"matrix A of float32", withMatrix({1, F32, SUBGROUP, 8, 8, 0}), 0, false, unlisted},
        {"matrix A of 16 rows, fixed dimensions", withMatrix({1, F16, SUBGROUP, 16, 8, 0}), 0, false, unlisted},
        {"matrix of an unknown use", withMatrix({1, F16, SUBGROUP, 8, 8, 7}), 0, false, unlisted},
        {"workgroup matrix of 16 rows, flexible", withMatrix({1, F16, WORKGROUP, 16, 8, 0}, {64, 1, 1}), 0, true,
         ""},
        {"workgroup matrix of 12 rows, flexible", withMatrix({1, F16, WORKGROUP, 12, 8, 0}, {64, 1, 1}), 0, true,
         unlisted},
        {"workgroup matrix in a workgroup of another size", withMatrix({1, F16, WORKGROUP, 16, 8, 0}, {32, 1, 1}), 0,
         true, unlisted},
        {"subgroup matrix in a workgroup of 12", withMatrix({1, F16, SUBGROUP, 8, 8, 0}, {12, 1, 1}), 0, false,
         "a subgroup-scope cooperative matrix needs a workgroup x size that is a multiple of the subgroup size 8, "
         "not 12!"},
        {"listed multiply-add", withMulAdd({8, 8, 8, {F16, F16, F32, F32}, SUBGROUP, false, true}), 0, false, ""},
        {"multiply-add of float16 results", withMulAdd({8, 8, 8, {F16, F16, F16, F16}, SUBGROUP, false, true}), 0,
         false, unlisted},
        {"saturating multiply-add", withMulAdd({8, 8, 8, {F16, F16, F32, F32}, SUBGROUP, true, true}), 0, false,
         unlisted},
        {"multiply-add of matrices that disagree", withMulAdd({8, 8, 8, {F16, F16, F32, F32}, SUBGROUP, false, false}),
         0, false, unlisted},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EntryPointInterface entry;
        // Only the number of sets matters here; it is compared with maxBoundDescriptorSets of 4.
        entry.sets.resize(row.sets);
        const PipelineLimits device = matrixDevice(row.flexible);
        if (row.refusal.empty()) {
            EXPECT_NO_THROW(checkPipelineFits(entry, row.pipeline, device));
            continue;
        }
        try {
            checkPipelineFits(entry, row.pipeline, device);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& error) {
            // Matching a substring lets a row give just the distinctive part of the message, such
            // as the shared shape refusal.
            EXPECT_NE(std::string(error.what()).find(row.refusal), std::string::npos) << error.what();
        }
    }
}

}  // namespace
