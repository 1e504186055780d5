/*
 * Caches the Vulkan descriptor objects used to bind buffers. DescriptorSetLayoutCache owns one
 * layout per distinct serialized binding list. DescriptorSetCache owns one DescriptorSetContainer
 * per distinct combination of buffer regions and layout, and each container owns the pool its
 * single set came from. Both caches lock the weak device reference when they are built and keep
 * the logical device handle. Destroying a container, by eviction or along with its cache, destroys
 * its pool and with it its set.
 */
#include "vorn-internal.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vorn {

namespace {

// A buffer reaches from its offset to its root's end.
vk::DescriptorBufferInfo descriptorRegion(Buffer& buffer) {
    // Example: getSize 1024 and getOffset 256 give a descriptor starting at byte 256 with a range
    // of 768 bytes.
    return vk::DescriptorBufferInfo(buffer.getBuffer(), buffer.getOffset(), buffer.getSize() - buffer.getOffset());
}

}  // namespace

// Fails at once when the device is gone; the logical handle is copied so the destructor can
// release layouts without locking the weak reference.
DescriptorSetLayoutCache::DescriptorSetLayoutCache(device_ref internalDevice) : mDevice(internalDevice) {
    const device_ptr device = internalDevice.lock();
    if (!device) throw std::runtime_error("cannot create layout cache: its device no longer exists!");
    mLogicalDevice = device->mDevice;
}

DescriptorSetLayoutCache::~DescriptorSetLayoutCache() {
    // Every layout created by getLayout is owned by the cache and destroyed here, so callers must
    // not destroy a returned layout or use it after the cache is gone.
    for (const auto& [key, layout] : mLayouts) mLogicalDevice.destroyDescriptorSetLayout(layout);
}

vk::DescriptorSetLayout DescriptorSetLayoutCache::getLayout(
    std::vector<vk::DescriptorSetLayoutBinding>& queryBindings) {
    // Binding lists that serialize alike share one layout; on a miss the list is passed unchanged
    // to layout creation.
    LayoutKey key = vorn_helpers::serializeDescriptorSetLayoutBindings(queryBindings);
    if (const auto found = mLayouts.find(key); found != mLayouts.end()) return found->second;

    const vk::DescriptorSetLayout layout =
        mLogicalDevice.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo({}, queryBindings));
    mLayouts.emplace(std::move(key), layout);
    return layout;
}

DescriptorSetContainer::DescriptorSetContainer(device_ref internalDevice, vk::Device logicalDevice,
                                               std::vector<buffer_ptr> buffers,
                                               const vk::DescriptorSetLayout& descriptorSetLayout,
                                               const std::vector<uint32_t>& bindingNumbers)
    : mDevice(internalDevice), mLogicalDevice(logicalDevice), mBuffers(std::move(buffers)) {
    // One pool, sized for one descriptor per buffer, backs the set.
    vorn_helpers::allocateSingleDescriptorSet(mLogicalDevice, mDescriptorPool, static_cast<uint32_t>(mBuffers.size()),
                                              0, {descriptorSetLayout}, mDescriptorSets);
    // The destructor does not run for a container that failed half-way, so its pool goes here.
    try {
        for (const vk::DescriptorSet& set : mDescriptorSets) {
            if (!set) throw std::runtime_error("descriptor set is null for some reason!");
        }
        writeBuffersToDescriptorSet(bindingNumbers);
    } catch (...) {
        mLogicalDevice.destroyDescriptorPool(mDescriptorPool);
        throw;
    }
}

DescriptorSetContainer::~DescriptorSetContainer() { mLogicalDevice.destroyDescriptorPool(mDescriptorPool); }

// Only the first set is handed out; the constructor has already checked that none is null.
vk::DescriptorSet DescriptorSetContainer::getDescriptorSet() { return mDescriptorSets.front(); }

const std::vector<buffer_ptr>& DescriptorSetContainer::getBuffers() const { return mBuffers; }

void DescriptorSetContainer::writeBuffersToDescriptorSet(const std::vector<uint32_t>& bindingNumbers) {
    const device_ptr device = mDevice.lock();
    if (!device) throw std::runtime_error("cannot write descriptor set: its device no longer exists!");
    // maxStorageBufferRange caps each binding's range and is checked per buffer below.
    const vk::DeviceSize maxRange = device->mPhysicalDeviceProperties.limits.maxStorageBufferRange;
    const size_t count = mBuffers.size();
    std::vector<vk::DescriptorBufferInfo> bufferInfos(count);
    // The image entries stay empty, one per buffer, since only storage buffers get past the type
    // check.
    const std::vector<vk::DescriptorImageInfo> imageInfos(count);
    std::vector<vk::DescriptorType> types(count);
    for (size_t k = 0; k < count; ++k) {
        Buffer& buffer = *mBuffers[k];
        types[k] = buffer.getDescriptorType();
        // Any other descriptor type throws before anything is written to the set.
        if (types[k] != vk::DescriptorType::eStorageBuffer) {
            throw std::runtime_error("you can't use non-storage buffers for now, it is not implemented");
        }
        bufferInfos[k] = descriptorRegion(buffer);
        // Vulkan does not let one storage-buffer descriptor span more than the device's limit.
        if (bufferInfos[k].range > maxRange) {
            throw std::runtime_error("Cannot bind a buffer of " + std::to_string(bufferInfos[k].range) +
                                     " bytes: storage buffers may span at most " + std::to_string(maxRange) +
                                     " bytes on this device!");
        }
    }
    vorn_helpers::writeToDescriptorSet(mLogicalDevice, mDescriptorSets.front(), imageInfos, bufferInfos, types,
                                       bindingNumbers);
}

DescriptorSetCache::DescriptorSetCache(device_ref internalDevice) : mDevice(internalDevice) {
    const device_ptr device = internalDevice.lock();
    if (!device) throw std::runtime_error("cannot create descriptor-set cache: its device no longer exists!");
    mLogicalDevice = device->mDevice;
}

DescriptorSetCache::~DescriptorSetCache() = default;

DescriptorSetCache::SetKey DescriptorSetCache::makeKey(const std::vector<buffer_ptr>& buffers,
                                                       vk::DescriptorSetLayout descriptorSetLayout) {
    // The key holds each buffer's Vulkan handle, offset and range in list order plus the layout,
    // so two buffer objects covering the same bytes share a key, while the same regions in another
    // order do not.
    SetKey key{{}, descriptorSetLayout};
    key.first.reserve(buffers.size());
    for (const buffer_ptr& buffer : buffers) {
        const vk::DescriptorBufferInfo region = descriptorRegion(*buffer);
        key.first.emplace_back(region.buffer, region.offset, region.range);
    }
    return key;
}

void DescriptorSetCache::destroyAnyDescriptorSetsWithBuffer(buffer_ptr queriedBuffer) {
    // Each erased entry destroys its container and with it the pool; sets whose buffers do not
    // reach the queried buffer's memory stay cached.
    std::erase_if(mCachedDescriptorSets,
                  [&](const auto& entry) { return anyReachesMemoryOf(entry.second->getBuffers(), *queriedBuffer); });
}

vk::DescriptorSet DescriptorSetCache::getDescriptorSet(std::vector<buffer_ptr>& buffers,
                                                       vk::DescriptorSetLayout& descriptorSetLayout,
                                                       const std::vector<uint32_t>& bindingNumbers) {
    SetKey key = makeKey(buffers, descriptorSetLayout);
    auto found = mCachedDescriptorSets.find(key);
    // On a miss the container is built before insertion, so if its construction throws nothing is
    // cached; bindingNumbers are used only for that first write.
    if (found == mCachedDescriptorSets.end()) {
        auto container = std::make_unique<DescriptorSetContainer>(mDevice, mLogicalDevice, buffers,
                                                                  descriptorSetLayout, bindingNumbers);
        found = mCachedDescriptorSets.emplace(std::move(key), std::move(container)).first;
    }
    return found->second->getDescriptorSet();
}

}  // namespace vorn
