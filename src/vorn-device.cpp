/*
 * Implements the Device: it checks and enables extensions on one physical device, builds the
 * logical device with one compute queue, and keeps registries of the buffers, shader modules,
 * pipelines and sequences made on it. Most methods take the shared recursive mutex, so the calls
 * below can nest while holding it. Creation has two steps: the constructor only inspects the
 * hardware, and initDevice must run before other work, because requireUsable refuses everything
 * until the descriptor set cache exists. Submissions are counted and tracked until sync waits on
 * their fences, and destroy releases everything in a fixed order.
 */
#include "vorn.hpp"

#include "vorn-compilers.hpp"
#include "vorn-hardware-profiling.hpp"
#include "vorn-internal.hpp"
#include "vorn-recycling.hpp"
#include "vorn-transfers.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

namespace vorn {

namespace {

// More than a full batch of dispatches between syncs, so a steady stream of them creates nothing.
constexpr size_t RECYCLED_OBJECT_LIMIT = 2 * DEFAULT_DISPATCH_LIMIT;

}  // namespace

// ---- Creation, initialisation and teardown ----

Device::Device(vk::Instance& instance, vk::PhysicalDevice& physicalDevice, const uint32_t physicalDeviceIndex,
               std::vector<std::string> requiredExtensionNames)
    : mVkInstance(instance), mDeviceMutex(std::make_shared<std::recursive_mutex>()) {
    mPhysicalDevice = physicalDevice;
    if (!mPhysicalDevice) {
        throw std::runtime_error("Failed to get physical device! Why? I really do not know.");
    }
    // Fills the properties, memory properties, metadata, compute queue family index and the three
    // default memory flag sets by reference; later steps read all of them.
    getDeviceHardwareInfo(mPhysicalDevice, mPhysicalDeviceProperties, mMemoryProperties, requiredExtensionNames,
                          mDeviceMetadata, mComputeQueueFamilyIndex, mDefaultDeviceMemoryFlags,
                          mDefaultStagingMemoryFlags, mDefaultHostMemoryFlags);
    // Enumerated before the default extensions are chosen, because supportsExtension searches this
    // list.
    mDeviceExtensionProperties = mPhysicalDevice.enumerateDeviceExtensionProperties();
    // A default name already required is not added again, and because the list grows as names are
    // pushed, a name that initDefaultExtensions returns twice is kept once.
    for (const auto& name : initDefaultExtensions()) {
        if (std::find(requiredExtensionNames.begin(), requiredExtensionNames.end(), name) ==
            requiredExtensionNames.end()) {
            requiredExtensionNames.push_back(name);
        }
    }
    // The comparison is of whole strings, so a name with a NUL inside never matches a device's name.
    for (const auto& name : requiredExtensionNames) {
        // Any required name the device lacks aborts construction; the supported ones are kept in
        // their given order for initDevice.
        if (!supportsExtension(name)) {
            throw std::runtime_error("extension unsupported by device " + std::to_string(physicalDeviceIndex) +
                                     " ( " + std::string(mPhysicalDeviceProperties.deviceName.data()) +
                                     " ):" + printableName(name));
        }
        mUsedExtensionNames.push_back(name);
    }
    std::cout << "max descriptor sets: " << mPhysicalDeviceProperties.limits.maxBoundDescriptorSets << std::endl;
    // Read again here; initDevice takes apiVersion, limits and deviceName from this copy.
    mPhysicalDeviceProperties = mPhysicalDevice.getProperties();
}

Device::~Device() {
    // destroy returns at once when mDestroyed is set, so an earlier explicit destroy makes this
    // call do nothing.
    try {
        std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
        destroy();
    } catch (...) {
        // Teardown goes on: a destructor has no one to report to.
    }
}

bool Device::isDestroyed() { return mDestroyed; }

// Chooses extensions to enable by default and records what they allow: GLSL and DXC support are
// set in every case, CL support needs the first group and half precision needs the second.
std::vector<std::string> Device::initDefaultExtensions() {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    std::cerr << "WARNING: Device::initDefaultExtensions not completely implemented!" << std::endl;
    mCompilerSupport.glsl = true;
    mCompilerSupport.dxc = true;
    std::vector<std::string> result;
    // A group stops at the first name the device lacks; the names found before it stay.
    const auto addGroup = [&](std::initializer_list<const char*> group) {
        for (const char* name : group) {
            if (!addExtensionIfSupported(name, result)) return false;
        }
        return true;
    };
    if (addGroup({"VK_KHR_variable_pointers", "VK_KHR_storage_buffer_storage_class",
                  "VK_KHR_shader_non_semantic_info"})) {
        mCompilerSupport.clspv = true;
    }
    // The storage buffer storage class extension is in both groups, so it can appear twice in the
    // result.
    if (addGroup({"VK_KHR_storage_buffer_storage_class", "VK_KHR_16bit_storage", "VK_KHR_shader_float16_int8"})) {
        mDeviceMetadata.half_ = true;
    }
    return result;
}

// Appends the name only when the device offers it, and reports whether it did.
bool Device::addExtensionIfSupported(std::string shader, std::vector<std::string>& shaderList) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    const bool supported = supportsExtension(shader);
    if (supported) shaderList.push_back(shader);
    return supported;
}

// Compares each entry's NUL-terminated name with the whole string; an empty property list gives
// false.
bool Device::supportsExtension(std::string ext) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    return std::any_of(mDeviceExtensionProperties.begin(), mDeviceExtensionProperties.end(),
                       [&](const vk::ExtensionProperties& property) {
                           return ext == std::string(property.extensionName.data());
                       });
}

// Must run on the shared pointer that owns this Device, before any other work. A second call
// returns at once.
void Device::initDevice(device_ref self) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    if (mDeviceInitialized) return;
    mDeviceInitialized = true;

    const uint32_t version = mPhysicalDeviceProperties.apiVersion;
    std::cout << "Device Name    : " << mPhysicalDeviceProperties.deviceName.data() << std::endl;
    // Decodes the packed version: major from bit 22 up, minor from the next ten bits, patch from
    // the low twelve; 4206592 prints 1.3.0.
    std::cout << "Vulkan Version : " << (version >> 22) << "." << ((version >> 12) & 0x3ff) << "."
              << (version & 0xfff) << std::endl;
    std::cout << "Max Compute Shared Memory Size: "
              << (mPhysicalDeviceProperties.limits.maxComputeSharedMemorySize >> 10) << " KB" << std::endl;

    const float priority = 1.0f;
    // One queue with priority 1 from the compute family; every submission goes to this queue.
    vk::DeviceQueueCreateInfo queueInfo({}, mComputeQueueFamilyIndex, 1, &priority);
    std::vector<const char*> extensions;
    // These pointers stay valid only while mUsedExtensionNames is unchanged, which holds until
    // createDevice returns.
    for (const auto& name : mUsedExtensionNames) extensions.push_back(name.c_str());
    // The device may use only what both it and the instance's version offer.
    const uint32_t apiVersion = std::min(mPhysicalDeviceProperties.apiVersion, INSTANCE_API_VERSION);
    const DeviceFeatureChain features = getEnabledDeviceFeatures(mPhysicalDevice, apiVersion, mUsedExtensionNames);
    // Timeline semaphores are needed by mSubmissionTimeline, created below.
    requireTimelineSemaphores(features);
    vk::DeviceCreateInfo createInfo({}, queueInfo, {}, extensions, nullptr, features.head());
    mDevice = mPhysicalDevice.createDevice(createInfo);
    // mEnabledState lists enabled features by name; the pipeline limits query is told whether the
    // two cooperative matrix features are among them.
    mEnabledState = getEnabledDeviceState(mPhysicalDevice, apiVersion, mUsedExtensionNames, features);
    mPipelineLimits = queryPipelineLimits(
        mVkInstance, mPhysicalDevice,
        mEnabledState.features.contains("VkPhysicalDeviceCooperativeMatrixFeaturesKHR::cooperativeMatrix"),
        mEnabledState.features.contains("VkPhysicalDeviceCooperativeMatrix2FeaturesNV::cooperativeMatrixFlexibleDimensions"));
    if (!mDevice) throw std::runtime_error("Device initialization failed for some reason!");
    mPipelineCache = mDevice.createPipelineCache(vk::PipelineCacheCreateInfo());
    // The timeline counter starts at 0, the value submitOrdered's signals and waits build on.
    const vk::SemaphoreTypeCreateInfo timeline(vk::SemaphoreType::eTimeline, 0);
    mSubmissionTimeline = mDevice.createSemaphore(vk::SemaphoreCreateInfo({}, &timeline));
    mComputeQueue = mDevice.getQueue(mComputeQueueFamilyIndex, 0);
    mTransfers = std::make_unique<Transfers>(mPhysicalDevice, mDevice, mComputeQueueFamilyIndex,
                                             mDefaultHostMemoryFlags);
    // Recycled command objects are capped at RECYCLED_OBJECT_LIMIT.
    mSequenceObjects = std::make_unique<SequenceObjects>(mDevice, mComputeQueueFamilyIndex, RECYCLED_OBJECT_LIMIT);

    // self must own this very object, because every buffer, module, sequence and cache made later
    // reaches the Device through mSelf.
    if (self.lock().get() != this) {
        throw std::runtime_error("Cannot set internal device reference to other internal device instance!");
    }
    mSelf = self;
    mDescriptorSetLayoutCache = std::make_shared<DescriptorSetLayoutCache>(self);
    mDescriptorSetCache = std::make_shared<DescriptorSetCache>(self);
}

// Throws unless the device is live and fully initialised; the message names the refused action, as
// in "cannot submit sequence with destroyed device!".
void Device::requireUsable(const char* action) const {
    if (mDestroyed) throw std::runtime_error(std::string("cannot ") + action + " with destroyed device!");
    // The set cache is made last: without it the initialisation did not complete.
    if (!mDevice || !mDescriptorSetCache) {
        throw std::runtime_error(std::string("cannot ") + action + " with uninitialised device!");
    }
}

// Shared guard for objects holding a weak device reference: the device must still exist, the
// object must not be destroyed, and the device must be usable, checked in that order. The locked
// pointer it returns keeps the device alive for the caller's work.
device_ptr lockUsableDevice(const device_ref& device, bool objectDestroyed, const char* action, const char* object) {
    device_ptr locked = device.lock();
    if (!locked) throw std::runtime_error(std::string("cannot ") + action + ": its device no longer exists!");
    if (objectDestroyed) throw std::runtime_error(std::string("cannot ") + action + " a destroyed " + object + "!");
    locked->requireUsable(action);
    return locked;
}

// Runs once through mDestroyed. Waiting for the queue first means no submitted work still runs on
// what is released below.
void Device::destroy() {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    if (mDestroyed) return;
    if (mComputeQueue) {
        try {
            mComputeQueue.waitIdle();
        } catch (const vk::SystemError&) {
            // A lost device still has to release what it holds.
        }
    }
    // The caches are dropped before any Vulkan object is destroyed.
    mDescriptorSetCache = nullptr;
    mDescriptorSetLayoutCache = nullptr;
    // Sequences are destroyed before the submitted set lets go of them: one held only there would
    // otherwise be freed while its weak reference to this Device no longer locks.
    for (auto& tracked : mTrackedSequences) {
        if (auto sequence = tracked.lock()) sequence->destroy(*this);
    }
    // Released while the submitted sequences still hold the pipelines they recorded, for the same reason.
    for (auto& created : mCreatedPipelines) {
        if (auto pipeline = created.lock()) pipeline->release(*this);
    }
    // Clearing the set drops the shared references held only by submitted work.
    mSubmittedSequences.clear();
    // Modules and buffers release their Vulkan objects through this Device while the device handle
    // is still open.
    for (const auto& module : mAllocatedShaderModules) module->destroy(*this);
    for (const auto& buffer : mAllocatedBuffers) buffer->destroy(*this);
    mAllocatedBuffers.clear();
    // Transfers, recycled objects, the timeline and the pipeline cache exist only after
    // initDevice, and each is released before the VkDevice they were created from.
    if (mDeviceInitialized && mDevice) {
        if (mTransfers) mTransfers->release();
        if (mSequenceObjects) mSequenceObjects->release();
        if (mSubmissionTimeline) mDevice.destroySemaphore(mSubmissionTimeline);
        if (mPipelineCache) mDevice.destroyPipelineCache(mPipelineCache);
        mDevice.destroy();
    }
    mDestroyed = true;
}

// ---- Buffer registry ----

buffer_ptr Device::allocateBuffer(uint32_t bufferSize, vk::MemoryPropertyFlags memoryFlags) {
    // Checks usability, a nonzero size and room for one more allocation in that order, then
    // registers the new root buffer so deallocation and teardown can find it.
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireUsable("allocate buffer");
    if (bufferSize == 0) throw std::invalid_argument("Cannot allocate a buffer of 0 bytes!");
    requireAllocationRoom(bufferSize);
    auto buffer = std::make_shared<Buffer>(mSelf.lock(), bufferSize, DEFAULT_BUFFER_FLAG_BITS, memoryFlags);
    mAllocatedBuffers.insert(buffer);
    return buffer;
}

// Refuses a size above the device's single allocation limit, then a count that would reach
// maxMemoryAllocationCount. With a limit of 4096 and no staging transfer running, 4094 registered
// buffers still allow one more (4095 < 4096), while 4095 do not.
void Device::requireAllocationRoom(uint64_t bufferSize) {
    if (bufferSize > mDeviceMetadata.maxMemoryAllocationSize) {
        throw std::runtime_error("Tried to allocate buffer of memory size " + std::to_string(bufferSize) +
                                 "max memory size is " + std::to_string(mDeviceMetadata.maxMemoryAllocationSize) +
                                 ".");
    }
    // A running host transfer's staging buffer holds a slot of its own.
    const size_t registered = mAllocatedBuffers.size() + (mStagingInUse ? 1 : 0);
    const uint32_t maxCount = mPhysicalDeviceProperties.limits.maxMemoryAllocationCount;
    if (registered + 1 >= maxCount) {
        throw std::runtime_error("Cannot allocate more than " + std::to_string(maxCount) + " buffers!");
    }
}

void Device::copyBuffers(const vk::Buffer& src, uint64_t srcOffset, const vk::Buffer& dst, uint64_t dstOffset,
                         uint64_t size) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    // Passes straight to Transfers; offsets here are absolute within each vk::Buffer.
    mTransfers->copy(src, srcOffset, dst, dstOffset, size);
}

// Reserves the staging slot for one transfer: the room check uses the staging size Transfers asks
// for, and the guard clears the flag even when the transfer throws.
void Device::throughStaging(uint32_t size, const std::function<void(Transfers&)>& transfer) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireAllocationRoom(mTransfers->stagingSizeFor(size));
    mStagingInUse = true;
    vorn_helpers::ScopeGuard freeSlot([this] { mStagingInUse = false; });
    transfer(*mTransfers);
}

void Device::hostTransfer(Buffer& buf, void* host, uint32_t size, bool toHost) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    // The path depends on the memory type the buffer actually got, the direction and the device's
    // preference.
    const TransferPath path = chooseTransferPath({buf.mMemory->typeFlags, toHost, mTransferPreference});
    if (path == TransferPath::Staged) {
        throughStaging(size, [&](Transfers& transfers) {
            if (toHost) {
                transfers.download(buf.mBuffer, buf.mBufferOffset, host, size);
            } else {
                transfers.upload(host, buf.mBuffer, buf.mBufferOffset, size);
            }
        });
        return;
    }
    // Mapped path: the whole memory is mapped once and reused, and mBufferOffset places the copy
    // inside it.
    const Transfers::MappedMemory memory{buf.mBufferMemory, buf.mappedBytes(*this), buf.mMemory->typeFlags,
                                         buf.mBufferSize};
    if (toHost) {
        mTransfers->readMapped(memory, buf.mBufferOffset, host, size);
    } else {
        mTransfers->writeMapped(host, memory, buf.mBufferOffset, size);
    }
}

void Device::setTransferPreference(TransferPreference preference) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    mTransferPreference = preference;
}

buffer_ptr Device::allocateBuffer(uint32_t bufferSize, bool host) {
    // true selects the default host memory flags, false the default device flags.
    return allocateBuffer(bufferSize, host ? mDefaultHostMemoryFlags : mDefaultDeviceMemoryFlags);
}

void Device::deallocateBuffer(buffer_ptr buf) {
    if (!buf) throw std::invalid_argument("Cannot deallocate a null buffer!");
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireUsable("deallocate buffer");
    if (buf->mDevice.lock().get() != this) throw std::runtime_error("Cannot deallocate a buffer of another device!");
    // Refused while any submitted sequence, or any live recording sequence, lists this buffer, a
    // view made from it or, for a root, any buffer on its memory.
    if (anyPendingBuffer([&buf](const Buffer& used) { return used.releasedWith(*buf); }, true)) {
        throw std::runtime_error("Cannot deallocate a buffer while it is in use!");
    }
    // Only a root gives its memory back. A view's memory stays, and the sets written for it may also
    // serve work on that memory through other buffers.
    if (!buf->mIsView && mDescriptorSetCache) mDescriptorSetCache->destroyAnyDescriptorSetsWithBuffer(buf);
    // destroy also marks the views released with this buffer.
    buf->destroy(*this);
    // Views are never registered, so erasing one changes nothing.
    mAllocatedBuffers.erase(buf);
}

bool Device::isBufferInUse(Buffer& buf) {
    // Only submitted work counts here, and any buffer on the same vk::Buffer matches, root or
    // view.
    return anyPendingBuffer([&buf](const Buffer& used) { return used.sharesMemoryWith(buf); }, false);
}

// Looks through the in-use buffers of submitted sequences and, with withRecordings, the queued
// buffers of live undestroyed tracked sequences, stopping at the first buffer the predicate picks.
bool Device::anyPendingBuffer(const std::function<bool(const Buffer&)>& picked, bool withRecordings) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    for (const command_sequence_ptr& sequence : mSubmittedSequences) {
        for (const buffer_ptr& used : sequence->mResourcesInUse) {
            if (picked(*used)) return true;
        }
    }
    if (!withRecordings) return false;
    for (const command_sequence_ref& entry : mTrackedSequences) {
        const command_sequence_ptr sequence = entry.lock();
        if (!sequence || sequence->isDestroyed()) continue;
        for (const buffer_ptr& queued : sequence->mQueuedResources) {
            if (picked(*queued)) return true;
        }
    }
    return false;
}

// ---- Shader loading ----

namespace {

// The file's whole words; anything that cannot be read as a regular file gives none.
std::vector<uint32_t> readSpirvWords(const std::string& path) {
    std::error_code error;
    // The error code keeps a file system failure from throwing; it simply reads as not a regular
    // file.
    if (!std::filesystem::is_regular_file(path, error)) return {};
    // Opened at the end so tellg gives the file size.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return {};
    const std::streamoff size = file.tellg();
    if (size < 0) return {};
    // Whole words only: a 10-byte file gives 2 words and its last 2 bytes are not read; an empty
    // file gives an empty vector.
    std::vector<uint32_t> words(static_cast<size_t>(size) / 4);
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(words.size() * 4))) return {};
    return words;
}

}  // namespace

// Every module is registered so destroy can release it with the device.
shader_module_ptr Device::loadShader(std::vector<uint32_t>& shaderContents) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireUsable("load shader");
    auto shaderModule = std::make_shared<ShaderModule>(mSelf.lock(), shaderContents);
    mAllocatedShaderModules.insert(shaderModule);
    return shaderModule;
}

shader_module_ptr Device::loadShaderFromPath(std::string shaderPath) {
    // The file system ends a path at its first NUL: the part before it would name another file.
    if (shaderPath.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireUsable("load shader");
    // A file that cannot be read reaches loadShader as an empty word list.
    std::vector<uint32_t> words = readSpirvWords(shaderPath);
    return loadShader(words);
}

shader_module_ptr Device::compileGLSL(const std::string& src) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireUsable("compile shader");
    // Compiled words go through the same registration as loaded SPIR-V.
    std::vector<uint32_t> words = vorn_compilers::compileGLSL(src);
    return loadShader(words);
}

shader_module_ptr Device::compileCL(const std::string& src) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireUsable("compile shader");
    std::vector<uint32_t> words = vorn_compilers::compileCL(src);
    return loadShader(words);
}

// ---- Pipelines and CL programs ----

pipeline_ptr Device::createPipeline(shader_module_ptr shaderModule, std::string entryPoint,
                                    std::vector<uint8_t> specConstants, std::vector<uint8_t> defaultPushConstants) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireUsable("create pipeline");
    if (!shaderModule) throw std::runtime_error("cannot create pipeline without a shader module!");
    // The pipeline lives on its module's Device; this Device must be the one that releases it.
    if (shaderModule->mDevice.lock().get() != this) {
        throw std::runtime_error("cannot create pipeline from a shader module of another device!");
    }
    auto pipeline =
        std::make_shared<Pipeline>(shaderModule, std::move(entryPoint), specConstants, defaultPushConstants);
    pipeline->mSelf = pipeline;
    // Expired entries are pruned on each creation, so the list holds only weak references and
    // grows only with live pipelines; destroy releases those still alive.
    std::erase_if(mCreatedPipelines, [](const pipeline_ref& created) { return created.expired(); });
    mCreatedPipelines.push_back(pipeline);
    return pipeline;
}

cl_program_ptr Device::createCLProgram(shader_module_ptr shaderModule) {
    requireUsable("create CL program");
    if (!shaderModule) throw std::runtime_error("cannot create CL program without a shader module!");
    // The program gets the weak device reference together with the module.
    return std::make_shared<CLProgram>(mSelf, shaderModule);
}

// ---- Sequences, submission and synchronisation ----

command_sequence_ptr Device::createSequence() {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireUsable("create sequence");
    auto sequence = std::make_shared<CommandSequence>(mSelf.lock(), true);
    // Pruned like the pipeline list; the Device holds sequences only weakly until they are
    // submitted.
    std::erase_if(mTrackedSequences, [](const command_sequence_ref& tracked) { return tracked.expired(); });
    mTrackedSequences.push_back(sequence);
    return sequence;
}

void Device::destroySequence(command_sequence_ref sequence) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireUsable("destroy sequence");
    const command_sequence_ptr target = sequence.lock();
    // An expired reference is ignored; a sequence of another device is refused.
    if (!target) return;
    if (target->mDevice.lock().get() != this) throw std::runtime_error("cannot destroy a sequence of another device!");
    target->destroy(*this);
}

// All work goes to queue 0, so the queue index is not consulted.
command_sequence_ptr Device::submitSequence(command_sequence_ptr commandSequence, uint32_t,
                                            std::vector<command_sequence_ptr> listToWaitFor) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    if (!commandSequence) throw std::invalid_argument("cannot submit a null sequence!");
    requireUsable("submit sequence");
    // Every call counts, also one refused below.
    if (++mDispatchCount > mDispatchLimit) {
        sync();
        mDispatchCount = 1;
    }
    if (commandSequence->mDevice.lock().get() != this) {
        throw std::runtime_error("cannot submit a sequence of another device!");
    }
    if (commandSequence->mDestroyed) throw std::runtime_error("cannot submit a destroyed sequence!");
    for (const command_sequence_ptr& waited : listToWaitFor) {
        if (!waited) throw std::invalid_argument("cannot wait for a null sequence!");
        if (waited->mDevice.lock().get() != this) {
            throw std::runtime_error("cannot wait for a sequence of another device!");
        }
    }

    // mSynced is false from submission until sync, so a sequence still in flight is returned
    // unchanged instead of being submitted twice.
    if (!commandSequence->mSynced) {
        std::cerr << "WARNING! Cannot re-submit sequence that has been submitted without first calling "
                     "vorn::Device::sync()\n\tThis sequence submission will be canceled."
                  << std::endl;
        return commandSequence;
    }
    for (const command_sequence_ptr& waited : listToWaitFor) {
        // Only sequences still in the submitted set can be waited for; one that sync already
        // removed is refused as well.
        if (mSubmittedSequences.count(waited) == 0) {
            throw std::runtime_error(
                "Attempted to wait for one or more command sequences that have not been submitted yet!");
        }
    }

    // The sequence learns only whether waits were asked for; the waited sequences themselves are
    // not passed on.
    commandSequence->submit(*this, !listToWaitFor.empty());
    mSubmittedSequences.insert(commandSequence);
    // Kept weakly; batchMustWait reads it to tell whether anything may still be running.
    mLatestSubmittedSequence = commandSequence;
    return commandSequence;
}

command_sequence_ptr Device::submitSequence(command_sequence_ptr commandSequence, uint32_t queueIndex,
                                            command_sequence_ptr waitFor) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    std::vector<command_sequence_ptr> listToWaitFor;
    // A null waitFor means no waits.
    if (waitFor) listToWaitFor.push_back(std::move(waitFor));
    return submitSequence(std::move(commandSequence), queueIndex, std::move(listToWaitFor));
}

command_sequence_ptr Device::dispatchPipeline(Pipeline& pipeline, std::vector<uint32_t> workGroup,
                                              std::vector<buffer_ptr> buffers, std::vector<uint8_t> pushConstants) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    // Each dispatch is a fresh tracked sequence with one recorded pipeline, submitted to queue 0
    // without waits, so it counts towards the dispatch limit as well.
    const command_sequence_ptr sequence = createSequence();
    sequence->recordPipeline(pipeline, std::move(workGroup), std::move(buffers), pushConstants);
    return submitSequence(sequence, 0, command_sequence_ptr{});
}

command_sequence_ptr Device::dispatchPipeline(pipeline_ptr pipeline, std::vector<uint32_t> workGroup,
                                              std::vector<buffer_ptr> buffers, std::vector<uint8_t> pushConstants) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    if (!pipeline) throw std::invalid_argument("cannot dispatch a null pipeline!");
    return dispatchPipeline(*pipeline, std::move(workGroup), std::move(buffers), std::move(pushConstants));
}

void Device::sync() { sync(std::vector<command_sequence_ptr>{}); }

void Device::sync(std::vector<command_sequence_ptr> sequences) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    requireUsable("synchronise");
    for (const command_sequence_ptr& sequence : sequences) {
        if (!sequence) throw std::invalid_argument("cannot synchronise a null sequence!");
        if (sequence->mDevice.lock().get() != this) {
            throw std::runtime_error("cannot wait for a sequence of another device!");
        }
    }

    // An empty list means every submitted sequence; it is copied out because the loops below erase
    // from the set.
    if (sequences.empty()) sequences.assign(mSubmittedSequences.begin(), mSubmittedSequences.end());

    // A destroyed sequence waited for its own batch and has no fence left: it is only dropped, as is
    // one already synchronised.
    std::vector<command_sequence_ptr> running;
    std::vector<vk::Fence> fences;
    for (const command_sequence_ptr& sequence : sequences) {
        if (sequence->mDestroyed) {
            sequence->mResourcesInUse.clear();
            mSubmittedSequences.erase(sequence);
        } else if (sequence->isSynced()) {
            mSubmittedSequences.erase(sequence);
        } else {
            running.push_back(sequence);
            fences.push_back(sequence->mFence);
        }
    }
    // With nothing running, no fence is waited on and the pools are not prepared.
    if (running.empty()) return;

    // The host waits for the queue anyway: the pools for the next sequences are reset meanwhile.
    mSequenceObjects->prepare();
    mFenceWaiter.wait(mDevice, fences);

    // Each sequence leaves the set as soon as it is Idle, so a failing reset leaves no Idle sequence behind.
    for (const command_sequence_ptr& sequence : running) {
        sequence->postSync(*this);
        mSubmittedSequences.erase(sequence);
    }
}

// Tells a new batch whether it must be ordered after earlier work: only while the latest
// submission may still run, and then when waits were asked for or a submitted buffer reaches the
// memory of a buffer in the batch.
bool Device::batchMustWait(const std::vector<buffer_ptr>& batch, bool explicitWaits) {
    std::lock_guard<std::recursive_mutex> lock(*mDeviceMutex);
    // The latest submission's signal covers every batch before it, so once it is done nothing is pending.
    const command_sequence_ptr latest = mLatestSubmittedSequence.lock();
    if (!latest || latest->mSynced || latest->mDestroyed) return false;
    return explicitWaits ||
           anyPendingBuffer([&batch](const Buffer& used) { return anyReachesMemoryOf(batch, used); }, false);
}

// With afterEarlierWork, two batches go in one call: the first is empty and signals timeline value
// N+1, a signal that follows all work submitted earlier on the queue; the second waits for N+1
// before its command buffer runs. Starting at 5, both use 6 and 6 is stored. Otherwise the command
// buffer goes alone, with no wait.
void Device::submitOrdered(vk::CommandBuffer commandBuffer, vk::Fence fence, bool afterEarlierWork) {
    const std::array<uint64_t, 1> signalValue{mSubmittedSignalValue + 1};
    const vk::TimelineSemaphoreSubmitInfo signalled({}, signalValue);
    const vk::TimelineSemaphoreSubmitInfo waited(signalValue, {});
    const vk::PipelineStageFlags waitStages = vorn_helpers::DEFAULT_MEMORY_BARRIER_PIPELINE_STAGE_FLAGS;
    std::vector<vk::SubmitInfo> submits;
    if (afterEarlierWork) {
        submits.push_back(vk::SubmitInfo({}, {}, {}, mSubmissionTimeline, &signalled));
        submits.push_back(vk::SubmitInfo(mSubmissionTimeline, waitStages, commandBuffer, {}, &waited));
    } else {
        submits.push_back(vk::SubmitInfo({}, {}, commandBuffer));
    }
    mComputeQueue.submit(submits, fence);
    // Stored only after submit returns, so a throwing submit leaves the counter where it was.
    if (afterEarlierWork) mSubmittedSignalValue = signalValue.front();
}

}  // namespace vorn
