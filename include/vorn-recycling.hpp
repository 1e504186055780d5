// The command pools (one primary command buffer each) and fences that sequences take and give back.
// A `SequenceObjects` keeps up to a bound of each, so a steady stream of sequences creates nothing,
// and hands a pool out only reset and a fence only unsignalled. It alone creates, resets and
// destroys them; what it still keeps is released once, by release().
#pragma once

#include <vulkan/vulkan.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace vorn {

struct CommandPoolAndBuffer {
    vk::CommandPool pool;
    vk::CommandBuffer buffer;
};

class SequenceObjects {
public:
    SequenceObjects(vk::Device device, uint32_t queueFamilyIndex, size_t limit);
    ~SequenceObjects() = default;
    SequenceObjects(const SequenceObjects&) = delete;
    SequenceObjects& operator=(const SequenceObjects&) = delete;

    // Waits for nothing: the owner makes sure the queue is idle first.
    void release();

    CommandPoolAndBuffer takeCommandBuffer();
    vk::Fence takeFence();
    // `recorded`: the pool holds commands, so it is reset before it serves again.
    void giveBack(CommandPoolAndBuffer commandBuffer, bool recorded);
    // `signalled`: the fence may be signalled, so it is reset first; one that fails to reset is destroyed.
    void giveBack(vk::Fence fence, bool signalled);

    // Resets the pools that came back recorded and keeps one ready, so that the next sequence
    // records at once. Meant for when the host waits for the queue anyway; a failure here only
    // leaves the work to the next takeCommandBuffer, which reports it.
    void prepare();

    size_t readyCount() const { return mReady.size(); }
    size_t recordedCount() const { return mRecorded.size(); }
    size_t fenceCount() const { return mFences.size(); }

private:
    CommandPoolAndBuffer create();
    // Moves the latest recorded pool to the ready ones; a pool that fails to reset is destroyed.
    void resetOneRecorded();

    vk::Device mDevice;
    uint32_t mQueueFamilyIndex;
    size_t mLimit;
    bool mReleased = false;
    std::vector<CommandPoolAndBuffer> mReady;
    std::vector<CommandPoolAndBuffer> mRecorded;
    std::vector<vk::Fence> mFences;
};

}  // namespace vorn
