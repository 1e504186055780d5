// A pipeline's concrete interface: every size its entry point takes from a constant, evaluated once
// with the pipeline's specialization data, and the one check of those sizes against what the device
// can run. Both are pure functions over plain records, so they run on fabricated devices too.
#pragma once

#include "vorn-cooperative-matrices.hpp"
#include "vorn-spv-reflection.hpp"

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <vector>

struct PipelineInterface {
    std::array<uint32_t, 3> workgroupSize{};
    // The push block's image runs from byte 0 to `pushSize`; bytes [pushOffset, pushSize) are pushed.
    uint32_t pushOffset = 0;
    uint32_t pushSize = 0;
    // Where the block's last member ends, counted without wrapping at 32 bits.
    uint64_t pushEnd = 0;
    // Bytes of Workgroup storage the entry point reaches, saturating at 2^64 - 1.
    uint64_t workgroupStorage = 0;
    std::vector<CooperativeMatrixShape> matrices;
    std::vector<CooperativeMatrixMulAddShape> mulAdds;
};

// What a device lets a pipeline use.
struct PipelineLimits {
    vk::PhysicalDeviceLimits limits;
    uint32_t subgroupSize = 0;
    std::vector<ListedCooperativeMatrixShape> cooperativeMatrixShapes;
};

// The interface of `entry` once `specData` is applied, in one evaluation of the module's constants.
// Throws std::runtime_error naming the constant or type when a size has no value (an operation SPIR-V
// leaves undefined) or is 0: a workgroup size, an array length or a matrix's rows or columns.
PipelineInterface specializeEntryPoint(const ModuleInterface& module, const EntryPointInterface& entry,
                                       const std::vector<uint8_t>& specData);

// Refuses a push block that does not start and end on 4-byte boundaries, as Vulkan's ranges must.
void checkPushRangeAligned(const PipelineInterface& pipeline);

// Refuses a workgroup size that Vulkan forbids on a device with these limits: 0 in a dimension, a
// dimension above maxComputeWorkGroupSize, or more than maxComputeWorkGroupInvocations in total.
void checkWorkgroupFits(const std::array<uint32_t, 3>& size, const vk::PhysicalDeviceLimits& limits);

// Refuses, with std::runtime_error, a pipeline that would break the device's limits: more descriptor
// sets than it binds, a push block ending beyond maxPushConstantsSize or not 4-byte aligned, a
// workgroup size that does not fit, more Workgroup storage than maxComputeSharedMemorySize, and
// cooperative matrices or multiply-adds of shapes the device does not list.
void checkPipelineFits(const EntryPointInterface& entry, const PipelineInterface& pipeline,
                       const PipelineLimits& device);

// The limits of a physical device; its cooperative-matrix shapes are queried when the device enabled
// cooperative matrices, the flexible ones when it also enabled flexible dimensions.
PipelineLimits queryPipelineLimits(const vk::Instance& instance, const vk::PhysicalDevice& physicalDevice,
                                   bool cooperativeMatrices, bool flexibleDimensions);
