#include "vorn-spec-constants.hpp"

#include <spirv-tools/libspirv.h>
#include <spirv-tools/optimizer.hpp>
#include <spirv/unified1/spirv.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <unordered_set>

namespace {

constexpr size_t kHeaderWords = 5;

uint32_t opcodeOf(uint32_t word) { return word & 0xFFFFu; }
uint32_t wordCountOf(uint32_t word) { return word >> 16; }
uint32_t firstWord(uint32_t wordCount, uint32_t opcode) { return (wordCount << 16) | opcode; }

// The types a constant the runtime reads can have; pointers, images and the like never size anything.
bool isKeptType(uint32_t opcode) {
    switch (opcode) {
        case SpvOpTypeBool:
        case SpvOpTypeInt:
        case SpvOpTypeFloat:
        case SpvOpTypeVector:
        case SpvOpTypeMatrix:
        case SpvOpTypeArray:
        case SpvOpTypeStruct:
            return true;
        default:
            return false;
    }
}

bool isConstant(uint32_t opcode) {
    switch (opcode) {
        case SpvOpConstantTrue:
        case SpvOpConstantFalse:
        case SpvOpConstant:
        case SpvOpConstantComposite:
        case SpvOpConstantNull:
        case SpvOpSpecConstantTrue:
        case SpvOpSpecConstantFalse:
        case SpvOpSpecConstant:
        case SpvOpSpecConstantComposite:
        case SpvOpSpecConstantOp:
        case SpvOpConstantCompositeReplicateEXT:
        case SpvOpSpecConstantCompositeReplicateEXT:
            return true;
        default:
            return false;
    }
}

// Composites may take OpUndef as a part, so it belongs to the slice too.
bool isKept(uint32_t opcode) { return isKeptType(opcode) || isConstant(opcode) || opcode == SpvOpUndef; }

// Types name their result first, constants and OpUndef after their type.
uint32_t resultIdOf(const uint32_t* instruction) {
    return isKeptType(opcodeOf(instruction[0])) ? instruction[1] : instruction[2];
}

// Calls `visit` with every word of a kept instruction that may name another declaration: its
// operand ids, and all words of a specialization-constant operation this code does not know the
// literal operands of. Callers take only the declarations that come before the instruction, so such
// a literal adds at most a declaration whose own operands come with it, and a module stays well formed.
template <typename Visit>
void forEachReference(const uint32_t* instruction, Visit visit) {
    const uint32_t opcode = opcodeOf(instruction[0]);
    uint32_t count = wordCountOf(instruction[0]);
    uint32_t first = 0;
    switch (opcode) {
        case SpvOpTypeVector:
        case SpvOpTypeMatrix:
            visit(instruction[2]);
            return;
        case SpvOpTypeArray:
        case SpvOpTypeStruct:
            first = 2;
            break;
        case SpvOpConstantComposite:
        case SpvOpSpecConstantComposite:
        case SpvOpConstantCompositeReplicateEXT:
        case SpvOpSpecConstantCompositeReplicateEXT:
            visit(instruction[1]);
            first = 3;
            break;
        case SpvOpSpecConstantOp:
            visit(instruction[1]);
            first = 4;
            if (count > 3 && (instruction[3] == SpvOpVectorShuffle || instruction[3] == SpvOpCompositeInsert)) {
                count = std::min(count, 6u);
            } else if (count > 3 && instruction[3] == SpvOpCompositeExtract) {
                count = std::min(count, 5u);
            }
            break;
        default:
            if (!isKeptType(opcode)) visit(instruction[1]);
            return;
    }
    for (uint32_t i = first; i < count; ++i) visit(instruction[i]);
}

// What the construction gathers in one pass up to the first function.
struct SliceCollector {
    std::vector<uint32_t> preamble;
    std::unordered_map<uint32_t, uint32_t> specIds;
    std::unordered_map<uint32_t, uint32_t> groupSpecIds;
    // Declarations whose every operand is itself a candidate, one after another.
    std::vector<uint32_t> words;
    std::vector<size_t> starts;
    // Result id -> its index in `starts`.
    std::unordered_map<uint32_t, size_t> positions;
};

bool isIdOperand(spv_operand_type_t type) {
    return type == SPV_OPERAND_TYPE_ID || type == SPV_OPERAND_TYPE_TYPE_ID || type == SPV_OPERAND_TYPE_SCOPE_ID ||
           type == SPV_OPERAND_TYPE_MEMORY_SEMANTICS_ID || type == SPV_OPERAND_TYPE_OPTIONAL_ID ||
           type == SPV_OPERAND_TYPE_VARIABLE_ID;
}

spv_result_t collectDeclaration(void* userData, const spv_parsed_instruction_t* instruction) {
    SliceCollector& slice = *static_cast<SliceCollector*>(userData);
    const uint32_t* words = instruction->words;
    switch (instruction->opcode) {
        case SpvOpFunction:
            return SPV_REQUESTED_TERMINATION;
        case SpvOpCapability:
        case SpvOpExtension:
        case SpvOpMemoryModel:
            slice.preamble.insert(slice.preamble.end(), words, words + instruction->num_words);
            return SPV_SUCCESS;
        case SpvOpDecorate:
            if (instruction->num_words == 4 && words[2] == SpvDecorationSpecId) slice.specIds[words[1]] = words[3];
            return SPV_SUCCESS;
        case SpvOpGroupDecorate:
            if (const auto group = slice.specIds.find(words[1]); group != slice.specIds.end()) {
                for (uint32_t i = 2; i < instruction->num_words; ++i) slice.groupSpecIds[words[i]] = group->second;
            }
            return SPV_SUCCESS;
        default:
            break;
    }
    if (!isKept(instruction->opcode)) return SPV_SUCCESS;
    for (uint16_t i = 0; i < instruction->num_operands; ++i) {
        const spv_parsed_operand_t& operand = instruction->operands[i];
        if (isIdOperand(operand.type) && !slice.positions.contains(words[operand.offset])) return SPV_SUCCESS;
    }
    slice.positions.emplace(instruction->result_id, slice.starts.size());
    slice.starts.push_back(slice.words.size());
    slice.words.insert(slice.words.end(), words, words + instruction->num_words);
    return SPV_SUCCESS;
}

struct ContextRelease {
    void operator()(spv_context context) const { spvContextDestroy(context); }
};

struct ScalarType {
    uint32_t opcode = 0;
    uint32_t width = 0;
    bool isSigned = false;
};

// The declarations an evaluation reads, with the specialization data that applies to them. Without
// data, every specialization constant is taken as unknown: the optimizer has frozen all it could.
struct ConstantTable {
    const std::vector<uint32_t>& words;
    const std::unordered_map<uint32_t, size_t>& offsets;
    const std::unordered_map<uint32_t, uint32_t>* specIds = nullptr;
    const std::vector<uint8_t>* specData = nullptr;

    const uint32_t* find(uint32_t id) const {
        const auto found = offsets.find(id);
        return found == offsets.end() ? nullptr : words.data() + found->second;
    }

    // The 4 bytes of data of a specialization constant when the data reach them.
    std::optional<uint32_t> dataWord(uint32_t resultId) const {
        const auto specId = specIds->find(resultId);
        if (specId == specIds->end() || specData->size() / sizeof(uint32_t) <= specId->second) return std::nullopt;
        uint32_t word = 0;
        std::memcpy(&word, specData->data() + sizeof(uint32_t) * size_t{specId->second}, sizeof(uint32_t));
        return word;
    }

    std::optional<ScalarType> scalarType(uint32_t typeId) const {
        const uint32_t* type = find(typeId);
        if (type == nullptr) return std::nullopt;
        const uint32_t opcode = opcodeOf(type[0]);
        if (opcode == SpvOpTypeBool) return ScalarType{opcode, 1, false};
        if ((opcode == SpvOpTypeInt || opcode == SpvOpTypeFloat) && wordCountOf(type[0]) >= 3 && type[2] > 0 &&
            type[2] <= 64) {
            return ScalarType{opcode, type[2], opcode == SpvOpTypeInt && wordCountOf(type[0]) >= 4 && type[3] == 1};
        }
        return std::nullopt;
    }

    // The component count of a vector type, 1 for a scalar one, nothing for any other.
    std::optional<uint32_t> componentCount(uint32_t typeId) const {
        if (scalarType(typeId)) return 1;
        const uint32_t* type = find(typeId);
        if (type == nullptr || opcodeOf(type[0]) != SpvOpTypeVector || wordCountOf(type[0]) < 4 ||
            !scalarType(type[2])) {
            return std::nullopt;
        }
        return type[3];
    }
};

uint64_t zeroExtended(uint64_t value, uint32_t width) {
    return width >= 64 ? value : value & ((uint64_t{1} << width) - 1);
}

// The literal word SPIR-V stores for a value of at most 32 bits: sign-extended for signed integers,
// zero-extended for the rest.
uint32_t literalWord(uint32_t value, const ScalarType& type) {
    if (type.width >= 32) return value;
    const uint32_t low = static_cast<uint32_t>(zeroExtended(value, type.width));
    const uint32_t sign = uint32_t{1} << (type.width - 1);
    return type.isSigned && (low & sign) != 0 ? low | ~((sign << 1) - 1) : low;
}

// The value of a scalar literal of `type` starting at `literal`, `words` long.
ConstantValue scalarLiteral(const uint32_t* literal, uint32_t words, const ScalarType& type) {
    if (type.width <= 32 && words >= 1) return std::vector<uint64_t>{zeroExtended(literal[0], type.width)};
    if (type.width == 64 && words >= 2) return std::vector<uint64_t>{literal[0] | (uint64_t{literal[1]} << 32)};
    return std::nullopt;
}

struct Outcome {
    ConstantValue value;
    bool needsFolding = false;
};

Outcome valueOf(const ConstantTable& table, uint32_t id, bool scalarOnly = false) {
    const uint32_t* instruction = table.find(id);
    if (instruction == nullptr) return {};
    const uint32_t opcode = opcodeOf(instruction[0]);
    const uint32_t count = wordCountOf(instruction[0]);
    const bool specialized = table.specData != nullptr;
    if (!isConstant(opcode) || count < 3) return {};
    const uint32_t typeId = instruction[1];
    const std::optional<ScalarType> scalar = table.scalarType(typeId);
    switch (opcode) {
        case SpvOpConstantTrue:
        case SpvOpConstantFalse:
            if (!scalar || scalar->opcode != SpvOpTypeBool) return {};
            return {std::vector<uint64_t>{opcode == SpvOpConstantTrue ? 1u : 0u}};
        case SpvOpSpecConstantTrue:
        case SpvOpSpecConstantFalse:
            if (!specialized || !scalar || scalar->opcode != SpvOpTypeBool) return {};
            if (const std::optional<uint32_t> data = table.dataWord(id)) return {std::vector<uint64_t>{*data != 0}};
            return {std::vector<uint64_t>{opcode == SpvOpSpecConstantTrue ? 1u : 0u}};
        case SpvOpConstant:
            if (!scalar || scalar->opcode == SpvOpTypeBool) return {};
            return {scalarLiteral(instruction + 3, count - 3, *scalar)};
        case SpvOpSpecConstant:
            if (!specialized || !scalar || scalar->opcode == SpvOpTypeBool) return {};
            if (const std::optional<uint32_t> data = table.dataWord(id)) {
                if (scalar->width > 32) return {};
                return {scalarLiteral(&*data, 1, *scalar)};
            }
            return {scalarLiteral(instruction + 3, count - 3, *scalar)};
        case SpvOpConstantNull:
            if (const std::optional<uint32_t> components = table.componentCount(typeId)) {
                if (!scalarOnly || *components == 1) return {std::vector<uint64_t>(*components, 0)};
            }
            return {};
        case SpvOpSpecConstantOp:
            return {std::nullopt, specialized};
        default:
            break;
    }
    // A vector composite: every part a scalar, or one part repeated by the replicating forms.
    const std::optional<uint32_t> components = table.componentCount(typeId);
    if (scalarOnly || scalar || !components) return {};
    const bool replicated =
        opcode == SpvOpConstantCompositeReplicateEXT || opcode == SpvOpSpecConstantCompositeReplicateEXT;
    if (count - 3 != (replicated ? 1 : *components)) return {};
    Outcome composite{std::vector<uint64_t>()};
    for (uint32_t i = 0; i < *components; ++i) {
        const Outcome part = valueOf(table, instruction[replicated ? 3 : 3 + i], true);
        if (!part.value) return part;
        composite.value->push_back(part.value->front());
    }
    return composite;
}

// A string operand: the characters, then a NUL, padded to whole words.
void appendString(std::vector<uint32_t>& words, const std::string& text) {
    const size_t start = words.size();
    words.resize(start + text.size() / 4 + 1, 0);
    std::memcpy(words.data() + start, text.data(), text.size());
}

// The values of `ids` in a module the optimizer folded; each id names itself through an OpName
// holding its number, since folding may give a constant a new id.
std::unordered_map<uint32_t, ConstantValue> readFolded(const std::vector<uint32_t>& module,
                                                       const std::vector<uint32_t>& ids) {
    std::unordered_map<uint32_t, size_t> offsets;
    std::unordered_map<uint32_t, uint32_t> renamed;
    for (size_t at = kHeaderWords; at < module.size();) {
        const uint32_t count = wordCountOf(module[at]);
        if (count == 0 || count > module.size() - at) break;
        const uint32_t* instruction = module.data() + at;
        const uint32_t opcode = opcodeOf(instruction[0]);
        if (opcode == SpvOpName && count >= 3) {
            const char* text = reinterpret_cast<const char*>(instruction + 2);
            const void* end = std::memchr(text, 0, (count - 2) * sizeof(uint32_t));
            const size_t length = end == nullptr ? 0 : static_cast<const char*>(end) - text;
            uint32_t original = 0;
            if (std::from_chars(text, text + length, original).ec == std::errc()) renamed[original] = instruction[1];
        } else if (isKept(opcode) && count >= (isKeptType(opcode) ? 2u : 3u)) {
            offsets[resultIdOf(instruction)] = at;
        }
        at += count;
    }
    const ConstantTable folded{module, offsets};
    std::unordered_map<uint32_t, ConstantValue> values;
    for (const uint32_t id : ids) {
        const auto name = renamed.find(id);
        values[id] = name == renamed.end() ? std::nullopt : valueOf(folded, name->second).value;
    }
    return values;
}

// SPIRV-Tools divides 64-bit signed integers natively, and INT64_MIN / -1 traps on x86: such an
// operation reaches the optimizer only with a divisor that is a plain value other than -1.
bool mayTrap(const ConstantTable& table, const uint32_t* instruction) {
    if (opcodeOf(instruction[0]) != SpvOpSpecConstantOp || wordCountOf(instruction[0]) < 6) return false;
    if (instruction[3] != SpvOpSDiv && instruction[3] != SpvOpSRem && instruction[3] != SpvOpSMod) return false;
    const uint32_t* type = table.find(instruction[1]);
    const bool vector = type != nullptr && opcodeOf(type[0]) == SpvOpTypeVector;
    const std::optional<ScalarType> component = table.scalarType(vector ? type[2] : instruction[1]);
    if (!component || component->width < 64) return false;
    const ConstantValue divisor = valueOf(table, instruction[5]).value;
    return !divisor || std::find(divisor->begin(), divisor->end(), ~uint64_t{0}) != divisor->end();
}

// Appends the instruction with its specialization constant, if it is one, frozen to the value the
// data give it; one the data cannot hold stays a specialization constant, so nothing computed from it folds.
void appendFrozen(std::vector<uint32_t>& module, const ConstantTable& table, const uint32_t* instruction) {
    const uint32_t opcode = opcodeOf(instruction[0]);
    const uint32_t count = wordCountOf(instruction[0]);
    const uint32_t id = resultIdOf(instruction);
    const std::optional<uint32_t> data = table.dataWord(id);
    const std::optional<ScalarType> type = table.scalarType(instruction[1]);
    if (opcode == SpvOpSpecConstantTrue || opcode == SpvOpSpecConstantFalse) {
        const bool value = data ? *data != 0 : opcode == SpvOpSpecConstantTrue;
        module.insert(module.end(), {firstWord(3, value ? SpvOpConstantTrue : SpvOpConstantFalse), instruction[1], id});
    } else if (opcode == SpvOpSpecConstant && data && type && type->width <= 32) {
        module.insert(module.end(), {firstWord(4, SpvOpConstant), instruction[1], id, literalWord(*data, *type)});
    } else if (opcode == SpvOpSpecConstant && !data) {
        module.push_back(firstWord(count, SpvOpConstant));
        module.insert(module.end(), instruction + 1, instruction + count);
    } else {
        module.insert(module.end(), instruction, instruction + count);
    }
}

// The folded module, or nothing when the optimizer fails on it.
std::optional<std::vector<uint32_t>> foldSpecConstantOperations(const std::vector<uint32_t>& module) {
    spvtools::Optimizer optimizer(SPV_ENV_VULKAN_1_3);
    optimizer.SetMessageConsumer([](spv_message_level_t, const char*, const spv_position_t&, const char*) {});
    optimizer.RegisterPass(spvtools::CreateFoldSpecConstantOpAndCompositePass());
    spvtools::OptimizerOptions options;
    options.set_run_validator(false);
    std::vector<uint32_t> folded;
    bool optimized = false;
    try {
        optimized = optimizer.Run(module.data(), module.size(), &folded, options);
    } catch (const std::exception&) {
        optimized = false;
    }
    return optimized ? std::optional(std::move(folded)) : std::nullopt;
}

}  // namespace

SpecConstantFolder::SpecConstantFolder(const std::vector<uint32_t>& module) {
    if (module.size() < kHeaderWords || module[0] != SpvMagicNumber) return;
    SliceCollector slice;
    const std::unique_ptr<spv_context_t, ContextRelease> context(spvContextCreate(SPV_ENV_VULKAN_1_3));
    const spv_result_t parsed =
        spvBinaryParse(context.get(), &slice, module.data(), module.size(), nullptr, collectDeclaration, nullptr);
    if (parsed != SPV_SUCCESS && parsed != SPV_REQUESTED_TERMINATION) return;
    slice.specIds.merge(slice.groupSpecIds);

    // Only constants and what they refer to stay; operands always come before their users, so
    // one walk backwards finds them all.
    std::unordered_set<uint32_t> needed;
    for (size_t i = slice.starts.size(); i-- > 0;) {
        const uint32_t* instruction = slice.words.data() + slice.starts[i];
        if (!isConstant(opcodeOf(instruction[0])) && !needed.contains(resultIdOf(instruction))) continue;
        needed.insert(resultIdOf(instruction));
        forEachReference(instruction, [&](uint32_t id) {
            const auto position = slice.positions.find(id);
            if (position != slice.positions.end() && position->second < i) needed.insert(id);
        });
    }
    for (const size_t start : slice.starts) {
        const uint32_t* instruction = slice.words.data() + start;
        const uint32_t id = resultIdOf(instruction);
        if (!needed.contains(id)) continue;
        mOffsets[id] = mDeclarations.size();
        mDeclarations.insert(mDeclarations.end(), instruction, instruction + wordCountOf(instruction[0]));
        if (const auto specId = slice.specIds.find(id); specId != slice.specIds.end()) mSpecIds.insert(*specId);
    }
    mVersion = module[1];
    mBound = module[3];
    mPreamble = std::move(slice.preamble);
}

std::vector<ConstantValue> SpecConstantFolder::evaluate(const std::vector<uint32_t>& ids,
                                                        const std::vector<uint8_t>& specData) const {
    const ConstantTable slice{mDeclarations, mOffsets, &mSpecIds, &specData};
    std::vector<ConstantValue> values(ids.size());
    std::vector<uint32_t> toFold;
    std::unordered_set<uint32_t> closure;
    for (size_t i = 0; i < ids.size(); ++i) {
        Outcome outcome = valueOf(slice, ids[i]);
        values[i] = std::move(outcome.value);
        if (outcome.needsFolding && closure.insert(ids[i]).second) toFold.push_back(ids[i]);
    }
    if (toFold.empty()) return values;

    // The module the optimizer folds: the declarations the ids depend on, frozen. An operation that
    // may trap stays out, and so does everything computed from it.
    for (std::vector<uint32_t> pending = toFold; !pending.empty();) {
        const size_t at = mOffsets.at(pending.back());
        pending.pop_back();
        forEachReference(mDeclarations.data() + at, [&](uint32_t id) {
            const auto offset = mOffsets.find(id);
            if (offset != mOffsets.end() && offset->second < at && closure.insert(id).second) pending.push_back(id);
        });
    }
    std::unordered_set<uint32_t> left;
    std::vector<const uint32_t*> declarations;
    for (size_t at = 0; at < mDeclarations.size(); at += wordCountOf(mDeclarations[at])) {
        const uint32_t* instruction = mDeclarations.data() + at;
        const uint32_t id = resultIdOf(instruction);
        if (!closure.contains(id)) continue;
        bool leave = mayTrap(slice, instruction);
        forEachReference(instruction, [&](uint32_t part) { leave = leave || left.contains(part); });
        if (leave) {
            left.insert(id);
        } else {
            declarations.push_back(instruction);
        }
    }
    std::vector<uint32_t> module = {SpvMagicNumber, mVersion, 0, mBound, 0};
    module.insert(module.end(), mPreamble.begin(), mPreamble.end());
    for (const uint32_t id : toFold) {
        if (left.contains(id)) continue;
        std::vector<uint32_t> name = {0, id};
        appendString(name, std::to_string(id));
        name[0] = firstWord(static_cast<uint32_t>(name.size()), SpvOpName);
        module.insert(module.end(), name.begin(), name.end());
    }
    for (const uint32_t* instruction : declarations) appendFrozen(module, slice, instruction);

    const std::optional<std::vector<uint32_t>> folded = foldSpecConstantOperations(module);
    if (!folded) return values;
    const std::unordered_map<uint32_t, ConstantValue> foldedValues = readFolded(*folded, toFold);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (const auto value = foldedValues.find(ids[i]); value != foldedValues.end()) values[i] = value->second;
    }
    return values;
}
