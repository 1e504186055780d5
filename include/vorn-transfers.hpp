// A Device's blocking copies. One command pool with a ring of command buffers and fences serves
// every one-shot copy, and a staging buffer, mapped for its whole life and grown to the largest host
// transfer up to a cap, carries host transfers in chunks through the ring, so that the host copies
// chunks while the GPU copies the ones before them. All of it is released once, by release(). Host
// transfers through a mapping of the buffer's own memory need none of it: the mapping is the caller's.
#pragma once

#include "vorn-vk-helpers.hpp"

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>

namespace vorn {

class Transfers {
public:
    static constexpr vk::DeviceSize DEFAULT_STAGING_CAP = vk::DeviceSize{64} << 20;

    Transfers(vk::PhysicalDevice physicalDevice, vk::Device device, uint32_t queueFamilyIndex,
              vk::MemoryPropertyFlags stagingFlags);
    ~Transfers() = default;
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // Waits for nothing: the owner makes sure the queue is idle first.
    void release();

    // Returns once the bytes are in place and visible to the host.
    void copy(const vk::Buffer& src, vk::DeviceSize srcOffset, const vk::Buffer& dst, vk::DeviceSize dstOffset,
              vk::DeviceSize size);
    void upload(const void* host, const vk::Buffer& dst, vk::DeviceSize dstOffset, vk::DeviceSize size);
    void download(const vk::Buffer& src, vk::DeviceSize srcOffset, void* host, vk::DeviceSize size);

    // A host-visible memory object of at least `size` bytes, mapped whole at `bytes`.
    struct MappedMemory {
        vk::DeviceMemory memory;
        uint8_t* bytes = nullptr;
        vk::MemoryPropertyFlags typeFlags;
        vk::DeviceSize size = 0;
    };
    // Host copies through the mapping, flushed after a write and invalidated before a read where
    // the memory is not coherent. The device's writes must have been made available to the host.
    void writeMapped(const void* host, const MappedMemory& target, vk::DeviceSize offset, vk::DeviceSize size);
    void readMapped(const MappedMemory& source, vk::DeviceSize offset, void* host, vk::DeviceSize size);

    // The staging bytes a host transfer of `size` bytes occupies: never more than the cap.
    vk::DeviceSize stagingSizeFor(vk::DeviceSize size) const;

private:
    friend struct TransfersTestAccess;

    struct Slot {
        vk::CommandBuffer commandBuffer;
        vk::Fence fence;
        bool pending = false;
    };

    vk::DeviceSize chunkSizeFor(vk::DeviceSize size) const;
    void ensureStaging(vk::DeviceSize size);
    void releaseStaging();
    void submit(Slot& slot, const vk::Buffer& src, vk::DeviceSize srcOffset, const vk::Buffer& dst,
                vk::DeviceSize dstOffset, vk::DeviceSize size);
    void wait(Slot& slot);
    // Waits for every pending slot, whatever happens, so staging is never reused under a running copy.
    void settle() noexcept;

    vk::PhysicalDevice mPhysicalDevice;
    vk::Device mDevice;
    vk::Queue mQueue;
    uint32_t mQueueFamilyIndex;
    vk::MemoryPropertyFlags mStagingFlags;
    vk::DeviceSize mNonCoherentAtomSize;
    vk::CommandPool mCommandPool;
    // Enough chunks in flight to cover the time a submission takes to reach the queue.
    std::array<Slot, 8> mSlots;
    vk::Buffer mStagingBuffer;
    vk::DeviceMemory mStagingMemory;
    uint8_t* mStagingBytes = nullptr;
    vk::DeviceSize mStagingSize = 0;
    vk::DeviceSize mStagingCap = DEFAULT_STAGING_CAP;
    vorn_helpers::FenceWaiter mFenceWaiter;
};

}  // namespace vorn
