// The Vulkan helpers on lavapipe: buffers and memory-type choice, one-shot copies, barriers,
// descriptor layouts, pools, sets and writes, and compute pipelines checked by running shaders; and
// proof that synchronization validation is on, since lavapipe itself never shows a missing barrier.
#include "test-support.hpp"
#include "validation-log.hpp"

#include "vorn-vk-helpers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using test_support::VulkanContext;

// Transfer source and destination let tests copy into and out of every buffer; storage lets
// shaders bind it.
constexpr vk::BufferUsageFlags STORAGE_USAGE = vk::BufferUsageFlagBits::eTransferSrc |
                                               vk::BufferUsageFlagBits::eTransferDst |
                                               vk::BufferUsageFlagBits::eStorageBuffer;

// Makes a handle from a made-up number. These never reach Vulkan: they serve as pre-filled outputs
// the code under test must leave alone, or as immutable-sampler pointers it must ignore.
template <typename Handle>
Handle fakeHandle(uint64_t value) {
    return Handle(reinterpret_cast<typename Handle::CType>(static_cast<uintptr_t>(value)));
}

// A logical device of its own, destroyed at the end of the test: the validation layer reports any
// object a helper left on it.
class LeakCheckedDevice {
public:
    // Uses the shared context's physical device and queue family, but enables no features.
    LeakCheckedDevice() {
        const float priority = 1.0f;
        const vk::DeviceQueueCreateInfo queueInfo({}, VulkanContext::get().queueFamilyIndex, 1, &priority);
        device = VulkanContext::get().physicalDevice.createDevice(vk::DeviceCreateInfo({}, queueInfo));
    }
    // Destroying the device while a helper's object remains on it is what makes the validation
    // layer report the leak.
    ~LeakCheckedDevice() {
        device.waitIdle();
        device.destroy();
    }
    LeakCheckedDevice(const LeakCheckedDevice&) = delete;
    LeakCheckedDevice& operator=(const LeakCheckedDevice&) = delete;

    vk::Device device;
};

// The command buffer and fence that one-shot copies reuse, on queue 0 of the compute family.
class CopyQueue {
public:
    // The pool lets its command buffer be reset on its own, so copyBuffer can record the same
    // buffer again for every copy; the fence starts unsignalled.
    explicit CopyQueue(vk::Device device = VulkanContext::get().device) : mDevice(device) {
        const uint32_t family = VulkanContext::get().queueFamilyIndex;
        queue = mDevice.getQueue(family, 0);
        mPool = mDevice.createCommandPool(
            vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, family));
        commandBuffer =
            mDevice.allocateCommandBuffers(vk::CommandBufferAllocateInfo(mPool, vk::CommandBufferLevel::ePrimary, 1))
                .front();
        fence = mDevice.createFence(vk::FenceCreateInfo());
    }
    // Destroying the pool also frees the command buffer allocated from it.
    ~CopyQueue() {
        mDevice.destroyFence(fence);
        mDevice.destroyCommandPool(mPool);
    }
    CopyQueue(const CopyQueue&) = delete;
    CopyQueue& operator=(const CopyQueue&) = delete;

    void copy(const vk::Buffer& src, vk::DeviceSize srcOffset, const vk::Buffer& dst, vk::DeviceSize dstOffset,
              vk::DeviceSize size) {
        // Forwards to copyBuffer with this object's command buffer and fence, which every call
        // reuses.
        vorn_helpers::copyBuffer(mDevice, queue, commandBuffer, fence, src, srcOffset, dst, dstOffset, size);
    }

    // Public so tests can hand the queue, command buffer and fence to submitCopy directly.
    vk::Queue queue;
    vk::CommandBuffer commandBuffer;
    vk::Fence fence;

private:
    vk::Device mDevice;
    vk::CommandPool mPool;
};

// A host-visible buffer from allocateBuffer, mapped for its whole life.
class HostBuffer {
public:
    // Memory comes from allocateBuffer with HOST_MEMORY_FLAGS and is mapped once at full size and
    // zeroed, so a word no shader or copy has written reads 0.
    explicit HostBuffer(uint32_t size, vk::Device device = VulkanContext::get().device) : mDevice(device) {
        vk::PhysicalDevice physicalDevice = VulkanContext::get().physicalDevice;
        vorn_helpers::allocateBuffer(physicalDevice, mDevice, STORAGE_USAGE, buffer, memory, size,
                                     VulkanContext::get().queueFamilyIndex, vorn_helpers::HOST_MEMORY_FLAGS);
        mBytes = static_cast<uint8_t*>(mDevice.mapMemory(memory, 0, VK_WHOLE_SIZE));
        std::memset(mBytes, 0, size);
    }
    // Unmaps before freeing the memory, then destroys the buffer.
    ~HostBuffer() {
        mDevice.unmapMemory(memory);
        mDevice.freeMemory(memory);
        mDevice.destroyBuffer(buffer);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    uint8_t* bytes() const { return mBytes; }
    // index counts 32-bit words, not bytes; memcpy reads the word without casting the byte
    // pointer.
    uint32_t word(size_t index) const {
        uint32_t value;
        std::memcpy(&value, mBytes + 4 * index, 4);
        return value;
    }
    // Describes the whole buffer, from offset 0 to VK_WHOLE_SIZE, for descriptor writes.
    vk::DescriptorBufferInfo info() const { return vk::DescriptorBufferInfo(buffer, 0, VK_WHOLE_SIZE); }

    vk::Buffer buffer;
    vk::DeviceMemory memory;

private:
    vk::Device mDevice;
    uint8_t* mBytes = nullptr;
};

// Records into a one-time command buffer, submits it and waits for the queue.
template <typename Record>
void runOnce(Record record) {
    // Uses the shared context's queue and a throwaway pool. Waiting for the queue to go idle
    // before the pool is destroyed keeps the command buffer alive until it has run.
    const auto& context = VulkanContext::get();
    const vk::CommandPool pool =
        context.device.createCommandPool(vk::CommandPoolCreateInfo({}, context.queueFamilyIndex));
    vk::CommandBuffer commandBuffer =
        context.device.allocateCommandBuffers(vk::CommandBufferAllocateInfo(pool, vk::CommandBufferLevel::ePrimary, 1))
            .front();
    commandBuffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    record(commandBuffer);
    commandBuffer.end();
    context.queue.submit(vk::SubmitInfo({}, {}, commandBuffer));
    context.queue.waitIdle();
    context.device.destroyCommandPool(pool);
}

// Passes when the call throws Exception with exactly this message. Returning normally adds a
// failure, and an exception of another type escapes and fails the test.
template <typename Exception, typename Call>
void expectRefused(Call call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "accepted, expected: " << message;
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(), message);
    }
}

TEST(Constants, HaveTheirFlagValues) {
    // The raw bit values are pinned, so any change to these constants is caught.
    EXPECT_EQ(static_cast<VkFlags>(vorn_helpers::HOST_MEMORY_FLAGS), 0x6u);
    EXPECT_EQ(static_cast<VkFlags>(vorn_helpers::DEVICE_MEMORY_FLAGS), 0x1u);
    EXPECT_EQ(static_cast<VkFlags>(vorn_helpers::DEFAULT_MEMORY_BARRIER_ACCESS_FLAGS), 0x1860u);
    EXPECT_EQ(static_cast<VkFlags>(vorn_helpers::DEFAULT_MEMORY_BARRIER_PIPELINE_STAGE_FLAGS), 0x1800u);
}

// The first allowed type holding every requested bit wins; failing that, the first allowed type
// sharing any requested bit; otherwise the call throws. In {D, V, V|C}, asking for V|C, type 2
// wins over the earlier partial type 1.
TEST(MemoryTypeChoice, PrefersAllRequestedBitsThenAnyBit) {
    using P = vk::MemoryPropertyFlagBits;
    const vk::MemoryPropertyFlags D = P::eDeviceLocal, V = P::eHostVisible, C = P::eHostCoherent,
                                  K = P::eHostCached;
    struct Row {
        const char* name;
        std::vector<vk::MemoryPropertyFlags> types;
        uint32_t typeCount;
        uint32_t allowed;
        vk::MemoryPropertyFlags requested;
        int expected;  // -1: refused
    };
    // allowed is a bit mask over type indices. In "a type beyond the count", memoryTypeCount 1
    // keeps the V|C entry at index 1 out of the search, and "no flags requested" shows an empty
    // request is refused.
    const Row rows[] = {
        {"all bits win over an earlier partial type", {D, V, V | C}, 3, 0b111, V | C, 2},
        {"partial type when none has all bits", {D, V, C}, 3, 0b111, V | C, 1},
        {"first partial type, not a later one", {D, C, V}, 3, 0b111, V | C, 1},
        {"the all-bits type is not allowed", {V, V | C}, 2, 0b01, V | C, 0},
        {"an allowed all-bits type after a disallowed one", {V | C, D | V | C}, 2, 0b10, V | C, 1},
        {"device local", {V | C, D}, 2, 0b11, D, 1},
        {"more bits than requested", {D | V | C | K}, 1, 0b1, V | C, 0},
        {"no type shares a bit", {D}, 1, 0b1, V | C, -1},
        {"the sharing type is not allowed", {D, V | C}, 2, 0b01, V | C, -1},
        {"no flags requested", {D | V | C}, 1, 0b1, {}, -1},
        {"nothing allowed", {D, V | C}, 2, 0, V | C, -1},
        {"a type beyond the count", {D, V | C}, 1, 0b11, V | C, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The properties start zeroed; only the listed types are filled, and memoryTypeCount alone
        // bounds the search.
        vk::PhysicalDeviceMemoryProperties properties;
        properties.memoryTypeCount = row.typeCount;
        for (size_t i = 0; i < row.types.size(); ++i) properties.memoryTypes[i].propertyFlags = row.types[i];
        if (row.expected < 0) {
            expectRefused<std::runtime_error>(
                [&] { vorn_helpers::findMemoryTypeIndex(properties, row.allowed, row.requested); },
                "failed to find device memory type index!");
        } else {
            EXPECT_EQ(vorn_helpers::findMemoryTypeIndex(properties, row.allowed, row.requested),
                      static_cast<uint32_t>(row.expected));
        }
    }
}

TEST(AllocateBuffer, BindsItsOwnMemoryAtOffsetZero) {
    auto& context = VulkanContext::get();
    for (const auto flags : {vorn_helpers::HOST_MEMORY_FLAGS, vorn_helpers::DEVICE_MEMORY_FLAGS}) {
        SCOPED_TRACE(vk::to_string(flags));
        vk::Buffer buffer;
        vk::DeviceMemory memory;
        vorn_helpers::allocateBuffer(context.physicalDevice, context.device, STORAGE_USAGE, buffer, memory, 100,
                                     context.queueFamilyIndex, flags);
        ASSERT_TRUE(buffer && memory);
        // A create info for 100 bytes of STORAGE_USAGE with exclusive sharing, queried without
        // making a buffer; its requirements must equal those of the buffer allocateBuffer created.
        const vk::BufferCreateInfo hundredBytes({}, 100, STORAGE_USAGE, vk::SharingMode::eExclusive);
        const auto expected = context.device.getBufferMemoryRequirements(
            vk::DeviceBufferMemoryRequirements(&hundredBytes));
        const auto requirements = context.device.getBufferMemoryRequirements(buffer);
        EXPECT_EQ(requirements, expected.memoryRequirements);

        // Lavapipe's only memory type is host visible, so device memory maps too. Bytes written at
        // the start of the whole allocation are the buffer's first bytes.
        auto* bytes = static_cast<uint8_t*>(context.device.mapMemory(memory, 0, requirements.size));
        // Bytes 1 to 100, none of them zero, so a copy from the wrong place or from zeroed memory
        // cannot match.
        for (uint32_t i = 0; i < 100; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
        HostBuffer copy(100);
        // The bytes copied out of the buffer must equal those written at the start of the
        // allocation, which shows the memory is bound at offset 0.
        CopyQueue().copy(buffer, 0, copy.buffer, 0, 100);
        EXPECT_EQ(std::memcmp(copy.bytes(), bytes, 100), 0);
        context.device.unmapMemory(memory);
        context.device.freeMemory(memory);
        context.device.destroyBuffer(buffer);
    }
}

// Runs on its own device, so anything a refused call leaves behind is reported when scratch is
// destroyed.
TEST(AllocateBuffer, RefusalsLeaveNothingBehind) {
    LeakCheckedDevice scratch;
    vk::PhysicalDevice physicalDevice = VulkanContext::get().physicalDevice;
    const uint32_t family = VulkanContext::get().queueFamilyIndex;
    struct Row {
        const char* name;
        uint32_t size;
        vk::BufferUsageFlags usage;
        vk::MemoryPropertyFlags flags;
        bool invalidArgument;
        const char* message;
    };
    // A zero size and empty usage are refused as invalid_argument; memory flags no type matches,
    // including lazily allocated memory here, are refused as runtime_error.
    const Row rows[] = {
        {"0 bytes", 0, STORAGE_USAGE, vorn_helpers::HOST_MEMORY_FLAGS, true, "Cannot allocate a buffer of 0 bytes!"},
        {"no usage", 16, {}, vorn_helpers::HOST_MEMORY_FLAGS, true, "Cannot allocate a buffer without usage flags!"},
        {"no memory flags", 16, STORAGE_USAGE, {}, false, "failed to find device memory type index!"},
        {"flags no type has", 16, STORAGE_USAGE, vk::MemoryPropertyFlagBits::eLazilyAllocated, false,
         "failed to find device memory type index!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Pre-filled with made-up handles that must survive the refusal: a refused call writes
        // neither output.
        vk::Buffer buffer = fakeHandle<vk::Buffer>(0x1234);
        vk::DeviceMemory memory = fakeHandle<vk::DeviceMemory>(0x5678);
        const auto call = [&] {
            vorn_helpers::allocateBuffer(physicalDevice, scratch.device, row.usage, buffer, memory, row.size, family,
                                         row.flags);
        };
        if (row.invalidArgument) {
            expectRefused<std::invalid_argument>(call, row.message);
        } else {
            expectRefused<std::runtime_error>(call, row.message);
        }
        EXPECT_EQ(buffer, fakeHandle<vk::Buffer>(0x1234));
        EXPECT_EQ(memory, fakeHandle<vk::DeviceMemory>(0x5678));
    }
}

TEST(CopyBuffer, CopiesTheRangeAndNothingElse) {
    CopyQueue copyQueue;
    struct Row {
        vk::DeviceSize srcOffset;
        vk::DeviceSize dstOffset;
        vk::DeviceSize size;
        bool sameBuffer;
    };
    // {10, 10, 0} copies nothing and must leave the destination as it was; {0, 64, 32, true}
    // copies between the two halves of one buffer.
    const Row rows[] = {
        {0, 60, 40, false}, {60, 0, 40, false}, {5, 17, 1, false},
        {0, 0, 128, false}, {0, 64, 32, true},  {10, 10, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.srcOffset << " -> " << row.dstOffset << ", " << row.size
                                        << (row.sameBuffer ? " within one buffer" : ""));
        HostBuffer src(128);
        HostBuffer other(128);
        // In the same-buffer row dst aliases src, so the expected bytes start from src's own
        // pattern.
        HostBuffer& dst = row.sameBuffer ? src : other;
        // 7 is odd, so 3 + 7i differs modulo 256 for every i below 128, and a copy from a wrong
        // offset shows up as wrong bytes.
        for (uint32_t i = 0; i < 128; ++i) src.bytes()[i] = static_cast<uint8_t>(3 + 7 * i);
        // 0xee marks the bytes outside the range, which must still hold it after the copy.
        if (!row.sameBuffer) std::memset(dst.bytes(), 0xee, 128);
        std::vector<uint8_t> expected(dst.bytes(), dst.bytes() + 128);
        std::memcpy(expected.data() + row.dstOffset, src.bytes() + row.srcOffset, row.size);

        copyQueue.copy(src.buffer, row.srcOffset, dst.buffer, row.dstOffset, row.size);
        EXPECT_EQ(std::vector<uint8_t>(dst.bytes(), dst.bytes() + 128), expected);
    }
}

// One command buffer and fence serve copy after copy, and the copy leaves no object of its own.
TEST(CopyBuffer, ReusesOneCommandBufferAndFence) {
    LeakCheckedDevice scratch;
    HostBuffer src(64, scratch.device);
    HostBuffer dst(64, scratch.device);
    CopyQueue copyQueue(scratch.device);
    for (const uint8_t value : {0x5a, 0xa5, 0x33}) {
        SCOPED_TRACE(int{value});
        std::memset(src.bytes(), value, 64);
        copyQueue.copy(src.buffer, 0, dst.buffer, 0, 64);
        EXPECT_EQ(std::vector<uint8_t>(dst.bytes(), dst.bytes() + 64), std::vector<uint8_t>(64, value));
        // dst shows each new value as soon as copy returns, so every copy has finished by then,
        // and the fence is found signalled after each of the three.
        EXPECT_EQ(scratch.device.getFenceStatus(copyQueue.fence), vk::Result::eSuccess);
    }
}

// A waiter returns only once every fence has signalled: at once for a signalled fence, and after it
// has gone to sleep for a copy longer than its polling. After that long wait it sleeps at once, and
// a short wait brings the polling back.
TEST(FenceWaiter, ReturnsOnceEveryFenceHasSignalledAndPollsWhileWaitsAreShort) {
    const vk::Device device = VulkanContext::get().device;
    CopyQueue copyQueue;
    const vk::Fence signalled = device.createFence(vk::FenceCreateInfo(vk::FenceCreateFlagBits::eSignaled));
    vorn_helpers::FenceWaiter waiter;
    const struct {
        const char* name;
        uint32_t copySize;
        std::optional<bool> pollingAfter;  // none where the time depends on the machine's load
    } rows[] = {
        {"a signalled fence", 0, true},
        {"a small copy", 4096, std::nullopt},
        {"a copy longer than the polling", 64u << 20, false},
        {"a signalled fence after the long copy", 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The pre-signalled fence is in every list, so each wait has at least one fence, and the
        // first and last rows have only that one.
        std::vector<vk::Fence> fences{signalled};
        std::unique_ptr<HostBuffer> src;
        std::unique_ptr<HostBuffer> dst;
        // The long row copies 64 MiB, 64u << 20 bytes, enough to outlast the waiter's polling.
        if (row.copySize != 0) {
            src = std::make_unique<HostBuffer>(row.copySize);
            dst = std::make_unique<HostBuffer>(row.copySize);
            std::memset(src->bytes(), 0x6b, row.copySize);
            // submitCopy submits without waiting, unlike copyBuffer, so the waiter is what waits
            // for the copy.
            vorn_helpers::submitCopy(device, copyQueue.queue, copyQueue.commandBuffer, copyQueue.fence, src->buffer, 0,
                                     dst->buffer, 0, row.copySize);
            fences.push_back(copyQueue.fence);
        }
        waiter.wait(device, fences);
        for (const vk::Fence& fence : fences) EXPECT_EQ(device.getFenceStatus(fence), vk::Result::eSuccess);
        if (dst) {
            // Equal bytes after the wait show it did not return before the copy had finished.
            EXPECT_EQ(std::memcmp(dst->bytes(), src->bytes(), row.copySize), 0);
        }
        // Rows whose outcome depends on the machine's load skip this check.
        if (row.pollingAfter) {
            EXPECT_EQ(waiter.polling(), *row.pollingAfter);
        }
    }
    // No fences: nothing to wait for, and Vulkan forbids asking.
    waiter.wait(device, std::vector<vk::Fence>{});
    // Only this fence is destroyed here; the copy fence goes with copyQueue at the end of the
    // scope.
    device.destroyFence(signalled);
}

// Both barriers must record and submit without error on a real command buffer: the default flags
// used as both source and destination, and a transfer-write to host-read pair.
TEST(RecordMemoryBarrier, RecordsIntoARealCommandBuffer) {
    HostBuffer buffer(64);
    runOnce([&](vk::CommandBuffer& commandBuffer) {
        vorn_helpers::recordMemoryBarrier(commandBuffer, buffer.buffer,
                                          vorn_helpers::DEFAULT_MEMORY_BARRIER_ACCESS_FLAGS,
                                          vorn_helpers::DEFAULT_MEMORY_BARRIER_ACCESS_FLAGS,
                                          vorn_helpers::DEFAULT_MEMORY_BARRIER_PIPELINE_STAGE_FLAGS,
                                          vorn_helpers::DEFAULT_MEMORY_BARRIER_PIPELINE_STAGE_FLAGS);
        vorn_helpers::recordMemoryBarrier(commandBuffer, buffer.buffer, vk::AccessFlagBits::eTransferWrite,
                                          vk::AccessFlagBits::eHostRead, vk::PipelineStageFlagBits::eTransfer,
                                          vk::PipelineStageFlagBits::eHost);
    });
}

// What every generated binding shares besides its number and type.
void expectGenerated(const vk::DescriptorSetLayoutBinding& binding, uint32_t number, vk::DescriptorType type) {
    EXPECT_EQ(binding.binding, number);
    EXPECT_EQ(binding.descriptorType, type);
    EXPECT_EQ(binding.descriptorCount, 1u);
    EXPECT_EQ(binding.stageFlags, vk::ShaderStageFlagBits::eCompute);
    EXPECT_EQ(binding.pImmutableSamplers, nullptr);
}

// Generators number new bindings from 0 even after existing entries numbered 7 and 9, leave those
// entries as they were, and in the count form make only storage buffers.
TEST(DescriptorSetLayoutBindings, GeneratorsAppendNumberedFromZero) {
    using T = vk::DescriptorType;
    const vk::DescriptorSetLayoutBinding old0(7, T::eUniformBuffer, 2, vk::ShaderStageFlagBits::eVertex);
    const vk::DescriptorSetLayoutBinding old1(9, T::eSampler, 1, vk::ShaderStageFlagBits::eFragment);
    struct Row {
        const char* name;
        std::vector<vk::DescriptorSetLayoutBinding> before;
        uint32_t count;
        std::vector<T> types;
        bool byTypes;
    };
    const Row rows[] = {
        {"three after two", {old0, old1}, 3, {}, false},
        {"none after two", {old0, old1}, 0, {}, false},
        {"three into an empty list", {}, 3, {}, false},
        {"types after one", {old0}, 0, {T::eStorageBuffer, T::eUniformBuffer, T::eStorageImage}, true},
        {"no types", {old1}, 0, {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto types = row.types;
        auto appended = row.before;
        std::vector<vk::DescriptorSetLayoutBinding> fresh;
        // Each row runs both the appending form and the form that returns a fresh list, and
        // expects the same new bindings from each.
        if (row.byTypes) {
            vorn_helpers::generateDescriptorSetLayoutBindings(appended, types);
            fresh = vorn_helpers::generateDescriptorSetLayoutBindings(types);
        } else {
            vorn_helpers::generateDescriptorSetLayoutBindings(appended, row.count);
            fresh = vorn_helpers::generateDescriptorSetLayoutBindings(row.count);
        }
        const size_t added = row.byTypes ? row.types.size() : row.count;
        ASSERT_EQ(appended.size(), row.before.size() + added);
        ASSERT_EQ(fresh.size(), added);
        for (size_t i = 0; i < row.before.size(); ++i) EXPECT_EQ(appended[i], row.before[i]);
        for (uint32_t i = 0; i < added; ++i) {
            const T type = row.byTypes ? row.types[i] : T::eStorageBuffer;
            expectGenerated(appended[row.before.size() + i], i, type);
            expectGenerated(fresh[i], i, type);
        }
    }
}

// A binding's key is {binding, type, count, stage flags}, each widened to 64 bits, so a compute
// storage buffer gives {0, 7, 1, 32}.
TEST(DescriptorSetLayoutKey, NumbersOfEachBinding) {
    using T = vk::DescriptorType;
    using Key = std::array<uint64_t, 4>;
    const vk::Sampler sampler = fakeHandle<vk::Sampler>(0x42);
    struct Row {
        const char* name;
        vk::DescriptorSetLayoutBinding binding;
        Key expected;
    };
    // Numbers, counts and stage masks are zero-extended, so 0xffffffff stays 0xffffffff. The type
    // is sign-extended, so a type with its top bit set becomes 0xffffffff80000000, while a large
    // positive type keeps its value.
    const Row rows[] = {
        {"storage buffer", {0, T::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute}, {0, 7, 1, 32}},
        {"immutable samplers take no part", {0, T::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute, &sampler},
         {0, 7, 1, 32}},
        {"numbers and counts are zero-extended",
         {0xffffffffu, T::eUniformBuffer, 0xffffffffu, vk::ShaderStageFlagBits::eAll},
         {0xffffffffu, 6, 0xffffffffu, 0x7fffffffu}},
        {"a stage mask with its top bit", {3, T::eStorageBuffer, 2, vk::ShaderStageFlags(0x80000020u)},
         {3, 7, 2, 0x80000020u}},
        {"a type with its sign bit is sign-extended", {1, static_cast<T>(0x80000000u), 1, {}},
         {1, 0xffffffff80000000u, 1, 0}},
        {"a large positive type", {1, T::eInlineUniformBlock, 4, {}}, {1, 1000138000u, 4, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vorn_helpers::serializeDescriptorSetLayoutBinding(row.binding), row.expected);
        EXPECT_EQ(vorn_helpers::serializeDescriptorSetLayoutBindings({row.binding, row.binding}),
                  (std::vector<Key>{row.expected, row.expected}));
    }
    // An empty list gives an empty key.
    EXPECT_TRUE(vorn_helpers::serializeDescriptorSetLayoutBindings({}).empty());
}

// Combined image samplers are refused alone and at each of the three positions of a list, so the
// list form checks every element.
TEST(DescriptorSetLayoutKey, RefusesCombinedImageSamplersAnywhere) {
    const vk::DescriptorSetLayoutBinding storage(0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute);
    const vk::DescriptorSetLayoutBinding sampler(1, vk::DescriptorType::eCombinedImageSampler, 1,
                                                 vk::ShaderStageFlagBits::eCompute);
    const std::string message =
        "Descriptor set layout caching is not implemented for vk::DescriptorType::eCombinedImageSampler or "
        "binding.descriptorType == vk::DescriptorType::eCombinedImageSampler";
    expectRefused<std::runtime_error>([&] { vorn_helpers::serializeDescriptorSetLayoutBinding(sampler); }, message);
    for (size_t position = 0; position < 3; ++position) {
        SCOPED_TRACE(position);
        std::vector<vk::DescriptorSetLayoutBinding> bindings(3, storage);
        bindings[position] = sampler;
        expectRefused<std::runtime_error>([&] { vorn_helpers::serializeDescriptorSetLayoutBindings(bindings); },
                                          message);
    }
}

// Keys compare element by element as unsigned 64-bit values. The empty key sorts first, type 6
// before type 7 at binding 0, one storage buffer before two as a prefix, the sign-extended type
// after both, and binding 1 last since its first element is larger.
TEST(DescriptorSetLayoutKey, OrdersAMapLexicographicallyAsUnsigned) {
    using T = vk::DescriptorType;
    const auto key = [](std::vector<std::pair<uint32_t, T>> bindings) {
        std::vector<vk::DescriptorSetLayoutBinding> list;
        for (const auto& [number, type] : bindings) {
            list.emplace_back(number, type, 1, vk::ShaderStageFlagBits::eCompute);
        }
        return vorn_helpers::serializeDescriptorSetLayoutBindings(list);
    };
    const auto signBit = static_cast<T>(0x80000000u);
    std::map<std::vector<std::array<uint64_t, 4>>, std::string> keys;
    keys[key({{0, signBit}})] = "sign-bit type";
    keys[key({{0, T::eStorageBuffer}, {1, T::eStorageBuffer}})] = "two storage buffers";
    keys[key({{0, T::eStorageBuffer}})] = "one storage buffer";
    keys[key({{0, T::eUniformBuffer}})] = "one uniform buffer";
    keys[key({})] = "empty";
    keys[key({{1, T::eSampler}})] = "binding 1";
    // The same bindings give the same key, so this replaces the earlier entry's value: seven
    // insertions leave six keys.
    keys[key({{0, T::eStorageBuffer}})] = "one storage buffer again";

    std::vector<std::string> order;
    for (const auto& entry : keys) order.push_back(entry.second);
    EXPECT_EQ(order, (std::vector<std::string>{"empty", "one uniform buffer", "one storage buffer again",
                                               "two storage buffers", "sign-bit type", "binding 1"}));
}

// Creates layouts from types, and destroys every one with the test.
class Layouts {
public:
    // Made by the helper from types; each layout is kept so the destructor can destroy it.
    vk::DescriptorSetLayout make(std::vector<vk::DescriptorType> types) {
        mLayouts.push_back(vorn_helpers::createDescriptorSetLayout(VulkanContext::get().device, types));
        return mLayouts.back();
    }
    // A layout of storage buffers at the given binding numbers.
    vk::DescriptorSetLayout storageAt(const std::vector<uint32_t>& numbers) {
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        for (const uint32_t number : numbers) {
            bindings.emplace_back(number, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute);
        }
        // Built directly through Vulkan, so the binding numbers can skip, as {0, 2} does.
        mLayouts.push_back(VulkanContext::get().device.createDescriptorSetLayout({{}, bindings}));
        return mLayouts.back();
    }
    ~Layouts() {
        // Every layout is destroyed on the shared device when the test's Layouts goes out of
        // scope.
        for (const auto layout : mLayouts) VulkanContext::get().device.destroyDescriptorSetLayout(layout);
    }

private:
    std::vector<vk::DescriptorSetLayout> mLayouts;
};

TEST(DescriptorSets, SingleSetFromItsOwnPool) {
    const vk::Device device = VulkanContext::get().device;
    Layouts layouts;
    struct Row {
        const char* name;
        std::vector<vk::DescriptorType> types;
    };
    const Row rows[] = {
        {"three storage buffers", std::vector<vk::DescriptorType>(3, vk::DescriptorType::eStorageBuffer)},
        {"a layout without bindings", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const vk::DescriptorSetLayout layout = layouts.make(row.types);
        ASSERT_TRUE(layout);
        vk::DescriptorPool pool;
        // Pre-filled with two made-up sets, to show the output is replaced by exactly one set
        // rather than appended to.
        std::vector<vk::DescriptorSet> sets = {fakeHandle<vk::DescriptorSet>(1), fakeHandle<vk::DescriptorSet>(2)};
        // The pool is sized by a descriptor count matching the layout and an image-descriptor
        // count of 0; the layout without bindings passes a count of 0.
        vorn_helpers::allocateSingleDescriptorSet(device, pool, static_cast<uint32_t>(row.types.size()), 0, {layout},
                                                  sets);
        ASSERT_TRUE(pool);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_TRUE(sets[0]);
        // The pool lets its set be freed on its own.
        device.freeDescriptorSets(pool, sets);
        device.destroyDescriptorPool(pool);
    }
}

TEST(DescriptorSets, SeveralSetsFromOnePool) {
    const vk::Device device = VulkanContext::get().device;
    Layouts layouts;
    const std::vector<vk::DescriptorSetLayout> setLayouts = {
        layouts.make(std::vector<vk::DescriptorType>(2, vk::DescriptorType::eStorageBuffer)),
        layouts.make({vk::DescriptorType::eStorageBuffer})};
    vk::DescriptorPool pool;
    std::vector<vk::DescriptorSet> sets;
    // {2, 1} gives each set's descriptor count, in the order of setLayouts.
    vorn_helpers::allocateDescriptorSets(device, pool, {2, 1}, setLayouts, sets);
    ASSERT_TRUE(pool);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_TRUE(sets[0] && sets[1] && sets[0] != sets[1]);
    device.destroyDescriptorPool(pool);
}

// Each call here is refused and must leave pool and sets as they were. A nonzero image count is
// refused even with a layout, an empty layout list in both forms, and an empty count list in the
// several-sets form.
TEST(DescriptorSets, RefusalsLeaveNothingBehind) {
    LeakCheckedDevice scratch;
    std::vector<vk::DescriptorType> oneBuffer = {vk::DescriptorType::eStorageBuffer};
    const vk::DescriptorSetLayout layout = vorn_helpers::createDescriptorSetLayout(scratch.device, oneBuffer);
    const vk::DescriptorPool untouchedPool = fakeHandle<vk::DescriptorPool>(0x77);
    const std::vector<vk::DescriptorSet> untouchedSets = {fakeHandle<vk::DescriptorSet>(0x99)};
    auto pool = untouchedPool;
    auto sets = untouchedSets;

    expectRefused<std::runtime_error>(
        [&] { vorn_helpers::allocateSingleDescriptorSet(scratch.device, pool, 1, 1, {layout}, sets); },
        "Allocation of image descriptors has not yet been implemented");
    expectRefused<std::runtime_error>(
        [&] { vorn_helpers::allocateSingleDescriptorSet(scratch.device, pool, 1, 0, {}, sets); },
        "Cannot allocate descriptor sets without any layout!");
    expectRefused<std::runtime_error>(
        [&] { vorn_helpers::allocateDescriptorSets(scratch.device, pool, {1}, {}, sets); },
        "Cannot allocate descriptor sets without any layout!");
    expectRefused<std::runtime_error>(
        [&] { vorn_helpers::allocateDescriptorSets(scratch.device, pool, {}, {layout}, sets); },
        "Cannot allocate descriptor sets from a pool for no sets!");
    EXPECT_EQ(pool, untouchedPool);
    EXPECT_EQ(sets, untouchedSets);
    scratch.device.destroyDescriptorSetLayout(layout);
}

// Buffer infos are compared with the types first, so 4 buffer infos and 0 image infos give the
// buffer message. Image infos must match the types even for storage buffers, and a non-empty
// binding-number list must match too. A storage image is refused, while a uniform-buffer entry in
// the next test is skipped.
TEST(WriteToDescriptorSet, RefusesMismatchedListsAndImages) {
    using T = vk::DescriptorType;
    const vk::Device device = VulkanContext::get().device;
    Layouts layouts;
    const vk::DescriptorSetLayout layout = layouts.make(std::vector<T>(3, T::eStorageBuffer));
    vk::DescriptorPool pool;
    std::vector<vk::DescriptorSet> sets;
    vorn_helpers::allocateSingleDescriptorSet(device, pool, 3, 0, {layout}, sets);
    HostBuffer buffer(16);

    struct Row {
        const char* name;
        std::vector<T> types;
        size_t bufferInfos;
        size_t imageInfos;
        std::vector<uint32_t> bindingNumbers;
        const char* message;
    };
    const std::vector<T> three(3, T::eStorageBuffer);
    const Row rows[] = {
        {"too few buffer infos", three, 2, 3, {}, "descriptorBufferInfos must be the same size as descriptorTypes!"},
        {"buffer infos checked first", three, 4, 0, {},
         "descriptorBufferInfos must be the same size as descriptorTypes!"},
        {"no image infos", three, 3, 0, {}, "descriptorImageInfos must be the same size as descriptorTypes!"},
        {"too few binding numbers", three, 3, 3, {0, 1}, "bindingNumbers must be the same size as descriptorTypes!"},
        {"too many binding numbers", three, 3, 3, {0, 1, 2, 3},
         "bindingNumbers must be the same size as descriptorTypes!"},
        {"a storage image", {T::eStorageBuffer, T::eStorageImage}, 2, 2, {},
         "descriptor set buffer updating is not yet implemented for types other than "
         "vk::DescriptorType::eStorageBuffer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<vk::DescriptorBufferInfo> bufferInfos(row.bufferInfos, buffer.info());
        const std::vector<vk::DescriptorImageInfo> imageInfos(row.imageInfos);
        expectRefused<std::runtime_error>(
            [&] {
                vorn_helpers::writeToDescriptorSet(device, sets[0], imageInfos, bufferInfos, row.types,
                                                   row.bindingNumbers);
            },
            row.message);
    }
    // Nothing at all to write is one empty update.
    vorn_helpers::writeToDescriptorSet(device, sets[0], {}, {}, {});
    device.destroyDescriptorPool(pool);
}

// Each shader of the binary is compiled once, on first use.
const std::vector<uint32_t>& compileOnce(const std::string& glsl, const std::string& args = "") {
    static std::map<std::pair<std::string, std::string>, std::vector<uint32_t>> compiled;
    auto [entry, fresh] = compiled.try_emplace({glsl, args});
    // try_emplace inserts an empty entry and reports whether it was new; only a new entry gets
    // compiled.
    if (fresh) entry->second = test_support::compileComputeShader(glsl, args);
    return entry->second;
}

// Writes 100 to binding 0 and 102 to binding 2; binding 1 is never used.
const char* const BINDINGS_0_AND_2 = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer A { uint a[]; };
layout(set = 0, binding = 2) buffer C { uint c[]; };
void main() { a[0] = 100u; c[0] = 102u; }
)";

// Owns one shader module and the pipelines made from it.
class ComputeShader {
public:
    explicit ComputeShader(const std::vector<uint32_t>& words) {
        mModule = VulkanContext::get().device.createShaderModule(vk::ShaderModuleCreateInfo({}, words));
    }
    // Pipelines are destroyed before their layouts, and the module last.
    ~ComputeShader() {
        const vk::Device device = VulkanContext::get().device;
        for (const auto& [layout, pipeline] : mPipelines) {
            device.destroyPipeline(pipeline);
            device.destroyPipelineLayout(layout);
        }
        device.destroyShaderModule(mModule);
    }
    ComputeShader(const ComputeShader&) = delete;
    ComputeShader& operator=(const ComputeShader&) = delete;

    // Each call creates a new layout and pipeline, owned until the shader is destroyed. The
    // defaults give entry point main, no specialization and a pushSize of 0.
    std::pair<vk::PipelineLayout, vk::Pipeline> pipeline(const std::vector<vk::DescriptorSetLayout>& setLayouts,
                                                         const std::string& entryPoint = "main",
                                                         const std::vector<vk::SpecializationMapEntry>& entries = {},
                                                         const std::vector<uint8_t>& specConsts = {},
                                                         uint32_t pushOffset = 0, uint32_t pushSize = 0) {
        vk::PipelineLayout layout;
        vk::Pipeline pipeline;
        vorn_helpers::createPipeline(VulkanContext::get().device, setLayouts, layout, pipeline, mModule, entryPoint,
                                     nullptr, entries, specConsts, pushOffset, pushSize);
        EXPECT_TRUE(layout && pipeline);
        mPipelines.emplace_back(layout, pipeline);
        return mPipelines.back();
    }

private:
    vk::ShaderModule mModule;
    std::vector<std::pair<vk::PipelineLayout, vk::Pipeline>> mPipelines;
};

// Dispatches one workgroup with one bound set and waits until the host sees its writes to outputs.
void dispatch(const std::pair<vk::PipelineLayout, vk::Pipeline>& pipeline, vk::DescriptorSet set,
              const std::vector<vk::Buffer>& outputs, const std::vector<uint8_t>& pushConstants = {},
              uint32_t pushOffset = 0) {
    runOnce([&](vk::CommandBuffer& commandBuffer) {
        commandBuffer.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline.second);
        // A null set is not bound, so pipelines made without set layouts can run too.
        if (set) commandBuffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute, pipeline.first, 0, set, {});
        // Push constants are written at pushOffset, inside the range the pipeline was made with.
        if (!pushConstants.empty()) {
            commandBuffer.pushConstants(pipeline.first, vk::ShaderStageFlagBits::eCompute, pushOffset,
                                        static_cast<uint32_t>(pushConstants.size()), pushConstants.data());
        }
        commandBuffer.dispatch(1, 1, 1);
        // A shader-write to host-read barrier for each output, so the host can read the results
        // once runOnce has waited for the queue.
        for (const auto& output : outputs) {
            vorn_helpers::recordMemoryBarrier(commandBuffer, output, vk::AccessFlagBits::eShaderWrite,
                                              vk::AccessFlagBits::eHostRead, vk::PipelineStageFlagBits::eComputeShader,
                                              vk::PipelineStageFlagBits::eHost);
        }
    });
}

TEST(WriteToDescriptorSet, WritesStorageBuffersToTheirBindings) {
    using T = vk::DescriptorType;
    const vk::Device device = VulkanContext::get().device;
    ComputeShader shader(compileOnce(BINDINGS_0_AND_2));
    Layouts layouts;
    const vk::DescriptorSetLayout dense = layouts.make(std::vector<T>(3, T::eStorageBuffer));
    const vk::DescriptorSetLayout sparse = layouts.storageAt({0, 2});

    struct Row {
        const char* name;
        vk::DescriptorSetLayout layout;
        std::vector<T> types;
        std::vector<uint32_t> bindingNumbers;
        std::vector<uint32_t> expected;  // first word of each buffer entry after the dispatch
    };
    // In the dense row the uniform-buffer entry is skipped, neither written nor refused: binding
    // 1, unused by the shader, stays unwritten and buffer 1 still reads 0. With binding numbers
    // {2, 0} the first buffer lands on binding 2 and reads 102.
    const Row rows[] = {
        {"dense bindings, a uniform-buffer entry skipped", dense,
         {T::eStorageBuffer, T::eUniformBuffer, T::eStorageBuffer},
         {}, {100, 0, 102}},
        {"given binding numbers", sparse, {T::eStorageBuffer, T::eStorageBuffer}, {0, 2}, {100, 102}},
        {"binding numbers in another order", sparse, {T::eStorageBuffer, T::eStorageBuffer}, {2, 0}, {102, 100}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vk::DescriptorPool pool;
        std::vector<vk::DescriptorSet> sets;
        // The pool holds 3 descriptors whatever the layout, enough for both the dense and the
        // sparse layout.
        vorn_helpers::allocateSingleDescriptorSet(device, pool, 3, 0, {row.layout}, sets);
        std::vector<std::unique_ptr<HostBuffer>> buffers;
        std::vector<vk::DescriptorBufferInfo> infos;
        for (size_t i = 0; i < row.types.size(); ++i) {
            buffers.push_back(std::make_unique<HostBuffer>(16));
            infos.push_back(buffers.back()->info());
        }
        vorn_helpers::writeToDescriptorSet(device, sets[0], std::vector<vk::DescriptorImageInfo>(row.types.size()),
                                           infos, row.types, row.bindingNumbers);
        std::vector<vk::Buffer> outputs;
        for (const auto& buffer : buffers) outputs.push_back(buffer->buffer);
        dispatch(shader.pipeline({row.layout}), sets[0], outputs);
        for (size_t i = 0; i < buffers.size(); ++i) EXPECT_EQ(buffers[i]->word(0), row.expected[i]) << i;
        device.destroyDescriptorPool(pool);
    }
}

// The second write pairs a valid entry for binding 0 with a storage image. It is refused as a
// whole, so binding 0 still points at first and replacement stays all zero.
TEST(WriteToDescriptorSet, RefusedCallWritesNothing) {
    using T = vk::DescriptorType;
    const vk::Device device = VulkanContext::get().device;
    ComputeShader shader(compileOnce(BINDINGS_0_AND_2));
    Layouts layouts;
    const vk::DescriptorSetLayout layout = layouts.storageAt({0, 2});
    vk::DescriptorPool pool;
    std::vector<vk::DescriptorSet> sets;
    vorn_helpers::allocateSingleDescriptorSet(device, pool, 2, 0, {layout}, sets);
    HostBuffer first(16), third(16), replacement(16);
    vorn_helpers::writeToDescriptorSet(device, sets[0], std::vector<vk::DescriptorImageInfo>(2),
                                       {first.info(), third.info()}, {T::eStorageBuffer, T::eStorageBuffer}, {0, 2});
    EXPECT_THROW(vorn_helpers::writeToDescriptorSet(device, sets[0], std::vector<vk::DescriptorImageInfo>(2),
                                                    {replacement.info(), replacement.info()},
                                                    {T::eStorageBuffer, T::eStorageImage}, {0, 2}),
                 std::runtime_error);
    // replacement is listed as an output so its read is covered by a barrier like the others.
    dispatch(shader.pipeline({layout}), sets[0], {first.buffer, third.buffer, replacement.buffer});
    EXPECT_EQ(first.word(0), 100u);
    EXPECT_EQ(third.word(0), 102u);
    EXPECT_EQ(replacement.word(0), 0u);
    device.destroyDescriptorPool(pool);
}

// Reports its two specialization constants and, with push constants, a value made of them.
const char* const SPECIALIZED = R"(#version 450
layout(local_size_x = 1) in;
layout(constant_id = 0) const uint SPEC_A = 7u;
layout(constant_id = 1) const uint SPEC_B = 9u;
layout(set = 0, binding = 0) buffer Out { uint v[]; };
#ifdef PUSH
layout(push_constant) uniform Push { layout(offset = 16) uint x; uint y; } push;
#endif
void main() {
    v[0] = SPEC_A;
    v[1] = SPEC_B;
#ifdef PUSH
    v[2] = push.x * 10u + push.y;
#else
    v[2] = 1234u;
#endif
}
)";

// Copies words into bytes in host order, the form specialization data and push constants take.
std::vector<uint8_t> bytesOf(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

TEST(CreatePipeline, SpecializationAndPushConstantsReachTheShader) {
    const vk::Device device = VulkanContext::get().device;
    ComputeShader plain(compileOnce(SPECIALIZED));
    // The arguments define PUSH and rename the entry point run; being part of the cache key, they
    // give a second module.
    ComputeShader pushing(compileOnce(SPECIALIZED, "-DPUSH -e run --source-entrypoint main"));
    Layouts layouts;
    const vk::DescriptorSetLayout layout = layouts.make({vk::DescriptorType::eStorageBuffer});
    // Entries for both constants, 4 bytes each, at offsets 0 and 4.
    const std::vector<vk::SpecializationMapEntry> both = {{0, 0, 4}, {1, 4, 4}};

    struct Row {
        const char* name;
        ComputeShader& shader;
        const char* entryPoint;
        std::vector<vk::SpecializationMapEntry> entries;
        std::vector<uint8_t> specConsts;
        uint32_t pushOffset;
        uint32_t pushSize;
        std::vector<uint8_t> pushConstants;
        std::vector<uint32_t> expected;
    };
    // In "one entry over eight bytes" only constant 1 has an entry, reading bytes 4 to 7, which
    // hold 13, so SPEC_B is 13 and SPEC_A keeps its default 7. With PUSH, x and y at offsets 16
    // and 20 give x times 10 plus y, so 4 and 2 make 42.
    const Row rows[] = {
        {"neither", plain, "main", {}, {}, 0, 0, {}, {7, 9, 1234}},
        {"no push constants whatever the offset", plain, "main", {}, {}, 12, 0, {}, {7, 9, 1234}},
        {"specialization data", plain, "main", both, bytesOf({3, 5}), 0, 0, {}, {3, 5, 1234}},
        {"entries without data", plain, "main", both, {}, 0, 0, {}, {7, 9, 1234}},
        {"one entry over eight bytes", plain, "main", {{1, 4, 4}}, bytesOf({11, 13}), 0, 0, {}, {7, 13, 1234}},
        {"push constants at offset 16", pushing, "run", {}, {}, 16, 8, bytesOf({4, 2}), {7, 9, 42}},
        {"push constants and specialization", pushing, "run", both, bytesOf({3, 5}), 16, 8, bytesOf({6, 1}),
         {3, 5, 61}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vk::DescriptorPool pool;
        std::vector<vk::DescriptorSet> sets;
        vorn_helpers::allocateSingleDescriptorSet(device, pool, 1, 0, {layout}, sets);
        HostBuffer out(16);
        // One empty image info, since writeToDescriptorSet wants as many image infos as types.
        vorn_helpers::writeToDescriptorSet(device, sets[0], {{}}, {out.info()}, {vk::DescriptorType::eStorageBuffer});
        const auto pipeline =
            row.shader.pipeline({layout}, row.entryPoint, row.entries, row.specConsts, row.pushOffset, row.pushSize);
        dispatch(pipeline, sets[0], {out.buffer}, row.pushConstants, row.pushOffset);
        EXPECT_EQ((std::vector<uint32_t>{out.word(0), out.word(1), out.word(2)}), row.expected);
        device.destroyDescriptorPool(pool);
    }
}

// No set layouts and a null set: creation and dispatch need no descriptors at all.
TEST(CreatePipeline, WithoutDescriptorSets) {
    ComputeShader shader(compileOnce("#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n"));
    dispatch(shader.pipeline({}), VK_NULL_HANDLE, {});
}

// Lavapipe runs dispatches one after another, so a missing barrier never shows in the data: only
// synchronization validation sees it. A layer setting that silently does nothing fails the first row.
TEST(SynchronizationValidation, ReportsTwoDispatchesWritingOneBufferWithoutABarrier) {
    const vk::Device device = VulkanContext::get().device;
    ComputeShader shader(compileOnce(R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) writeonly buffer Data { uint value[]; };
void main() { value[0] = 7u; }
)"));
    Layouts layouts;
    const vk::DescriptorSetLayout layout = layouts.make({vk::DescriptorType::eStorageBuffer});
    const auto pipeline = shader.pipeline({layout});
    vk::DescriptorPool pool;
    std::vector<vk::DescriptorSet> sets;
    vorn_helpers::allocateSingleDescriptorSet(device, pool, 1, 0, {layout}, sets);
    HostBuffer data(16);
    vorn_helpers::writeToDescriptorSet(device, sets[0], {{}}, {data.info()}, {vk::DescriptorType::eStorageBuffer});

    struct Row {
        const char* name;
        bool barrierBetween;
        bool hazard;
    };
    const Row rows[] = {
        {"no barrier between the dispatches", false, true},
        {"a shader-write barrier between them", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // findings is made for each row and read with take after the work has run. The first row
        // expects the write-after-write identifier in it, the second expects nothing.
        test_support::ExpectedFindings findings;
        runOnce([&](vk::CommandBuffer& commandBuffer) {
            commandBuffer.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline.second);
            commandBuffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute, pipeline.first, 0, sets[0], {});
            commandBuffer.dispatch(1, 1, 1);
            // A shader-write to shader-write barrier orders the two dispatches; without it both
            // write value[0] with no ordering between them.
            if (row.barrierBetween) {
                vorn_helpers::recordMemoryBarrier(commandBuffer, data.buffer, vk::AccessFlagBits::eShaderWrite,
                                                  vk::AccessFlagBits::eShaderWrite,
                                                  vk::PipelineStageFlagBits::eComputeShader,
                                                  vk::PipelineStageFlagBits::eComputeShader);
            }
            commandBuffer.dispatch(1, 1, 1);
            // Makes the second write visible to the host before word(0) is read.
            vorn_helpers::recordMemoryBarrier(commandBuffer, data.buffer, vk::AccessFlagBits::eShaderWrite,
                                              vk::AccessFlagBits::eHostRead, vk::PipelineStageFlagBits::eComputeShader,
                                              vk::PipelineStageFlagBits::eHost);
        });
        const std::string logged = findings.take();
        if (row.hazard) {
            EXPECT_NE(logged.find("SYNC-HAZARD-WRITE-AFTER-WRITE"), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged, "");
        }
        // Both rows read 7, so only the validation finding tells them apart.
        EXPECT_EQ(data.word(0), 7u);
    }
    device.destroyDescriptorPool(pool);
}

}  // namespace
