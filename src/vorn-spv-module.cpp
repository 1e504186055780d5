/*
 * Walks a SPIR-V binary once with the spirv-tools parser and records what reflection reads. It
 * collects entry points, decorations, workgroup sizes, type instructions, cooperative matrix types
 * and module-scope variables. For each function it also records the ids its instructions name and
 * its cooperative matrix multiply-adds. walkModule runs the parse, and walkInstruction uses
 * WalkState's currentFunction to tell body instructions from module-scope ones.
 * functionsReachedFrom and variablesUsedFrom then read the finished walk to find what an entry
 * point reaches.
 */
#include "vorn-spv-module.hpp"

#include <spirv-tools/libspirv.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// User data for the parse callback. It lives only for one walkModule call, and only `walk` is
// returned.
struct WalkState {
    ModuleWalk walk;
    // The matrix type of each value that has one, for the operands of multiply-adds.
    std::map<uint32_t, uint32_t> matrixValueTypes;
    std::set<uint32_t> matrixTypes;
    // Result id of the OpFunction being parsed, or 0 at module scope.
    uint32_t currentFunction = 0;
};

// In the words, [1] is the target, [2] the decoration and [3] its one literal. The count of 4
// limits the literal reads to one-literal forms.
void readDecoration(ModuleWalk& walk, const uint32_t* words, uint16_t count) {
    if (count == 4 && words[2] == SpvDecorationDescriptorSet) walk.sets[words[1]] = words[3];
    if (count == 4 && words[2] == SpvDecorationBinding) walk.bindings[words[1]] = words[3];
    if (count == 4 && words[2] == SpvDecorationArrayStride) walk.types.arrayStrides[words[1]] = words[3];
    // Recorded whatever built-in it names and whatever the word count, so any built-in target is
    // known.
    if (words[2] == SpvDecorationBuiltIn) walk.builtIns.insert(words[1]);
    if (count == 4 && words[2] == SpvDecorationBuiltIn && words[3] == SpvBuiltInWorkgroupSize) {
        walk.workgroupSizeBuiltIn = words[1];
    }
}

// In the words, [1] is the struct, [2] the member index, [3] the decoration and [4] its literal. A
// struct with any BuiltIn member lands in builtInStructs.
void readMemberDecoration(ModuleWalk& walk, const uint32_t* words, uint16_t count) {
    const std::pair<uint32_t, uint32_t> member{words[1], words[2]};
    if (count == 5 && words[3] == SpvDecorationOffset) walk.types.memberOffsets[member] = words[4];
    if (count == 5 && words[3] == SpvDecorationMatrixStride) walk.types.memberMatrixStrides[member] = words[4];
    if (words[3] == SpvDecorationRowMajor) walk.types.rowMajorMembers.insert(member);
    if (words[3] == SpvDecorationBuiltIn) walk.builtInStructs.insert(words[1]);
}

spv_result_t walkInstruction(void* userData, const spv_parsed_instruction_t* instruction) {
    WalkState& state = *static_cast<WalkState*>(userData);
    ModuleWalk& walk = state.walk;
    const uint32_t* words = instruction->words;
    // Runs for every instruction before the switch. A result typed by a recorded cooperative
    // matrix type is remembered for the mul-add lookup. For example, if %7 is such a type, an
    // OpLoad of type %7 with result %20 sets matrixValueTypes[20] = 7.
    if (instruction->type_id != 0 && state.matrixTypes.contains(instruction->type_id)) {
        state.matrixValueTypes[instruction->result_id] = instruction->type_id;
    }
    switch (instruction->opcode) {
        case SpvOpEntryPoint: {
            EntryPointDeclaration& entry = walk.entryPoints.emplace_back();
            entry.model = static_cast<SpvExecutionModel>(words[1]);
            entry.functionId = words[2];
            // Operand 2 is the name literal, and operands from index 3 on are the interface
            // variable ids.
            entry.name = literalString(*instruction, instruction->operands[2]);
            for (uint16_t i = 3; i < instruction->num_operands; ++i) {
                entry.interface.push_back(words[instruction->operands[i].offset]);
            }
            return SPV_SUCCESS;
        }
        case SpvOpDecorate:
            readDecoration(walk, words, instruction->num_words);
            return SPV_SUCCESS;
        case SpvOpMemberDecorate:
            readMemberDecoration(walk, words, instruction->num_words);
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
        case SpvOpTypeInt:
        case SpvOpTypeFloat:
        case SpvOpTypeBool:
        case SpvOpTypeVector:
        case SpvOpTypeMatrix:
        case SpvOpTypeArray:
        case SpvOpTypeRuntimeArray:
        case SpvOpTypeStruct:
        case SpvOpTypePointer:
            // The whole instruction is kept, first word included. So words[0] still holds the
            // opcode and word count, and a pointer's pointee sits at index 3.
            walk.types.types[words[1]].assign(words, words + instruction->num_words);
            return SPV_SUCCESS;
        case SpvOpTypeCooperativeMatrixKHR:
            // Only the seven-word form is recorded, and only then does its id join matrixTypes.
            if (instruction->num_words == 7) {
                walk.cooperativeMatrices.push_back({words[1], words[2], words[3], words[4], words[5], words[6]});
                state.matrixTypes.insert(words[1]);
            }
            return SPV_SUCCESS;
        case SpvOpFunction:
            state.currentFunction = words[2];
            // operator[] makes an empty use set, so a function that names nothing still counts as
            // a function for functionsReachedFrom.
            walk.functionUses[state.currentFunction];
            return SPV_SUCCESS;
        case SpvOpFunctionEnd:
            state.currentFunction = 0;
            return SPV_SUCCESS;
        case SpvOpVariable:
            // Module-scope variables become globals and return early. Function-local ones break
            // out, so their operands join the function's uses.
            if (state.currentFunction == 0) {
                GlobalVariable& variable = walk.globals[words[2]];
                variable.pointerTypeId = words[1];
                variable.storageClass = static_cast<SpvStorageClass>(words[3]);
                if (instruction->num_words > 4) variable.initializer = words[4];
                return SPV_SUCCESS;
            }
            break;
        case SpvOpCooperativeMatrixMulAddKHR:
            // Words 3 to 5 are the three matrix operands. typeOf yields 0 for a value whose type
            // was not a recorded matrix type. The trailing optional word becomes 0 when absent.
            if (state.currentFunction != 0 && instruction->num_words >= 6) {
                const auto typeOf = [&](uint32_t value) {
                    const auto found = state.matrixValueTypes.find(value);
                    return found == state.matrixValueTypes.end() ? 0 : found->second;
                };
                walk.functionMulAdds[state.currentFunction].push_back(
                    {typeOf(words[3]), typeOf(words[4]), typeOf(words[5]), words[1],
                     instruction->num_words > 6 ? words[6] : 0u});
            }
            break;
        default:
            break;
    }
    // Only plain ID operands count, so result and type ids are not recorded as uses. Called
    // functions and global variables named by body instructions are.
    if (state.currentFunction != 0) {
        std::set<uint32_t>& uses = walk.functionUses[state.currentFunction];
        for (uint16_t i = 0; i < instruction->num_operands; ++i) {
            if (instruction->operands[i].type == SPV_OPERAND_TYPE_ID) uses.insert(words[instruction->operands[i].offset]);
        }
    }
    return SPV_SUCCESS;
}

}  // namespace

std::string literalString(const spv_parsed_instruction_t& instruction, const spv_parsed_operand_t& operand) {
    const char* text = reinterpret_cast<const char*>(instruction.words + operand.offset);
    // The bound of the operand's words times 4 keeps strnlen inside the operand when no terminator
    // is found there.
    return std::string(text, strnlen(text, operand.num_words * sizeof(uint32_t)));
}

uint32_t TypeTable::pointee(uint32_t pointerTypeId) const {
    const auto pointer = types.find(pointerTypeId);
    // Returns 0 for an unknown id or an instruction shorter than 4 words. For OpTypePointer, word
    // 3 is the pointee type.
    return pointer != types.end() && pointer->second.size() > 3 ? pointer->second[3] : 0;
}

ModuleWalk walkModule(const std::vector<uint32_t>& words) {
    WalkState state;
    // The unique_ptr releases the context on both the return and the throw.
    const std::unique_ptr<spv_context_t, SpirvContextRelease> context(spvContextCreate(SPV_ENV_VULKAN_1_3));
    if (spvBinaryParse(context.get(), &state, words.data(), words.size(), nullptr, walkInstruction, nullptr) !=
        SPV_SUCCESS) {
        throw std::runtime_error("SPIR-V reflection failed!");
    }
    return std::move(state.walk);
}

std::set<uint32_t> functionsReachedFrom(const ModuleWalk& walk, uint32_t functionId) {
    // A depth-first walk. An id counts as a function only if it has a functionUses entry. The
    // start id is always in the result, even when it is not a function. insert refuses repeats, so
    // recursion ends.
    std::set<uint32_t> functions{functionId};
    std::vector<uint32_t> pending{functionId};
    while (!pending.empty()) {
        const auto uses = walk.functionUses.find(pending.back());
        pending.pop_back();
        if (uses == walk.functionUses.end()) continue;
        for (const uint32_t id : uses->second) {
            if (walk.functionUses.contains(id) && functions.insert(id).second) pending.push_back(id);
        }
    }
    return functions;
}

std::set<uint32_t> variablesUsedFrom(const ModuleWalk& walk, uint32_t functionId) {
    std::set<uint32_t> variables;
    std::vector<uint32_t> pending;
    for (const uint32_t function : functionsReachedFrom(walk, functionId)) {
        const auto uses = walk.functionUses.find(function);
        if (uses == walk.functionUses.end()) continue;
        for (const uint32_t id : uses->second) {
            if (walk.globals.contains(id) && variables.insert(id).second) pending.push_back(id);
        }
    }
    // Follows initializers that are themselves globals. For example, if global %30 is initialized
    // with global %31, then %31 joins even though no function names it.
    while (!pending.empty()) {
        const GlobalVariable& variable = walk.globals.at(pending.back());
        pending.pop_back();
        if (variable.initializer && walk.globals.contains(*variable.initializer) &&
            variables.insert(*variable.initializer).second) {
            pending.push_back(*variable.initializer);
        }
    }
    return variables;
}
