// The interface of a SPIR-V module as pipelines bind it, read once when the module is loaded with
// SPIRV-Reflect and the module walk: per compute entry point the layout bindings of each descriptor
// set, the push-constant block and where the workgroup size comes from; per module the
// specialization map, the types and the constants that size them. A `ModuleInterface` keeps no
// parsed module: pipelines and CL local sizes read it and never parse the words again.
#pragma once

#include "vorn-spec-constants.hpp"
#include "vorn-spv-module.hpp"

#include <spirv_reflect/spirv_reflect.h>
#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One dimension of an entry point's workgroup size: a literal, or component `component` of the constant `constantId` (a specialization constant, an
// operation on constants, a composite, a null constant), which only a pipeline's specialization
// data settle.
struct WorkgroupDimension {
    std::optional<uint32_t> literal = 1;
    uint32_t constantId = 0;
    uint32_t component = 0;

    bool operator==(const WorkgroupDimension&) const = default;
};
using WorkgroupSizeSource = std::array<WorkgroupDimension, 3>;

// What a pipeline of one compute entry point needs. `refusal`, when not empty, is why no pipeline
// can be made of it; the other members are then incomplete. Sizes that constants give are kept as
// references to those constants, which each pipeline's specialization data settle.
struct EntryPointInterface {
    std::string name;
    std::string refusal;
    std::vector<std::vector<vk::DescriptorSetLayoutBinding>> sets;
    uint32_t pushCount = 0;
    // The type of the push block the entry point uses, 0 for none.
    uint32_t pushBlockType = 0;
    WorkgroupSizeSource workgroupSize;
    // The types of the Workgroup variables the entry point reaches or lists.
    std::vector<uint32_t> workgroupVariableTypes;
    // The multiply-adds of cooperative matrices in the functions it reaches.
    std::vector<CooperativeMatrixMulAdd> mulAdds;
};

struct ModuleInterface {
    explicit ModuleInterface(SpecConstantEvaluator evaluator) : constants(std::move(evaluator)) {}

    // The module's constants, to be evaluated with each pipeline's specialization data.
    SpecConstantEvaluator constants;
    // The types and their layouts, from which a pipeline's sizes are computed.
    TypeTable types;
    // Every array type with the constant that gives its length; the driver sees all of them.
    std::vector<std::pair<uint32_t, uint32_t>> arrayLengths;
    std::vector<CooperativeMatrixDeclaration> cooperativeMatrices;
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
// numbers below 0xFFFFFFFF, no Input variable but built-ins, specialization constants that are
// 32-bit or boolean. Of entry points that share a name, the compute one is taken. The workgroup size
// comes from LocalSize, LocalSizeId or a WorkgroupSize built-in, whose literals are taken as they are
// (0xFFFFFFFF too). The Workgroup storage counts every Workgroup variable the entry point lists or
// reaches. Decoration groups are resolved first.
ModuleInterface reflectModule(const std::vector<uint32_t>& validatedWords);

// For words that never passed a ShaderModule: validates them (with the loosest block layouts), reads
// their interface and fills the outputs for `entryPoint`, or throws std::runtime_error. The push
// block's offset and size are those of its members with the constants' defaults, the size counted
// from byte 0; both keep the caller's values when the entry point has no push block.
void inferShaderInfo(const std::vector<uint32_t>& shaderBinary, const std::string& entryPoint,
                     std::vector<std::vector<vk::DescriptorSetLayoutBinding>>& descriptorSetsBindings,
                     uint32_t& pushConstantBlockCount, uint32_t& pushConstantBlockOffset,
                     uint32_t& pushConstantBlockSize,
                     std::vector<vk::SpecializationMapEntry>& specConstEntries);

// The number of distinct specialization-constant IDs in the list.
uint32_t getTrueSpecConstCount(const std::vector<SpvReflectSpecializationConstant*>& constants);

// Writes the map entry of the constant's ID: {id, 4 * id, 4}. IDs must lie below entries.size().
void decodeSpecConstant(const SpvReflectSpecializationConstant& constant,
                        std::vector<vk::SpecializationMapEntry>& entries);
