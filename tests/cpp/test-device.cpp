/*
 * Tests how a Device builds its extension list when constructed, how it refuses an unsupported
 * name, and how initialisation and teardown behave. DeviceTestAccess lets a test read Device
 * internals and call initDevice and destroy directly, so a Device made by constructDevice can be
 * initialised and inspected without going through an Instance. The expected extension list is
 * rebuilt independently: profiledExtensions runs the hardware profiling on the caller's names, and
 * defaultGroupNames adds the default names the device offers. Console output from initialisation
 * is captured so that it can be matched or thrown away.
 */
#include "vorn-hardware-profiling.hpp"
#include "vorn.hpp"

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {

// Static forwards to Device internals, so tests can read its extension names, initialisation
// flags, caches and enabled state, and drive initDevice and destroy themselves.
struct DeviceTestAccess {
    static const std::vector<std::string>& usedExtensions(Device& device) { return device.mUsedExtensionNames; }
    static bool initialized(Device& device) { return device.mDeviceInitialized; }
    // Reads true only while both caches exist, so after destroy a single remaining cache still
    // makes it read false.
    static bool hasCaches(Device& device) { return device.mDescriptorSetCache && device.mDescriptorSetLayoutCache; }
    static bool hasLogicalDevice(Device& device) { return static_cast<bool>(device.mDevice); }
    // The self reference is normally the Device's own shared pointer; the tests also pass an empty
    // reference and one to another Device.
    static void initDevice(Device& device, device_ref self) { device.initDevice(self); }
    static void destroy(Device& device) { device.destroy(); }
    static const EnabledDeviceState& enabledState(Device& device) { return device.mEnabledState; }
};

}  // namespace vorn

namespace {

using vorn::DeviceTestAccess;

// A single-invocation compute shader that increments the first word of the buffer at set 0,
// binding 0; it gives tests a real module and real submitted work.
const char* const ADD_ONE = R"(
#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Data { uint words[]; };
void main() { words[0] += 1u; }
)";

// Uses physical device index 0 of the shared test context; as the first test checks, construction
// alone leaves the logical device uncreated.
vorn::device_ptr constructDevice(std::vector<std::string> required) {
    auto& context = test_support::VulkanContext::get();
    return std::make_shared<vorn::Device>(context.instance, context.physicalDevice, 0, required);
}

// Only the names that getDeviceHardwareInfo appends to the list matter here, so its other outputs
// are discarded; the list is taken by value, so the caller's copy is untouched.
std::vector<std::string> profiledExtensions(std::vector<std::string> required) {
    auto& context = test_support::VulkanContext::get();
    vk::PhysicalDeviceProperties properties;
    vk::PhysicalDeviceMemoryProperties memory;
    vorn::DeviceMetadata metadata;
    uint32_t family = 0;
    vk::MemoryPropertyFlags deviceFlags, stagingFlags, hostFlags;
    vorn::getDeviceHardwareInfo(context.physicalDevice, properties, memory, required, metadata, family, deviceFlags,
                                stagingFlags, hostFlags);
    return required;
}

// Queries the physical device's extension list again on every call and compares by name.
bool offered(const std::string& name) {
    for (const auto& property : test_support::VulkanContext::get().physicalDevice.enumerateDeviceExtensionProperties()) {
        if (name == property.extensionName.data()) return true;
    }
    return false;
}

// The names of the two default groups that the device offers, in group order, each once.
std::vector<std::string> defaultGroupNames() {
    std::vector<std::string> names;
    const std::vector<std::vector<std::string>> groups = {
        {"VK_KHR_variable_pointers", "VK_KHR_storage_buffer_storage_class", "VK_KHR_shader_non_semantic_info"},
        {"VK_KHR_storage_buffer_storage_class", "VK_KHR_16bit_storage", "VK_KHR_shader_float16_int8"}};
    // The break ends only the current group, so names already taken from it stay and the second
    // group is still scanned; storage_buffer_storage_class is in both groups, and the find keeps
    // it once, at its first position.
    for (const auto& group : groups) {
        for (const auto& name : group) {
            if (!offered(name)) break;
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
    }
    return names;
}

// Expected order: the caller's names, then whatever profiling appends, duplicates included, then
// each default name not already present.
TEST(DeviceExtensions, CallerThenProfilingThenMissingDefaults) {
    struct Case {
        const char* name;
        std::vector<std::string> required;
    };
    const std::vector<Case> cases = {
        {"no names of the caller", {}},
        {"a name profiling also appends is enabled twice", {"VK_KHR_maintenance4"}},
        {"a default-group name the caller gave is not added again", {"VK_KHR_storage_buffer_storage_class"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> expected = profiledExtensions(row.required);
        for (const auto& name : defaultGroupNames()) {
            // Only the default names are deduplicated here; names from the caller and from
            // profiling are compared exactly as profiling left them.
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) expected.push_back(name);
        }
        auto device = constructDevice(row.required);
        EXPECT_EQ(DeviceTestAccess::usedExtensions(*device), expected);
        EXPECT_FALSE(DeviceTestAccess::hasLogicalDevice(*device));
    }
    // A name the caller gives and profiling also appends shows up at least twice in the final
    // list.
    const auto twice = DeviceTestAccess::usedExtensions(*constructDevice({"VK_KHR_maintenance4"}));
    EXPECT_GE(std::count(twice.begin(), twice.end(), "VK_KHR_maintenance4"), 2);
}

TEST(DeviceExtensions, UnsupportedNameIsRefusedWithIndexAndDeviceName) {
    testing::internal::CaptureStderr();
    try {
        constructDevice({"VK_KHR_surface_of_the_moon"});
        FAIL() << "an unsupported extension was accepted";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        // rfind starting at position 0 can only match at the start, so this checks that the
        // message starts with this text.
        EXPECT_EQ(text.rfind("extension unsupported by device 0 ( llvmpipe", 0), 0u) << text;
        EXPECT_NE(text.find(" ):VK_KHR_surface_of_the_moon"), std::string::npos) << text;
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: Device::initDefaultExtensions"),
              std::string::npos);
}

// The first initDevice prints the device report and builds both caches. The second prints nothing,
// which shows initialisation is not repeated. The second destroy must not throw, and work
// requested after teardown is refused.
TEST(DeviceLifecycle, InitialisesOnceAndTearsDownOnce) {
    auto device = constructDevice({});
    testing::internal::CaptureStdout();
    DeviceTestAccess::initDevice(*device, device);
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find("Device Name    : llvmpipe"), std::string::npos);
    EXPECT_NE(lines.find("Max Compute Shared Memory Size: "), std::string::npos);
    EXPECT_TRUE(DeviceTestAccess::hasCaches(*device));

    testing::internal::CaptureStdout();
    DeviceTestAccess::initDevice(*device, vorn::device_ref());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    DeviceTestAccess::destroy(*device);
    EXPECT_TRUE(device->isDestroyed());
    EXPECT_FALSE(DeviceTestAccess::hasCaches(*device));
    DeviceTestAccess::destroy(*device);
    EXPECT_THROW(device->createSequence(), std::runtime_error);
}

// The state shader modules are checked against is the one the logical device was created with.
TEST(DeviceExtensions, BufferDeviceAddressesStayOffWithTheirExtensionNamed) {
    // The extension is named, yet its three bufferDeviceAddress features stay off, while
    // scalarBlockLayout is on.
    auto device = constructDevice({"VK_KHR_buffer_device_address"});
    testing::internal::CaptureStdout();
    DeviceTestAccess::initDevice(*device, device);
    testing::internal::GetCapturedStdout();
    const vorn::EnabledDeviceState& state = DeviceTestAccess::enabledState(*device);
    EXPECT_TRUE(state.extensions.contains("VK_KHR_buffer_device_address"));
    EXPECT_TRUE(state.features.contains("VkPhysicalDeviceVulkan12Features::scalarBlockLayout"));
    for (const char* feature : {"bufferDeviceAddress", "bufferDeviceAddressCaptureReplay",
                                "bufferDeviceAddressMultiDevice"}) {
        EXPECT_FALSE(state.features.contains(std::string("VkPhysicalDeviceVulkan12Features::") + feature)) << feature;
    }
    // What the physical device offers beyond the device, for the refusals to name.
    EXPECT_TRUE(state.offeredExtensions.contains("VK_EXT_shader_subgroup_vote"));
    EXPECT_FALSE(state.extensions.contains("VK_EXT_shader_subgroup_vote"));
}

// A reference to another Device is refused only after the logical device exists, so the Device is
// left marked initialised but without caches; each work call must then refuse with its own
// message.
TEST(DeviceLifecycle, ForeignSelfReferenceIsRefusedAfterTheQueueExists) {
    auto device = constructDevice({});
    auto other = constructDevice({});
    testing::internal::CaptureStdout();
    try {
        DeviceTestAccess::initDevice(*device, other);
        FAIL() << "a reference to another device was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot set internal device reference to other internal device instance!");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(DeviceTestAccess::initialized(*device));
    EXPECT_TRUE(DeviceTestAccess::hasLogicalDevice(*device));
    EXPECT_FALSE(DeviceTestAccess::hasCaches(*device));

    // The logical device exists, but a Device that failed to initialise takes no work.
    std::vector<uint32_t> words = test_support::compileComputeShader(ADD_ONE);
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { device->allocateBuffer(16, false); }, "cannot allocate buffer with uninitialised device!"},
        {[&] { device->loadShader(words); }, "cannot load shader with uninitialised device!"},
        {[&] { device->createSequence(); }, "cannot create sequence with uninitialised device!"},
        {[&] { device->sync(); }, "cannot synchronise with uninitialised device!"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.message);
        try {
            row.call();
            ADD_FAILURE() << "the call was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

// The test's pointer is released without destroy while the dispatch may still be running; teardown
// warns about the running sequence and still destroys the buffer the test holds.
TEST(DeviceLifecycle, FreedWithoutDestroyReleasesWhatItsSubmittedWorkHolds) {
    auto device = constructDevice({});
    testing::internal::CaptureStdout();
    DeviceTestAccess::initDevice(*device, device);
    testing::internal::GetCapturedStdout();
    std::vector<uint32_t> words = test_support::compileComputeShader(ADD_ONE);
    vorn::buffer_ptr buffer = device->allocateBuffer(16, false);
    // The executing sequence holds the only reference to the pipeline it recorded; a pipeline the
    // teardown missed would be reported by the validation layer when the logical device goes.
    device->createPipeline(device->loadShader(words), "main", {}, {})->dispatch({1}, {buffer});

    testing::internal::CaptureStdout();
    device.reset();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("WARNING: Command sequence was destroyed during execution"),
              std::string::npos);
    EXPECT_TRUE(buffer->isDestroyed());
}

// Without initDevice there are no Vulkan objects, so this checks that destroy succeeds with
// nothing to release.
TEST(DeviceLifecycle, UninitialisedDeviceRefusesWorkAndTearsDownWithoutVulkan) {
    auto device = constructDevice({});
    try {
        device->allocateBuffer(16, false);
        FAIL() << "an uninitialised device allocated a buffer";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("with uninitialised device!"), std::string::npos) << error.what();
    }
    DeviceTestAccess::destroy(*device);
    EXPECT_TRUE(device->isDestroyed());
}

// A second request for index 0 returns the first Device, and its unknown extension name is never
// checked; index 1 is expected to throw, which assumes the test context has a single physical
// device.
TEST(DeviceLifecycle, InstanceHandsOutOneDevicePerIndex) {
    testing::internal::CaptureStdout();
    vorn::Instance instance;
    auto first = instance.createDevice(0, {});
    EXPECT_EQ(instance.createDevice(0, {"VK_not_an_extension"}), first);
    EXPECT_THROW(instance.createDevice(1, {}), std::runtime_error);
    testing::internal::GetCapturedStdout();
}

}  // namespace
