// One pass over a validated SPIR-V module into the facts the runtime reads from it: the entry points,
// the module-scope variables and their decorations, the types with their layout decorations and the
// ids each function names. The record holds plain copies of those facts and nothing else of the words.
#pragma once

#include <spirv-tools/libspirv.h>
#include <spirv/unified1/spirv.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Releases a SPIRV-Tools context, for a std::unique_ptr that owns one.
struct SpirvContextRelease {
    void operator()(spv_context context) const { spvContextDestroy(context); }
};

// A literal string operand of a parsed instruction: its bytes up to the first NUL within the operand.
std::string literalString(const spv_parsed_instruction_t& instruction, const spv_parsed_operand_t& operand);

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

// The type declarations of a module with the decorations that lay them out in memory.
struct TypeTable {
    // Result id -> the declaration's words.
    std::map<uint32_t, std::vector<uint32_t>> types;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> memberOffsets;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> memberMatrixStrides;
    std::set<std::pair<uint32_t, uint32_t>> rowMajorMembers;
    std::map<uint32_t, uint32_t> arrayStrides;

    // The pointee of a pointer type; 0 when `pointerTypeId` is none.
    uint32_t pointee(uint32_t pointerTypeId) const;
};

// An OpTypeCooperativeMatrixKHR: the ids of its component type and of the constants that give its
// scope, rows, columns and use.
struct CooperativeMatrixDeclaration {
    uint32_t typeId = 0;
    uint32_t componentTypeId = 0;
    uint32_t scopeId = 0;
    uint32_t rowsId = 0;
    uint32_t columnsId = 0;
    uint32_t useId = 0;
};

// An OpCooperativeMatrixMulAddKHR: the matrix types of A, B, C and the result, and its operand bits.
struct CooperativeMatrixMulAdd {
    uint32_t aType = 0;
    uint32_t bType = 0;
    uint32_t cType = 0;
    uint32_t resultType = 0;
    uint32_t operands = 0;
};

struct ModuleWalk {
    std::vector<EntryPointDeclaration> entryPoints;
    std::map<uint32_t, GlobalVariable> globals;
    std::map<uint32_t, uint32_t> sets;
    std::map<uint32_t, uint32_t> bindings;
    // Ids decorated as built-ins, and structures with a member decorated so.
    std::set<uint32_t> builtIns;
    std::set<uint32_t> builtInStructs;
    TypeTable types;
    std::vector<CooperativeMatrixDeclaration> cooperativeMatrices;
    // What the workgroup size may come from: each entry function's LocalSize or LocalSizeId, and the
    // WorkgroupSize built-in.
    std::map<uint32_t, std::array<uint32_t, 3>> localSizes;
    std::map<uint32_t, std::array<uint32_t, 3>> localSizeIds;
    std::optional<uint32_t> workgroupSizeBuiltIn;
    // Per function, every id any of its instructions names, and its cooperative-matrix multiply-adds.
    std::map<uint32_t, std::set<uint32_t>> functionUses;
    std::map<uint32_t, std::vector<CooperativeMatrixMulAdd>> functionMulAdds;
};

// Walks words that passed validation; throws std::runtime_error "SPIR-V reflection failed!" when
// they do not parse.
ModuleWalk walkModule(const std::vector<uint32_t>& words);

// The functions reachable from `functionId` through calls, itself included.
std::set<uint32_t> functionsReachedFrom(const ModuleWalk& walk, uint32_t functionId);

// The module-scope variables that the functions reachable from `functionId` name, and those their
// initializers name in turn. A binding belongs to an entry point when a function it reaches names
// the variable in any operand, whole-variable loads, stores and copies included.
std::set<uint32_t> variablesUsedFrom(const ModuleWalk& walk, uint32_t functionId);
