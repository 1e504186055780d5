#include "vorn-spv-reflection.hpp"

#include "vorn-pipeline-interface.hpp"
#include "vorn-spv-validation.hpp"

#include <spirv-tools/libspirv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

struct ReflectModuleRelease {
    void operator()(SpvReflectShaderModule* module) const { spvReflectDestroyShaderModule(module); }
};

// A value SPIRV-Reflect takes for "not decorated", so a set or binding number it cannot tell apart.
constexpr uint32_t UNDECORATED = 0xFFFFFFFF;

// The words with decoration groups resolved, since SPIRV-Reflect resolves none: each decoration of a
// group becomes an OpDecorate of every OpGroupDecorate target, or an OpMemberDecorate of every
// OpGroupMemberDecorate member; the groups, their decorations and their names go. Only OpDecorate
// can decorate a group, and a group decorates no group. The words passed the validator, so every
// instruction has a word count and its operands.
std::vector<uint32_t> withoutDecorationGroups(const std::vector<uint32_t>& words) {
    std::map<uint32_t, std::vector<std::vector<uint32_t>>> groupDecorations;
    for (size_t index = 5; index < words.size(); index += words[index] >> 16) {
        if ((words[index] & 0xFFFF) == SpvOpDecorationGroup) groupDecorations[words[index + 1]];
    }
    if (groupDecorations.empty()) return words;
    const auto namesGroup = [&groupDecorations](uint32_t opcode, const uint32_t* instruction) {
        return (opcode == SpvOpDecorationGroup || opcode == SpvOpDecorate || opcode == SpvOpName) &&
               groupDecorations.count(instruction[1]) != 0;
    };
    // A group's decorations come before the group, and its uses after it.
    for (size_t index = 5; index < words.size(); index += words[index] >> 16) {
        if ((words[index] & 0xFFFF) != SpvOpDecorate) continue;
        const auto group = groupDecorations.find(words[index + 1]);
        if (group != groupDecorations.end()) {
            group->second.emplace_back(words.begin() + index + 2, words.begin() + index + (words[index] >> 16));
        }
    }
    std::vector<uint32_t> flat(words.begin(), words.begin() + 5);
    for (size_t index = 5; index < words.size();) {
        const uint32_t count = words[index] >> 16;
        const uint32_t opcode = words[index] & 0xFFFF;
        const uint32_t* instruction = words.data() + index;
        index += count;
        if (opcode == SpvOpGroupDecorate || opcode == SpvOpGroupMemberDecorate) {
            const bool members = opcode == SpvOpGroupMemberDecorate;
            const uint32_t step = members ? 2 : 1;
            for (uint32_t target = 2; target + step <= count; target += step) {
                for (const std::vector<uint32_t>& decoration : groupDecorations.at(instruction[1])) {
                    const uint32_t decorationCount = static_cast<uint32_t>(decoration.size()) + 1 + step;
                    flat.push_back((decorationCount << 16) | (members ? SpvOpMemberDecorate : SpvOpDecorate));
                    flat.insert(flat.end(), instruction + target, instruction + target + step);
                    flat.insert(flat.end(), decoration.begin(), decoration.end());
                }
            }
            continue;
        }
        if (!namesGroup(opcode, instruction)) flat.insert(flat.end(), instruction, instruction + count);
    }
    return flat;
}

// One instruction as the body cut sees it. `ids` lists the ids a module-scope instruction names,
// its result among them; the kept instructions of functions name none that the cut removes.
struct CutInstruction {
    size_t offset = 0;
    uint32_t count = 0;
    uint32_t opcode = 0;
    bool keptByCut = true;
    std::vector<uint32_t> ids;
};

// What the cut takes from a module: its instructions, and the ids that leave with it: the results
// of cut body instructions, and the non-semantic instruction sets with what they define, which
// may name body ids and of which SPIRV-Reflect reads nothing.
struct CutPlan {
    const uint32_t* words = nullptr;
    std::vector<CutInstruction> instructions;
    std::set<uint32_t> removed;
    std::set<uint32_t> nonSemanticSets;
    bool inFunction = false;
    bool labelKept = false;
};

bool namesAnId(spv_operand_type_t type) {
    return type == SPV_OPERAND_TYPE_ID || type == SPV_OPERAND_TYPE_TYPE_ID || type == SPV_OPERAND_TYPE_RESULT_ID ||
           type == SPV_OPERAND_TYPE_MEMORY_SEMANTICS_ID || type == SPV_OPERAND_TYPE_SCOPE_ID;
}

spv_result_t planInstruction(void* userData, const spv_parsed_instruction_t* parsed) {
    CutPlan& plan = *static_cast<CutPlan*>(userData);
    CutInstruction& instruction = plan.instructions.emplace_back();
    instruction.offset = static_cast<size_t>(parsed->words - plan.words);
    instruction.count = parsed->num_words;
    instruction.opcode = parsed->opcode;
    if (parsed->opcode == SpvOpFunction) {
        plan.inFunction = true;
        plan.labelKept = false;
    }
    if (plan.inFunction) {
        const bool firstLabel = parsed->opcode == SpvOpLabel && !plan.labelKept;
        plan.labelKept = plan.labelKept || firstLabel;
        instruction.keptByCut = firstLabel || parsed->opcode == SpvOpFunction ||
                                parsed->opcode == SpvOpFunctionParameter || parsed->opcode == SpvOpFunctionEnd;
        if (!instruction.keptByCut && parsed->result_id != 0) plan.removed.insert(parsed->result_id);
        if (parsed->opcode == SpvOpFunctionEnd) plan.inFunction = false;
        return SPV_SUCCESS;
    }
    for (uint16_t i = 0; i < parsed->num_operands; ++i) {
        if (namesAnId(parsed->operands[i].type)) instruction.ids.push_back(parsed->words[parsed->operands[i].offset]);
    }
    if (parsed->opcode == SpvOpExtInstImport &&
        literalString(*parsed, parsed->operands[1]).rfind("NonSemantic.", 0) == 0) {
        plan.nonSemanticSets.insert(parsed->result_id);
        plan.removed.insert(parsed->result_id);
    }
    if ((parsed->opcode == SpvOpExtInst || parsed->opcode == SpvOpExtInstWithForwardRefsKHR) &&
        plan.nonSemanticSets.count(parsed->words[3]) != 0) {
        plan.removed.insert(parsed->result_id);
    }
    return SPV_SUCCESS;
}

// The words with each function body cut to its first label and OpUnreachable, for SPIRV-Reflect:
// what it is asked for (the module's descriptor bindings, push blocks and specialization constants)
// lies outside the bodies, and its own use analysis of them, which asserts on some valid code, is
// replaced by `variablesUsedFrom`. SPIRV-Reflect refuses a module whose names or decorations target
// ids it cannot find, so every module-scope instruction that names a cut id goes with the bodies.
std::vector<uint32_t> withoutFunctionBodies(const std::vector<uint32_t>& words) {
    CutPlan plan;
    plan.words = words.data();
    const std::unique_ptr<spv_context_t, SpirvContextRelease> context(spvContextCreate(SPV_ENV_VULKAN_1_3));
    if (spvBinaryParse(context.get(), &plan, words.data(), words.size(), nullptr, planInstruction, nullptr) !=
        SPV_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    std::vector<uint32_t> kept(words.begin(), words.begin() + 5);
    bool labelKept = false;
    for (const CutInstruction& instruction : plan.instructions) {
        if (!instruction.keptByCut ||
            std::any_of(instruction.ids.begin(), instruction.ids.end(),
                        [&plan](uint32_t id) { return plan.removed.count(id) != 0; })) {
            continue;
        }
        // Of a function's labels only its first gets here.
        labelKept = labelKept || instruction.opcode == SpvOpLabel;
        if (instruction.opcode == SpvOpFunctionEnd && labelKept) {
            kept.push_back((1u << 16) | SpvOpUnreachable);
            labelKept = false;
        }
        kept.insert(kept.end(), words.begin() + instruction.offset,
                    words.begin() + instruction.offset + instruction.count);
    }
    return kept;
}

// A WorkgroupSize built-in overrides the entry point's execution mode, LocalSize with literals or
// LocalSizeId with constants; the constants are evaluated once a pipeline's data are known.
WorkgroupSizeSource reflectWorkgroupSize(const ModuleWalk& walk, uint32_t functionId) {
    WorkgroupSizeSource source;
    if (walk.workgroupSizeBuiltIn) {
        for (uint32_t axis = 0; axis < 3; ++axis) source[axis] = {std::nullopt, *walk.workgroupSizeBuiltIn, axis};
    } else if (const auto ids = walk.localSizeIds.find(functionId); ids != walk.localSizeIds.end()) {
        for (size_t axis = 0; axis < 3; ++axis) source[axis] = {std::nullopt, ids->second[axis], 0};
    } else if (const auto literal = walk.localSizes.find(functionId); literal != walk.localSizes.end()) {
        for (size_t axis = 0; axis < 3; ++axis) source[axis] = {literal->second[axis], 0, 0};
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

// The module-wide lists of SPIRV-Reflect, of which an entry point takes what it uses.
struct ReflectedLists {
    std::vector<SpvReflectDescriptorBinding*> bindings;
    std::vector<SpvReflectBlockVariable*> pushBlocks;
};

ReflectedLists reflectLists(SpvReflectShaderModule& module) {
    ReflectedLists lists;
    uint32_t count = 0;
    if (spvReflectEnumerateDescriptorBindings(&module, &count, nullptr) != SPV_REFLECT_RESULT_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    lists.bindings.resize(count);
    if (spvReflectEnumerateDescriptorBindings(&module, &count, lists.bindings.data()) != SPV_REFLECT_RESULT_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    if (spvReflectEnumeratePushConstantBlocks(&module, &count, nullptr) != SPV_REFLECT_RESULT_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    lists.pushBlocks.resize(count);
    if (spvReflectEnumeratePushConstantBlocks(&module, &count, lists.pushBlocks.data()) !=
        SPV_REFLECT_RESULT_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    return lists;
}

// The set layouts of the variables an entry point uses. Variables that share a set and binding
// number are one binding, so they must agree on its descriptor type.
std::vector<std::vector<vk::DescriptorSetLayoutBinding>> layoutBindings(const ModuleWalk& walk,
                                                                        const ReflectedLists& lists,
                                                                        const std::set<uint32_t>& used) {
    for (const uint32_t variable : used) {
        const auto set = walk.sets.find(variable);
        const auto binding = walk.bindings.find(variable);
        if ((set != walk.sets.end() && set->second == UNDECORATED) ||
            (binding != walk.bindings.end() && binding->second == UNDECORATED)) {
            throw std::runtime_error("descriptor set and binding numbers must be below 4294967295!");
        }
    }
    std::map<std::pair<uint32_t, uint32_t>, const SpvReflectDescriptorBinding*> bySetAndBinding;
    for (const SpvReflectDescriptorBinding* binding : lists.bindings) {
        if (used.count(binding->spirv_id) == 0) continue;
        const auto [place, added] = bySetAndBinding.emplace(std::make_pair(binding->set, binding->binding), binding);
        if (!added && place->second->descriptor_type != binding->descriptor_type) {
            throw std::runtime_error("variables that share set " + std::to_string(binding->set) + " binding " +
                                     std::to_string(binding->binding) + " must have the same descriptor type!");
        }
    }
    std::set<uint32_t> setNumbers;
    for (const auto& [numbers, binding] : bySetAndBinding) setNumbers.insert(numbers.first);
    std::vector<std::vector<vk::DescriptorSetLayoutBinding>> sets(setNumbers.size());
    for (const auto& [numbers, binding] : bySetAndBinding) {
        checkBindingShape(*binding, setNumbers.size());
        sets[numbers.first].emplace_back(numbers.second, static_cast<vk::DescriptorType>(binding->descriptor_type),
                                         binding->count, vk::ShaderStageFlagBits::eCompute, nullptr);
    }
    return sets;
}

// Lavapipe crashes at dispatch on an Input variable of a compute shader that no built-in fills.
void refuseNonBuiltInInputs(const ModuleWalk& walk, const EntryPointDeclaration& declaration,
                            const std::set<uint32_t>& used) {
    std::set<uint32_t> candidates(declaration.interface.begin(), declaration.interface.end());
    candidates.insert(used.begin(), used.end());
    for (const uint32_t id : candidates) {
        const auto variable = walk.globals.find(id);
        if (variable == walk.globals.end() || variable->second.storageClass != SpvStorageClassInput) continue;
        if (walk.builtIns.count(id) != 0 || walk.builtInStructs.contains(walk.types.pointee(variable->second.pointerTypeId))) {
            continue;
        }
        throw std::runtime_error("Input variable %" + std::to_string(id) +
                                 " of a compute entry point is not a built-in, so nothing fills it!");
    }
}

// The parts of one compute entry point; throws std::runtime_error with what makes it unusable.
EntryPointInterface reflectEntryPoint(const ModuleWalk& walk, const ReflectedLists& lists,
                                      const EntryPointDeclaration& declaration) {
    EntryPointInterface interface;
    interface.name = declaration.name;
    interface.workgroupSize = reflectWorkgroupSize(walk, declaration.functionId);

    const std::set<uint32_t> used = variablesUsedFrom(walk, declaration.functionId);
    refuseNonBuiltInInputs(walk, declaration, used);
    std::set<uint32_t> declared(declaration.interface.begin(), declaration.interface.end());
    declared.insert(used.begin(), used.end());
    for (const uint32_t id : declared) {
        const auto variable = walk.globals.find(id);
        if (variable != walk.globals.end() && variable->second.storageClass == SpvStorageClassWorkgroup) {
            interface.workgroupVariableTypes.push_back(walk.types.pointee(variable->second.pointerTypeId));
        }
    }
    for (const SpvReflectBlockVariable* block : lists.pushBlocks) {
        if (used.count(block->spirv_id) == 0) continue;
        ++interface.pushCount;
        interface.pushBlockType = walk.types.pointee(walk.globals.at(block->spirv_id).pointerTypeId);
    }
    for (const uint32_t function : functionsReachedFrom(walk, declaration.functionId)) {
        if (const auto mulAdds = walk.functionMulAdds.find(function); mulAdds != walk.functionMulAdds.end()) {
            interface.mulAdds.insert(interface.mulAdds.end(), mulAdds->second.begin(), mulAdds->second.end());
        }
    }
    interface.sets = layoutBindings(walk, lists, used);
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
    ModuleInterface interface(SpecConstantEvaluator{validatedWords});
    const std::vector<uint32_t> words = withoutDecorationGroups(validatedWords);
    ModuleWalk walk = walkModule(words);
    const std::vector<uint32_t> declarations = withoutFunctionBodies(words);
    SpvReflectShaderModule module{};
    if (spvReflectCreateShaderModule(declarations.size() * sizeof(uint32_t), declarations.data(), &module) !=
        SPV_REFLECT_RESULT_SUCCESS) {
        interface.refusal = "SPIR-V reflection failed!";
        return interface;
    }
    const std::unique_ptr<SpvReflectShaderModule, ReflectModuleRelease> release(&module);

    ReflectedLists lists;
    try {
        lists = reflectLists(module);
        interface.specEntries = reflectSpecConstants(module);
    } catch (const std::runtime_error& e) {
        interface.refusal = e.what();
    }
    for (const EntryPointDeclaration& declaration : walk.entryPoints) {
        if (declaration.model != SpvExecutionModelGLCompute) {
            interface.otherEntryPoints.push_back(declaration.name);
            continue;
        }
        try {
            interface.computeEntryPoints.push_back(reflectEntryPoint(walk, lists, declaration));
        } catch (const std::runtime_error& e) {
            EntryPointInterface& refused = interface.computeEntryPoints.emplace_back();
            refused.name = declaration.name;
            refused.refusal = e.what();
        }
    }
    for (const auto& [typeId, words] : walk.types.types) {
        if ((words[0] & 0xFFFF) == SpvOpTypeArray && words.size() > 3) interface.arrayLengths.emplace_back(typeId, words[3]);
    }
    interface.cooperativeMatrices = std::move(walk.cooperativeMatrices);
    interface.types = std::move(walk.types);
    return interface;
}

void inferShaderInfo(const std::vector<uint32_t>& shaderBinary, const std::string& entryPoint,
                     std::vector<std::vector<vk::DescriptorSetLayoutBinding>>& descriptorSetsBindings,
                     uint32_t& pushConstantBlockCount, uint32_t& pushConstantBlockOffset,
                     uint32_t& pushConstantBlockSize,
                     std::vector<vk::SpecializationMapEntry>& specConstEntries) {
    // Block layouts change no offset that reflection reads from the decorations, so the loosest will do.
    validateSpirv(shaderBinary, SpirvBlockLayouts{.scalarBlockLayout = true, .uniformBufferStandardLayout = true});
    const ModuleInterface module = reflectModule(shaderBinary);
    const EntryPointInterface& entry = module.computeEntryPoint(entryPoint);
    descriptorSetsBindings = entry.sets;
    pushConstantBlockCount = entry.pushCount;
    if (entry.pushCount > 0) {
        const PipelineInterface defaults = specializeEntryPoint(module, entry, {});
        checkPushRangeAligned(defaults);
        pushConstantBlockOffset = defaults.pushOffset;
        pushConstantBlockSize = defaults.pushSize;
    }
    if (!module.specEntries.empty()) specConstEntries = module.specEntries;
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
