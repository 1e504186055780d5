#include "vorn-spv-reflection.hpp"

#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

namespace {

// The smallest SPIR-V module is its 5-word header; anything shorter is refused before parsing.
constexpr size_t SPIRV_HEADER_WORDS = 5;

struct ReflectModuleRelease {
    void operator()(SpvReflectShaderModule* module) const { spvReflectDestroyShaderModule(module); }
};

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

}  // namespace

void inferShaderInfo(const std::vector<uint32_t>& shaderBinary, const std::string& entryPoint,
                     std::vector<std::vector<vk::DescriptorSetLayoutBinding>>& descriptorSetsBindings,
                     uint32_t& pushConstantBlockCount, uint32_t& pushConstantBlockOffset,
                     uint32_t& pushConstantBlockSize,
                     std::vector<vk::SpecializationMapEntry>& specConstEntries) {
    if (shaderBinary.size() < SPIRV_HEADER_WORDS) {
        throw std::runtime_error("SPIR-V code must hold at least 5 words!");
    }

    SpvReflectShaderModule module{};
    const SpvReflectResult parsed =
        spvReflectCreateShaderModule(shaderBinary.size() * sizeof(uint32_t), shaderBinary.data(), &module);
    if (parsed != SPV_REFLECT_RESULT_SUCCESS) {
        std::cout << "spv error code: " << parsed << std::endl;
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    const std::unique_ptr<SpvReflectShaderModule, ReflectModuleRelease> release(&module);

    const SpvReflectEntryPoint* entry = spvReflectGetEntryPoint(&module, entryPoint.c_str());
    if (entry == nullptr) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    if (entry->shader_stage != SPV_REFLECT_SHADER_STAGE_COMPUTE_BIT) {
        throw std::runtime_error("entry point is not a compute shader!");
    }
    const auto stageFlags = static_cast<vk::ShaderStageFlags>(entry->shader_stage);

    if (spvReflectEnumerateEntryPointPushConstantBlocks(&module, entryPoint.c_str(), &pushConstantBlockCount,
                                                        nullptr) != SPV_REFLECT_RESULT_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    std::vector<SpvReflectBlockVariable*> blocks(pushConstantBlockCount);
    if (spvReflectEnumerateEntryPointPushConstantBlocks(&module, entryPoint.c_str(), &pushConstantBlockCount,
                                                        blocks.data()) != SPV_REFLECT_RESULT_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed this time!");
    }
    for (const SpvReflectBlockVariable* block : blocks) {
        decodePushConstantBlock(*block, pushConstantBlockOffset, pushConstantBlockSize);
    }
    // Vulkan's push-constant ranges start and end on multiples of 4 bytes.
    if (pushConstantBlockCount > 0 && (pushConstantBlockOffset % 4 != 0 || pushConstantBlockSize % 4 != 0)) {
        throw std::runtime_error("push-constant block offset and size must be multiples of 4 bytes!");
    }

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
        specConstEntries.resize(getTrueSpecConstCount(constants));
        for (const SpvReflectSpecializationConstant* constant : constants) {
            if (constant == nullptr) {
                throw std::runtime_error("Encountered null reflection spec constant!");
            }
            checkSpecConstantWidth(*constant);
            decodeSpecConstant(*constant, specConstEntries);
        }
    }

    // Once the module parsed and the entry point exists, neither enumeration can fail.
    uint32_t bindingCount = 0;
    spvReflectEnumerateEntryPointDescriptorBindings(&module, entryPoint.c_str(), &bindingCount, nullptr);
    std::vector<SpvReflectDescriptorBinding*> bindings(bindingCount);
    spvReflectEnumerateEntryPointDescriptorBindings(&module, entryPoint.c_str(), &bindingCount, bindings.data());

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
    descriptorSetsBindings.resize(setNumbers.size());
    for (const SpvReflectDescriptorBinding* binding : bindings) {
        descriptorSetsBindings[binding->set].emplace_back(
            binding->binding, static_cast<vk::DescriptorType>(binding->descriptor_type), binding->count,
            stageFlags, nullptr);
    }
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
