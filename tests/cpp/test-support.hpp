// Fixtures shared by the C++ tests: GLSL compiled by the real glslang, and a bare Vulkan device on
// lavapipe for the helpers that work on raw handles. Nothing here is mocked.
#pragma once

#include "vorn-spv-reflection.hpp"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// Compiles a GLSL compute shader for Vulkan 1.3; extraArgs go to glslang as they are.
// Throws, with glslang's diagnostics, when it refuses the source.
std::vector<uint32_t> compileComputeShader(const std::string& glsl, const std::string& extraArgs = "");

// What reflection reads of one entry point, as one record; the push block's offset and size are 0
// when it has none.
struct ReflectedEntryPoint {
    std::vector<std::vector<vk::DescriptorSetLayoutBinding>> sets;
    uint32_t pushCount = 0;
    uint32_t pushOffset = 0;
    uint32_t pushSize = 0;
    std::vector<vk::SpecializationMapEntry> specEntries;
};

// inferShaderInfo on these words; throws what it throws.
ReflectedEntryPoint reflectEntryPoint(const std::vector<uint32_t>& words, const std::string& entryPoint);

// One logical device with one compute queue, created on first use and released by the test main
// before it reads the validation log (static destruction would run after the layer is gone).
struct VulkanContext {
    vk::Instance instance;
    vk::PhysicalDevice physicalDevice;
    vk::Device device;
    uint32_t queueFamilyIndex = 0;
    vk::Queue queue;

    static VulkanContext& get();
    static void release();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;
    ~VulkanContext();

private:
    VulkanContext();
};

// A scratch directory made for one test and removed with it; the working directory is restored.
class ScopedWorkingDirectory {
public:
    ScopedWorkingDirectory();
    ~ScopedWorkingDirectory();
    const std::string& path() const { return mPath; }

private:
    std::string mPrevious;
    std::string mPath;
};

}  // namespace test_support
