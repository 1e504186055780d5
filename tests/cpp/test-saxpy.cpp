// End to end through the runtime: compile, upload, dispatch through a Pipeline, sync, read back.
#include "vorn.hpp"

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

const char* const SAXPY = R"(
#version 450
layout(local_size_x = 512) in;
layout(set = 0, binding = 0) readonly buffer X { float x[]; };
layout(set = 0, binding = 1) buffer Y { float y[]; };
layout(push_constant) uniform Params { float a; uint n; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < n) y[i] = a * x[i] + y[i];
}
)";

// COUNT is 16 << 20 = 16,777,216 floats, which is 64 MiB per buffer. It is a multiple of 512, so
// COUNT / 512 = 32,768 groups of the shader's local size cover every element exactly once.
constexpr uint32_t COUNT = 16u << 20;

// Packs the 8-byte push-constant block in the shader's member order. Bytes 0 to 3 hold the float a
// and bytes 4 to 7 hold the uint n, both in host byte order.
std::vector<uint8_t> params(float a, uint32_t n) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &a, 4);
    std::memcpy(bytes.data() + 4, &n, 4);
    return bytes;
}

// Small whole numbers keep a * x + y exact in float, fused or not.
std::vector<float> wholeNumbers(uint32_t count, uint32_t seed) {
    std::vector<float> values(count);
    // The product wraps modulo 2^32 and is then reduced modulo 4096, so every value lies in
    // 0..4095. The largest result, 3 * 4095 + 4095 = 16,380, is far below 2^24, where floats stop
    // holding every integer.
    for (uint32_t i = 0; i < count; ++i) values[i] = static_cast<float>((i * 2654435761u + seed) % 4096);
    return values;
}

TEST(Saxpy, SixteenMebiFloatsThroughAPipelineGiveTheExactResult) {
    // Device creation may print to stdout. Capturing it and discarding the text keeps the test
    // output quiet.
    testing::internal::CaptureStdout();
    vorn::Instance instance;
    vorn::device_ptr device = instance.createDevice(0, {});
    testing::internal::GetCapturedStdout();

    std::vector<uint32_t> words = test_support::compileComputeShader(SAXPY);
    vorn::shader_module_ptr module = device->loadShader(words);
    // The defaults params(0, 0) give the pipeline an 8-byte push-constant block. The dispatch
    // below passes its own bytes in their place.
    vorn::pipeline_ptr pipeline = device->createPipeline(module, "main", {}, params(0.0f, 0));

    const std::vector<float> x = wholeNumbers(COUNT, 1);
    std::vector<float> y = wholeNumbers(COUNT, 7);
    vorn::buffer_ptr xBuffer = device->allocateBuffer(COUNT * 4, false);
    vorn::buffer_ptr yBuffer = device->allocateBuffer(COUNT * 4, false);
    // The const_cast is needed only because copyIn takes a non-const pointer.
    xBuffer->copyIn(const_cast<float*>(x.data()), COUNT * 4);
    yBuffer->copyIn(y.data(), COUNT * 4);

    std::vector<uint8_t> pushed = params(3.0f, COUNT);
    pipeline->dispatch({COUNT / 512}, {xBuffer, yBuffer}, pushed);
    // copyOut must not read y until the dispatch has finished writing it.
    device->sync();

    std::vector<float> result(COUNT);
    yBuffer->copyOut(result.data(), COUNT * 4);
    size_t wrong = 0;
    // Mismatches are counted instead of asserting each element, so a failure reports one number.
    // The host vector y still holds the original values, so the reference result is computed from
    // the inputs.
    for (uint32_t i = 0; i < COUNT; ++i) wrong += result[i] != 3.0f * x[i] + y[i];
    EXPECT_EQ(wrong, 0u);
}

TEST(Saxpy, InstanceFreedWhileWorkRunsTearsDownCleanly) {
    testing::internal::CaptureStdout();
    // The Instance is held through a unique_ptr so it can be freed mid-test while the device,
    // buffers, pipeline and sequence pointers live on.
    auto instance = std::make_unique<vorn::Instance>();
    vorn::device_ptr device = instance->createDevice(0, {});
    std::vector<uint32_t> words = test_support::compileComputeShader(SAXPY);
    vorn::pipeline_ptr pipeline = device->createPipeline(device->loadShader(words), "main", {}, params(1.0f, COUNT));
    vorn::buffer_ptr x = device->allocateBuffer(COUNT * 4, false);
    vorn::buffer_ptr y = device->allocateBuffer(COUNT * 4, false);
    // Nothing is synchronised before the reset, so the work this dispatch started may still be
    // running.
    vorn::command_sequence_ptr running = pipeline->dispatch({COUNT / 512}, {x, y});

    // Freeing the Instance tears down the device and everything made from it. The pending one-time
    // sequence makes the teardown print its warning to the captured stdout.
    instance.reset();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("WARNING: Command sequence was destroyed during execution"), std::string::npos);
    EXPECT_TRUE(device->isDestroyed());
    EXPECT_TRUE(x->isDestroyed());
    EXPECT_TRUE(running->isDestroyed());
    // A pipeline whose device has been destroyed refuses further dispatches with
    // std::runtime_error.
    EXPECT_THROW(pipeline->dispatch({1}, {x, y}), std::runtime_error);
}

}  // namespace
