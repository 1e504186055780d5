// Per-device caches of descriptor objects: one layout per distinct list of bindings, kept for the
// device's life, and one descriptor set (with a pool of its own) per layout and list of buffer regions
// (Vulkan buffer, offset, range), whichever Buffer objects name them. The caches own every layout,
// pool and set in them; a set holds the buffers it was written for.
#pragma once

#include "vorn.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn {

// Whether any of `buffers` reaches the memory of `buffer`: the test behind every barrier, wait and
// in-use refusal.
template <typename Buffers>
bool anyReachesMemoryOf(const Buffers& buffers, const Buffer& buffer) {
    return std::any_of(buffers.begin(), buffers.end(),
                       [&buffer](const buffer_ptr& reaching) { return reaching->sharesMemoryWith(buffer); });
}

class DescriptorSetLayoutCache {
public:
    explicit DescriptorSetLayoutCache(device_ref internalDevice);
    ~DescriptorSetLayoutCache();
    DescriptorSetLayoutCache(const DescriptorSetLayoutCache&) = delete;
    DescriptorSetLayoutCache& operator=(const DescriptorSetLayoutCache&) = delete;

    vk::DescriptorSetLayout getLayout(std::vector<vk::DescriptorSetLayoutBinding>& queryBindings);

private:
    friend struct DescriptorCacheTestAccess;
    using LayoutKey = std::vector<std::array<uint64_t, 4>>;

    device_ref mDevice;
    // Taken when the cache is made, so the layouts can be released while the Device is torn down.
    vk::Device mLogicalDevice;
    std::map<LayoutKey, vk::DescriptorSetLayout> mLayouts;
};

class DescriptorSetContainer {
public:
    // Buffer k is written to binding bindingNumbers[k] of the set.
    DescriptorSetContainer(device_ref internalDevice, vk::Device logicalDevice, std::vector<buffer_ptr> buffers,
                           const vk::DescriptorSetLayout& descriptorSetLayout,
                           const std::vector<uint32_t>& bindingNumbers);
    ~DescriptorSetContainer();
    DescriptorSetContainer(const DescriptorSetContainer&) = delete;
    DescriptorSetContainer& operator=(const DescriptorSetContainer&) = delete;

    vk::DescriptorSet getDescriptorSet();
    const std::vector<buffer_ptr>& getBuffers() const;

private:
    void writeBuffersToDescriptorSet(const std::vector<uint32_t>& bindingNumbers);

    device_ref mDevice;
    vk::Device mLogicalDevice;
    vk::DescriptorPool mDescriptorPool;
    std::vector<vk::DescriptorSet> mDescriptorSets;
    std::vector<buffer_ptr> mBuffers;
};

class DescriptorSetCache {
public:
    explicit DescriptorSetCache(device_ref internalDevice);
    ~DescriptorSetCache();
    DescriptorSetCache(const DescriptorSetCache&) = delete;
    DescriptorSetCache& operator=(const DescriptorSetCache&) = delete;

private:
    friend class Device;
    friend class Pipeline;
    friend struct DescriptorCacheTestAccess;

    // A descriptor of a buffer is fully determined by its Vulkan buffer, offset and range.
    using RegionKey = std::tuple<vk::Buffer, vk::DeviceSize, vk::DeviceSize>;
    using SetKey = std::pair<std::vector<RegionKey>, vk::DescriptorSetLayout>;

    static SetKey makeKey(const std::vector<buffer_ptr>& buffers, vk::DescriptorSetLayout descriptorSetLayout);
    // Drops every set that reaches the memory of queriedBuffer.
    void destroyAnyDescriptorSetsWithBuffer(buffer_ptr queriedBuffer);
    vk::DescriptorSet getDescriptorSet(std::vector<buffer_ptr>& buffers, vk::DescriptorSetLayout& descriptorSetLayout,
                                       const std::vector<uint32_t>& bindingNumbers);

    device_ref mDevice;
    vk::Device mLogicalDevice;
    std::map<SetKey, std::unique_ptr<DescriptorSetContainer>> mCachedDescriptorSets;
};

}  // namespace vorn
