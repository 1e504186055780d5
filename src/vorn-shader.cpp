/*
 * Turns SPIR-V into Vulkan compute objects and records work with them. A ShaderModule validates
 * and reflects the code once. A Pipeline specialises one entry point with 32-bit specialisation
 * constants, checks it against device limits and owns its layout and pipeline, and CLProgram
 * caches pipelines per entry point and local size. A CommandSequence owns one recycled pool,
 * command buffer and fence, and moves from idle to recording (ensureRecording) to submitted
 * (submit) and back through postSync. It inserts a barrier whenever a buffer reaches memory
 * already used in the same recording.
 */
#include "vorn.hpp"

#include "vorn-internal.hpp"
#include "vorn-pipeline-interface.hpp"
#include "vorn-recycling.hpp"
#include "vorn-spv-reflection.hpp"
#include "vorn-spv-validation.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>

namespace vorn {

namespace {

// The block layouts beyond Vulkan's standard ones that the device's enabled features allow.
SpirvBlockLayouts blockLayoutsOf(const EnabledDeviceState& state) {
    return {.scalarBlockLayout = state.features.contains("VkPhysicalDeviceVulkan12Features::scalarBlockLayout"),
            .uniformBufferStandardLayout =
                state.features.contains("VkPhysicalDeviceVulkan12Features::uniformBufferStandardLayout")};
}

}  // namespace

// ---- Shader module ----

ShaderModule::ShaderModule(device_ptr internalDevice, const std::vector<uint32_t>& shaderContents)
    : mDevice(internalDevice), mShaderContents(shaderContents) {
    // The checks come before any Vulkan object is made, so a refused module leaves nothing to
    // destroy. The device must be usable before its enabled state is compared with the module's
    // declarations.
    if (!internalDevice) throw std::runtime_error("cannot create shader module without a device!");
    validateSpirv(shaderContents, blockLayoutsOf(internalDevice->mEnabledState));
    internalDevice->requireUsable("create shader module");
    // Vulkan lets a module declare only what the device enabled.
    requireDeclarationsProvided(readSpirvDeclarations(shaderContents), internalDevice->mEnabledState);
    // The reflected interface is kept for Pipeline, which reads entry points and spec entries from
    // it without parsing the SPIR-V again.
    mInterface = std::make_unique<const ModuleInterface>(reflectModule(mShaderContents));
    mShaderModule = internalDevice->mDevice.createShaderModule(vk::ShaderModuleCreateInfo({}, mShaderContents));
}

// Exceptions are swallowed because a destructor must not throw.
ShaderModule::~ShaderModule() {
    try {
        destroy();
    } catch (...) {
    }
}

std::vector<uint32_t> ShaderModule::getSpv() { return mShaderContents; }

bool ShaderModule::isDestroyed() { return mDestroyed; }

void ShaderModule::destroy() {
    if (mDestroyed) return;
    // When the device is already gone nothing is destroyed and mDestroyed stays false. The
    // recursive mutex lets a thread that already holds the device lock call this.
    if (const device_ptr device = mDevice.lock()) {
        std::lock_guard<std::recursive_mutex> lock(*device->mDeviceMutex);
        destroy(*device);
    }
}

// The caller must hold the device lock. A second call does nothing, so a module reached both by
// its owner and by the device is destroyed once.
void ShaderModule::destroy(Device& device) {
    if (mDestroyed) return;
    device.mDevice.destroyShaderModule(mShaderModule);
    mDestroyed = true;
}

// ---- Pipeline ----

void parseWorkgroup(std::vector<uint32_t>& wg) {
    // Pads missing dimensions with 1: {64} becomes {64, 1, 1} and {8, 8} becomes {8, 8, 1}. Four
    // or more dimensions are refused.
    if (wg.size() > 3) throw std::runtime_error("workgroup size cannot have more than 3 dimensions!");
    wg.resize(3, 1);
}

Pipeline::Pipeline(shader_module_ptr shaderModule, std::string entryPoint, std::vector<uint8_t>& specConsts,
                   std::vector<uint8_t>& defaultPushConstants)
    : mDevice(shaderModule ? shaderModule->mDevice : device_ref()),
      mEntryPoint(std::move(entryPoint)),
      mShaderModule(shaderModule),
      mDefaultPushConstantBlockData(defaultPushConstants),
      mSpecConstants(specConsts) {
    // When shaderModule is null, mDevice was initialised to an empty reference, so this throw is
    // reached without dereferencing it.
    if (!shaderModule) throw std::runtime_error("cannot create pipeline without a shader module!");
    const device_ptr device = mDevice.lock();
    if (!device) throw std::runtime_error("cannot create pipeline: its device no longer exists!");
    if (shaderModule->isDestroyed()) throw std::runtime_error("cannot create pipeline from a destroyed shader module!");
    device->requireUsable("create pipeline");

    const ModuleInterface& module = *shaderModule->mInterface;
    const EntryPointInterface& entry = module.computeEntryPoint(mEntryPoint);
    // Each spec constant takes 4 bytes. With two spec entries the data must be exactly 8 bytes: 6
    // bytes fails the first check and 12 bytes fails the second.
    if (mSpecConstants.size() % 4 != 0) {
        throw std::runtime_error("specification constants must all be 32-bit data types!");
    }
    if (mSpecConstants.size() / 4 != module.specEntries.size()) {
        throw std::runtime_error("Invalid number of spec constants supplied to shader!");
    }
    const PipelineInterface pipeline = specializeEntryPoint(module, entry, mSpecConstants);
    // What breaks the device's limits is invalid in Vulkan, so it is refused before any object exists.
    checkPipelineFits(entry, pipeline, device->mPipelineLimits);
    // Order matters: the push constant checks throw before createSetLayouts and createPipeline
    // make any handles.
    takePushConstantBlock(entry.pushCount, pipeline);
    createSetLayouts(*device, entry.sets);
    // The layout's range covers the bytes the block's members occupy, from its first member on.
    vorn_helpers::createPipeline(device->mDevice, mDescriptorSetLayouts, mPipelineLayout, mComputePipeline,
                                 shaderModule->mShaderModule, mEntryPoint, device->mPipelineCache,
                                 module.specEntries, mSpecConstants, mPushConstantBlockOffset,
                                 mPushConstantBlockSize - mPushConstantBlockOffset);
}

// pushSize is where the block ends, so the default data must span the whole block from byte 0. A
// block with offset 16 and size 32 needs 32 bytes of defaults, although only the 16 bytes from
// offset 16 are pushed.
void Pipeline::takePushConstantBlock(uint32_t blockCount, const PipelineInterface& pipeline) {
    mNumPushConstantBlocks = blockCount;
    mPushConstantBlockOffset = pipeline.pushOffset;
    mPushConstantBlockSize = pipeline.pushSize;
    if (mNumPushConstantBlocks > 1) {
        throw std::runtime_error("Shader execution with more than one push constant block have not been implemented!");
    }
    if (mPushConstantBlockSize != mDefaultPushConstantBlockData.size()) {
        throw std::invalid_argument("Size of push constant block provided (" +
                                    std::to_string(mDefaultPushConstantBlockData.size()) +
                                    " bytes) does not match the size inferred from reflection (" +
                                    std::to_string(mPushConstantBlockSize) + " bytes)\n");
    }
}

// Layouts come from the device's cache, so release never destroys them. Counts and binding numbers
// are stored per set, in set order, which rebuildDescriptorSets relies on to split the flat buffer
// list.
void Pipeline::createSetLayouts(Device& device, std::vector<std::vector<vk::DescriptorSetLayoutBinding>> sets) {
    for (auto& bindings : sets) {
        mDescriptorSetLayouts.push_back(device.mDescriptorSetLayoutCache->getLayout(bindings));
        mDescriptorSetBindingCounts.push_back(bindings.size());
        mTotalBindingCount += bindings.size();
        std::vector<uint32_t>& numbers = mDescriptorSetBindingNumbers.emplace_back();
        for (const auto& binding : bindings) numbers.push_back(binding.binding);
    }
}

Pipeline::~Pipeline() {
    // A Device that was torn down has released this pipeline already.
    try {
        if (const device_ptr device = mDevice.lock()) {
            std::lock_guard<std::recursive_mutex> lock(*device->mDeviceMutex);
            if (!device->isDestroyed() && device->mDevice) release(*device);
        }
    } catch (...) {
    }
}

// Handles are nulled so a second release does nothing, and usableDevice then treats the pipeline
// as destroyed.
void Pipeline::release(Device& device) {
    if (mPipelineLayout) device.mDevice.destroyPipelineLayout(mPipelineLayout);
    if (mComputePipeline) device.mDevice.destroyPipeline(mComputePipeline);
    mPipelineLayout = nullptr;
    mComputePipeline = nullptr;
}

device_ptr Pipeline::usableDevice(const char* action) {
    return lockUsableDevice(mDevice, !mComputePipeline, action, "pipeline");
}

size_t Pipeline::getNumBufferArguments() { return mTotalBindingCount; }

void Pipeline::updateBuffers(const std::vector<buffer_ptr>& buffers) {
    assignBuffers(*usableDevice("update"), buffers);
}

void Pipeline::assignBuffers(const Device& device, const std::vector<buffer_ptr>& buffers) {
    // validateBufferUpdates answers false only for a wrong count; it throws for every other
    // problem.
    if (!validateBufferUpdates(device, buffers)) {
        throw std::invalid_argument("Expected " + std::to_string(mTotalBindingCount) + " buffers to be passed, got " +
                                    std::to_string(buffers.size()) + " instead.\n");
    }
    // mCurrentBuffers holds weak references, so the check below locks each one again.
    mCurrentBuffers.assign(buffers.begin(), buffers.end());
    if (checkBuffersExpired()) throw std::runtime_error("Attempting to add dead buffers to shader executor!");
}

bool Pipeline::validateBufferUpdates(const Device& device, const std::vector<buffer_ptr>& buffers) {
    if (buffers.size() != mTotalBindingCount) return false;
    // Each buffer's offset must be a multiple of minStorageBufferOffsetAlignment: with an
    // alignment of 64, offset 128 passes and offset 96 is refused.
    const vk::DeviceSize alignment = device.mPhysicalDeviceProperties.limits.minStorageBufferOffsetAlignment;
    for (const buffer_ptr& buffer : buffers) {
        if (!buffer) throw std::runtime_error("Attempted to bind a null buffer to Pipeline instance!");
        const device_ptr bufferDevice = buffer->mDevice.lock();
        // Devices are compared by their Vulkan handle; a buffer whose device is gone is refused as
        // well.
        if (!bufferDevice || bufferDevice->mDevice != device.mDevice) {
            throw std::runtime_error(
                "Cannot invoke Pipeline::updateBuffers with buffer_ptr instances which do not belong to the same "
                "device as the Pipeline.");
        }
        if (buffer->isDestroyed()) {
            throw std::runtime_error("Attempted to bind a destroyed buffer to Pipeline instance!");
        }
        if (buffer->getOffset() % alignment != 0) {
            throw std::runtime_error("Cannot bind a buffer at offset " + std::to_string(buffer->getOffset()) +
                                     ": storage buffers must be bound at a multiple of " + std::to_string(alignment) +
                                     " bytes on this device!");
        }
    }
    return true;
}

bool Pipeline::checkBuffersExpired() {
    for (const buffer_ref& reference : mCurrentBuffers) {
        const buffer_ptr buffer = reference.lock();
        if (!buffer || buffer->isDestroyed()) return true;
    }
    return false;
}

void Pipeline::rebuildDescriptorSets(const std::vector<buffer_ptr>& buffers,
                                     std::vector<vk::DescriptorSet>& descriptorSets,
                                     DescriptorSetCache& descriptorSetCache) {
    // The flat list is cut by the per-set binding counts. Counts {2, 1} with buffers a, b, c give
    // set 0 {a, b} and set 1 {c}. assignBuffers has already checked the total, so the slices stay
    // in range.
    descriptorSets.resize(mDescriptorSetLayouts.size());
    auto position = buffers.begin();
    for (size_t i = 0; i < mDescriptorSetLayouts.size(); ++i) {
        std::vector<buffer_ptr> setBuffers(position, position + mDescriptorSetBindingCounts[i]);
        position += mDescriptorSetBindingCounts[i];
        descriptorSets[i] =
            descriptorSetCache.getDescriptorSet(setBuffers, mDescriptorSetLayouts[i], mDescriptorSetBindingNumbers[i]);
    }
}

// Only records into cmdBuffer; submitting is the caller's job. The buffers, the push constant size
// and the group counts are all checked before anything is recorded.
void Pipeline::invoke(const Device& device, std::vector<uint32_t> workGroup, const std::vector<buffer_ptr>& buffers,
                      std::vector<uint8_t>& pushConstants, vk::CommandBuffer& cmdBuffer,
                      DescriptorSetCache& descriptorSetCache, std::vector<buffer_ptr>& buffersNeedingBarrier) {
    parseWorkgroup(workGroup);
    assignBuffers(device, buffers);
    std::vector<vk::DescriptorSet> descriptorSets;
    rebuildDescriptorSets(buffers, descriptorSets, descriptorSetCache);
    // Checked before the first command, so a refused recording leaves the command buffer as it was.
    const std::vector<uint8_t>& pushData = pushConstants.empty() ? mDefaultPushConstantBlockData : pushConstants;
    // An empty pushConstants selects the defaults, whose size was already matched to the block at
    // construction.
    if (mNumPushConstantBlocks != 0 && pushData.size() != mPushConstantBlockSize) {
        throw std::runtime_error(
            "Attempting to execute a shader that requires push constants without supplying push constants!");
    }
    // Vulkan leaves a dispatch beyond the device's group counts undefined.
    const auto& maxGroupCounts = device.mPhysicalDeviceProperties.limits.maxComputeWorkGroupCount;
    for (size_t axis = 0; axis < 3; ++axis) {
        if (workGroup[axis] > maxGroupCounts[axis]) {
            throw std::runtime_error("group count " + std::to_string(workGroup[axis]) + " in dimension " +
                                     std::to_string(axis) + " exceeds the device's limit of " +
                                     std::to_string(maxGroupCounts[axis]) + "!");
        }
    }

    // Barriers come first, so that a write made earlier in the same command buffer is visible to
    // this dispatch.
    for (const buffer_ptr& buffer : buffersNeedingBarrier) {
        vorn_helpers::recordDefaultBarrier(cmdBuffer, buffer->getBuffer());
    }
    cmdBuffer.bindPipeline(vk::PipelineBindPoint::eCompute, mComputePipeline);
    // Vulkan forbids a bind of zero sets, which an entry point without bindings would ask for.
    if (!descriptorSets.empty()) {
        cmdBuffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute, mPipelineLayout, 0, descriptorSets, {});
    }
    // Only the bytes from the block's offset are pushed, read from the same offset within the
    // data.
    if (mNumPushConstantBlocks != 0) {
        cmdBuffer.pushConstants(mPipelineLayout, vk::ShaderStageFlagBits::eCompute, mPushConstantBlockOffset,
                                mPushConstantBlockSize - mPushConstantBlockOffset,
                                pushData.data() + mPushConstantBlockOffset);
    }
    cmdBuffer.dispatch(workGroup[0], workGroup[1], workGroup[2]);
}

// ---- CL program ----

CLProgram::CLProgram(device_ref device, shader_module_ptr shaderModule)
    : mDevice(std::move(device)), mShaderModule(std::move(shaderModule)) {}

CLProgram::~CLProgram() = default;

// Padding to three dimensions makes {16} and {16, 1, 1} the same cache key.
std::array<uint32_t, 3> CLProgram::getWorkgroupKey(std::vector<uint32_t>& wg) {
    parseWorkgroup(wg);
    return {wg[0], wg[1], wg[2]};
}

pipeline_ptr CLProgram::getPipeline(std::string& entryPoint, std::vector<uint32_t> localSize,
                                    std::vector<uint8_t> pushConstants) {
    // Pipelines are cached per entry point and local size. A cache hit returns the pipeline made
    // for the first call with that key and does not use pushConstants.
    auto key = std::make_pair(entryPoint, getWorkgroupKey(localSize));
    if (const auto found = mPipelines.find(key); found != mPipelines.end()) return found->second;

    const device_ptr device = mDevice.lock();
    if (!device) throw std::runtime_error("cannot create pipeline: its device no longer exists!");
    // The local size is packed into the pipeline's specialisation constants.
    pipeline_ptr pipeline = device->createPipeline(mShaderModule, entryPoint, packConstants(localSize), pushConstants);
    mPipelines.emplace(std::move(key), pipeline);
    return pipeline;
}

command_sequence_ptr CLProgram::dispatch(std::string entryPoint, std::vector<uint32_t> globalSize,
                                         std::vector<uint32_t> localSize, std::vector<buffer_ptr> buffers,
                                         std::vector<uint8_t> pushConstants) {
    const pipeline_ptr pipeline = getPipeline(entryPoint, localSize, pushConstants);
    // The same push constants serve both as the default block when the pipeline is made and as
    // this dispatch's data.
    return pipeline->dispatch(globalSize, buffers, pushConstants);
}

// ---- Command sequence ----

// A pipeline runs on its own through a one-time sequence of its Device.
command_sequence_ptr Pipeline::dispatch(std::vector<uint32_t> workGroup, std::vector<buffer_ptr> buffers,
                                        std::vector<uint8_t>& pushConstants) {
    return usableDevice("dispatch")->dispatchPipeline(*this, std::move(workGroup), std::move(buffers), pushConstants);
}

command_sequence_ptr Pipeline::dispatch(std::vector<uint32_t> workGroup, std::vector<buffer_ptr> buffers) {
    std::vector<uint8_t> defaults;
    return dispatch(std::move(workGroup), std::move(buffers), defaults);
}

void Pipeline::execute(std::vector<uint32_t> workGroup, std::vector<buffer_ptr> buffers,
                       std::vector<uint8_t> pushConstants) {
    // The device is locked first, so it stays alive across both the dispatch and the sync.
    const device_ptr device = usableDevice("dispatch");
    dispatch(std::move(workGroup), std::move(buffers), pushConstants);
    device->sync();
}

// If takeFence throws, the guard hands the command buffer back as unrecorded, so a failed
// construction keeps no pool.
CommandSequence::CommandSequence(device_ptr internalDevice, bool oneTime) : mDevice(internalDevice) {
    if (!internalDevice) throw std::invalid_argument("cannot create sequence without a device!");
    internalDevice->requireUsable("create sequence");
    if (oneTime) mCmdBufferBeginInfo.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit;

    SequenceObjects& objects = *internalDevice->mSequenceObjects;
    const CommandPoolAndBuffer taken = objects.takeCommandBuffer();
    vorn_helpers::ScopeGuard giveBack([&] { objects.giveBack(taken, false); });
    mFence = objects.takeFence();
    giveBack.dismiss();
    mCommandPool = taken.pool;
    mCmdBuffers.assign(1, taken.buffer);
}

vk::CommandBuffer& CommandSequence::getCommandBuffer() { return mCmdBuffers.front(); }

void CommandSequence::recordCopyBuffer(buffer_ptr dst, buffer_ptr src) {
    if (!dst || !src) throw std::invalid_argument("cannot record a copy with a null buffer!");
    const device_ptr device = usableDevice("record");
    const device_ptr srcDevice = src->usableDevice("copy");
    const device_ptr dstDevice = dst->usableDevice("copy");
    if (srcDevice != device || dstDevice != device) {
        throw std::runtime_error("Copying buffers of different devices is not yet implemented!");
    }
    // A buffer's length runs from its offset to the root's end, so equal lengths within one Vulkan
    // buffer mean the same bytes; Vulkan forbids a copy whose regions overlap.
    const uint32_t srcLength = src->getSize() - src->getOffset();
    const uint32_t dstLength = dst->getSize() - dst->getOffset();
    // Half-open ranges overlap when each starts before the other ends. Src at 0 with length 256
    // and dst at 128 overlap, while dst at 256 does not. The ends are summed in 64 bits so that
    // offset plus length cannot wrap.
    if (src->getBuffer() == dst->getBuffer()) {
        const uint64_t srcEnd = uint64_t{src->getOffset()} + srcLength;
        const uint64_t dstEnd = uint64_t{dst->getOffset()} + dstLength;
        if (src->getOffset() < dstEnd && dst->getOffset() < srcEnd) {
            throw std::invalid_argument("Cannot copy between overlapping ranges of the same buffer!");
        }
    }

    // Each buffer already touched in this recording gets a barrier before the copy reads or writes
    // it.
    ensureRecording(*device);
    std::vector<buffer_ptr> pair{src, dst};
    for (const buffer_ptr& used : getBuffersNeedingBarrier(pair)) {
        vorn_helpers::recordDefaultBarrier(getCommandBuffer(), used->getBuffer());
    }
    if (srcLength != dstLength) throw std::runtime_error("buffer size mismatch!");

    const vk::BufferCopy region(src->getOffset(), dst->getOffset(), srcLength);
    getCommandBuffer().copyBuffer(src->getBuffer(), dst->getBuffer(), region);
    // Both buffers join mQueuedResources, so later commands in this recording put barriers on them
    // and submit counts them in the batch.
    mQueuedResources.insert(src);
    mQueuedResources.insert(dst);
}

void CommandSequence::recordPipeline(Pipeline& pipeline, std::vector<uint32_t> workGroup,
                                     std::vector<buffer_ptr> buffers, std::vector<uint8_t>& pushConstants) {
    const device_ptr device = usableDevice("record");
    // The pipeline and the sequence must both be usable and must share one device.
    if (pipeline.usableDevice("record") != device) {
        throw std::runtime_error("cannot record a pipeline of another device!");
    }
    // Null buffers are refused before recording starts.
    for (const buffer_ptr& buffer : buffers) {
        if (!buffer) throw std::invalid_argument("cannot record a pipeline with a null buffer!");
    }

    ensureRecording(*device);
    std::vector<buffer_ptr> needingBarrier = getBuffersNeedingBarrier(buffers);
    // Held before anything is recorded, so the pipeline outlives whatever of it reaches the batch.
    // A pipeline made outside Device::createPipeline has no reference to give and stays its caller's.
    if (const pipeline_ptr held = pipeline.mSelf.lock()) {
        if (std::find(mRecordedPipelines.begin(), mRecordedPipelines.end(), held) == mRecordedPipelines.end()) {
            mRecordedPipelines.push_back(held);
        }
    }
    pipeline.invoke(*device, std::move(workGroup), buffers, pushConstants, getCommandBuffer(),
                    *device->mDescriptorSetCache, needingBarrier);
    mQueuedResources.insert(buffers.begin(), buffers.end());
}

void CommandSequence::recordPipeline(pipeline_ref pipeline, std::vector<uint32_t> workGroup,
                                     std::vector<buffer_ptr> buffers, std::vector<uint8_t> pushConstants) {
    // The weak reference stays locked for the whole call, so the pipeline cannot vanish while it
    // is being recorded.
    const pipeline_ptr recorded = pipeline.lock();
    if (!recorded) throw std::runtime_error("cannot record a pipeline that no longer exists!");
    recordPipeline(*recorded, std::move(workGroup), std::move(buffers), pushConstants);
}

bool CommandSequence::isDestroyed() { return mDestroyed; }

bool CommandSequence::isSynced() { return mSynced; }

CommandSequence::~CommandSequence() {
    try {
        destroy();
    } catch (...) {
        // Nothing can be reported from a destructor; the Device's teardown releases what is left.
    }
}

// A buffer needs a barrier when any resource queued earlier in this recording reaches its memory;
// for example, a buffer used by two dispatches in a row.
std::vector<buffer_ptr> CommandSequence::getBuffersNeedingBarrier(std::vector<buffer_ptr>& queryBuffers) {
    std::vector<buffer_ptr> used;
    for (const buffer_ptr& buffer : queryBuffers) {
        if (anyReachesMemoryOf(mQueuedResources, *buffer)) used.push_back(buffer);
    }
    return used;
}

void CommandSequence::destroy() {
    if (mDestroyed) return;
    // A Device that is gone has destroyed its sequences while it was torn down.
    if (const device_ptr device = mDevice.lock()) destroy(*device);
}

void CommandSequence::destroy(Device& device) {
    if (mDestroyed) return;
    // An unsynced sequence may still be executing, so its fence is waited on before the pool and
    // the fence are recycled.
    if (!mSynced) {
        std::cout << "WARNING: Command sequence was destroyed during execution, check to ensure it has not gone out "
                     "of scope!"
                  << std::endl;
        try {
            device.mFenceWaiter.wait(device.mDevice, mFence);
        } catch (const vk::SystemError&) {
            // A lost device runs nothing more, so the objects can be released all the same.
        }
    }
    // A batch that ran signalled its fence; a synchronised one had it reset already.
    device.mSequenceObjects->giveBack(mFence, !mSynced);
    // A pool that was recorded goes back as recorded, so SequenceObjects resets it before handing
    // it out again.
    device.mSequenceObjects->giveBack(CommandPoolAndBuffer{mCommandPool, getCommandBuffer()}, mPoolRecorded);
    mFence = nullptr;
    mCommandPool = nullptr;
    // The command buffer's handle stays in mCmdBuffers: getCommandBuffer still answers from it.
    // mRecordedPipelines stay with the object: the Device releases the pipelines it still reaches
    // during its teardown, which may be what is running now.
    mDestroyed = true;
}

void CommandSequence::postSync(Device& device) {
    // The fence is reset on every call. The clearing runs only for the first sync after a submit,
    // which returns the sequence to idle.
    device.mDevice.resetFences(mFence);
    if (!mSynced) {
        mResourcesInUse.clear();
        mRecordedPipelines.clear();
        mSynced = true;
    }
}

// Resets the pool if it holds earlier commands, then begins. A further call while recording does
// nothing, so several records share one command buffer.
void CommandSequence::ensureRecording(Device& device) {
    if (!mSynced) throw std::runtime_error("Cannot begin recording if sequence is executing!");
    if (mRecording) return;
    clear(device);
    getCommandBuffer().begin(mCmdBufferBeginInfo);
    mPoolRecorded = true;
    mRecording = true;
}

void CommandSequence::end() {
    // Reached through submit, so submitting a sequence with nothing recorded throws here.
    if (!mRecording) throw std::runtime_error("Cannot end command sequence with nothing recorded!");
    // Transfers read buffers through their mappings once the batch is synchronised.
    vorn_helpers::recordHostReadBarrier(getCommandBuffer());
    getCommandBuffer().end();
    mRecording = false;
}

void CommandSequence::clear(Device& device) {
    // A pool that was never begun needs no reset.
    if (!mPoolRecorded) return;
    device.mDevice.resetCommandPool(mCommandPool);
    mPoolRecorded = false;
}

void CommandSequence::submit(Device& device, bool explicitWaits) {
    if (!mSynced) throw std::runtime_error("Cannot dispatch again until sync!");
    end();
    // Decided while this sequence still counts as synced, so it never waits for itself.
    std::vector<buffer_ptr> batch(mQueuedResources.begin(), mQueuedResources.end());
    try {
        device.submitOrdered(getCommandBuffer(), mFence, device.batchMustWait(batch, explicitWaits));
    } catch (...) {
        // Nothing reached the queue: the batch is dropped and the sequence is Idle again.
        mQueuedResources.clear();
        mRecordedPipelines.clear();
        throw;
    }
    // Only after a successful submit does the sequence count as executing; it then owns the
    // batch's buffers in mResourcesInUse until postSync clears them.
    mSynced = false;
    mResourcesInUse = std::move(batch);
    mQueuedResources.clear();
}

// A destroyed sequence is unusable even while its device exists.
device_ptr CommandSequence::usableDevice(const char* action) {
    return lockUsableDevice(mDevice, mDestroyed, action, "sequence");
}

}  // namespace vorn
