#include "vorn-transfers.hpp"

#include "vorn-transfer-paths.hpp"
#include "vorn-vk-helpers.hpp"

#include <algorithm>
#include <cstring>

namespace vorn {

namespace {

// Below this a transfer is one chunk: splitting it would cost a submission more than it overlaps.
constexpr vk::DeviceSize SINGLE_CHUNK_LIMIT = vk::DeviceSize{1} << 20;
// A larger transfer is cut into at least this many chunks, so that all but one chunk's copy overlap.
constexpr vk::DeviceSize CHUNKS_PER_TRANSFER = 4;
// And into chunks of at most this: a submission per chunk then costs little beside its copy, and
// the ring stays within 32 MiB of staging (on lavapipe both larger and smaller chunks are slower).
constexpr vk::DeviceSize LARGEST_CHUNK = vk::DeviceSize{4} << 20;
constexpr vk::DeviceSize CHUNK_ALIGNMENT = 4096;

constexpr vk::BufferUsageFlags STAGING_USAGE =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst;

}  // namespace

Transfers::Transfers(vk::PhysicalDevice physicalDevice, vk::Device device, uint32_t queueFamilyIndex,
                     vk::MemoryPropertyFlags stagingFlags)
    : mPhysicalDevice(physicalDevice),
      mDevice(device),
      mQueue(device.getQueue(queueFamilyIndex, 0)),
      mQueueFamilyIndex(queueFamilyIndex),
      mStagingFlags(stagingFlags),
      mNonCoherentAtomSize(physicalDevice.getProperties().limits.nonCoherentAtomSize) {
    // Each copy begins its command buffer again, which needs a pool that resets buffers one by one.
    mCommandPool = mDevice.createCommandPool(
        vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, queueFamilyIndex));
    vorn_helpers::ScopeGuard releaseAll([this] { release(); });
    const std::vector<vk::CommandBuffer> buffers = mDevice.allocateCommandBuffers(
        vk::CommandBufferAllocateInfo(mCommandPool, vk::CommandBufferLevel::ePrimary, mSlots.size()));
    for (size_t i = 0; i < mSlots.size(); ++i) {
        mSlots[i].commandBuffer = buffers[i];
        mSlots[i].fence = mDevice.createFence(vk::FenceCreateInfo());
    }
    releaseAll.dismiss();
}

void Transfers::release() {
    releaseStaging();
    for (Slot& slot : mSlots) {
        mDevice.destroyFence(slot.fence);
        slot = Slot{};
    }
    // Destroying the pool frees its command buffers.
    mDevice.destroyCommandPool(mCommandPool);
    mCommandPool = nullptr;
}

void Transfers::copy(const vk::Buffer& src, vk::DeviceSize srcOffset, const vk::Buffer& dst,
                     vk::DeviceSize dstOffset, vk::DeviceSize size) {
    vorn_helpers::copyBuffer(mDevice, mQueue, mSlots[0].commandBuffer, mSlots[0].fence, src, srcOffset, dst,
                             dstOffset, size);
}

void Transfers::upload(const void* host, const vk::Buffer& dst, vk::DeviceSize dstOffset, vk::DeviceSize size) {
    ensureStaging(stagingSizeFor(size));
    const vk::DeviceSize chunk = chunkSizeFor(size);
    const auto* from = static_cast<const uint8_t*>(host);
    vorn_helpers::ScopeGuard waitForAll([this] { settle(); });
    for (vk::DeviceSize done = 0, index = 0; done < size; done += chunk, ++index) {
        Slot& slot = mSlots[index % mSlots.size()];
        const vk::DeviceSize stagingOffset = (index % mSlots.size()) * chunk;
        const vk::DeviceSize length = std::min(chunk, size - done);
        // The GPU may still be reading this part of staging for the chunk one ring earlier.
        wait(slot);
        std::memcpy(mStagingBytes + stagingOffset, from + done, length);
        submit(slot, mStagingBuffer, stagingOffset, dst, dstOffset + done, length);
    }
    for (Slot& slot : mSlots) wait(slot);
}

void Transfers::download(const vk::Buffer& src, vk::DeviceSize srcOffset, void* host, vk::DeviceSize size) {
    ensureStaging(stagingSizeFor(size));
    const vk::DeviceSize chunk = chunkSizeFor(size);
    auto* to = static_cast<uint8_t*>(host);
    const auto submitChunk = [&](vk::DeviceSize index) {
        const vk::DeviceSize done = index * chunk;
        submit(mSlots[index % mSlots.size()], src, srcOffset + done, mStagingBuffer, (index % mSlots.size()) * chunk,
               std::min(chunk, size - done));
    };
    vorn_helpers::ScopeGuard waitForAll([this] { settle(); });
    const vk::DeviceSize chunks = (size + chunk - 1) / chunk;
    for (vk::DeviceSize index = 0; index < std::min<vk::DeviceSize>(chunks, mSlots.size()); ++index) {
        submitChunk(index);
    }
    for (vk::DeviceSize index = 0; index < chunks; ++index) {
        wait(mSlots[index % mSlots.size()]);
        const vk::DeviceSize done = index * chunk;
        std::memcpy(to + done, mStagingBytes + (index % mSlots.size()) * chunk, std::min(chunk, size - done));
        // This part of staging is read out, so a later chunk may land there now.
        if (index + mSlots.size() < chunks) submitChunk(index + mSlots.size());
    }
}

void Transfers::writeMapped(const void* host, const MappedMemory& target, vk::DeviceSize offset,
                            vk::DeviceSize size) {
    std::memcpy(target.bytes + offset, host, size);
    if (!needsExplicitHostAccess(target.typeFlags)) return;
    const MappedRange range = atomAlignedRange(offset, size, mNonCoherentAtomSize, target.size);
    mDevice.flushMappedMemoryRanges(vk::MappedMemoryRange(target.memory, range.offset, range.size));
}

void Transfers::readMapped(const MappedMemory& source, vk::DeviceSize offset, void* host, vk::DeviceSize size) {
    if (needsExplicitHostAccess(source.typeFlags)) {
        const MappedRange range = atomAlignedRange(offset, size, mNonCoherentAtomSize, source.size);
        mDevice.invalidateMappedMemoryRanges(vk::MappedMemoryRange(source.memory, range.offset, range.size));
    }
    std::memcpy(host, source.bytes + offset, size);
}

vk::DeviceSize Transfers::chunkSizeFor(vk::DeviceSize size) const {
    // Every slot's chunk fits in the cap at once.
    const vk::DeviceSize slotShare = std::max<vk::DeviceSize>(mStagingCap / mSlots.size(), 1);
    if (size <= SINGLE_CHUNK_LIMIT && size <= slotShare) return size;
    const vk::DeviceSize part = (size + CHUNKS_PER_TRANSFER - 1) / CHUNKS_PER_TRANSFER;
    const vk::DeviceSize aligned = (part + CHUNK_ALIGNMENT - 1) / CHUNK_ALIGNMENT * CHUNK_ALIGNMENT;
    return std::min({aligned, LARGEST_CHUNK, slotShare});
}

vk::DeviceSize Transfers::stagingSizeFor(vk::DeviceSize size) const {
    return std::min(size, chunkSizeFor(size) * mSlots.size());
}

void Transfers::ensureStaging(vk::DeviceSize size) {
    if (size <= mStagingSize) return;
    releaseStaging();
    vk::Buffer buffer;
    vk::DeviceMemory memory;
    vorn_helpers::allocateBuffer(mPhysicalDevice, mDevice, STAGING_USAGE, buffer, memory,
                                 static_cast<uint32_t>(size), mQueueFamilyIndex, mStagingFlags);
    vorn_helpers::ScopeGuard releaseNew([&] {
        mDevice.freeMemory(memory);
        mDevice.destroyBuffer(buffer);
    });
    mStagingBytes = static_cast<uint8_t*>(mDevice.mapMemory(memory, 0, VK_WHOLE_SIZE));
    releaseNew.dismiss();
    mStagingBuffer = buffer;
    mStagingMemory = memory;
    mStagingSize = size;
}

void Transfers::releaseStaging() {
    // Freeing mapped memory unmaps it.
    mDevice.freeMemory(mStagingMemory);
    mDevice.destroyBuffer(mStagingBuffer);
    mStagingMemory = nullptr;
    mStagingBuffer = nullptr;
    mStagingBytes = nullptr;
    mStagingSize = 0;
}

void Transfers::submit(Slot& slot, const vk::Buffer& src, vk::DeviceSize srcOffset, const vk::Buffer& dst,
                       vk::DeviceSize dstOffset, vk::DeviceSize size) {
    vorn_helpers::submitCopy(mDevice, mQueue, slot.commandBuffer, slot.fence, src, srcOffset, dst, dstOffset, size);
    slot.pending = true;
}

void Transfers::wait(Slot& slot) {
    if (!slot.pending) return;
    mFenceWaiter.wait(mDevice, slot.fence);
    slot.pending = false;
}

void Transfers::settle() noexcept {
    for (Slot& slot : mSlots) {
        try {
            wait(slot);
        } catch (const vk::SystemError&) {
            // A lost device runs nothing more; the slot is free all the same.
            slot.pending = false;
        }
    }
}

}  // namespace vorn
