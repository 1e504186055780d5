// The compute runtime. An Instance owns the Devices it opened; a Device owns the buffers, shader
// modules and submitted sequences it made and hands them out as shared pointers that refer back to
// it weakly. Each object releases its Vulkan handles once, and refuses work once it or its Device is gone.
#pragma once

#include "vorn-device-capabilities.hpp"
#include "vorn-metadata.hpp"
#include "vorn-pipeline-interface.hpp"
#include "vorn-transfer-paths.hpp"
#include "vorn-vk-helpers.hpp"

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

class Instance;
class Device;
class Buffer;
class ShaderModule;
class Pipeline;
class CLProgram;
class CommandSequence;
class DescriptorSetCache;
class DescriptorSetLayoutCache;
class DescriptorSetContainer;
class SequenceObjects;
class Transfers;

using device_ptr = std::shared_ptr<Device>;
using device_ref = std::weak_ptr<Device>;
using buffer_ptr = std::shared_ptr<Buffer>;
using buffer_ref = std::weak_ptr<Buffer>;
using shader_module_ptr = std::shared_ptr<ShaderModule>;
using shader_module_ref = std::weak_ptr<ShaderModule>;
using pipeline_ptr = std::shared_ptr<Pipeline>;
using pipeline_ref = std::weak_ptr<Pipeline>;
using cl_program_ptr = std::shared_ptr<CLProgram>;
using command_sequence_ptr = std::shared_ptr<CommandSequence>;
using command_sequence_ref = std::weak_ptr<CommandSequence>;
using descriptor_set_cache_ptr = std::shared_ptr<DescriptorSetCache>;
using descriptor_set_layout_cache_ptr = std::shared_ptr<DescriptorSetLayoutCache>;
using mutex_ptr = std::shared_ptr<std::recursive_mutex>;

inline constexpr buffer_flags_t DEFAULT_BUFFER_FLAG_BITS = vk::BufferUsageFlagBits::eTransferSrc |
                                                           vk::BufferUsageFlagBits::eTransferDst |
                                                           vk::BufferUsageFlagBits::eStorageBuffer;
inline constexpr size_t DEFAULT_DISPATCH_LIMIT = 64;

// The bytes of the values in host order: the specialization-data format for constants 0..n-1.
template <typename T>
std::vector<uint8_t> packConstants(std::vector<T>& inp) {
    std::vector<uint8_t> bytes(inp.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), inp.data(), bytes.size());
    return bytes;
}

// Fills a workgroup, group-count or local-size vector up to three values with 1.
void parseWorkgroup(std::vector<uint32_t>& wg);

// VORN_VISIBLE_DEVICES: letters, spaces and tabs are removed, the rest is read as comma-separated
// decimal indices; indices outside [0, deviceCount) are dropped.
std::string cleanVisibleDevices(const std::string& value);
std::vector<uint32_t> selectVisibleDevices(const std::string& cleaned, size_t deviceCount);

// The Device behind `device`, refusing `action` when that Device is gone, when the object it is asked
// for (named `object`, e.g. "buffer") is destroyed, or when the Device cannot take work.
device_ptr lockUsableDevice(const device_ref& device, bool objectDestroyed, const char* action, const char* object);

class Instance {
public:
    explicit Instance(std::vector<std::string> validationLayers = {});
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    device_ptr createDevice(uint32_t index, std::vector<std::string> requiredExtensionNames);

private:
    vk::Instance mVkInstance;
    std::vector<vk::PhysicalDevice> mPhysicalDevices;
    std::vector<device_ptr> mDevices;
    bool mDestroyed = false;
};

class Device {
public:
    Device(vk::Instance& instance, vk::PhysicalDevice& physicalDevice, const uint32_t physicalDeviceIndex,
           std::vector<std::string> requiredExtensionNames);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool isDestroyed();

    buffer_ptr allocateBuffer(uint32_t bufferSize, vk::MemoryPropertyFlags memoryFlags);
    buffer_ptr allocateBuffer(uint32_t bufferSize, bool host);
    void deallocateBuffer(buffer_ptr buf);

    shader_module_ptr loadShader(std::vector<uint32_t>& shaderContents);
    shader_module_ptr loadShaderFromPath(std::string shaderPath);
    shader_module_ptr compileGLSL(const std::string& src);
    shader_module_ptr compileCL(const std::string& src);

    pipeline_ptr createPipeline(shader_module_ptr shaderModule, std::string entryPoint,
                                std::vector<uint8_t> specConstants, std::vector<uint8_t> defaultPushConstants);
    cl_program_ptr createCLProgram(shader_module_ptr shaderModule);

    command_sequence_ptr createSequence();
    void destroySequence(command_sequence_ref sequence);
    command_sequence_ptr submitSequence(command_sequence_ptr commandSequence, uint32_t queueIndex,
                                        std::vector<command_sequence_ptr> listToWaitFor);
    command_sequence_ptr submitSequence(command_sequence_ptr commandSequence, uint32_t queueIndex,
                                        command_sequence_ptr waitFor);
    command_sequence_ptr dispatchPipeline(Pipeline& pipeline, std::vector<uint32_t> workGroup,
                                          std::vector<buffer_ptr> buffers, std::vector<uint8_t> pushConstants);
    command_sequence_ptr dispatchPipeline(pipeline_ptr pipeline, std::vector<uint32_t> workGroup,
                                          std::vector<buffer_ptr> buffers, std::vector<uint8_t> pushConstants);
    void sync();
    void sync(std::vector<command_sequence_ptr> sequences);

    // For tests: takes a transfer path wherever the memory allows it (see chooseTransferPath).
    void setTransferPreference(TransferPreference preference);

private:
    friend class Instance;
    friend class Buffer;
    friend class ShaderModule;
    friend class Pipeline;
    friend class CLProgram;
    friend class CommandSequence;
    friend class DescriptorSetContainer;
    friend class DescriptorSetLayoutCache;
    friend class DescriptorSetCache;
    friend struct DeviceTestAccess;
    friend device_ptr lockUsableDevice(const device_ref& device, bool objectDestroyed, const char* action,
                                       const char* object);

    void initDevice(device_ref self);
    std::vector<std::string> initDefaultExtensions();
    bool addExtensionIfSupported(std::string shader, std::vector<std::string>& shaderList);
    bool supportsExtension(std::string ext);
    void destroy();

    // Whether a batch submitted and not yet synchronised uses memory of buf.
    bool isBufferInUse(Buffer& buf);
    // Whether a submitted, unsynchronised batch (or, `withRecordings`, also a recording not submitted
    // yet) names a buffer that `picked` picks.
    bool anyPendingBuffer(const std::function<bool(const Buffer&)>& picked, bool withRecordings);

    // The registry's limits for one more allocation of bufferSize bytes.
    void requireAllocationRoom(uint64_t bufferSize);
    // A blocking copy between two buffers of this device.
    void copyBuffers(const vk::Buffer& src, uint64_t srcOffset, const vk::Buffer& dst, uint64_t dstOffset,
                     uint64_t size);
    // Runs a host transfer of size bytes on the staging memory, which counts in the registry meanwhile.
    void throughStaging(uint32_t size, const std::function<void(Transfers&)>& transfer);
    // Copies between host memory and the bytes of buf from its offset, by the path chooseTransferPath
    // picks for its memory.
    void hostTransfer(Buffer& buf, void* host, uint32_t size, bool toHost);
    // Throws unless the logical device exists and has not been destroyed; `action` names the refused call.
    void requireUsable(const char* action) const;
    // Submission order. Every batch goes to one queue, ordered through one timeline semaphore. A batch
    // signals nothing itself, which spares the queue a signal per batch. One that must run after the
    // batches before it waits for the next timeline value, signalled by a batch of no commands just
    // before it: a signal waits for every batch submitted before it on the queue.
    // Whether a batch of these buffers must wait: the latest submission is still pending and the batch
    // reaches memory that pending work uses, or its submission names sequences to wait for.
    bool batchMustWait(const std::vector<buffer_ptr>& batch, bool explicitWaits);
    // Submits the batch with its fence; one `afterEarlierWork` waits as above, and the timeline
    // advances only once it reached the queue.
    void submitOrdered(vk::CommandBuffer commandBuffer, vk::Fence fence, bool afterEarlierWork);

    vk::Instance mVkInstance;
    std::vector<vk::ExtensionProperties> mDeviceExtensionProperties;
    std::set<shader_module_ptr> mAllocatedShaderModules;
    CompilerSupport mCompilerSupport{};
    DeviceMetadata mDeviceMetadata{};
    bool mDeviceInitialized = false;
    vk::PhysicalDevice mPhysicalDevice;
    vk::Device mDevice;
    vk::PhysicalDeviceProperties mPhysicalDeviceProperties;
    vk::PhysicalDeviceMemoryProperties mMemoryProperties;
    size_t mDispatchLimit = DEFAULT_DISPATCH_LIMIT;
    size_t mDispatchCount = 0;
    vk::Queue mComputeQueue;
    uint32_t mComputeQueueFamilyIndex = 0;
    vk::MemoryPropertyFlags mDefaultDeviceMemoryFlags;
    vk::MemoryPropertyFlags mDefaultStagingMemoryFlags;
    vk::MemoryPropertyFlags mDefaultHostMemoryFlags;
    device_ref mSelf;
    vk::PipelineCache mPipelineCache;
    mutex_ptr mDeviceMutex;
    descriptor_set_cache_ptr mDescriptorSetCache;
    descriptor_set_layout_cache_ptr mDescriptorSetLayoutCache;
    std::vector<std::string> mUsedExtensionNames;
    std::set<buffer_ptr> mAllocatedBuffers;
    std::set<command_sequence_ptr> mSubmittedSequences;
    std::vector<command_sequence_ref> mTrackedSequences;
    bool mDestroyed = false;
    // Pipelines are owned by their callers; the device only releases their Vulkan objects at teardown.
    std::vector<pipeline_ref> mCreatedPipelines;
    command_sequence_ref mLatestSubmittedSequence;
    // The timeline of the submission order and the highest value submitted to it so far.
    vk::Semaphore mSubmissionTimeline;
    uint64_t mSubmittedSignalValue = 0;
    std::unique_ptr<Transfers> mTransfers;
    // What the logical device enabled, against which a module's capabilities and extensions are checked.
    EnabledDeviceState mEnabledState;
    // What a pipeline's concrete interface is checked against.
    PipelineLimits mPipelineLimits;
    bool mStagingInUse = false;
    TransferPreference mTransferPreference = TransferPreference::Automatic;
    // Command pools and fences of destroyed sequences, waiting for the next ones.
    std::unique_ptr<SequenceObjects> mSequenceObjects;
    vorn_helpers::FenceWaiter mFenceWaiter;
};

// What a root and all its views share of their memory object: the properties of its memory type and
// its one mapping. The mapping is made of the whole memory on the first need, by Buffer::map or by a
// transfer through it, and stays until the root frees the memory, which unmaps it: Vulkan allows one
// mapping of a memory at a time, so a caller's map and the runtime's transfers use the same one.
struct MemoryState {
    vk::MemoryPropertyFlags typeFlags;
    uint8_t* bytes = nullptr;
    // Whether a caller holds the mapping through Buffer::map.
    bool callerMapped = false;
};

class Buffer : public std::enable_shared_from_this<Buffer> {
public:
    // A root: a Vulkan buffer with memory of its own.
    Buffer(device_ptr device, uint32_t size, vk::BufferUsageFlags usageFlags, vk::MemoryPropertyFlags& memoryFlags);
    // A view: the root's buffer from `offset` (absolute within the root) to the root's end.
    Buffer(device_ptr device, uint32_t offset, uint32_t size, vk::BufferUsageFlags usageFlags,
           vk::MemoryPropertyFlags& memoryFlags, vk::Buffer& buffer, vk::DeviceMemory& memory);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    bool operator==(Buffer& other);
    // Whether the two reach the same memory: a root and every view made from it share one Vulkan
    // buffer. Barriers, waits and in-use refusals all decide by this.
    bool sharesMemoryWith(const Buffer& other) const;
    buffer_ptr view(uint32_t offset);
    vk::Buffer& getBuffer();
    uint32_t getSize();
    uint32_t getOffset();
    bool isDestroyed();
    void* map(uint32_t offset, uint32_t size);
    void* map();
    void unmap();
    void copyOut(void* hostbuf, uint32_t size);
    void copyIn(void* hostbuf, uint32_t size);
    void copyTo(buffer_ptr otherBuffer, uint64_t selfOffset, uint64_t destOffset, uint64_t size);
    void copyFrom(buffer_ptr otherBuffer);
    void copyTo(Buffer& otherBuffer, uint64_t selfOffset, uint64_t destOffset, uint64_t size);
    void copyFrom(Buffer& otherBuffer);
    vk::DescriptorType getDescriptorType();

private:
    friend class Device;
    friend class Pipeline;
    friend class CommandSequence;
    friend struct BufferTestAccess;

    // destroy() is the destructor's: it releases a root through its Device when that still exists, and
    // a dropped view leaves the views made from it alone. destroy(device) also destroys the views made
    // from this buffer; the Device's own teardown passes itself, since its weak references no longer
    // lock while it is being destroyed.
    void destroy();
    void destroy(Device& device);
    bool anyUsers();
    // The buffer's Device, refusing the call when the buffer or its Device is gone.
    device_ptr usableDevice(const char* action);
    // Whether this view was made from `view`, directly or through views made from it.
    bool madeFrom(const Buffer& view) const;
    // The start of the memory's mapping, made now when there is none yet.
    uint8_t* mappedBytes(Device& device);
    // Whether releasing `released` destroys this buffer: a root takes all its memory's buffers with
    // it, a view itself and the views made from it.
    bool releasedWith(const Buffer& released) const;

    vk::Buffer mBuffer;
    vk::DeviceMemory mBufferMemory;
    device_ref mDevice;
    const uint32_t mBufferSize;
    const uint32_t mBufferOffset;
    vk::BufferUsageFlags mBufferUsageFlags;
    vk::MemoryPropertyFlags mMemoryPropertyFlags;
    vk::DescriptorType mDescriptorType = vk::DescriptorType::eStorageBuffer;
    bool mDestroyed = false;
    bool mIsView = false;
    // Shared by a root and all its descendants, so releasing the root reaches views of dropped views.
    std::shared_ptr<std::vector<buffer_ref>> mChildViews;
    // The buffer this view was made from, kept alive by it so the views of a dropped view still reach
    // their ancestors; one link per view at any depth.
    buffer_ptr mParent;
    std::shared_ptr<MemoryState> mMemory;
};

class ShaderModule {
public:
    ShaderModule(device_ptr internalDevice, const std::vector<uint32_t>& shaderContents);
    ~ShaderModule();
    ShaderModule(const ShaderModule&) = delete;
    ShaderModule& operator=(const ShaderModule&) = delete;

    std::vector<uint32_t> getSpv();
    bool isDestroyed();

private:
    friend class Device;
    friend class Pipeline;

    void destroy();
    void destroy(Device& device);

    device_ref mDevice;
    vk::ShaderModule mShaderModule;
    std::vector<uint32_t> mShaderContents;
    // Read once from the validated words; every pipeline of the module takes its entry point from it.
    std::unique_ptr<const ModuleInterface> mInterface;
    bool mDestroyed = false;
};

class Pipeline {
public:
    Pipeline(shader_module_ptr shaderModule, std::string entryPoint, std::vector<uint8_t>& specConsts,
             std::vector<uint8_t>& defaultPushConstants);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void updateBuffers(const std::vector<buffer_ptr>& buffers);
    size_t getNumBufferArguments();
    command_sequence_ptr dispatch(std::vector<uint32_t> workGroup, std::vector<buffer_ptr> buffers,
                                  std::vector<uint8_t>& pushConstants);
    command_sequence_ptr dispatch(std::vector<uint32_t> workGroup, std::vector<buffer_ptr> buffers);
    void execute(std::vector<uint32_t> workGroup, std::vector<buffer_ptr> buffers, std::vector<uint8_t> pushConstants);

private:
    friend class Device;
    friend class CommandSequence;

    // The callers hold `device`, the pipeline's own, for the duration of the call.
    void invoke(const Device& device, std::vector<uint32_t> workGroup, const std::vector<buffer_ptr>& buffers,
                std::vector<uint8_t>& pushConstants, vk::CommandBuffer& cmdBuffer,
                DescriptorSetCache& descriptorSetCache, std::vector<buffer_ptr>& buffersNeedingBarrier);
    // Construction steps: the entry point's push block, checked against the default data, and the
    // layouts of its sets.
    void takePushConstantBlock(uint32_t blockCount, const PipelineInterface& pipeline);
    void createSetLayouts(Device& device, std::vector<std::vector<vk::DescriptorSetLayoutBinding>> sets);
    void assignBuffers(const Device& device, const std::vector<buffer_ptr>& buffers);
    // The sets that bind `buffers`, in binding order, one per set layout.
    void rebuildDescriptorSets(const std::vector<buffer_ptr>& buffers, std::vector<vk::DescriptorSet>& descriptorSets,
                               DescriptorSetCache& descriptorSetCache);
    bool validateBufferUpdates(const Device& device, const std::vector<buffer_ptr>& buffers);
    bool checkBuffersExpired();
    // Destroys the pipeline and its layout while the logical device still exists; runs once.
    void release(Device& device);
    device_ptr usableDevice(const char* action);

    device_ref mDevice;
    std::string mEntryPoint;
    shader_module_ref mShaderModule;
    std::vector<vk::DescriptorSetLayout> mDescriptorSetLayouts;
    std::vector<size_t> mDescriptorSetBindingCounts;
    size_t mTotalBindingCount = 0;
    vk::PipelineLayout mPipelineLayout;
    vk::Pipeline mComputePipeline;
    std::vector<buffer_ref> mCurrentBuffers;
    uint32_t mNumPushConstantBlocks = 0;
    // The push data are the block's image from byte 0 to its size; bytes from the offset on are pushed.
    uint32_t mPushConstantBlockOffset = 0;
    uint32_t mPushConstantBlockSize = 0;
    std::vector<uint8_t> mDefaultPushConstantBlockData;
    std::vector<uint8_t> mSpecConstants;
    // The reflected binding number of each binding of each set: buffer k of a set goes there.
    std::vector<std::vector<uint32_t>> mDescriptorSetBindingNumbers;
    // Set by Device::createPipeline, so a sequence can keep the pipeline alive while its batch runs.
    pipeline_ref mSelf;
};

class CLProgram {
public:
    CLProgram(device_ref device, shader_module_ptr shaderModule);
    ~CLProgram();

    pipeline_ptr getPipeline(std::string& entryPoint, std::vector<uint32_t> localSize,
                             std::vector<uint8_t> pushConstants);
    command_sequence_ptr dispatch(std::string entryPoint, std::vector<uint32_t> globalSize,
                                  std::vector<uint32_t> localSize, std::vector<buffer_ptr> buffers,
                                  std::vector<uint8_t> pushConstants);

private:
    std::array<uint32_t, 3> getWorkgroupKey(std::vector<uint32_t>& wg);

    device_ref mDevice;
    shader_module_ptr mShaderModule;
    std::map<std::pair<std::string, std::array<uint32_t, 3>>, pipeline_ptr> mPipelines;
};

class CommandSequence {
public:
    CommandSequence(device_ptr internalDevice, bool oneTime);
    vk::CommandBuffer& getCommandBuffer();
    void recordCopyBuffer(buffer_ptr dst, buffer_ptr src);
    void recordPipeline(Pipeline& pipeline, std::vector<uint32_t> workGroup, std::vector<buffer_ptr> buffers,
                        std::vector<uint8_t>& pushConstants);
    void recordPipeline(pipeline_ref pipeline, std::vector<uint32_t> workGroup, std::vector<buffer_ptr> buffers,
                        std::vector<uint8_t> pushConstants);
    bool isDestroyed();
    bool isSynced();
    ~CommandSequence();
    CommandSequence(const CommandSequence&) = delete;
    CommandSequence& operator=(const CommandSequence&) = delete;

private:
    friend class Device;
    friend struct SequenceTestAccess;

    std::vector<buffer_ptr> getBuffersNeedingBarrier(std::vector<buffer_ptr>& queryBuffers);
    void destroy();
    void destroy(Device& device);
    // These take the sequence's Device, which the caller has locked.
    void postSync(Device& device);
    void ensureRecording(Device& device);
    void end();
    void clear(Device& device);
    // Ends the recording and submits it, after the earlier batches when it must wait for them.
    void submit(Device& device, bool explicitWaits);
    // The sequence's Device, refusing the call when the sequence or its Device is gone.
    device_ptr usableDevice(const char* action);

    device_ref mDevice;
    std::set<buffer_ptr> mQueuedResources;
    std::vector<buffer_ptr> mResourcesInUse;
    vk::CommandPool mCommandPool;
    std::vector<vk::CommandBuffer> mCmdBuffers;
    vk::CommandBufferBeginInfo mCmdBufferBeginInfo;
    bool mRecording = false;
    // Whether the pool holds commands recorded since its last reset.
    bool mPoolRecorded = false;
    vk::Fence mFence;
    bool mSynced = true;
    bool mDestroyed = false;
    // Held from recording until the batch is synchronised, so a dropped Pipeline outlives its use.
    std::vector<pipeline_ptr> mRecordedPipelines;
};

}  // namespace vorn
