#include "vorn-spv-reflection.hpp"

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

struct ContextRelease {
    void operator()(spv_context context) const { spvContextDestroy(context); }
};

// A value SPIRV-Reflect takes for "not decorated", so a set or binding number it cannot tell apart.
constexpr uint32_t UNDECORATED = 0xFFFFFFFF;

struct EntryPointDeclaration {
    SpvExecutionModel model = SpvExecutionModelMax;
    uint32_t functionId = 0;
    std::string name;
    std::vector<uint32_t> interface;
};

struct GlobalVariable {
    uint32_t pointerTypeId = 0;
    SpvStorageClass storageClass = SpvStorageClassMax;
    std::optional<uint32_t> initializer;
};

// What one pass over the words reads for the use analysis: the entry points, the module-scope
// variables with their decorations, and the ids each function refers to. A binding belongs to an
// entry point when a function it reaches names the variable in any operand, whole-variable loads,
// stores and copies included.
struct ModuleWalk {
    std::vector<EntryPointDeclaration> entryPoints;
    std::map<uint32_t, GlobalVariable> globals;
    std::map<uint32_t, uint32_t> sets;
    std::map<uint32_t, uint32_t> bindings;
    // Ids decorated as built-ins, and structures with a member decorated so.
    std::set<uint32_t> builtIns;
    std::set<uint32_t> builtInStructs;
    // Type declarations by result id, their layout decorations, and the values of 32-bit constants.
    std::map<uint32_t, std::vector<uint32_t>> types;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> memberOffsets;
    std::map<uint32_t, uint32_t> arrayStrides;
    std::map<uint32_t, uint32_t> constants;
    // What the workgroup size may come from: each entry function's LocalSize or LocalSizeId, and the
    // WorkgroupSize built-in.
    std::map<uint32_t, std::array<uint32_t, 3>> localSizes;
    std::map<uint32_t, std::array<uint32_t, 3>> localSizeIds;
    std::optional<uint32_t> workgroupSizeBuiltIn;
    std::map<uint32_t, std::set<uint32_t>> functionUses;
    uint32_t currentFunction = 0;
};

std::string literalString(const spv_parsed_instruction_t& instruction, const spv_parsed_operand_t& operand) {
    const char* text = reinterpret_cast<const char*>(instruction.words + operand.offset);
    return std::string(text, strnlen(text, operand.num_words * sizeof(uint32_t)));
}

spv_result_t walkInstruction(void* userData, const spv_parsed_instruction_t* instruction) {
    ModuleWalk& walk = *static_cast<ModuleWalk*>(userData);
    const uint32_t* words = instruction->words;
    switch (instruction->opcode) {
        case SpvOpEntryPoint: {
            EntryPointDeclaration& entry = walk.entryPoints.emplace_back();
            entry.model = static_cast<SpvExecutionModel>(words[1]);
            entry.functionId = words[2];
            entry.name = literalString(*instruction, instruction->operands[2]);
            for (uint16_t i = 3; i < instruction->num_operands; ++i) {
                entry.interface.push_back(words[instruction->operands[i].offset]);
            }
            return SPV_SUCCESS;
        }
        case SpvOpDecorate:
            if (instruction->num_words == 4 && words[2] == SpvDecorationDescriptorSet) walk.sets[words[1]] = words[3];
            if (instruction->num_words == 4 && words[2] == SpvDecorationBinding) walk.bindings[words[1]] = words[3];
            if (instruction->num_words == 4 && words[2] == SpvDecorationArrayStride) {
                walk.arrayStrides[words[1]] = words[3];
            }
            if (words[2] == SpvDecorationBuiltIn) walk.builtIns.insert(words[1]);
            if (instruction->num_words == 4 && words[2] == SpvDecorationBuiltIn &&
                words[3] == SpvBuiltInWorkgroupSize) {
                walk.workgroupSizeBuiltIn = words[1];
            }
            return SPV_SUCCESS;
        case SpvOpExecutionMode:
            if (instruction->num_words == 6 && words[2] == SpvExecutionModeLocalSize) {
                walk.localSizes[words[1]] = {words[3], words[4], words[5]};
            }
            return SPV_SUCCESS;
        case SpvOpExecutionModeId:
            if (instruction->num_words == 6 && words[2] == SpvExecutionModeLocalSizeId) {
                walk.localSizeIds[words[1]] = {words[3], words[4], words[5]};
            }
            return SPV_SUCCESS;
        case SpvOpMemberDecorate:
            if (instruction->num_words == 5 && words[3] == SpvDecorationOffset) {
                walk.memberOffsets[{words[1], words[2]}] = words[4];
            }
            if (words[3] == SpvDecorationBuiltIn) walk.builtInStructs.insert(words[1]);
            return SPV_SUCCESS;
        case SpvOpConstant:
            if (instruction->num_words == 4) walk.constants[words[2]] = words[3];
            return SPV_SUCCESS;
        case SpvOpTypeInt:
        case SpvOpTypeFloat:
        case SpvOpTypeBool:
        case SpvOpTypeVector:
        case SpvOpTypeMatrix:
        case SpvOpTypeArray:
        case SpvOpTypeRuntimeArray:
        case SpvOpTypeStruct:
        case SpvOpTypePointer:
            walk.types[words[1]].assign(words, words + instruction->num_words);
            return SPV_SUCCESS;
        case SpvOpFunction:
            walk.currentFunction = words[2];
            walk.functionUses[walk.currentFunction];
            return SPV_SUCCESS;
        case SpvOpFunctionEnd:
            walk.currentFunction = 0;
            return SPV_SUCCESS;
        case SpvOpVariable:
            if (walk.currentFunction == 0) {
                GlobalVariable& variable = walk.globals[words[2]];
                variable.pointerTypeId = words[1];
                variable.storageClass = static_cast<SpvStorageClass>(words[3]);
                if (instruction->num_words > 4) variable.initializer = words[4];
                return SPV_SUCCESS;
            }
            break;
        default:
            break;
    }
    if (walk.currentFunction != 0) {
        std::set<uint32_t>& uses = walk.functionUses[walk.currentFunction];
        for (uint16_t i = 0; i < instruction->num_operands; ++i) {
            if (instruction->operands[i].type == SPV_OPERAND_TYPE_ID) uses.insert(words[instruction->operands[i].offset]);
        }
    }
    return SPV_SUCCESS;
}

ModuleWalk walkModule(const std::vector<uint32_t>& words) {
    ModuleWalk walk;
    const std::unique_ptr<spv_context_t, ContextRelease> context(spvContextCreate(SPV_ENV_VULKAN_1_3));
    if (spvBinaryParse(context.get(), &walk, words.data(), words.size(), nullptr, walkInstruction, nullptr) !=
        SPV_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    return walk;
}

// The module-scope variables that the functions reachable from `functionId` name, and those their
// initializers name in turn.
std::set<uint32_t> variablesUsedFrom(const ModuleWalk& walk, uint32_t functionId) {
    std::set<uint32_t> functions{functionId};
    std::vector<uint32_t> pending{functionId};
    std::set<uint32_t> variables;
    std::vector<uint32_t> pendingVariables;
    while (!pending.empty()) {
        const uint32_t function = pending.back();
        pending.pop_back();
        const auto uses = walk.functionUses.find(function);
        if (uses == walk.functionUses.end()) continue;
        for (const uint32_t id : uses->second) {
            if (walk.functionUses.count(id) != 0 && functions.insert(id).second) pending.push_back(id);
            if (walk.globals.count(id) != 0 && variables.insert(id).second) pendingVariables.push_back(id);
        }
    }
    while (!pendingVariables.empty()) {
        const GlobalVariable& variable = walk.globals.at(pendingVariables.back());
        pendingVariables.pop_back();
        if (variable.initializer && walk.globals.count(*variable.initializer) != 0 &&
            variables.insert(*variable.initializer).second) {
            pendingVariables.push_back(*variable.initializer);
        }
    }
    return variables;
}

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
    const std::unique_ptr<spv_context_t, ContextRelease> context(spvContextCreate(SPV_ENV_VULKAN_1_3));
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

// The bytes a value of `typeId` spans in an explicitly laid out block, in 64 bits so that offsets
// near 2^32 do not wrap. An array whose length is not a plain constant counts as one element.
uint64_t laidOutSize(const ModuleWalk& walk, uint32_t typeId, int depth = 0) {
    const auto type = walk.types.find(typeId);
    if (type == walk.types.end() || depth > 64) return 0;
    const std::vector<uint32_t>& words = type->second;
    switch (words[0] & 0xFFFF) {
        case SpvOpTypeInt:
        case SpvOpTypeFloat:
            return words[2] / 8;
        case SpvOpTypeBool:
            return 4;
        case SpvOpTypeVector:
        case SpvOpTypeMatrix:
            return uint64_t{words[3]} * laidOutSize(walk, words[2], depth + 1);
        case SpvOpTypeArray: {
            const auto length = walk.constants.find(words[3]);
            const auto stride = walk.arrayStrides.find(typeId);
            const uint64_t element =
                stride != walk.arrayStrides.end() ? stride->second : laidOutSize(walk, words[2], depth + 1);
            return (length != walk.constants.end() ? length->second : 1) * element;
        }
        case SpvOpTypeStruct: {
            uint64_t end = 0;
            for (uint32_t member = 0; member + 2 < words.size(); ++member) {
                const auto offset = walk.memberOffsets.find({typeId, member});
                const uint64_t start = offset != walk.memberOffsets.end() ? offset->second : 0;
                end = std::max(end, start + laidOutSize(walk, words[member + 2], depth + 1));
            }
            return end;
        }
        default:
            return 0;
    }
}

// The pointee of a module-scope variable's pointer type.
uint32_t pointeeOf(const ModuleWalk& walk, const GlobalVariable& variable) {
    const auto pointer = walk.types.find(variable.pointerTypeId);
    return pointer != walk.types.end() && pointer->second.size() > 3 ? pointer->second[3] : 0;
}

// The Workgroup storage a value of `typeId` takes, without explicit layout: members and elements
// packed one after another.
std::vector<WorkgroupStorageTerm> storageTerms(const ModuleWalk& walk, uint32_t typeId, int depth = 0) {
    const auto type = walk.types.find(typeId);
    if (type == walk.types.end() || depth > 64) return {};
    const std::vector<uint32_t>& words = type->second;
    switch (words[0] & 0xFFFF) {
        case SpvOpTypeInt:
        case SpvOpTypeFloat:
            return {{words[2] / 8, {}}};
        case SpvOpTypeBool:
            return {{4, {}}};
        case SpvOpTypeVector:
        case SpvOpTypeMatrix: {
            std::vector<WorkgroupStorageTerm> terms = storageTerms(walk, words[2], depth + 1);
            for (WorkgroupStorageTerm& term : terms) term.bytes *= words[3];
            return terms;
        }
        case SpvOpTypeArray: {
            std::vector<WorkgroupStorageTerm> terms = storageTerms(walk, words[2], depth + 1);
            const WorkgroupDimension length{std::nullopt, words[3], 0};
            for (WorkgroupStorageTerm& term : terms) term.lengths.push_back(length);
            return terms;
        }
        case SpvOpTypeStruct: {
            std::vector<WorkgroupStorageTerm> terms;
            for (size_t member = 2; member < words.size(); ++member) {
                for (WorkgroupStorageTerm& term : storageTerms(walk, words[member], depth + 1)) {
                    terms.push_back(std::move(term));
                }
            }
            return terms;
        }
        default:
            return {};
    }
}

// Lavapipe crashes at dispatch on an Input variable of a compute shader that no built-in fills.
void refuseNonBuiltInInputs(const ModuleWalk& walk, const EntryPointDeclaration& declaration,
                            const std::set<uint32_t>& used) {
    std::set<uint32_t> candidates(declaration.interface.begin(), declaration.interface.end());
    candidates.insert(used.begin(), used.end());
    for (const uint32_t id : candidates) {
        const auto variable = walk.globals.find(id);
        if (variable == walk.globals.end() || variable->second.storageClass != SpvStorageClassInput) continue;
        if (walk.builtIns.count(id) != 0 || walk.builtInStructs.count(pointeeOf(walk, variable->second)) != 0) {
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
        if (variable == walk.globals.end() || variable->second.storageClass != SpvStorageClassWorkgroup) continue;
        for (WorkgroupStorageTerm& term : storageTerms(walk, pointeeOf(walk, variable->second))) {
            interface.workgroupStorage.push_back(std::move(term));
        }
    }
    for (const SpvReflectBlockVariable* block : lists.pushBlocks) {
        if (used.count(block->spirv_id) == 0) continue;
        ++interface.pushCount;
        decodePushConstantBlock(*block, interface.pushOffset, interface.pushSize);
        interface.pushEnd = laidOutSize(walk, pointeeOf(walk, walk.globals.at(block->spirv_id)));
    }
    // Vulkan's push-constant ranges start and end on multiples of 4 bytes.
    if (interface.pushCount > 0 && (interface.pushOffset % 4 != 0 || interface.pushSize % 4 != 0)) {
        throw std::runtime_error("push-constant block offset and size must be multiples of 4 bytes!");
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
    ModuleInterface interface(SpecConstantFolder{validatedWords});
    const std::vector<uint32_t> words = withoutDecorationGroups(validatedWords);
    const ModuleWalk walk = walkModule(words);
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
        pushConstantBlockOffset = entry.pushOffset;
        pushConstantBlockSize = entry.pushSize;
    }
    if (!module.specEntries.empty()) specConstEntries = module.specEntries;
}

namespace {

// The value of each dimension once `specData` is applied; nothing for one that cannot be evaluated.
// The folder gets all the constants of one call at once, so the call folds the module at most once.
std::vector<std::optional<uint64_t>> resolveDimensions(const std::vector<const WorkgroupDimension*>& dimensions,
                                                       const std::vector<uint8_t>& specData,
                                                       const SpecConstantFolder& constants) {
    std::vector<uint32_t> ids;
    for (const WorkgroupDimension* dimension : dimensions) {
        if (!dimension->literal) ids.push_back(dimension->constantId);
    }
    const std::vector<ConstantValue> evaluated =
        ids.empty() ? std::vector<ConstantValue>{} : constants.evaluate(ids, specData);
    std::vector<std::optional<uint64_t>> values;
    size_t next = 0;
    for (const WorkgroupDimension* dimension : dimensions) {
        if (dimension->literal) {
            values.emplace_back(*dimension->literal);
            continue;
        }
        const ConstantValue& value = evaluated[next++];
        if (value && dimension->component < value->size()) {
            values.emplace_back((*value)[dimension->component]);
        } else {
            values.emplace_back();
        }
    }
    return values;
}

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
    return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

}  // namespace

std::optional<std::array<uint32_t, 3>> resolveWorkgroupSize(const WorkgroupSizeSource& source,
                                                            const std::vector<uint8_t>& specData,
                                                            const SpecConstantFolder& constants) {
    const std::vector<std::optional<uint64_t>> values =
        resolveDimensions({&source[0], &source[1], &source[2]}, specData, constants);
    std::array<uint32_t, 3> size{};
    for (size_t axis = 0; axis < 3; ++axis) {
        if (!values[axis] || *values[axis] > UINT32_MAX) return std::nullopt;
        size[axis] = static_cast<uint32_t>(*values[axis]);
    }
    return size;
}

void checkWorkgroupFits(const std::array<uint32_t, 3>& size, const vk::PhysicalDeviceLimits& limits) {
    uint64_t invocations = 1;
    for (size_t axis = 0; axis < 3; ++axis) {
        if (size[axis] == 0 || size[axis] > limits.maxComputeWorkGroupSize[axis]) {
            throw std::runtime_error("local size does not fit the device's workgroup limits!");
        }
        invocations *= size[axis];
    }
    if (invocations > limits.maxComputeWorkGroupInvocations) {
        throw std::runtime_error("local size does not fit the device's workgroup limits!");
    }
}

void checkEntryPointLimits(const EntryPointInterface& entry, const std::vector<uint8_t>& specData,
                           const vk::PhysicalDeviceLimits& limits, const SpecConstantFolder& constants) {
    if (entry.sets.size() > limits.maxBoundDescriptorSets) {
        throw std::runtime_error("entry point uses " + std::to_string(entry.sets.size()) +
                                 " descriptor sets, more than the device can bind (" +
                                 std::to_string(limits.maxBoundDescriptorSets) + ")!");
    }
    const uint64_t pushConstantEnd = uint64_t{entry.pushOffset} + entry.pushSize;
    if (pushConstantEnd > limits.maxPushConstantsSize) {
        throw std::runtime_error("push-constant block ends at byte " + std::to_string(pushConstantEnd) +
                                 ", beyond the device's limit of " + std::to_string(limits.maxPushConstantsSize) +
                                 " bytes!");
    }
    // Member offsets near 2^32 wrap in the reflected size, which then looks small.
    if (entry.pushEnd > limits.maxPushConstantsSize) {
        throw std::runtime_error("push-constant block members end at byte " + std::to_string(entry.pushEnd) +
                                 ", beyond the device's limit of " + std::to_string(limits.maxPushConstantsSize) +
                                 " bytes!");
    }
    // A size that cannot be evaluated here is refused: it may be 0 once the driver folds it, which
    // crashes it like any other size beyond the limits.
    const std::optional<std::array<uint32_t, 3>> workgroupSize = resolveWorkgroupSize(entry.workgroupSize, specData, constants);
    if (!workgroupSize) throw std::runtime_error("local size does not fit the device's workgroup limits!");
    checkWorkgroupFits(*workgroupSize, limits);
    const std::optional<uint64_t> shared = resolveWorkgroupStorage(entry.workgroupStorage, specData, constants);
    if (!shared) {
        throw std::runtime_error("the entry point's Workgroup storage has an array length that cannot be evaluated!");
    }
    if (*shared > limits.maxComputeSharedMemorySize) {
        throw std::runtime_error("entry point uses " + std::to_string(*shared) +
                                 " bytes of Workgroup storage, more than the device's limit of " +
                                 std::to_string(limits.maxComputeSharedMemorySize) + " bytes!");
    }
}

std::optional<uint64_t> resolveWorkgroupStorage(const std::vector<WorkgroupStorageTerm>& terms,
                                                const std::vector<uint8_t>& specData,
                                                const SpecConstantFolder& constants) {
    std::vector<const WorkgroupDimension*> lengths;
    for (const WorkgroupStorageTerm& term : terms) {
        for (const WorkgroupDimension& length : term.lengths) lengths.push_back(&length);
    }
    const std::vector<std::optional<uint64_t>> values = resolveDimensions(lengths, specData, constants);
    uint64_t total = 0;
    size_t next = 0;
    for (const WorkgroupStorageTerm& term : terms) {
        uint64_t bytes = term.bytes;
        for (size_t i = 0; i < term.lengths.size(); ++i) {
            const std::optional<uint64_t>& value = values[next++];
            if (!value) return std::nullopt;
            bytes = saturatingProduct(bytes, *value);
        }
        total = total > UINT64_MAX - bytes ? UINT64_MAX : total + bytes;
    }
    return total;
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
