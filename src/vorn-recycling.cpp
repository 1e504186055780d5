/*
 * Recycles the Vulkan objects that command sequences use. Each command buffer lives in its own
 * pool and is kept either ready (already reset) or recorded (still waiting for a reset), and
 * fences are kept reset. takeCommandBuffer and takeFence hand out a kept object or make a new one,
 * and giveBack keeps it again while the bound allows. prepare does pending resets ahead of time.
 * After release, every object handed back is destroyed instead of kept.
 */
#include "vorn-recycling.hpp"

#include "vorn-vk-helpers.hpp"

namespace vorn {

SequenceObjects::SequenceObjects(vk::Device device, uint32_t queueFamilyIndex, size_t limit)
    : mDevice(device), mQueueFamilyIndex(queueFamilyIndex), mLimit(limit) {}

// Must run while the device still exists; mReleased makes every later giveBack destroy its object
// instead of keeping it.
void SequenceObjects::release() {
    for (const CommandPoolAndBuffer& kept : mReady) mDevice.destroyCommandPool(kept.pool);
    for (const CommandPoolAndBuffer& kept : mRecorded) mDevice.destroyCommandPool(kept.pool);
    for (const vk::Fence& fence : mFences) mDevice.destroyFence(fence);
    mReady.clear();
    mRecorded.clear();
    mFences.clear();
    mReleased = true;
}

// If allocation throws, the guard destroys the new pool, so a failed create leaves nothing behind.
CommandPoolAndBuffer SequenceObjects::create() {
    const vk::CommandPool pool = mDevice.createCommandPool(vk::CommandPoolCreateInfo({}, mQueueFamilyIndex));
    vorn_helpers::ScopeGuard destroyPool([&] { mDevice.destroyCommandPool(pool); });
    const std::vector<vk::CommandBuffer> allocated =
        mDevice.allocateCommandBuffers(vk::CommandBufferAllocateInfo(pool, vk::CommandBufferLevel::ePrimary, 1));
    destroyPool.dismiss();
    return {pool, allocated.front()};
}

// The pair is popped before the reset, so a pool whose reset throws is destroyed by the guard and
// is never left in either list.
void SequenceObjects::resetOneRecorded() {
    const CommandPoolAndBuffer recorded = mRecorded.back();
    mRecorded.pop_back();
    vorn_helpers::ScopeGuard destroyPool([&] { mDevice.destroyCommandPool(recorded.pool); });
    mDevice.resetCommandPool(recorded.pool);
    destroyPool.dismiss();
    mReady.push_back(recorded);
}

CommandPoolAndBuffer SequenceObjects::takeCommandBuffer() {
    if (mReady.empty() && !mRecorded.empty()) resetOneRecorded();
    if (mReady.empty()) return create();
    const CommandPoolAndBuffer taken = mReady.back();
    mReady.pop_back();
    return taken;
}

vk::Fence SequenceObjects::takeFence() {
    if (mFences.empty()) return mDevice.createFence(vk::FenceCreateInfo());
    const vk::Fence taken = mFences.back();
    mFences.pop_back();
    return taken;
}

// Destroying a pool frees its command buffer. Ready and recorded pools share one bound.
void SequenceObjects::giveBack(CommandPoolAndBuffer commandBuffer, bool recorded) {
    if (mReleased || mReady.size() + mRecorded.size() >= mLimit) {
        mDevice.destroyCommandPool(commandBuffer.pool);
        return;
    }
    (recorded ? mRecorded : mReady).push_back(commandBuffer);
}

void SequenceObjects::giveBack(vk::Fence fence, bool signalled) {
    // Fences have their own bound, separate from the pools. A fence whose reset fails is destroyed
    // instead of kept, so every kept fence is unsignalled.
    if (mReleased || mFences.size() >= mLimit) {
        mDevice.destroyFence(fence);
        return;
    }
    if (signalled) {
        try {
            mDevice.resetFences(fence);
        } catch (const vk::SystemError&) {
            mDevice.destroyFence(fence);
            return;
        }
    }
    mFences.push_back(fence);
}

// Failures are swallowed because prepare only does work early; takeCommandBuffer resets or creates
// on demand later anyway.
void SequenceObjects::prepare() {
    try {
        while (!mRecorded.empty()) resetOneRecorded();
        if (mReady.empty()) mReady.push_back(create());
    } catch (const vk::SystemError&) {
    }
}

}  // namespace vorn
