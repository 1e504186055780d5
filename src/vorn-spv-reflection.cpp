#include "vorn-spv-reflection.hpp"

#include "vorn-spv-validation.hpp"

#include <spirv-tools/libspirv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

namespace {

struct ReflectModuleRelease {
    void operator()(SpvReflectShaderModule* module) const { spvReflectDestroyShaderModule(module); }
};

struct ContextRelease {
    void operator()(spv_context context) const { spvContextDestroy(context); }
};

// What SPIRV-Reflect does not report about the workgroup size: which constants LocalSizeId names,
// the constant decorated as the WorkgroupSize built-in, and the parts and values of constants.
struct WorkgroupLinks {
    uint32_t entryPointId = 0;
    std::optional<std::array<uint32_t, 3>> localSizeIds;
    std::optional<uint32_t> builtInId;
    std::map<uint32_t, std::array<uint32_t, 3>> composites;
    std::map<uint32_t, uint32_t> scalars;
};

spv_result_t collectWorkgroupLinks(void* userData, const spv_parsed_instruction_t* instruction) {
    WorkgroupLinks& links = *static_cast<WorkgroupLinks*>(userData);
    const uint32_t* words = instruction->words;
    switch (instruction->opcode) {
        case SpvOpExecutionModeId:
            if (instruction->num_words == 6 && words[1] == links.entryPointId &&
                words[2] == SpvExecutionModeLocalSizeId) {
                links.localSizeIds = {words[3], words[4], words[5]};
            }
            break;
        case SpvOpDecorate:
            if (instruction->num_words == 4 && words[2] == SpvDecorationBuiltIn &&
                words[3] == SpvBuiltInWorkgroupSize) {
                links.builtInId = words[1];
            }
            break;
        case SpvOpConstant:
        case SpvOpSpecConstant:
            if (instruction->num_words == 4) links.scalars[words[2]] = words[3];
            break;
        case SpvOpConstantComposite:
        case SpvOpSpecConstantComposite:
            if (instruction->num_words == 6) links.composites[words[2]] = {words[3], words[4], words[5]};
            break;
        default:
            break;
    }
    return SPV_SUCCESS;
}

// A constant that sizes one dimension: a specialization constant with its ID and default when
// reflection lists it, else the plain value it holds.
WorkgroupDimension dimensionOf(uint32_t constantId, const SpvReflectShaderModule& module,
                               const WorkgroupLinks& links) {
    for (uint32_t i = 0; i < module.spec_constant_count; ++i) {
        const SpvReflectSpecializationConstant& constant = module.spec_constants[i];
        if (constant.spirv_id == constantId && constant.default_value_size >= sizeof(uint32_t)) {
            WorkgroupDimension dimension;
            std::memcpy(&dimension.value, constant.default_value, sizeof(uint32_t));
            dimension.specId = constant.constant_id;
            return dimension;
        }
    }
    if (const auto scalar = links.scalars.find(constantId); scalar != links.scalars.end()) {
        WorkgroupDimension dimension;
        dimension.value = scalar->second;
        return dimension;
    }
    return {};
}

// A WorkgroupSize built-in overrides the entry point's execution mode; of the mode, SPIRV-Reflect
// gives the literal sizes and marks the dimensions that LocalSizeId takes from constants.
WorkgroupSizeSource reflectWorkgroupSize(const std::vector<uint32_t>& shaderBinary,
                                         const SpvReflectShaderModule& module, const SpvReflectEntryPoint& entry) {
    WorkgroupLinks links;
    links.entryPointId = entry.id;
    const std::unique_ptr<spv_context_t, ContextRelease> context(spvContextCreate(SPV_ENV_VULKAN_1_3));
    if (spvBinaryParse(context.get(), &links, shaderBinary.data(), shaderBinary.size(), nullptr,
                       collectWorkgroupLinks, nullptr) != SPV_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }

    WorkgroupSizeSource source;
    const std::array<uint32_t, 3> reflected = {entry.local_size.x, entry.local_size.y, entry.local_size.z};
    const auto builtIn = links.builtInId ? links.composites.find(*links.builtInId) : links.composites.end();
    for (size_t axis = 0; axis < 3; ++axis) {
        if (builtIn != links.composites.end()) {
            source[axis] = dimensionOf(builtIn->second[axis], module, links);
        } else if (reflected[axis] != static_cast<uint32_t>(SPV_REFLECT_EXECUTION_MODE_SPEC_CONSTANT)) {
            source[axis].value = reflected[axis];
        } else if (links.localSizeIds) {
            source[axis] = dimensionOf((*links.localSizeIds)[axis], module, links);
        }
    }
    return source;
}

// The descriptor caches write one buffer per binding into sets 0..k-1, so other shapes are
// refused here, before the pipeline creates any Vulkan object.
void checkBindingShape(const SpvReflectDescriptorBinding& binding, size_t setCount) {
    if (binding.set >= setCount) {
        throw std::runtime_error("descriptor set numbers must run from 0 without gaps!");
    }
    if (binding.count != 1) {
        throw std::runtime_error("descriptor bindings must hold exactly one descriptor!");
    }
    if (binding.descriptor_type != SPV_REFLECT_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
        throw std::runtime_error("only storage buffer descriptors are supported!");
    }
}

// Every constant gets 4 bytes of specialization data, which Vulkan accepts only for 32-bit and
// boolean constants.
void checkSpecConstantWidth(const SpvReflectSpecializationConstant& constant) {
    const SpvReflectTypeDescription* type = constant.type_description;
    if (type != nullptr && (type->type_flags & SPV_REFLECT_TYPE_FLAG_BOOL) == 0 &&
        type->traits.numeric.scalar.width != 32) {
        throw std::runtime_error("only 32-bit and boolean specialization constants are supported!");
    }
}

// The parts of one compute entry point; throws std::runtime_error with what makes it unusable.
EntryPointInterface reflectEntryPoint(const std::vector<uint32_t>& shaderBinary, SpvReflectShaderModule& module,
                                      const SpvReflectEntryPoint& entry) {
    EntryPointInterface interface;
    interface.name = entry.name;
    const auto stageFlags = static_cast<vk::ShaderStageFlags>(entry.shader_stage);
    interface.workgroupSize = reflectWorkgroupSize(shaderBinary, module, entry);

    if (spvReflectEnumerateEntryPointPushConstantBlocks(&module, entry.name, &interface.pushCount, nullptr) !=
        SPV_REFLECT_RESULT_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    std::vector<SpvReflectBlockVariable*> blocks(interface.pushCount);
    if (spvReflectEnumerateEntryPointPushConstantBlocks(&module, entry.name, &interface.pushCount, blocks.data()) !=
        SPV_REFLECT_RESULT_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed this time!");
    }
    for (const SpvReflectBlockVariable* block : blocks) {
        decodePushConstantBlock(*block, interface.pushOffset, interface.pushSize);
    }
    // Vulkan's push-constant ranges start and end on multiples of 4 bytes.
    if (interface.pushCount > 0 && (interface.pushOffset % 4 != 0 || interface.pushSize % 4 != 0)) {
        throw std::runtime_error("push-constant block offset and size must be multiples of 4 bytes!");
    }

    // Once the module parsed and the entry point exists, neither enumeration can fail.
    uint32_t bindingCount = 0;
    spvReflectEnumerateEntryPointDescriptorBindings(&module, entry.name, &bindingCount, nullptr);
    std::vector<SpvReflectDescriptorBinding*> bindings(bindingCount);
    spvReflectEnumerateEntryPointDescriptorBindings(&module, entry.name, &bindingCount, bindings.data());

    std::set<uint32_t> setNumbers;
    for (const SpvReflectDescriptorBinding* binding : bindings) {
        setNumbers.insert(binding->set);
    }
    // A set layout names each binding number once.
    std::set<std::pair<uint32_t, uint32_t>> setAndBindingNumbers;
    for (const SpvReflectDescriptorBinding* binding : bindings) {
        checkBindingShape(*binding, setNumbers.size());
        if (!setAndBindingNumbers.emplace(binding->set, binding->binding).second) {
            throw std::runtime_error("descriptor binding numbers must not repeat within a set!");
        }
    }
    interface.sets.resize(setNumbers.size());
    for (const SpvReflectDescriptorBinding* binding : bindings) {
        interface.sets[binding->set].emplace_back(binding->binding,
                                                  static_cast<vk::DescriptorType>(binding->descriptor_type),
                                                  binding->count, stageFlags, nullptr);
    }
    return interface;
}

std::vector<vk::SpecializationMapEntry> reflectSpecConstants(SpvReflectShaderModule& module) {
    std::vector<vk::SpecializationMapEntry> entries;
    uint32_t specConstCount = 0;
    if (spvReflectEnumerateSpecializationConstants(&module, &specConstCount, nullptr) !=
        SPV_REFLECT_RESULT_SUCCESS) {
        throw std::runtime_error("Specialization constant enumeration failed during count!");
    }
    if (specConstCount > 0) {
        std::vector<SpvReflectSpecializationConstant*> constants(specConstCount);
        if (spvReflectEnumerateSpecializationConstants(&module, &specConstCount, constants.data()) !=
            SPV_REFLECT_RESULT_SUCCESS) {
            throw std::runtime_error("Specialization constant enumeration failed during enumeration!");
        }
        entries.resize(getTrueSpecConstCount(constants));
        for (const SpvReflectSpecializationConstant* constant : constants) {
            if (constant == nullptr) {
                throw std::runtime_error("Encountered null reflection spec constant!");
            }
            checkSpecConstantWidth(*constant);
            decodeSpecConstant(*constant, entries);
        }
    }
    return entries;
}

}  // namespace

const EntryPointInterface& ModuleInterface::computeEntryPoint(const std::string& name) const {
    for (const EntryPointInterface& entry : computeEntryPoints) {
        if (entry.name != name) continue;
        if (!refusal.empty()) throw std::runtime_error(refusal);
        if (!entry.refusal.empty()) throw std::runtime_error(entry.refusal);
        return entry;
    }
    if (std::find(otherEntryPoints.begin(), otherEntryPoints.end(), name) != otherEntryPoints.end()) {
        throw std::runtime_error("entry point is not a compute shader!");
    }
    throw std::runtime_error("SPIR-V reflection failed!");
}

ModuleInterface reflectModule(const std::vector<uint32_t>& validatedWords) {
    ModuleInterface interface;
    SpvReflectShaderModule module{};
    if (spvReflectCreateShaderModule(validatedWords.size() * sizeof(uint32_t), validatedWords.data(), &module) !=
        SPV_REFLECT_RESULT_SUCCESS) {
        interface.refusal = "SPIR-V reflection failed!";
        return interface;
    }
    const std::unique_ptr<SpvReflectShaderModule, ReflectModuleRelease> release(&module);

    try {
        interface.specEntries = reflectSpecConstants(module);
    } catch (const std::runtime_error& e) {
        interface.refusal = e.what();
    }
    for (uint32_t i = 0; i < module.entry_point_count; ++i) {
        const SpvReflectEntryPoint& entry = module.entry_points[i];
        if (entry.shader_stage != SPV_REFLECT_SHADER_STAGE_COMPUTE_BIT) {
            interface.otherEntryPoints.emplace_back(entry.name);
            continue;
        }
        try {
            interface.computeEntryPoints.push_back(reflectEntryPoint(validatedWords, module, entry));
        } catch (const std::runtime_error& e) {
            EntryPointInterface& refused = interface.computeEntryPoints.emplace_back();
            refused.name = entry.name;
            refused.refusal = e.what();
        }
    }
    return interface;
}

void inferShaderInfo(const std::vector<uint32_t>& shaderBinary, const std::string& entryPoint,
                     std::vector<std::vector<vk::DescriptorSetLayoutBinding>>& descriptorSetsBindings,
                     uint32_t& pushConstantBlockCount, uint32_t& pushConstantBlockOffset,
                     uint32_t& pushConstantBlockSize,
                     std::vector<vk::SpecializationMapEntry>& specConstEntries,
                     WorkgroupSizeSource& workgroupSize) {
    // Block layouts change no offset that reflection reads from the decorations, so the loosest will do.
    validateSpirv(shaderBinary, SpirvBlockLayouts{.scalarBlockLayout = true, .uniformBufferStandardLayout = true});
    const ModuleInterface module = reflectModule(shaderBinary);
    const EntryPointInterface& entry = module.computeEntryPoint(entryPoint);
    descriptorSetsBindings = entry.sets;
    pushConstantBlockCount = entry.pushCount;
    if (entry.pushCount > 0) {
        pushConstantBlockOffset = entry.pushOffset;
        pushConstantBlockSize = entry.pushSize;
    }
    if (!module.specEntries.empty()) specConstEntries = module.specEntries;
    workgroupSize = entry.workgroupSize;
}

std::array<uint32_t, 3> resolveWorkgroupSize(const WorkgroupSizeSource& source, const std::vector<uint8_t>& specData) {
    std::array<uint32_t, 3> size{};
    for (size_t axis = 0; axis < 3; ++axis) {
        const WorkgroupDimension& dimension = source[axis];
        size[axis] = dimension.value;
        if (dimension.specId && specData.size() / sizeof(uint32_t) > *dimension.specId) {
            std::memcpy(&size[axis], specData.data() + sizeof(uint32_t) * *dimension.specId, sizeof(uint32_t));
        }
    }
    return size;
}

void decodePushConstantBlock(const SpvReflectBlockVariable& block, uint32_t& pushConstantBlockOffset,
                             uint32_t& pushConstantBlockSize) {
    pushConstantBlockOffset = block.offset;
    pushConstantBlockSize = block.size;
}

uint32_t getTrueSpecConstCount(const std::vector<SpvReflectSpecializationConstant*>& constants) {
    std::set<uint32_t> ids;
    for (const SpvReflectSpecializationConstant* constant : constants) {
        if (constant == nullptr) {
            throw std::runtime_error("Encountered null reflection spec constant!");
        }
        ids.insert(constant->constant_id);
    }
    return static_cast<uint32_t>(ids.size());
}

void decodeSpecConstant(const SpvReflectSpecializationConstant& constant,
                        std::vector<vk::SpecializationMapEntry>& entries) {
    if (constant.constant_id >= entries.size()) {
        throw std::runtime_error(
            "Specialization constant IDs >= the number of specialization constants present is not supported!");
    }
    entries[constant.constant_id] = vk::SpecializationMapEntry(constant.constant_id, 4 * constant.constant_id, 4);
}
