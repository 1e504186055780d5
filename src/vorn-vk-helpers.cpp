/*
 * Wraps the Vulkan calls the compute path repeats: choosing a memory type and allocating a bound
 * buffer, recording and submitting one-off buffer copies between barriers, waiting on fences, and
 * building descriptor layouts, pools, sets and compute pipelines. The creating helpers hold each
 * partial object under a ScopeGuard. They dismiss the guards and write the output references only
 * after every call has succeeded, so a throw leaves the outputs as they were. submitCopy leaves
 * the fence for the caller to wait on before the command buffer or fence is reused, while
 * copyBuffer does that wait itself.
 */
#include "vorn-vk-helpers.hpp"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorn_helpers {

namespace {

// Sets without bindings need a pool without descriptors, and Vulkan has no pool size of zero.
void createPoolAndAllocateSets(const vk::Device& device, uint32_t descriptorCount, uint32_t maxSets,
                               const std::vector<vk::DescriptorSetLayout>& descriptorSetLayouts,
                               vk::DescriptorPool& descriptorPool, std::vector<vk::DescriptorSet>& descriptorSets) {
    if (descriptorSetLayouts.empty()) throw std::runtime_error("Cannot allocate descriptor sets without any layout!");
    const vk::DescriptorPoolSize poolSize(vk::DescriptorType::eStorageBuffer, descriptorCount);
    const vk::DescriptorPoolCreateInfo poolInfo(vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, maxSets,
                                                descriptorCount == 0 ? 0 : 1, &poolSize);
    const vk::DescriptorPool pool = device.createDescriptorPool(poolInfo);
    ScopeGuard destroyPool([&] { device.destroyDescriptorPool(pool); });
    // If allocation throws, the guard destroys the new pool and the output pool and sets stay
    // untouched.
    auto sets = device.allocateDescriptorSets(vk::DescriptorSetAllocateInfo(pool, descriptorSetLayouts));
    destroyPool.dismiss();
    descriptorPool = pool;
    descriptorSets = std::move(sets);
}

}  // namespace

// Returns the first type allowed by memoryTypeBits that has every requested flag. Failing that, it
// returns the first allowed type that shares any requested flag. Asking for host-visible and
// host-coherent therefore picks a type with both over an earlier type that is only visible.
uint32_t findMemoryTypeIndex(const vk::PhysicalDeviceMemoryProperties& memoryProperties, uint32_t memoryTypeBits,
                             const vk::MemoryPropertyFlags& memoryFlags) {
    const auto allowed = [&](uint32_t i) { return (memoryTypeBits & (1u << i)) != 0; };
    const auto flagsOf = [&](uint32_t i) { return memoryProperties.memoryTypes[i].propertyFlags; };
    // Taking any shared bit first could give staging memory that is visible but not coherent.
    for (uint32_t i = 0; i < memoryProperties.memoryTypeCount; ++i) {
        // An empty flag set would match every type here, so it is excluded. The second loop cannot
        // match it either, so asking for no flags throws.
        if (allowed(i) && memoryFlags && (flagsOf(i) & memoryFlags) == memoryFlags) return i;
    }
    for (uint32_t i = 0; i < memoryProperties.memoryTypeCount; ++i) {
        if (allowed(i) && (flagsOf(i) & memoryFlags)) return i;
    }
    throw std::runtime_error("failed to find device memory type index!");
}

vk::MemoryPropertyFlags allocateBuffer(vk::PhysicalDevice& physicalDevice, vk::Device& device,
                                       vorn::buffer_flags_t usageFlagBits, vk::Buffer& buffer,
                                       vk::DeviceMemory& bufferMemory, uint32_t bufferSize, uint32_t queueFamilyIndex,
                                       const vk::MemoryPropertyFlags& memoryFlags) {
    // Vulkan forbids a buffer of size zero or with no usage, so both are refused before anything
    // is created.
    if (bufferSize == 0) throw std::invalid_argument("Cannot allocate a buffer of 0 bytes!");
    if (!usageFlagBits) throw std::invalid_argument("Cannot allocate a buffer without usage flags!");

    const vk::BufferCreateInfo bufferInfo({}, bufferSize, usageFlagBits, vk::SharingMode::eExclusive, 1,
                                          &queueFamilyIndex);
    const vk::Buffer newBuffer = device.createBuffer(bufferInfo);
    ScopeGuard destroyBuffer([&] { device.destroyBuffer(newBuffer); });

    const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(newBuffer);
    const vk::PhysicalDeviceMemoryProperties memoryProperties = physicalDevice.getMemoryProperties();
    const uint32_t memoryTypeIndex = findMemoryTypeIndex(memoryProperties, requirements.memoryTypeBits, memoryFlags);
    // Allocates requirements.size, which can exceed bufferSize, and binds the buffer at offset 0.
    const vk::DeviceMemory newMemory =
        device.allocateMemory(vk::MemoryAllocateInfo(requirements.size, memoryTypeIndex));
    ScopeGuard freeMemory([&] { device.freeMemory(newMemory); });

    device.bindBufferMemory(newBuffer, newMemory, 0);
    // Once bound, the pair belongs to the caller. The return value is the chosen type's full
    // flags, which may include more than were asked for.
    freeMemory.dismiss();
    destroyBuffer.dismiss();
    buffer = newBuffer;
    bufferMemory = newMemory;
    return memoryProperties.memoryTypes[memoryTypeIndex].propertyFlags;
}

void submitCopy(const vk::Device& device, const vk::Queue& queue, vk::CommandBuffer& commandBuffer,
                const vk::Fence& fence, const vk::Buffer& srcBuf, vk::DeviceSize srcOffset, const vk::Buffer& dstBuf,
                vk::DeviceSize dstOffset, vk::DeviceSize bufferSize) {
    // Vulkan has no empty copy region.
    if (bufferSize == 0) return;

    // The command buffer must not still be pending from an earlier submission. Beginning it again
    // resets it implicitly, which needs a pool created with the reset-command-buffer flag.
    commandBuffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    // Earlier dispatches and copies on the queue may still write the source or read the destination.
    recordDefaultBarrier(commandBuffer, srcBuf);
    if (dstBuf != srcBuf) recordDefaultBarrier(commandBuffer, dstBuf);
    commandBuffer.copyBuffer(srcBuf, dstBuf, vk::BufferCopy(srcOffset, dstOffset, bufferSize));
    // Waiting for the fence alone does not make the copied bytes visible to a host read.
    recordMemoryBarrier(commandBuffer, dstBuf, vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead,
                        vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost);
    commandBuffer.end();

    // The fence is reset just before the submit so that a later wait on it tracks this copy alone.
    device.resetFences(fence);
    queue.submit(vk::SubmitInfo({}, {}, commandBuffer), fence);
}

void copyBuffer(const vk::Device& device, const vk::Queue& queue, vk::CommandBuffer& commandBuffer,
                const vk::Fence& fence, const vk::Buffer& srcBuf, vk::DeviceSize srcOffset, const vk::Buffer& dstBuf,
                vk::DeviceSize dstOffset, vk::DeviceSize bufferSize) {
    if (bufferSize == 0) return;
    submitCopy(device, queue, commandBuffer, fence, srcBuf, srcOffset, dstBuf, dstOffset, bufferSize);
    // Blocks until the copy has finished, so the command buffer and fence are free again when this
    // returns.
    FenceWaiter().wait(device, fence);
}

// When the previous wait was short, spins on zero-timeout checks for up to POLL_TIME, then falls
// back to a wait with no timeout. mPolling records whether this wait ended within POLL_TIME, so
// the next call polls only if this one was quick.
void FenceWaiter::wait(const vk::Device& device, vk::ArrayProxy<const vk::Fence> const& fences) {
    // Vulkan has no wait for no fences.
    if (fences.empty()) return;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    if (mPolling) {
        for (;;) {
            if (device.waitForFences(fences, VK_TRUE, 0) == vk::Result::eSuccess) return;
            if (elapsed() >= POLL_TIME) break;
            // Lets the queue's own threads run here when they have no other core.
            std::this_thread::yield();
        }
    }
    (void)device.waitForFences(fences, VK_TRUE, std::numeric_limits<uint64_t>::max());
    mPolling = elapsed() < POLL_TIME;
}

// Uses the same default access and stage flags on both sides of the barrier, ordering earlier work
// against later work on the whole buffer.
void recordDefaultBarrier(vk::CommandBuffer& cmdBuffer, const vk::Buffer& buffer) {
    recordMemoryBarrier(cmdBuffer, buffer, DEFAULT_MEMORY_BARRIER_ACCESS_FLAGS, DEFAULT_MEMORY_BARRIER_ACCESS_FLAGS,
                        DEFAULT_MEMORY_BARRIER_PIPELINE_STAGE_FLAGS, DEFAULT_MEMORY_BARRIER_PIPELINE_STAGE_FLAGS);
}

void recordMemoryBarrier(vk::CommandBuffer& cmdBuffer, const vk::Buffer& buffer, vk::AccessFlags srcAccessFlags,
                         vk::AccessFlags dstAccessFlags, vk::PipelineStageFlags srcPipelineStageFlags,
                         vk::PipelineStageFlags dstPipelineStageFlags) {
    // Both queue family indices are ignored, so no ownership is transferred. The barrier covers
    // the buffer from offset 0 to its end.
    const vk::BufferMemoryBarrier barrier(srcAccessFlags, dstAccessFlags, VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED, buffer, 0, VK_WHOLE_SIZE);
    cmdBuffer.pipelineBarrier(srcPipelineStageFlags, dstPipelineStageFlags, {}, {}, barrier, {});
}

// A global barrier tied to no buffer: it makes shader and transfer writes from the default stages
// available to host reads.
void recordHostReadBarrier(vk::CommandBuffer& cmdBuffer) {
    const vk::MemoryBarrier barrier(vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eTransferWrite,
                                    vk::AccessFlagBits::eHostRead);
    cmdBuffer.pipelineBarrier(DEFAULT_MEMORY_BARRIER_PIPELINE_STAGE_FLAGS, vk::PipelineStageFlagBits::eHost, {},
                              barrier, {}, {});
}

// Appends to bindings without clearing them, adding one compute-stage storage-buffer binding per
// index. A numBindings of 3 gives bindings 0, 1 and 2.
void generateDescriptorSetLayoutBindings(std::vector<vk::DescriptorSetLayoutBinding>& bindings,
                                         uint32_t numBindings) {
    for (uint32_t i = 0; i < numBindings; ++i) {
        bindings.emplace_back(i, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute, nullptr);
    }
}

std::vector<vk::DescriptorSetLayoutBinding> generateDescriptorSetLayoutBindings(uint32_t numBindings) {
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    generateDescriptorSetLayoutBindings(bindings, numBindings);
    return bindings;
}

void generateDescriptorSetLayoutBindings(std::vector<vk::DescriptorSetLayoutBinding>& bindings,
                                         std::vector<vk::DescriptorType>& descriptorTypes) {
    for (uint32_t i = 0; i < descriptorTypes.size(); ++i) {
        bindings.emplace_back(i, descriptorTypes[i], 1, vk::ShaderStageFlagBits::eCompute, nullptr);
    }
}

std::vector<vk::DescriptorSetLayoutBinding> generateDescriptorSetLayoutBindings(
    std::vector<vk::DescriptorType>& descriptorTypes) {
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    generateDescriptorSetLayoutBindings(bindings, descriptorTypes);
    return bindings;
}

vk::DescriptorSetLayout createDescriptorSetLayout(const vk::Device& device,
                                                  std::vector<vk::DescriptorType>& descriptorTypes) {
    const auto bindings = generateDescriptorSetLayoutBindings(descriptorTypes);
    return device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo({}, bindings));
}

void allocateSingleDescriptorSet(const vk::Device& device, vk::DescriptorPool& descriptorPool,
                                 uint32_t descriptorCount, uint32_t imageCount,
                                 const std::vector<vk::DescriptorSetLayout>& descriptorSetLayouts,
                                 std::vector<vk::DescriptorSet>& descriptorSets) {
    if (imageCount != 0) throw std::runtime_error("Allocation of image descriptors has not yet been implemented");
    // The pool has room for exactly one set, so descriptorSetLayouts must hold a single layout for
    // the allocation to succeed.
    createPoolAndAllocateSets(device, descriptorCount, 1, descriptorSetLayouts, descriptorPool, descriptorSets);
}

// Sums the per-set counts into one storage-buffer pool size and makes room for one set per count.
// Counts 2 and 3 give a pool of 5 descriptors for 2 sets.
void allocateDescriptorSets(const vk::Device& device, vk::DescriptorPool& descriptorPool,
                            std::vector<uint32_t> descriptorCounts,
                            const std::vector<vk::DescriptorSetLayout>& descriptorSetLayouts,
                            std::vector<vk::DescriptorSet>& descriptorSets) {
    // Vulkan has no pool for zero sets.
    if (descriptorCounts.empty()) throw std::runtime_error("Cannot allocate descriptor sets from a pool for no sets!");
    uint32_t descriptorCount = 0;
    for (const uint32_t count : descriptorCounts) descriptorCount += count;
    createPoolAndAllocateSets(device, descriptorCount, static_cast<uint32_t>(descriptorCounts.size()),
                              descriptorSetLayouts, descriptorPool, descriptorSets);
}

// Builds one write per storage-buffer entry and applies them all in one update. A storage image
// throws, and any other type is passed over.
void writeToDescriptorSet(const vk::Device& device, const vk::DescriptorSet& descriptorSet,
                          const std::vector<vk::DescriptorImageInfo>& descriptorImageInfos,
                          const std::vector<vk::DescriptorBufferInfo>& descriptorBufferInfos,
                          const std::vector<vk::DescriptorType>& descriptorTypes,
                          const std::vector<uint32_t>& bindingNumbers) {
    if (descriptorBufferInfos.size() != descriptorTypes.size()) {
        throw std::runtime_error("descriptorBufferInfos must be the same size as descriptorTypes!");
    }
    if (descriptorImageInfos.size() != descriptorTypes.size()) {
        throw std::runtime_error("descriptorImageInfos must be the same size as descriptorTypes!");
    }
    // An empty bindingNumbers makes each entry's index its binding number.
    if (!bindingNumbers.empty() && bindingNumbers.size() != descriptorTypes.size()) {
        throw std::runtime_error("bindingNumbers must be the same size as descriptorTypes!");
    }
    std::vector<vk::WriteDescriptorSet> writes;
    for (uint32_t i = 0; i < descriptorTypes.size(); ++i) {
        if (descriptorTypes[i] == vk::DescriptorType::eStorageBuffer) {
            const uint32_t binding = bindingNumbers.empty() ? i : bindingNumbers[i];
            // The write points into descriptorBufferInfos, which outlives the update call below.
            writes.emplace_back(descriptorSet, binding, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                                &descriptorBufferInfos[i], nullptr);
        } else if (descriptorTypes[i] == vk::DescriptorType::eStorageImage) {
            throw std::runtime_error(
                "descriptor set buffer updating is not yet implemented for types other than "
                "vk::DescriptorType::eStorageBuffer");
        }
    }
    device.updateDescriptorSets(writes, {});
}

// Turns a binding into four integers for a cache key: binding number, descriptor type, count and
// stage flags. The type passes through int32_t to int64_t, so a negative value is sign-extended to
// 64 bits. Immutable samplers are not part of the key.
std::array<uint64_t, 4> serializeDescriptorSetLayoutBinding(const vk::DescriptorSetLayoutBinding& binding) {
    if (binding.descriptorType == vk::DescriptorType::eCombinedImageSampler) {
        throw std::runtime_error(
            "Descriptor set layout caching is not implemented for vk::DescriptorType::eCombinedImageSampler or "
            "binding.descriptorType == vk::DescriptorType::eCombinedImageSampler");
    }
    return {binding.binding,
            static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(binding.descriptorType))),
            binding.descriptorCount, static_cast<uint64_t>(static_cast<VkShaderStageFlags>(binding.stageFlags))};
}

// Keeps the given order of the bindings, so the same bindings listed in another order give a
// different key.
std::vector<std::array<uint64_t, 4>> serializeDescriptorSetLayoutBindings(
    const std::vector<vk::DescriptorSetLayoutBinding>& bindings) {
    std::vector<std::array<uint64_t, 4>> key;
    key.reserve(bindings.size());
    for (const auto& binding : bindings) key.push_back(serializeDescriptorSetLayoutBinding(binding));
    return key;
}

// Creates a pipeline layout from the set layouts, plus one compute push-constant range when
// pushConstantSize is non-zero, then a compute pipeline with a single shader stage. Specialization
// info is passed only when specConsts has bytes. If pipeline creation throws or reports failure,
// the guard destroys the layout and the outputs are left unchanged.
void createPipeline(const vk::Device& device, const std::vector<vk::DescriptorSetLayout>& descriptorSetLayouts,
                    vk::PipelineLayout& pipelineLayout, vk::Pipeline& pipeline, const vk::ShaderModule& shaderModule,
                    const std::string& entryPoint, const vk::PipelineCache& pipelineCache,
                    const std::vector<vk::SpecializationMapEntry>& specConstEntries,
                    const std::vector<uint8_t>& specConsts, uint32_t pushConstantOffset, uint32_t pushConstantSize) {
    const vk::PushConstantRange pushConstantRange(vk::ShaderStageFlagBits::eCompute, pushConstantOffset,
                                                  pushConstantSize);
    vk::PipelineLayoutCreateInfo layoutInfo({}, descriptorSetLayouts);
    // Vulkan forbids a push-constant range of size zero, so none is given in that case.
    if (pushConstantSize != 0) layoutInfo.setPushConstantRanges(pushConstantRange);
    const vk::PipelineLayout layout = device.createPipelineLayout(layoutInfo);
    ScopeGuard destroyLayout([&] { device.destroyPipelineLayout(layout); });

    const vk::SpecializationInfo specializationInfo(static_cast<uint32_t>(specConstEntries.size()),
                                                    specConstEntries.data(), specConsts.size(), specConsts.data());
    const vk::PipelineShaderStageCreateInfo stageInfo({}, vk::ShaderStageFlagBits::eCompute, shaderModule,
                                                      entryPoint.c_str(),
                                                      specConsts.empty() ? nullptr : &specializationInfo);
    const vk::ComputePipelineCreateInfo pipelineInfo({}, stageInfo, layout, nullptr, 0);
    const vk::ResultValue<vk::Pipeline> created = device.createComputePipeline(pipelineCache, pipelineInfo);
    // Any result other than eSuccess that did not throw is treated as a failure.
    if (created.result != vk::Result::eSuccess) throw std::runtime_error("Failed to create compute pipeline!");

    destroyLayout.dismiss();
    pipelineLayout = layout;
    pipeline = created.value;
}

}  // namespace vorn_helpers
