// The interface of a SPIR-V module as pipelines bind it, read once when the module is loaded: per
// compute entry point the layout bindings of each descriptor set, the push-constant block and where
// the workgroup size comes from; per module the specialization map. A `ModuleInterface` keeps no
// parsed module: pipelines and CL local sizes read it and never parse the words again.
#pragma once

#include "vorn-spec-constants.hpp"

#include <spirv_reflect/spirv_reflect.h>
#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One dimension of an entry point's workgroup size, or the length of one of its Workgroup arrays: a
// literal, or component `component` of the constant `constantId` (a specialization constant, an
// operation on constants, a composite, a null constant), which only a pipeline's specialization
// data settle.
struct WorkgroupDimension {
    std::optional<uint32_t> literal = 1;
    uint32_t constantId = 0;
    uint32_t component = 0;

    bool operator==(const WorkgroupDimension&) const = default;
};
using WorkgroupSizeSource = std::array<WorkgroupDimension, 3>;

// Part of the Workgroup storage an entry point declares: `bytes` times each of `lengths`, the
// lengths of arrays that constants (specialization constants among them) give.
struct WorkgroupStorageTerm {
    uint64_t bytes = 0;
    std::vector<WorkgroupDimension> lengths;
};

// What a pipeline of one compute entry point needs. `refusal`, when not empty, is why no pipeline
// can be made of it; the other members are then incomplete.
struct EntryPointInterface {
    std::string name;
    std::string refusal;
    std::vector<std::vector<vk::DescriptorSetLayoutBinding>> sets;
    uint32_t pushCount = 0;
    uint32_t pushOffset = 0;
    uint32_t pushSize = 0;
    // Where the push block's last member ends, counted without wrapping at 32 bits.
    uint64_t pushEnd = 0;
    WorkgroupSizeSource workgroupSize;
    // The Workgroup variables the entry point reaches or lists, as a sum of terms.
    std::vector<WorkgroupStorageTerm> workgroupStorage;
};

struct ModuleInterface {
    explicit ModuleInterface(SpecConstantFolder folder) : constants(std::move(folder)) {}

    // The module's constants, to be evaluated with each pipeline's specialization data.
    SpecConstantFolder constants;
    // Why no entry point of the module can make a pipeline; empty when they can.
    std::string refusal;
    std::vector<vk::SpecializationMapEntry> specEntries;
    std::vector<EntryPointInterface> computeEntryPoints;
    // Names of the entry points of other execution models.
    std::vector<std::string> otherEntryPoints;

    // The compute entry point called `name`, or std::runtime_error saying why there is none to use.
    const EntryPointInterface& computeEntryPoint(const std::string& name) const;
};

// Reads the interface of words that passed `validateSpirv`. An entry point's bindings are the
// variables that any instruction of a function it reaches names; variables that share a set and
// binding number are one binding and must agree on its descriptor type. Only shapes the runtime can
// bind are accepted: sets numbered 0..k-1 whose bindings are single storage buffers, set and binding
// numbers below 0xFFFFFFFF, a push block that is 4-byte aligned, no Input variable but built-ins,
// specialization constants that are 32-bit or boolean. Of entry points that share a name, the
// compute one is taken. The
// workgroup size comes from LocalSize, LocalSizeId or a WorkgroupSize built-in, whose literals are
// taken as they are (0xFFFFFFFF too). The Workgroup storage counts every Workgroup variable the
// entry point lists or reaches.
ModuleInterface reflectModule(const std::vector<uint32_t>& validatedWords);

// For words that never passed a ShaderModule: validates them (with the loosest block layouts), reads
// their interface and fills the outputs for `entryPoint`, or throws std::runtime_error. Offset and
// size keep the caller's values when the entry point has no push block.
void inferShaderInfo(const std::vector<uint32_t>& shaderBinary, const std::string& entryPoint,
                     std::vector<std::vector<vk::DescriptorSetLayoutBinding>>& descriptorSetsBindings,
                     uint32_t& pushConstantBlockCount, uint32_t& pushConstantBlockOffset,
                     uint32_t& pushConstantBlockSize,
                     std::vector<vk::SpecializationMapEntry>& specConstEntries);

// The workgroup size a pipeline with `specData` gets, its constants evaluated by `constants`;
// nothing when a dimension cannot be evaluated.
std::optional<std::array<uint32_t, 3>> resolveWorkgroupSize(const WorkgroupSizeSource& source,
                                                            const std::vector<uint8_t>& specData,
                                                            const SpecConstantFolder& constants);

// The bytes of Workgroup storage once `specData` is applied, saturating at 2^64 - 1; nothing when
// an array length cannot be evaluated.
std::optional<uint64_t> resolveWorkgroupStorage(const std::vector<WorkgroupStorageTerm>& terms,
                                                const std::vector<uint8_t>& specData,
                                                const SpecConstantFolder& constants);

// Refuses a workgroup size that Vulkan forbids on a device with these limits: 0 in a dimension, a
// dimension above maxComputeWorkGroupSize, or more than maxComputeWorkGroupInvocations in total.
void checkWorkgroupFits(const std::array<uint32_t, 3>& size, const vk::PhysicalDeviceLimits& limits);

// Refuses, with std::runtime_error, a pipeline of `entry` specialized with `specData` that would
// break the device's limits: more descriptor sets than it binds, a push block ending beyond
// maxPushConstantsSize, a workgroup size that does not fit or cannot be evaluated, more Workgroup
// storage than maxComputeSharedMemorySize.
void checkEntryPointLimits(const EntryPointInterface& entry, const std::vector<uint8_t>& specData,
                           const vk::PhysicalDeviceLimits& limits, const SpecConstantFolder& constants);

void decodePushConstantBlock(const SpvReflectBlockVariable& block, uint32_t& pushConstantBlockOffset,
                             uint32_t& pushConstantBlockSize);

// The number of distinct specialization-constant IDs in the list.
uint32_t getTrueSpecConstCount(const std::vector<SpvReflectSpecializationConstant*>& constants);

// Writes the map entry of the constant's ID: {id, 4 * id, 4}. IDs must lie below entries.size().
void decodeSpecConstant(const SpvReflectSpecializationConstant& constant,
                        std::vector<vk::SpecializationMapEntry>& entries);
