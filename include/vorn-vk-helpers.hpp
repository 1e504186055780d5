// Helpers over raw Vulkan handles: buffers with memory of a requested kind, one-shot copies on a
// caller's command buffer and fence, fence waits, barriers, descriptor layouts, pools, sets and
// writes, and compute pipelines. Every handle a helper returns belongs to the caller; a helper that
// fails leaves nothing of its own behind. Only a FenceWaiter keeps state: how long its last wait took.
#pragma once

#include <vulkan/vulkan.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorn {
using buffer_flags_t = vk::BufferUsageFlags;
}

namespace vorn_helpers {

// Runs its release when the scope is left, unless dismissed once the work has succeeded.
template <typename Release>
class ScopeGuard {
public:
    explicit ScopeGuard(Release release) : mRelease(std::move(release)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() {
        if (mActive) mRelease();
    }
    void dismiss() { mActive = false; }

private:
    Release mRelease;
    bool mActive = true;
};

inline constexpr vk::MemoryPropertyFlags HOST_MEMORY_FLAGS =
    vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent;
inline constexpr vk::MemoryPropertyFlags DEVICE_MEMORY_FLAGS = vk::MemoryPropertyFlagBits::eDeviceLocal;
inline constexpr vk::AccessFlags DEFAULT_MEMORY_BARRIER_ACCESS_FLAGS =
    vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eTransferRead |
    vk::AccessFlagBits::eTransferWrite;
inline constexpr vk::PipelineStageFlags DEFAULT_MEMORY_BARRIER_PIPELINE_STAGE_FLAGS =
    vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer;

// The first type allowed by memoryTypeBits that has all of memoryFlags; failing that, the first
// allowed type that has any of them. Throws when no allowed type shares a bit with memoryFlags.
uint32_t findMemoryTypeIndex(const vk::PhysicalDeviceMemoryProperties& memoryProperties, uint32_t memoryTypeBits,
                             const vk::MemoryPropertyFlags& memoryFlags);

// A buffer of bufferSize bytes bound at offset 0 to a memory allocation of its own. Returns the
// properties of the memory type taken, which may hold more than memoryFlags asked for.
vk::MemoryPropertyFlags allocateBuffer(vk::PhysicalDevice& physicalDevice, vk::Device& device,
                                       vorn::buffer_flags_t usageFlagBits, vk::Buffer& buffer,
                                       vk::DeviceMemory& bufferMemory, uint32_t bufferSize, uint32_t queueFamilyIndex,
                                       const vk::MemoryPropertyFlags& memoryFlags);

// Records into commandBuffer (its pool must let it be reset by begin) the copy between the default
// barrier and a transfer-write to host-read barrier, and submits it to queue, signalling fence
// (reset first). Nothing is recorded or submitted for 0 bytes.
void submitCopy(const vk::Device& device, const vk::Queue& queue, vk::CommandBuffer& commandBuffer,
                const vk::Fence& fence, const vk::Buffer& srcBuf, vk::DeviceSize srcOffset, const vk::Buffer& dstBuf,
                vk::DeviceSize dstOffset, vk::DeviceSize bufferSize);

// submitCopy, then waits for the fence: the copy and all earlier work on the queue are done and the
// copied bytes are visible to the host. The command buffer and fence can serve the next copy.
void copyBuffer(const vk::Device& device, const vk::Queue& queue, vk::CommandBuffer& commandBuffer,
                const vk::Fence& fence, const vk::Buffer& srcBuf, vk::DeviceSize srcOffset, const vk::Buffer& dstBuf,
                vk::DeviceSize dstOffset, vk::DeviceSize bufferSize);

// Waits, with no time limit, until every fence has signalled. While the waits it serves are short,
// it polls before the thread sleeps: waking a sleeping thread costs more than a small job on the
// queue takes. After a wait longer than its polling time it sleeps at once, until a wait is short
// again: for a long job polling saves nothing and takes a core that a CPU driver's threads may want.
class FenceWaiter {
public:
    static constexpr std::chrono::microseconds POLL_TIME{200};

    void wait(const vk::Device& device, vk::ArrayProxy<const vk::Fence> const& fences);
    bool polling() const { return mPolling; }

private:
    bool mPolling = true;
};

// Records one barrier over the whole of buffer.
void recordMemoryBarrier(vk::CommandBuffer& cmdBuffer, const vk::Buffer& buffer, vk::AccessFlags srcAccessFlags,
                         vk::AccessFlags dstAccessFlags, vk::PipelineStageFlags srcPipelineStageFlags,
                         vk::PipelineStageFlags dstPipelineStageFlags);
// The barrier between two commands that use one buffer: every earlier access before every later one.
void recordDefaultBarrier(vk::CommandBuffer& cmdBuffer, const vk::Buffer& buffer);

// Records one global barrier from every compute-shader and transfer write before it to host reads:
// without it, waiting for the batch does not make those writes visible through a mapping.
void recordHostReadBarrier(vk::CommandBuffer& cmdBuffer);

void generateDescriptorSetLayoutBindings(std::vector<vk::DescriptorSetLayoutBinding>& bindings,
                                         uint32_t numBindings);
std::vector<vk::DescriptorSetLayoutBinding> generateDescriptorSetLayoutBindings(uint32_t numBindings);
void generateDescriptorSetLayoutBindings(std::vector<vk::DescriptorSetLayoutBinding>& bindings,
                                         std::vector<vk::DescriptorType>& descriptorTypes);
std::vector<vk::DescriptorSetLayoutBinding> generateDescriptorSetLayoutBindings(
    std::vector<vk::DescriptorType>& descriptorTypes);

vk::DescriptorSetLayout createDescriptorSetLayout(const vk::Device& device,
                                                  std::vector<vk::DescriptorType>& descriptorTypes);

// A pool for one set of descriptorCount storage buffers, and the sets of the given layouts from it.
void allocateSingleDescriptorSet(const vk::Device& device, vk::DescriptorPool& descriptorPool,
                                 uint32_t descriptorCount, uint32_t imageCount,
                                 const std::vector<vk::DescriptorSetLayout>& descriptorSetLayouts,
                                 std::vector<vk::DescriptorSet>& descriptorSets);

// A pool for one set per entry of descriptorCounts, and one set per layout from it.
void allocateDescriptorSets(const vk::Device& device, vk::DescriptorPool& descriptorPool,
                            std::vector<uint32_t> descriptorCounts,
                            const std::vector<vk::DescriptorSetLayout>& descriptorSetLayouts,
                            std::vector<vk::DescriptorSet>& descriptorSets);

// Writes the storage-buffer entries in one update: entry i goes to binding i, or to
// bindingNumbers[i] when given (reflection may leave gaps between a shader's bindings).
void writeToDescriptorSet(const vk::Device& device, const vk::DescriptorSet& descriptorSet,
                          const std::vector<vk::DescriptorImageInfo>& descriptorImageInfos,
                          const std::vector<vk::DescriptorBufferInfo>& descriptorBufferInfos,
                          const std::vector<vk::DescriptorType>& descriptorTypes,
                          const std::vector<uint32_t>& bindingNumbers = {});

// The layout-cache key of a binding: number, type sign-extended, count and stage flags.
std::array<uint64_t, 4> serializeDescriptorSetLayoutBinding(const vk::DescriptorSetLayoutBinding& binding);
std::vector<std::array<uint64_t, 4>> serializeDescriptorSetLayoutBindings(
    const std::vector<vk::DescriptorSetLayoutBinding>& bindings);

// A pipeline layout over descriptorSetLayouts (with one compute push-constant range unless
// pushConstantSize is 0) and a compute pipeline on it, specialised when specConsts is not empty.
void createPipeline(const vk::Device& device, const std::vector<vk::DescriptorSetLayout>& descriptorSetLayouts,
                    vk::PipelineLayout& pipelineLayout, vk::Pipeline& pipeline, const vk::ShaderModule& shaderModule,
                    const std::string& entryPoint, const vk::PipelineCache& pipelineCache,
                    const std::vector<vk::SpecializationMapEntry>& specConstEntries,
                    const std::vector<uint8_t>& specConsts, uint32_t pushConstantOffset, uint32_t pushConstantSize);

}  // namespace vorn_helpers
