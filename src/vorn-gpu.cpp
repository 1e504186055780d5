/*
 * Implements Instance, which creates the Vulkan instance, picks the visible physical devices and
 * makes one Device per index on demand, and Buffer, a block of device memory or a view into one. A
 * root buffer owns its vk::Buffer and memory; views share those handles, the MemoryState holding
 * the mapping, and one list of weak references common to the root and all its views, and each view
 * keeps its parent alive. Copies and host transfers first lock a usable Device, then refuse while
 * submitted work uses the same memory.
 */
#include "vorn.hpp"

#include "vorn-hardware-profiling.hpp"
#include "vorn-transfers.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace vorn {

// ---- Instance ----

std::string cleanVisibleDevices(const std::string& value) {
    // Keeps every character except ASCII letters, spaces and tabs: "GPU 0, 2" becomes "0,2", while
    // digits, commas, signs and other punctuation stay.
    std::string cleaned;
    cleaned.reserve(value.size());
    for (const char c : value) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && c != ' ' && c != '\t') cleaned.push_back(c);
    }
    return cleaned;
}

// Splits at commas and keeps each index below deviceCount, in order and with repeats. For "0,2"
// and three devices this gives 0 and 2; empty pieces, as in "0,,1,", are skipped.
std::vector<uint32_t> selectVisibleDevices(const std::string& cleaned, size_t deviceCount) {
    std::vector<uint32_t> selected;
    size_t begin = 0;
    while (begin <= cleaned.size()) {
        size_t end = cleaned.find(',', begin);
        if (end == std::string::npos) end = cleaned.size();
        if (end > begin) {
            // stoi: leading white space skipped, a sign accepted, stops at the first non-digit.
            const auto index = static_cast<uint32_t>(std::stoi(cleaned.substr(begin, end - begin)));
            if (index < deviceCount) selected.push_back(index);
        }
        // After the last piece begin passes the size, which ends the loop.
        begin = end + 1;
    }
    return selected;
}

Instance::Instance(std::vector<std::string> validationLayers) {
    vk::ApplicationInfo appInfo("vorn", 1, nullptr, 0, INSTANCE_API_VERSION);
    std::vector<const char*> layers;
    // These pointers refer to the strings in validationLayers, which outlive createInstance.
    for (const auto& layer : validationLayers) layers.push_back(layer.c_str());
    vk::InstanceCreateInfo createInfo({}, &appInfo, layers, {});
    mVkInstance = vk::createInstance(createInfo);
    try {
        const std::vector<vk::PhysicalDevice> allDevices = mVkInstance.enumeratePhysicalDevices();
        std::vector<uint32_t> selected;
        // An unset variable, or one naming no existing device, exposes every device.
        if (const char* visible = std::getenv("VORN_VISIBLE_DEVICES")) {
            const std::string cleaned = cleanVisibleDevices(visible);
            std::cout << "VORN_VISIBLE_DEVICES=" << cleaned << std::endl;
            selected = selectVisibleDevices(cleaned, allDevices.size());
        }
        if (selected.empty()) {
            mPhysicalDevices = allDevices;
        } else {
            // A repeated index gives one physical device two slots, and so two Devices.
            for (const uint32_t index : selected) mPhysicalDevices.push_back(allDevices[index]);
        }
        // One empty slot per exposed device; createDevice fills them on demand.
        mDevices.resize(mPhysicalDevices.size());
    } catch (...) {
        // A failure here, including a parse error from stoi, destroys the instance before the
        // exception leaves, since no destructor runs for a throwing constructor.
        mVkInstance.destroy();
        throw;
    }
}

Instance::~Instance() {
    // Devices are destroyed before the instance they were made from.
    for (auto& device : mDevices) {
        if (device) device->destroy();
    }
    mDevices.clear();
    mVkInstance.destroy();
    mDestroyed = true;
}

device_ptr Instance::createDevice(uint32_t index, std::vector<std::string> requiredExtensionNames) {
    if (index >= mDevices.size()) throw std::runtime_error("Invalid device index!");
    // Each index gets at most one Device; later calls return it and ignore requiredExtensionNames.
    if (mDevices[index]) return mDevices[index];
    auto device = std::make_shared<Device>(mVkInstance, mPhysicalDevices[index], index, requiredExtensionNames);
    mDevices[index] = device;
    // initDevice receives the owning shared pointer and keeps it weakly as the device's
    // self-reference.
    device->initDevice(device);
    return device;
}

// ---- Buffer ----

namespace {

// a + b, or nothing when the sum does not fit in 64 bits.
bool addWithoutOverflow(uint64_t a, uint64_t b, uint64_t& sum) {
    // Unsigned addition wraps, so the sum is below a exactly when it overflowed: 2^64-1 plus 1
    // gives 0.
    sum = a + b;
    return sum >= a;
}

}  // namespace

Buffer::Buffer(device_ptr device, uint32_t size, vk::BufferUsageFlags usageFlags,
               vk::MemoryPropertyFlags& memoryFlags)
    : mDevice(device),
      mBufferSize(size),
      mBufferOffset(0),
      mBufferUsageFlags(usageFlags),
      mMemoryPropertyFlags(memoryFlags),
      mChildViews(std::make_shared<std::vector<buffer_ref>>()),
      mMemory(std::make_shared<MemoryState>()) {
    // A root allocates its own vk::Buffer and memory; the memory type flags it got go into the
    // MemoryState its views will share.
    if (!device) throw std::invalid_argument("Cannot create a buffer without a device!");
    device->requireUsable("allocate buffer");
    mMemory->typeFlags =
        vorn_helpers::allocateBuffer(device->mPhysicalDevice, device->mDevice, usageFlags, mBuffer, mBufferMemory,
                                     size, device->mComputeQueueFamilyIndex, memoryFlags);
}

// A view takes no Vulkan resources of its own; view() replaces its fresh list and sets its memory
// state from the parent.
Buffer::Buffer(device_ptr device, uint32_t offset, uint32_t size, vk::BufferUsageFlags usageFlags,
               vk::MemoryPropertyFlags& memoryFlags, vk::Buffer& buffer, vk::DeviceMemory& memory)
    : mBuffer(buffer),
      mBufferMemory(memory),
      mDevice(device),
      mBufferSize(size),
      mBufferOffset(offset),
      mBufferUsageFlags(usageFlags),
      mMemoryPropertyFlags(memoryFlags),
      mIsView(true),
      mChildViews(std::make_shared<std::vector<buffer_ref>>()) {}

Buffer::~Buffer() {
    try {
        destroy();
    } catch (...) {
        // A destructor must not throw.
    }
    // Ancestors held only by this chain are released one at a time, not by one nested destructor
    // per view, so dropping a deep chain of views cannot exhaust the stack.
    buffer_ptr ancestor = std::move(mParent);
    while (ancestor && ancestor.use_count() == 1) ancestor = std::move(ancestor->mParent);
}

// Identity comparison: two distinct objects never compare equal, even on the same memory.
bool Buffer::operator==(Buffer& other) { return this == &other; }

// Any two buffers on one vk::Buffer match, so a root matches all its views.
bool Buffer::sharesMemoryWith(const Buffer& other) const { return mBuffer == other.mBuffer; }

buffer_ptr Buffer::view(uint32_t offset) {
    const device_ptr device = usableDevice("view");
    // Summed in 64 bits, so an offset past the 32-bit range is reported as it is, not wrapped.
    const uint64_t absolute = static_cast<uint64_t>(offset) + mBufferOffset;
    // Offsets are absolute in the memory: on a 100-byte root, view(30) gives offset 30 and
    // view(20) on that gives 50. Every view keeps the root's full size.
    if (absolute >= mBufferSize) {
        throw std::invalid_argument("Offset << " + std::to_string(absolute) + " is too large for buffer of size " +
                                    std::to_string(mBufferSize) + ".");
    }
    auto child = std::make_shared<Buffer>(device, static_cast<uint32_t>(absolute), mBufferSize, mBufferUsageFlags,
                                          mMemoryPropertyFlags, mBuffer, mBufferMemory);
    // One record for the root and all descendants: releasing the root reaches views of dropped views.
    child->mChildViews = mChildViews;
    child->mMemory = mMemory;
    // Each view keeps its parent alive, so a root lives as long as any view made from it.
    child->mParent = shared_from_this();
    std::erase_if(*mChildViews, [](const buffer_ref& entry) { return entry.expired(); });
    mChildViews->push_back(child);
    return child;
}

vk::Buffer& Buffer::getBuffer() { return mBuffer; }

uint32_t Buffer::getSize() { return mBufferSize; }

uint32_t Buffer::getOffset() { return mBufferOffset; }

bool Buffer::isDestroyed() { return mDestroyed; }

void* Buffer::map(uint32_t offset, uint32_t size) {
    const device_ptr device = usableDevice("map");
    if (size == 0) throw std::invalid_argument("Cannot map 0 bytes!");
    // offset counts from the start of the memory, not from this view's offset.
    if (static_cast<uint64_t>(offset) + size > mBufferSize) {
        throw std::invalid_argument("Cannot map bytes beyond the end of the buffer!");
    }
    if (!(mMemoryPropertyFlags & vk::MemoryPropertyFlagBits::eHostVisible)) {
        throw std::runtime_error("Cannot map a buffer that is not in host-visible memory!");
    }
    // A root and its views share one memory object, which Vulkan maps once at a time.
    if (mMemory->callerMapped) throw std::runtime_error("Cannot map a buffer whose memory is already mapped!");
    // mappedBytes covers the whole memory from byte 0, so adding offset lands on the requested
    // byte.
    uint8_t* bytes = mappedBytes(*device);
    mMemory->callerMapped = true;
    return bytes + offset;
}

// A view at offset 30 of a 100-byte root maps bytes 30 to 99.
void* Buffer::map() { return map(mBufferOffset, mBufferSize - mBufferOffset); }

void Buffer::unmap() {
    const device_ptr device = usableDevice("unmap");
    if (!mMemory->callerMapped) throw std::runtime_error("Cannot unmap a buffer whose memory is not mapped!");
    // The mapping itself stays for later transfers and maps; freeing the memory releases it.
    mMemory->callerMapped = false;
}

uint8_t* Buffer::mappedBytes(Device& device) {
    // Mapped once for the whole memory and kept in the shared MemoryState until the memory is
    // freed.
    if (!mMemory->bytes) {
        mMemory->bytes = static_cast<uint8_t*>(device.mDevice.mapMemory(mBufferMemory, 0, VK_WHOLE_SIZE));
    }
    return mMemory->bytes;
}

void Buffer::copyOut(void* hostbuf, uint32_t size) {
    const device_ptr device = usableDevice("copy");
    // The room after this view's offset bounds the size, 70 bytes for a view at 30 of 100; a size
    // of zero then returns without touching the device.
    if (mBufferSize - mBufferOffset < size) throw std::invalid_argument("Too big of a size provided!");
    if (size == 0) return;
    if (!hostbuf) throw std::invalid_argument("Cannot copy to a null host pointer!");
    if (anyUsers()) throw std::runtime_error("Cannot copy a buffer while it is in use!");
    device->hostTransfer(*this, hostbuf, size, true);
}

void Buffer::copyIn(void* hostbuf, uint32_t size) {
    const device_ptr device = usableDevice("copy");
    if (mBufferSize - mBufferOffset < size) throw std::invalid_argument("Too big of a size provided!");
    if (size == 0) return;
    if (!hostbuf) throw std::invalid_argument("Cannot copy from a null host pointer!");
    if (anyUsers()) throw std::runtime_error("Cannot copy a buffer while it is in use!");
    device->hostTransfer(*this, hostbuf, size, false);
}

void Buffer::copyTo(buffer_ptr otherBuffer, uint64_t selfOffset, uint64_t destOffset, uint64_t size) {
    if (!otherBuffer) throw std::invalid_argument("Cannot copy to a null buffer!");
    copyTo(*otherBuffer, selfOffset, destOffset, size);
}

void Buffer::copyFrom(buffer_ptr otherBuffer) {
    if (!otherBuffer) throw std::invalid_argument("Cannot copy from a null buffer!");
    copyFrom(*otherBuffer);
}

void Buffer::copyTo(Buffer& otherBuffer, uint64_t selfOffset, uint64_t destOffset, uint64_t size) {
    const device_ptr device = usableDevice("copy");
    const device_ptr otherDevice = otherBuffer.usableDevice("copy");

    // A sum beyond 64 bits lies past the end of any buffer.
    const bool selfOffsetFits = addWithoutOverflow(selfOffset, mBufferOffset, selfOffset);
    const bool destOffsetFits = addWithoutOverflow(destOffset, otherBuffer.mBufferOffset, destOffset);

    if (anyUsers() || otherBuffer.anyUsers()) throw std::runtime_error("Cannot copy a buffer while it is in use!");
    if (device != otherDevice) {
        throw std::runtime_error("Copying buffers of different devices is not yet implemented!");
    }
    if (!selfOffsetFits || selfOffset >= mBufferSize) {
        throw std::invalid_argument("selfOffset cannot be larger than size of buffer!");
    }
    if (!destOffsetFits || destOffset >= otherBuffer.mBufferSize) {
        throw std::invalid_argument("destOffset cannot be larger than size of buffer!");
    }
    if (size == 0) {
        // Zero copies as much as fits in both: from 30 of 100 into 80 of 100 it copies 20 bytes.
        size = std::min(mBufferSize - selfOffset, otherBuffer.mBufferSize - destOffset);
    } else {
        uint64_t selfEnd = 0;
        uint64_t destEnd = 0;
        if (!addWithoutOverflow(selfOffset, size, selfEnd) || selfEnd > mBufferSize) {
            throw std::invalid_argument("selfOffset + size cannot be greated than buffer size!");
        }
        if (!addWithoutOverflow(destOffset, size, destEnd) || destEnd > otherBuffer.mBufferSize) {
            throw std::invalid_argument("destOffset + size cannot be greated than buffer size!");
        }
    }
    // Vulkan leaves a copy between overlapping ranges of one buffer undefined.
    if (mBuffer == otherBuffer.mBuffer && selfOffset < destOffset + size && destOffset < selfOffset + size) {
        throw std::invalid_argument("Cannot copy between overlapping ranges of the same buffer!");
    }
    device->copyBuffers(mBuffer, selfOffset, otherBuffer.mBuffer, destOffset, size);
}

// Copies from the start of each buffer, as much as fits in both.
void Buffer::copyFrom(Buffer& otherBuffer) { otherBuffer.copyTo(*this, 0, 0, 0); }

vk::DescriptorType Buffer::getDescriptorType() { return mDescriptorType; }

// A view only marks itself; a root releases its memory through its device, if that device still
// exists.
void Buffer::destroy() {
    if (mDestroyed) return;
    if (mIsView) {
        mDestroyed = true;
        return;
    }
    if (const device_ptr device = mDevice.lock()) destroy(*device);
}

void Buffer::destroy(Device& device) {
    if (mDestroyed) return;
    mDestroyed = true;
    // Marks each live view released with this buffer: for a root every view on its memory, for a
    // view itself and the views made from it.
    for (const buffer_ref& entry : *mChildViews) {
        if (const buffer_ptr child = entry.lock(); child && child->releasedWith(*this)) child->mDestroyed = true;
    }
    if (mIsView) return;
    // Freeing mapped memory unmaps it.
    device.mDevice.freeMemory(mBufferMemory);
    device.mDevice.destroyBuffer(mBuffer);
    // The shared mapping state is cleared together with the memory it pointed into.
    mMemory->bytes = nullptr;
    mMemory->callerMapped = false;
}

bool Buffer::anyUsers() {
    // A device that no longer exists has no submitted work, so the buffer counts as unused.
    const device_ptr device = mDevice.lock();
    return device && device->isBufferInUse(*this);
}

device_ptr Buffer::usableDevice(const char* action) { return lockUsableDevice(mDevice, mDestroyed, action, "buffer"); }

bool Buffer::madeFrom(const Buffer& view) const {
    // Walks up the parent chain; a root has no parent and gives false.
    for (const Buffer* ancestor = mParent.get(); ancestor; ancestor = ancestor->mParent.get()) {
        if (ancestor == &view) return true;
    }
    return false;
}

bool Buffer::releasedWith(const Buffer& released) const {
    // A root is released with every buffer on its memory; a view only with itself and the views
    // made from it.
    if (!released.mIsView) return sharesMemoryWith(released);
    return this == &released || madeFrom(released);
}

}  // namespace vorn
