/*
 * Backs the shared test helpers. GLSL is compiled by running glslang in a fresh temporary
 * directory, the reflection of one entry point is gathered into one record, a process-wide Vulkan
 * device is created on demand, and a guard swaps the working directory. Compilation and the guard
 * each take their own mkdtemp directory and remove it afterwards. The device lives behind a
 * function-local static pointer: get creates it on first call, release destroys it, and a get
 * after release creates a new one.
 */
#include "test-support.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

namespace {

// A new directory of its own, so test binaries running side by side never share one.
fs::path makeUniqueDirectory(const std::string& prefix) {
    // mkdtemp replaces the six trailing X characters in place, so pattern names the created
    // directory afterwards.
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
    return pattern;
}

}  // namespace

// The record's zero initializers are what a module without a push block leaves in the push offset
// and size, since inferShaderInfo does not write them then.
ReflectedEntryPoint reflectEntryPoint(const std::vector<uint32_t>& words, const std::string& entryPoint) {
    ReflectedEntryPoint reflected;
    inferShaderInfo(words, entryPoint, reflected.sets, reflected.pushCount, reflected.pushOffset, reflected.pushSize,
                    reflected.specEntries);
    return reflected;
}

std::vector<uint32_t> compileComputeShader(const std::string& glsl, const std::string& extraArgs) {
    const fs::path dir = makeUniqueDirectory("rizaro-glsl-");
    const fs::path src = dir / "shader.comp";
    const fs::path out = dir / "shader.spv";
    std::ofstream(src) << glsl;
    const std::string command = "glslang -V --target-env vulkan1.3 -S comp " + extraArgs + " -o " +
                                out.string() + " " + src.string() + " > " + (dir / "log").string() + " 2>&1";
    // On a refusal the log is read before the directory is removed, so glslang's diagnostics reach
    // the exception.
    if (std::system(command.c_str()) != 0) {
        std::ifstream log(dir / "log");
        const std::string diagnostics(std::istreambuf_iterator<char>(log), {});
        fs::remove_all(dir);
        throw std::runtime_error("glslang refused the shader:\n" + diagnostics);
    }
    std::ifstream spv(out, std::ios::binary);
    // Bytes are packed into words in host order; a trailing partial word is dropped.
    std::vector<char> bytes(std::istreambuf_iterator<char>(spv), {});
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    fs::remove_all(dir);
    return words;
}

namespace {
std::unique_ptr<VulkanContext>& sharedContext() {
    static std::unique_ptr<VulkanContext> context;
    return context;
}
}  // namespace

VulkanContext& VulkanContext::get() {
    // The constructor is private, so the object is made with new here rather than with
    // std::make_unique.
    if (!sharedContext()) sharedContext().reset(new VulkanContext());
    return *sharedContext();
}

void VulkanContext::release() { sharedContext().reset(); }

VulkanContext::VulkanContext() {
    vk::ApplicationInfo app("rizaro-tests", 1, nullptr, 0, VK_API_VERSION_1_3);
    instance = vk::createInstance(vk::InstanceCreateInfo({}, &app));
    // Takes the first physical device and, below, the first queue family that supports compute.
    physicalDevice = instance.enumeratePhysicalDevices().at(0);
    const auto families = physicalDevice.getQueueFamilyProperties();
    for (uint32_t i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eCompute) {
            queueFamilyIndex = i;
            break;
        }
    }
    const float priority = 1.0f;
    vk::DeviceQueueCreateInfo queueInfo({}, queueFamilyIndex, 1, &priority);
    vk::PhysicalDeviceVulkan13Features features13;
    features13.maintenance4 = VK_TRUE;
    vk::DeviceCreateInfo deviceInfo({}, queueInfo);
    deviceInfo.pNext = &features13;
    device = physicalDevice.createDevice(deviceInfo);
    queue = device.getQueue(queueFamilyIndex, 0);
}

VulkanContext::~VulkanContext() {
    if (device) {
        // Waits for queued work before destroying the device, and destroys the device before the
        // instance it came from.
        device.waitIdle();
        device.destroy();
    }
    if (instance) instance.destroy();
}

ScopedWorkingDirectory::ScopedWorkingDirectory()
    : mPrevious(fs::current_path().string()), mPath(makeUniqueDirectory("rizaro-cwd-").string()) {
    fs::current_path(mPath);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    // The previous directory is restored first, so the scratch directory is no longer current when
    // it is removed.
    fs::current_path(mPrevious);
    fs::remove_all(mPath);
}

}  // namespace test_support
