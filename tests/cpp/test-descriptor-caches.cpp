// The descriptor caches on lavapipe: one layout per distinct binding list, one set per buffer list
// and layout, entries dropped per buffer, and the region of a view as it reaches a shader.
#include "vorn-internal.hpp"
#include "vorn.hpp"

#include "runtime-test-support.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

// Reaches into the caches' maps and calls lookup and drop directly, so tests can count and probe
// entries without a pipeline.
struct DescriptorCacheTestAccess {
    static size_t layoutCount(DescriptorSetLayoutCache& cache) { return cache.mLayouts.size(); }
    static size_t setCount(DescriptorSetCache& cache) { return cache.mCachedDescriptorSets.size(); }
    // Builds the same key getDescriptorSet uses, so this is true only for equal buffers in the
    // same order with that layout.
    static bool holds(DescriptorSetCache& cache, const std::vector<buffer_ptr>& buffers,
                      vk::DescriptorSetLayout layout) {
        return cache.mCachedDescriptorSets.count(DescriptorSetCache::makeKey(buffers, layout)) != 0;
    }
    static vk::DescriptorSet getSet(DescriptorSetCache& cache, std::vector<buffer_ptr> buffers,
                                    vk::DescriptorSetLayout layout, const std::vector<uint32_t>& numbers = {}) {
        return cache.getDescriptorSet(buffers, layout, numbers);
    }
    static void drop(DescriptorSetCache& cache, const buffer_ptr& buffer) {
        cache.destroyAnyDescriptorSetsWithBuffer(buffer);
    }
};

struct DeviceTestAccess {
    static DescriptorSetCache& setCache(Device& device) { return *device.mDescriptorSetCache; }
    // The device limit, used to build a buffer 16 bytes past it.
    static uint32_t maxStorageBufferRange(Device& device) {
        return device.mPhysicalDeviceProperties.limits.maxStorageBufferRange;
    }
};

}  // namespace vorn

namespace {

using Devices = test_support::RuntimeDevices;
using test_support::expectError;

using vorn::DescriptorCacheTestAccess;


// Bindings 0 to count-1, each one storage buffer visible to compute.
std::vector<vk::DescriptorSetLayoutBinding> storageBindings(uint32_t count) {
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    for (uint32_t i = 0; i < count; ++i) {
        bindings.emplace_back(i, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute);
    }
    return bindings;
}

TEST(DescriptorSetLayoutCache, OneLayoutPerDistinctBindingList) {
    vorn::DescriptorSetLayoutCache cache(Devices::device());
    auto one = storageBindings(1);
    auto two = storageBindings(2);
    auto otherStage = storageBindings(1);
    otherStage[0].stageFlags = vk::ShaderStageFlagBits::eCompute | vk::ShaderStageFlagBits::eVertex;
    auto copyOfTwo = storageBindings(2);

    const vk::DescriptorSetLayout first = cache.getLayout(one);
    // The same list returns the cached handle without creating a new layout.
    EXPECT_EQ(cache.getLayout(one), first);
    // Separate vectors with equal contents share a layout, so lookup is by value.
    EXPECT_EQ(cache.getLayout(copyOfTwo), cache.getLayout(two));
    EXPECT_NE(cache.getLayout(two), first);
    // Stage flags are part of what distinguishes a layout.
    EXPECT_NE(cache.getLayout(otherStage), first);
    // one, two and otherStage give three layouts.
    EXPECT_EQ(DescriptorCacheTestAccess::layoutCount(cache), 3u);
}

TEST(DescriptorSetLayoutCache, CombinedImageSamplerIsRefusedAndNothingStored) {
    vorn::DescriptorSetLayoutCache cache(Devices::device());
    auto bindings = storageBindings(2);
    bindings[1].descriptorType = vk::DescriptorType::eCombinedImageSampler;
    // A refused layout leaves the count at zero, so a failed lookup stores nothing.
    EXPECT_THROW(cache.getLayout(bindings), std::runtime_error);
    EXPECT_EQ(DescriptorCacheTestAccess::layoutCount(cache), 0u);
}

class DescriptorSetCacheTest : public testing::Test {
protected:
    // Four 256-byte buffers and two layouts from the fixture's own layout cache.
    void SetUp() override {
        for (auto& buffer : buffers) buffer = Devices::device()->allocateBuffer(256, false);
        oneBinding = storageBindings(1);
        twoBindings = storageBindings(2);
        layout1 = layouts.getLayout(oneBinding);
        layout2 = layouts.getLayout(twoBindings);
    }
    void TearDown() override {
        for (auto& buffer : buffers) Devices::device()->deallocateBuffer(buffer);
    }

    // Declared before sets, so the set cache is destroyed first.
    vorn::DescriptorSetLayoutCache layouts{Devices::device()};
    vorn::DescriptorSetCache sets{Devices::device()};
    vorn::buffer_ptr buffers[4];
    std::vector<vk::DescriptorSetLayoutBinding> oneBinding, twoBindings;
    vk::DescriptorSetLayout layout1, layout2;
};

TEST_F(DescriptorSetCacheTest, SameBuffersInSameOrderShareOneSet) {
    const auto& [a, b, c, d] = buffers;
    const vk::DescriptorSet ab = DescriptorCacheTestAccess::getSet(sets, {a, b}, layout2);
    EXPECT_TRUE(ab);
    EXPECT_EQ(DescriptorCacheTestAccess::getSet(sets, {a, b}, layout2), ab);
    EXPECT_EQ(DescriptorCacheTestAccess::setCount(sets), 1u);

    // Order matters and repeats are allowed: ab, ba and aa make three entries.
    EXPECT_NE(DescriptorCacheTestAccess::getSet(sets, {b, a}, layout2), ab);
    EXPECT_NE(DescriptorCacheTestAccess::getSet(sets, {a, a}, layout2), ab);
    EXPECT_EQ(DescriptorCacheTestAccess::setCount(sets), 3u);
}

TEST_F(DescriptorSetCacheTest, DroppingABufferErasesExactlyTheEntriesNamingIt) {
    const auto& [a, b, c, d] = buffers;
    const std::vector<std::vector<vorn::buffer_ptr>> entries = {{a, b}, {b}, {c, b}, {b, b}, {a, c}};
    struct Case {
        const char* name;
        vorn::buffer_ptr dropped;
        std::vector<std::vector<vorn::buffer_ptr>> remaining;
    };
    // Dropping a removes {a, b} and {a, c}, leaving three; dropping b removes every entry except
    // {a, c}; d names nothing, so all five stay.
    const std::vector<Case> cases = {
        {"first position", a, {{b}, {c, b}, {b, b}}},
        {"alone, second position and twice", b, {{a, c}}},
        {"named by no entry", d, entries},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        vorn::DescriptorSetCache cache(Devices::device());
        // The layout follows the list length, so holds rebuilds the very key the entry was stored
        // under.
        const auto layoutFor = [&](const std::vector<vorn::buffer_ptr>& entry) {
            return entry.size() == 1 ? layout1 : layout2;
        };
        for (const auto& entry : entries) DescriptorCacheTestAccess::getSet(cache, entry, layoutFor(entry));
        DescriptorCacheTestAccess::drop(cache, row.dropped);
        EXPECT_EQ(DescriptorCacheTestAccess::setCount(cache), row.remaining.size());
        for (const auto& entry : row.remaining) {
            EXPECT_TRUE(DescriptorCacheTestAccess::holds(cache, entry, layoutFor(entry)));
        }
    }
}

// A set is made of each buffer's Vulkan buffer, offset and range, not of the objects that name them.
TEST_F(DescriptorSetCacheTest, EqualRegionsShareOneSet) {
    const auto& [a, b, c, d] = buffers;
    const struct {
        const char* name;
        vorn::buffer_ptr first;
        vorn::buffer_ptr second;
        bool shared;
    } cases[] = {
        {"a root and its view at 0", a, a->view(0), true},
        {"two views at one offset", a->view(64), a->view(64), true},
        {"views at different offsets", a->view(64), a->view(128), false},
        {"one offset of different roots", a->view(64), b->view(64), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        vorn::DescriptorSetCache cache(Devices::device());
        // Binding number 0 for the one buffer.
        const vk::DescriptorSet first = DescriptorCacheTestAccess::getSet(cache, {row.first}, layout1, {0});
        const vk::DescriptorSet second = DescriptorCacheTestAccess::getSet(cache, {row.second}, layout1, {0});
        EXPECT_EQ(first == second, row.shared);
        EXPECT_EQ(DescriptorCacheTestAccess::setCount(cache), row.shared ? 1u : 2u);
    }

    // An entry keeps the buffers it was written for, and goes with the memory of any of them.
    vorn::buffer_ref held;
    {
        // The view object exists only in this block; held watches it without owning it.
        vorn::buffer_ptr view = c->view(64);
        held = view;
        DescriptorCacheTestAccess::getSet(sets, {view, d}, layout2, {0, 1});
    }
    // An entry naming d alone, which must survive dropping c.
    DescriptorCacheTestAccess::getSet(sets, {d}, layout1, {0});
    EXPECT_FALSE(held.expired());
    // A different view of c still removes the entry made with the view at 64, since entries go
    // with the memory.
    DescriptorCacheTestAccess::drop(sets, c->view(128));
    // The removed entry released the view, so nothing else was keeping it alive.
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(DescriptorCacheTestAccess::setCount(sets), 1u);
    EXPECT_TRUE(DescriptorCacheTestAccess::holds(sets, {d}, layout1));
}

TEST_F(DescriptorSetCacheTest, FailedContainerLeavesNoEntryAndNoPool) {
    // Three binding numbers for one buffer: the write is refused after the pool exists, and a pool
    // left behind would show up when the device is destroyed.
    EXPECT_THROW(DescriptorCacheTestAccess::getSet(sets, {buffers[0]}, layout1, {0, 1, 2}), std::runtime_error);
    EXPECT_EQ(DescriptorCacheTestAccess::setCount(sets), 0u);
    // The same call with one binding number then succeeds, so the cache is still usable.
    EXPECT_TRUE(DescriptorCacheTestAccess::getSet(sets, {buffers[0]}, layout1, {0}));
}

TEST_F(DescriptorSetCacheTest, RangeBeyondTheStorageBufferLimitIsRefused) {
    const vorn::device_ptr& device = Devices::device();
    const uint32_t limit = vorn::DeviceTestAccess::maxStorageBufferRange(*device);
    const vorn::buffer_ptr root = device->allocateBuffer(limit + 16, false);
    // 16ull keeps limit + 16 from wrapping in 32 bits when printed.
    const std::string refusal = "Cannot bind a buffer of " + std::to_string(limit + 16ull) +
                                " bytes: storage buffers may span at most " + std::to_string(limit) +
                                " bytes on this device!";
    const struct {
        const char* name;
        vorn::buffer_ptr buffer;
        bool accepted;
    } cases[] = {
        {"a root longer than the limit", root, false},
        {"a view of it exactly as long as the limit", root->view(16), true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.accepted) {
            EXPECT_TRUE(DescriptorCacheTestAccess::getSet(sets, {row.buffer}, layout1, {0}));
        } else {
            expectError<std::runtime_error>([&] { DescriptorCacheTestAccess::getSet(sets, {row.buffer}, layout1, {0}); },
                                            refusal);
        }
        // A refused buffer leaves no entry.
        EXPECT_EQ(DescriptorCacheTestAccess::holds(sets, {row.buffer}, layout1), row.accepted);
    }
    // The accepted entry is dropped before its root's memory is freed.
    DescriptorCacheTestAccess::drop(sets, cases[1].buffer);
    device->deallocateBuffer(root);
}

// Each invocation reports the length its binding sees and marks the first word of its region.
const char* const REGION_SHADER = R"(
#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Region { uint words[]; };
void main() {
    words[0] = uint(words.length());
    words[1] = 0xC0FFEEu;
}
)";

TEST(DescriptorRegion, ViewIsWrittenFromItsOffsetToTheRootsEnd) {
    const vorn::device_ptr& device = Devices::device();
    std::vector<uint32_t> words = test_support::compileComputeShader(REGION_SHADER);
    const vorn::pipeline_ptr pipeline = device->createPipeline(device->loadShader(words), "main", {}, {});
    const vorn::buffer_ptr root = device->allocateBuffer(1024, false);
    std::vector<uint32_t> host(256, 7);
    // All 256 words start at 7, so words the shader does not touch stay recognizable.
    root->copyIn(host.data(), 1024);

    // Byte 256 is word 64; the view sees (1024 - 256) / 4 = 192 words.
    const vorn::buffer_ptr view = root->view(256);
    pipeline->dispatch({1}, {view});
    device->sync();
    root->copyOut(host.data(), 1024);
    EXPECT_EQ(host[64], 768u / 4);
    EXPECT_EQ(host[65], 0xC0FFEEu);
    // Words before the view are untouched.
    EXPECT_EQ(host[0], 7u);
    EXPECT_EQ(host[1], 7u);

    pipeline->dispatch({1}, {root});
    device->sync();
    root->copyOut(host.data(), 1024);
    // The whole root is 1024 / 4 = 256 words long.
    EXPECT_EQ(host[0], 1024u / 4);
    EXPECT_EQ(host[1], 0xC0FFEEu);
    device->deallocateBuffer(root);
}

const char* const ADD_ONE = R"(
#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Data { uint v[]; };
void main() { v[gl_GlobalInvocationID.x] += 1u; }
)";

// A long-running program that dispatches on a fresh view each time keeps one cached set.
TEST(DescriptorSetCacheGrowth, FreshViewsOfOneRootReuseOneSet) {
    constexpr uint32_t DISPATCHES = 5000;
    const vorn::device_ptr& device = Devices::device();
    std::vector<uint32_t> words = test_support::compileComputeShader(ADD_ONE);
    const vorn::pipeline_ptr pipeline = device->createPipeline(device->loadShader(words), "main", {}, {});
    const vorn::buffer_ptr root = device->allocateBuffer(64 * 4, false);
    std::vector<uint32_t> host(64, 0);
    root->copyIn(host.data(), 64 * 4);
    vorn::DescriptorSetCache& cache = vorn::DeviceTestAccess::setCache(*device);
    // The device cache is shared, so the count is taken relative to whatever it held before.
    const size_t before = DescriptorCacheTestAccess::setCount(cache);
    // Each view(0) is a new object over the same region, so every dispatch reuses one set.
    for (uint32_t i = 0; i < DISPATCHES; ++i) pipeline->dispatch({1}, {root->view(0)});
    device->sync();
    EXPECT_EQ(DescriptorCacheTestAccess::setCount(cache), before + 1);
    root->copyOut(host.data(), 64 * 4);
    // Each dispatch added 1 to each of the 64 words.
    EXPECT_EQ(host, std::vector<uint32_t>(64, DISPATCHES));
    device->deallocateBuffer(root);
    // Freeing the root drops its entry, back to the earlier count.
    EXPECT_EQ(DescriptorCacheTestAccess::setCount(cache), before);
}

}  // namespace
