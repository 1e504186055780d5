/*
 * Evaluates the scalar and vector constants of a SPIR-V module, specialization constants included,
 * against a given block of specialization data. The constructor parses the module once with
 * SPIRV-Tools and stops at the first function. It keeps a packed copy of the type, constant and
 * OpUndef declarations, and the SpecId of each kept declaration that has one. Each evaluate call
 * builds an Evaluation over those shared declarations and the caller's data. Constants are
 * computed on demand, operands first, cached for the rest of that call and held in a deque whose
 * addresses stay fixed. Anything unsupported, undefined or over the value budget yields nothing
 * rather than an error.
 */
#include "vorn-spec-constants.hpp"

#include "vorn-spv-module.hpp"

#include <spirv-tools/libspirv.h>
#include <spirv/unified1/spirv.h>

#include <cstring>
#include <deque>
#include <memory>
#include <utility>

namespace {

// A module shorter than the SPIR-V header is rejected before it is parsed.
constexpr size_t kHeaderWords = 5;
// The components and members all the values of one evaluation may hold; what needs more gives nothing.
// Without a bound, a module of a few hundred kilobytes (a chain of insertions into a large array, each
// one a copy) could ask for gigabytes.
constexpr uint64_t kValueBudget = uint64_t{1} << 22;
// The VectorShuffle component that leaves its result undefined.
constexpr uint32_t kUndefinedComponent = 0xFFFFFFFF;

// The first word of an instruction packs its word count in the high 16 bits and its opcode in the
// low 16, so 0x00040015 gives opcode 0x15 and a count of 4.
uint32_t opcodeOf(uint32_t word) { return word & 0xFFFFu; }
uint32_t wordCountOf(uint32_t word) { return word >> 16; }

// The types a constant the runtime reads can have; pointers, images and the like never size anything.
bool isKeptType(uint32_t opcode) {
    // Only these types reach the collected declarations. A struct or array naming a member type
    // outside this list is dropped, because that member's id is then missing from the offsets.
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

// evaluateDeclaration gives these a value; any other kept instruction, such as OpUndef or a type,
// is recorded with none.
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

// Composites may take OpUndef as a part, so it belongs to the declarations too.
bool isKept(uint32_t opcode) { return isKeptType(opcode) || isConstant(opcode) || opcode == SpvOpUndef; }

// What the construction gathers in one pass up to the first function.
struct DeclarationCollector {
    // Target id to SpecId, taken from OpDecorate instructions that carry exactly one literal.
    std::unordered_map<uint32_t, uint32_t> specIds;
    // Target id to SpecId inherited through OpGroupDecorate from a decorated group.
    std::unordered_map<uint32_t, uint32_t> groupSpecIds;
    // The kept instructions, each whole and back to back, in module order.
    std::vector<uint32_t> words;
    // Result id to the index of its first word in `words`; an id appears here only if every id it
    // names appeared before it.
    std::unordered_map<uint32_t, size_t> offsets;
};

// Operand kinds that name another id. Literals and the result id are not among them, so they never
// cause a declaration to be dropped.
bool isIdOperand(spv_operand_type_t type) {
    return type == SPV_OPERAND_TYPE_ID || type == SPV_OPERAND_TYPE_TYPE_ID || type == SPV_OPERAND_TYPE_SCOPE_ID ||
           type == SPV_OPERAND_TYPE_MEMORY_SEMANTICS_ID || type == SPV_OPERAND_TYPE_OPTIONAL_ID ||
           type == SPV_OPERAND_TYPE_VARIABLE_ID;
}

// Keeps a declaration only when every id it names is a declaration kept before it, so the evaluation
// never meets an operand of a kind it does not know, nor one defined later.
spv_result_t collectDeclaration(void* userData, const spv_parsed_instruction_t* instruction) {
    // userData is the DeclarationCollector that the constructor passes to spvBinaryParse.
    DeclarationCollector& collector = *static_cast<DeclarationCollector*>(userData);
    const uint32_t* words = instruction->words;
    switch (instruction->opcode) {
        case SpvOpFunction:
            // Declarations end where functions begin. Requesting termination stops the parse, and
            // the constructor accepts that result as success.
            return SPV_REQUESTED_TERMINATION;
        case SpvOpDecorate:
            // Only the four-word form (target, SpecId, literal) is recorded; a later SpecId on the
            // same target overwrites an earlier one.
            if (instruction->num_words == 4 && words[2] == SpvDecorationSpecId) collector.specIds[words[1]] = words[3];
            return SPV_SUCCESS;
        case SpvOpGroupDecorate:
            // words[1] is the group. Its SpecId must have come from an earlier OpDecorate on the
            // group id, and every listed target inherits it.
            if (const auto group = collector.specIds.find(words[1]); group != collector.specIds.end()) {
                for (uint32_t i = 2; i < instruction->num_words; ++i) collector.groupSpecIds[words[i]] = group->second;
            }
            return SPV_SUCCESS;
        default:
            break;
    }
    // Only types, constants and OpUndef that have a result id go on to the operand check.
    if (!isKept(instruction->opcode) || instruction->result_id == 0) return SPV_SUCCESS;
    for (uint16_t i = 0; i < instruction->num_operands; ++i) {
        const spv_parsed_operand_t& operand = instruction->operands[i];
        // The result type counts as an id operand, so a constant whose type was dropped is dropped
        // too. Any forward reference is dropped the same way, which keeps every operand's offset
        // below its user's.
        if (isIdOperand(operand.type) && !collector.offsets.contains(words[operand.offset])) return SPV_SUCCESS;
    }
    // A repeated result id keeps its first declaration, and the duplicate's words are not
    // appended.
    if (!collector.offsets.emplace(instruction->result_id, collector.words.size()).second) return SPV_SUCCESS;
    collector.words.insert(collector.words.end(), words, words + instruction->num_words);
    return SPV_SUCCESS;
}


// Built only by scalarTypeOf, which limits width to 1 through 64, so every mask and sign bit below
// is a defined shift.
struct ScalarType {
    uint32_t opcode = 0;  // OpTypeBool, OpTypeInt or OpTypeFloat
    uint32_t width = 0;   // 1 for a boolean
};

// A scalar or vector type: its component type and count, 1 for a scalar.
struct Shape {
    ScalarType component;
    uint32_t count = 1;
};

// Shifting a 64-bit value by 64 is undefined in C++, hence the separate case: width 8 gives 0xFF,
// and width 64 gives all ones.
uint64_t maskOf(uint32_t width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

// Width must be at least 1; width 32 gives 0x80000000.
uint64_t signBitOf(uint32_t width) { return uint64_t{1} << (width - 1); }

// Flips and subtracts the sign bit in unsigned arithmetic, so no signed overflow occurs. At width
// 8, 0xFF becomes 0x7F minus 0x80, which wraps to -1, while 0x7F stays 127.
int64_t signExtended(uint64_t value, uint32_t width) {
    const uint64_t sign = signBitOf(width);
    return static_cast<int64_t>(((value & maskOf(width)) ^ sign) - sign);
}

// The integer operations of two operands, on operands and result of one width; nothing where SPIR-V
// leaves the result undefined.
std::optional<uint64_t> integerBinary(uint32_t operation, uint64_t a, uint64_t b, uint32_t width) {
    // Operands are masked first so stray high bits never reach the result; at width 8, 0xFF + 0x01
    // gives 0x100, masked to 0x00.
    const uint64_t mask = maskOf(width);
    a &= mask;
    b &= mask;
    switch (operation) {
        case SpvOpIAdd:
            return (a + b) & mask;
        case SpvOpISub:
            return (a - b) & mask;
        case SpvOpIMul:
            return (a * b) & mask;
        case SpvOpBitwiseOr:
            return a | b;
        case SpvOpBitwiseXor:
            return a ^ b;
        case SpvOpBitwiseAnd:
            return a & b;
        case SpvOpUDiv:
            if (b == 0) return std::nullopt;
            return a / b;
        case SpvOpUMod:
            if (b == 0) return std::nullopt;
            return a % b;
        default:
            break;
    }
    // The signed ones: the minimum integer divided by -1 overflows.
    if (b == 0 || (a == signBitOf(width) && b == mask)) return std::nullopt;
    // Only signed division and remainder get here with a usable divisor. At width 32, 0x80000000
    // divided by 0xFFFFFFFF was turned away above, because the quotient 2^31 has no 32-bit form;
    // at width 64 that division is undefined in C++.
    const int64_t dividend = signExtended(a, width);
    const int64_t divisor = signExtended(b, width);
    int64_t result = 0;
    switch (operation) {
        case SpvOpSDiv:
            result = dividend / divisor;
            break;
        case SpvOpSRem:
            result = dividend % divisor;
            break;
        case SpvOpSMod:
            // The sign follows the divisor's, where C++'s remainder follows the dividend's.
            result = dividend % divisor;
            // Example: -7 SMod 3 gives a C++ remainder of -1, whose sign differs from the
            // divisor's, so 3 is added for 2; -7 SMod -3 keeps -1.
            if (result != 0 && (result < 0) != (divisor < 0)) result += divisor;
            break;
        default:
            return std::nullopt;
    }
    // Casting back and masking yields the two's complement bits at the width, keeping components
    // in their zero-extended form.
    return static_cast<uint64_t>(result) & mask;
}

// The shifts of `base`, of `width` bits, by `shift`; nothing for a shift by the width or more.
std::optional<uint64_t> shifted(uint32_t operation, uint64_t base, uint64_t shift, uint32_t width) {
    // Checked before shifting, so the C++ shift count stays below 64; at width 32 a shift of 32
    // gives nothing.
    if (shift >= width) return std::nullopt;
    const uint64_t mask = maskOf(width);
    switch (operation) {
        case SpvOpShiftRightLogical:
            return (base & mask) >> shift;
        case SpvOpShiftRightArithmetic:
            // Right-shifting a negative int64_t is arithmetic in C++20, so the sign fills in: at
            // width 8, 0x80 shifted by 1 is -128 >> 1 = -64, masked to 0xC0.
            return static_cast<uint64_t>(signExtended(base, width) >> shift) & mask;
        default:
            // Reached for OpShiftLeftLogical, the remaining Shift kind; bits pushed past the width
            // are masked away.
            return (base << shift) & mask;
    }
}

// The integer comparisons; each reads its operands as signed or unsigned by its own definition.
bool compared(uint32_t operation, uint64_t a, uint64_t b, uint32_t width) {
    // Both readings are prepared up front. At width 8, 0xFF is 255 unsigned and -1 signed, so
    // ULessThan(0xFF, 1) is false while SLessThan is true.
    const int64_t sa = signExtended(a, width);
    const int64_t sb = signExtended(b, width);
    a &= maskOf(width);
    b &= maskOf(width);
    switch (operation) {
        case SpvOpIEqual:
            return a == b;
        case SpvOpINotEqual:
            return a != b;
        case SpvOpULessThan:
            return a < b;
        case SpvOpSLessThan:
            return sa < sb;
        case SpvOpUGreaterThan:
            return a > b;
        case SpvOpSGreaterThan:
            return sa > sb;
        case SpvOpULessThanEqual:
            return a <= b;
        case SpvOpSLessThanEqual:
            return sa <= sb;
        case SpvOpUGreaterThanEqual:
            return a >= b;
        // Only called with Comparison kinds, so this is OpSGreaterThanEqual.
        default:
            return sa >= sb;
    }
}

// Any nonzero component counts as true; the default case is OpLogicalNotEqual, the remaining
// Logical kind.
bool logical(uint32_t operation, uint64_t a, uint64_t b) {
    switch (operation) {
        case SpvOpLogicalOr:
            return a != 0 || b != 0;
        case SpvOpLogicalAnd:
            return a != 0 && b != 0;
        case SpvOpLogicalEqual:
            return (a != 0) == (b != 0);
        default:
            return (a != 0) != (b != 0);
    }
}

// Groups the OpSpecConstantOp opcodes computed component by component. Other covers everything
// else, including shuffle, extract and insert, which operation handles before consulting this.
enum class OperationKind { IntegerUnary, IntegerBinary, Shift, Comparison, Logical, LogicalNot, Select, Other };

OperationKind kindOf(uint32_t operation) {
    switch (operation) {
        case SpvOpSConvert:
        case SpvOpUConvert:
        case SpvOpSNegate:
        case SpvOpNot:
            return OperationKind::IntegerUnary;
        case SpvOpIAdd:
        case SpvOpISub:
        case SpvOpIMul:
        case SpvOpUDiv:
        case SpvOpSDiv:
        case SpvOpUMod:
        case SpvOpSRem:
        case SpvOpSMod:
        case SpvOpBitwiseOr:
        case SpvOpBitwiseXor:
        case SpvOpBitwiseAnd:
            return OperationKind::IntegerBinary;
        case SpvOpShiftRightLogical:
        case SpvOpShiftRightArithmetic:
        case SpvOpShiftLeftLogical:
            return OperationKind::Shift;
        case SpvOpIEqual:
        case SpvOpINotEqual:
        case SpvOpULessThan:
        case SpvOpSLessThan:
        case SpvOpUGreaterThan:
        case SpvOpSGreaterThan:
        case SpvOpULessThanEqual:
        case SpvOpSLessThanEqual:
        case SpvOpUGreaterThanEqual:
        case SpvOpSGreaterThanEqual:
            return OperationKind::Comparison;
        case SpvOpLogicalOr:
        case SpvOpLogicalAnd:
        case SpvOpLogicalEqual:
        case SpvOpLogicalNotEqual:
            return OperationKind::Logical;
        case SpvOpLogicalNot:
            return OperationKind::LogicalNot;
        case SpvOpSelect:
            return OperationKind::Select;
        default:
            return OperationKind::Other;
    }
}

// The operand ids of a component-wise operation, which follow its opcode word.
uint32_t operandCountOf(OperationKind kind) {
    // Other gives 0, which operation treats as unsupported and forEachOperand as nothing to visit.
    switch (kind) {
        case OperationKind::IntegerUnary:
        case OperationKind::LogicalNot:
            return 1;
        case OperationKind::Select:
            return 3;
        case OperationKind::Other:
            return 0;
        default:
            return 2;
    }
}

// A value being evaluated. A scalar or vector holds its components, each zero-extended from its width;
// a struct, array or matrix holds its members, or, made by OpConstantNull or a replicating composite,
// only the rule that gives every member.
struct Value {
    // Listed holds one member per index. AllNull stores no members and makes each member a fresh
    // null of its type. AllSame stores one member that every index returns.
    enum class Members { Listed, AllNull, AllSame };
    // Used only by scalars and vectors; aggregate values leave it empty.
    std::vector<uint64_t> components;
    // With AllSame, the one member every index gives.
    std::vector<const Value*> members;
    Members rule = Members::Listed;

    static Value ofComponents(std::vector<uint64_t> components) {
        Value value;
        value.components = std::move(components);
        return value;
    }

    static Value ofRule(Members rule, std::vector<const Value*> members) {
        Value value;
        value.members = std::move(members);
        value.rule = rule;
        return value;
    }
};

// One call's evaluation: each constant is evaluated once, after its operands, without recursion, so
// shared operands cost nothing twice and a chain of any length fits the stack.
class Evaluation {
public:
    // Holds only references, so it must not outlive the evaluator's declarations or the caller's
    // data; evaluate keeps it local to one call.
    Evaluation(const std::vector<uint32_t>& words, const std::unordered_map<uint32_t, size_t>& offsets,
               const std::unordered_map<uint32_t, uint32_t>& specIds, const std::vector<uint8_t>& specData)
        : mWords(words), mOffsets(offsets), mSpecIds(specIds), mSpecData(specData) {}

    // Only scalar or vector constants give a result; a struct, array or matrix yields nothing even
    // when fully evaluated. mValues.at cannot throw here, because evaluateFrom always records its
    // root.
    ConstantValue result(uint32_t id) {
        const uint32_t* instruction = find(id);
        if (instruction == nullptr || !isConstant(opcodeOf(instruction[0]))) return std::nullopt;
        evaluateFrom(id);
        const Value* value = mValues.at(id);
        const std::optional<Shape> shape = shapeOf(instruction[1]);
        if (value == nullptr || !shape || value->components.size() != shape->count) return std::nullopt;
        return value->components;
    }

private:
    const std::vector<uint32_t>& mWords;
    const std::unordered_map<uint32_t, size_t>& mOffsets;
    const std::unordered_map<uint32_t, uint32_t>& mSpecIds;
    // Indexed by SpecId, four bytes per constant, read in host byte order.
    const std::vector<uint8_t>& mSpecData;
    // Result id -> its value; null for a constant that has none.
    std::unordered_map<uint32_t, const Value*> mValues;
    // A deque, so the pointers in mValues and in Value::members stay valid as values are added; it
    // owns every value this evaluation makes.
    std::deque<Value> mStore;
    // Components plus members stored so far. It never exceeds kValueBudget, so kValueBudget -
    // mSpent cannot wrap.
    uint64_t mSpent = 0;

    // Null for an id that was not kept, which covers dropped declarations and ids defined inside
    // functions.
    const uint32_t* find(uint32_t id) const {
        const auto found = mOffsets.find(id);
        return found == mOffsets.end() ? nullptr : mWords.data() + found->second;
    }

    // An operand the evaluation may use: a declaration that comes before its user, so no walk can cycle.
    bool precedes(uint32_t operand, uint32_t user) const {
        // The strict offset order is what rules out cycles, since each pushed operand sits earlier
        // in the words than its user. mOffsets.at(user) holds because users are always kept ids.
        const auto found = mOffsets.find(operand);
        return found != mOffsets.end() && found->second < mOffsets.at(user);
    }

    // Float types pass too, so float constants travel as raw bits through composites, extraction,
    // insertion and Select, while the integer and logical operations reject them.
    std::optional<ScalarType> scalarTypeOf(uint32_t typeId) const {
        const uint32_t* type = find(typeId);
        if (type == nullptr) return std::nullopt;
        const uint32_t opcode = opcodeOf(type[0]);
        if (opcode == SpvOpTypeBool) return ScalarType{opcode, 1};
        if ((opcode == SpvOpTypeInt || opcode == SpvOpTypeFloat) && wordCountOf(type[0]) >= 3 && type[2] > 0 &&
            type[2] <= 64) {
            return ScalarType{opcode, type[2]};
        }
        return std::nullopt;
    }

    // A vector's count is the literal component count of its type, taken as written.
    std::optional<Shape> shapeOf(uint32_t typeId) const {
        if (const std::optional<ScalarType> scalar = scalarTypeOf(typeId)) return Shape{*scalar, 1};
        const uint32_t* type = find(typeId);
        if (type == nullptr || opcodeOf(type[0]) != SpvOpTypeVector || wordCountOf(type[0]) < 4) return std::nullopt;
        const std::optional<ScalarType> component = scalarTypeOf(type[2]);
        if (!component) return std::nullopt;
        return Shape{*component, type[3]};
    }

    // Uses the constant's declared result type, not its evaluated value.
    std::optional<Shape> shapeOfConstant(uint32_t id) const {
        const uint32_t* instruction = find(id);
        return instruction == nullptr ? std::nullopt : shapeOf(instruction[1]);
    }

    // These are the types whose values are member lists; vectors are shapes and carry components
    // instead.
    bool isAggregate(uint32_t typeId) const {
        const uint32_t* type = find(typeId);
        if (type == nullptr) return false;
        const uint32_t opcode = opcodeOf(type[0]);
        return opcode == SpvOpTypeStruct || opcode == SpvOpTypeArray || opcode == SpvOpTypeMatrix;
    }

    // The type of member (or component) `index` of a composite type.
    std::optional<uint32_t> memberTypeOf(uint32_t typeId, uint32_t index) const {
        // Vector and matrix indices are checked against the type's count, and a struct index must
        // name one of its member words. An array's element type is returned for any index.
        const uint32_t* type = find(typeId);
        if (type == nullptr) return std::nullopt;
        const uint32_t count = wordCountOf(type[0]);
        switch (opcodeOf(type[0])) {
            case SpvOpTypeVector:
            case SpvOpTypeMatrix:
                if (count < 4 || index >= type[3]) return std::nullopt;
                return type[2];
            case SpvOpTypeArray:
                if (count < 4) return std::nullopt;
                return type[2];
            case SpvOpTypeStruct:
                if (index >= count - 2) return std::nullopt;
                return type[2 + index];
            default:
                return std::nullopt;
        }
    }

    // The number of members of a struct, array or matrix type; an array's length is a constant
    // evaluated before (see forEachOperand).
    std::optional<uint64_t> memberCountOf(uint32_t typeId) const {
        // A struct's count is its word count minus the opcode word and the result id. An array
        // reads its length only from mValues, so it gives nothing unless that length constant was
        // evaluated earlier in this call.
        const uint32_t* type = find(typeId);
        if (type == nullptr) return std::nullopt;
        const uint32_t count = wordCountOf(type[0]);
        switch (opcodeOf(type[0])) {
            case SpvOpTypeStruct:
                return count - 2;
            case SpvOpTypeMatrix:
                return count < 4 ? std::nullopt : std::optional<uint64_t>(type[3]);
            case SpvOpTypeArray: {
                if (count < 4) return std::nullopt;
                const auto length = mValues.find(type[3]);
                if (length == mValues.end() || length->second == nullptr || length->second->components.size() != 1) {
                    return std::nullopt;
                }
                return length->second->components[0];
            }
            default:
                return std::nullopt;
        }
    }

    // Null both for an id never evaluated and for one evaluated without a value.
    const Value* valueOf(uint32_t id) const {
        const auto found = mValues.find(id);
        return found == mValues.end() ? nullptr : found->second;
    }

    // A new value, when the budget still holds its components and members.
    const Value* store(Value value) {
        // Example: with 4,194,300 already spent, a 5-component vector would exceed 2^22 =
        // 4,194,304 and is refused. A value is counted once, however many composites later point
        // to it.
        const uint64_t size = value.components.size() + value.members.size();
        if (size > kValueBudget - mSpent) return nullptr;
        mSpent += size;
        return &mStore.emplace_back(std::move(value));
    }

    // Whether `count` more components or members fit the budget; checked before a large allocation.
    bool affords(uint64_t count) const { return count <= kValueBudget - mSpent; }

    // Each call stores a new value, so extracting vector components one by one spends one unit of
    // budget each.
    const Value* scalar(uint64_t bits) { return store(Value::ofComponents({bits})); }

    // The affords check comes before the zero vector is built, so a vector type with a huge count
    // is refused without allocating. Aggregates cost nothing here, because AllNull lists no
    // members.
    const Value* nullOf(uint32_t typeId) {
        if (const std::optional<Shape> shape = shapeOf(typeId)) {
            if (!affords(shape->count)) return nullptr;
            return store(Value::ofComponents(std::vector<uint64_t>(shape->count, 0)));
        }
        if (isAggregate(typeId)) return store(Value::ofRule(Value::Members::AllNull, {}));
        return nullptr;
    }

    // The 4 bytes of data of a specialization constant when the data reach them.
    std::optional<uint32_t> dataWord(uint32_t id) const {
        // SpecId n reads bytes 4n to 4n+3. With 10 bytes of data, SpecIds 0 and 1 are reachable
        // and 2 is not, since 10 / 4 is 2. memcpy works whatever the alignment of the data.
        const auto specId = mSpecIds.find(id);
        if (specId == mSpecIds.end() || mSpecData.size() / sizeof(uint32_t) <= specId->second) return std::nullopt;
        uint32_t word = 0;
        std::memcpy(&word, mSpecData.data() + sizeof(uint32_t) * size_t{specId->second}, sizeof(uint32_t));
        return word;
    }

    // Calls `visit` with every id whose value the evaluation of `instruction` reads.
    template <typename Visit>
    void forEachOperand(const uint32_t* instruction, Visit visit) const {
        // Only composites and OpSpecConstantOp read other values; scalars, nulls and OpUndef have
        // nothing to visit.
        const uint32_t count = wordCountOf(instruction[0]);
        switch (opcodeOf(instruction[0])) {
            case SpvOpConstantComposite:
            case SpvOpSpecConstantComposite:
            case SpvOpConstantCompositeReplicateEXT:
            case SpvOpSpecConstantCompositeReplicateEXT:
                for (uint32_t i = 3; i < count; ++i) visit(instruction[i]);
                return;
            case SpvOpSpecConstantOp:
                break;
            default:
                return;
        }
        // Below five words there is no operand after the operation's opcode.
        if (count < 5) return;
        switch (instruction[3]) {
            case SpvOpVectorShuffle:
                // The second vector is visited only when the instruction is long enough to name
                // it; shuffled itself needs at least six words.
                if (count >= 6) visit(instruction[5]);
                visit(instruction[4]);
                return;
            case SpvOpCompositeExtract:
                visit(instruction[4]);
                return;
            case SpvOpCompositeInsert: {
                if (count < 6) return;
                visit(instruction[4]);
                visit(instruction[5]);
                // An insertion into a null or replicated array lists its members, so it needs the
                // array's length.
                const uint32_t* composite = find(instruction[5]);
                // composite[1] is the composite's result type. If the composite was not kept,
                // nothing more is visited.
                std::optional<uint32_t> type = composite == nullptr ? std::nullopt : std::optional(composite[1]);
                // Walks the type along the indices and visits the length of each array met on the
                // way. Indices {1, 0} into a struct whose member 1 is an array visit that array's
                // length.
                for (uint32_t i = 6; i < count && type; ++i) {
                    const uint32_t* declaration = find(*type);
                    if (declaration != nullptr && opcodeOf(declaration[0]) == SpvOpTypeArray &&
                        wordCountOf(declaration[0]) >= 4) {
                        visit(declaration[3]);
                    }
                    type = memberTypeOf(*type, instruction[i]);
                }
                return;
            }
            default:
                break;
        }
        // Other kinds take zero operands, and the bound on count also guards a short instruction.
        const uint32_t operands = operandCountOf(kindOf(instruction[3]));
        for (uint32_t i = 4; i < count && i < 4 + operands; ++i) visit(instruction[i]);
    }

    // Evaluates `root` and every constant it reads that has no value yet, operands first.
    void evaluateFrom(uint32_t root) {
        // A cached root returns at once, so a repeated id in one call costs nothing.
        if (mValues.contains(root)) return;
        // An explicit stack of (id, operands pushed) pairs replaces recursion. Each id is met once
        // to push its operands and again to evaluate it.
        std::vector<std::pair<uint32_t, bool>> pending = {{root, false}};
        while (!pending.empty()) {
            // Copied rather than bound by reference, since pushing operands below may reallocate
            // pending.
            const auto [id, operandsPushed] = pending.back();
            // An id can be pushed twice when two pending users read it; the later visit finds it
            // done.
            if (mValues.contains(id)) {
                pending.pop_back();
                continue;
            }
            const uint32_t* instruction = find(id);
            if (!operandsPushed) {
                // The flag is set before the callback pushes, because emplace_back may reallocate
                // and invalidate back().
                pending.back().second = true;
                forEachOperand(instruction, [&](uint32_t operand) {
                    // Operands that are not earlier in the words are left out; valueOf then gives
                    // null for them, and their user gets no value.
                    if (precedes(operand, id) && !mValues.contains(operand)) pending.emplace_back(operand, false);
                });
                continue;
            }
            pending.pop_back();
            // A non-constant such as OpUndef is recorded as null, so any composite built from it
            // gets no value.
            mValues[id] = isConstant(opcodeOf(instruction[0])) ? evaluateDeclaration(instruction) : nullptr;
        }
    }

    // The value of a constant whose operands have been evaluated.
    const Value* evaluateDeclaration(const uint32_t* instruction) {
        const uint32_t opcode = opcodeOf(instruction[0]);
        const uint32_t count = wordCountOf(instruction[0]);
        // Every constant needs its result type and result id words.
        if (count < 3) return nullptr;
        const uint32_t typeId = instruction[1];
        const uint32_t id = instruction[2];
        const std::optional<ScalarType> type = scalarTypeOf(typeId);
        const bool isBoolean = type && type->opcode == SpvOpTypeBool;
        switch (opcode) {
            case SpvOpConstantTrue:
            case SpvOpConstantFalse:
                // A true or false constant of a non-boolean type gets no value.
                return isBoolean ? scalar(opcode == SpvOpConstantTrue) : nullptr;
            case SpvOpSpecConstantTrue:
            case SpvOpSpecConstantFalse:
                if (!isBoolean) return nullptr;
                // Any nonzero data word means true; without data, the opcode's own default holds.
                if (const std::optional<uint32_t> data = dataWord(id)) return scalar(*data != 0);
                return scalar(opcode == SpvOpSpecConstantTrue);
            case SpvOpConstant:
            case SpvOpSpecConstant:
                if (!type || isBoolean || count < 4) return nullptr;
                // Only OpSpecConstant consults the data; a plain OpConstant is always read from
                // its literal.
                if (const std::optional<uint32_t> data = opcode == SpvOpSpecConstant ? dataWord(id) : std::nullopt) {
                    // One data word cannot supply a value wider than 32 bits, so such a constant
                    // with data gets nothing. Narrower values are masked: a 16-bit constant with
                    // data 0xFFFFFFFF becomes 0xFFFF.
                    return type->width <= 32 ? scalar(*data & maskOf(type->width)) : nullptr;
                }
                if (type->width <= 32) return scalar(instruction[3] & maskOf(type->width));
                if (count < 5) return nullptr;
                // A wider literal takes two words, low word first: words 0x1 and 0x2 give
                // 0x200000001.
                return scalar((instruction[3] | (uint64_t{instruction[4]} << 32)) & maskOf(type->width));
            case SpvOpConstantNull:
                return nullOf(typeId);
            case SpvOpConstantComposite:
            case SpvOpSpecConstantComposite:
                return composite(typeId, instruction + 3, count - 3);
            case SpvOpConstantCompositeReplicateEXT:
            case SpvOpSpecConstantCompositeReplicateEXT:
                // The replicating form has exactly one part after the result type and id.
                return count == 4 ? replicated(typeId, instruction[3]) : nullptr;
            case SpvOpSpecConstantOp:
                return count < 4 ? nullptr : operation(instruction);
            default:
                return nullptr;
        }
    }

    // A composite of `parts`; a part that has no value leaves the whole without one.
    const Value* composite(uint32_t typeId, const uint32_t* parts, uint32_t partCount) {
        // A vector concatenates its parts, so four components may come from a two-component vector
        // and two scalars (2 + 1 + 1). A part that would overrun the count, or a total short of
        // it, gives nothing.
        if (const std::optional<Shape> shape = shapeOf(typeId)) {
            Value vector;
            for (uint32_t i = 0; i < partCount; ++i) {
                const Value* part = valueOf(parts[i]);
                const size_t size = vector.components.size();
                if (part == nullptr || part->components.size() > shape->count - size ||
                    !affords(size + part->components.size())) {
                    return nullptr;
                }
                vector.components.insert(vector.components.end(), part->components.begin(), part->components.end());
            }
            return vector.components.size() == shape->count ? store(std::move(vector)) : nullptr;
        }
        // A matrix lands here, so its columns become members rather than components, and result
        // never returns it.
        if (!isAggregate(typeId)) return nullptr;
        Value aggregate;
        for (uint32_t i = 0; i < partCount; ++i) {
            const Value* part = valueOf(parts[i]);
            if (part == nullptr) return nullptr;
            // Parts are kept as pointers into mStore, so a large part costs its size only once.
            aggregate.members.push_back(part);
        }
        return store(std::move(aggregate));
    }

    const Value* replicated(uint32_t typeId, uint32_t partId) {
        const Value* part = valueOf(partId);
        if (part == nullptr) return nullptr;
        if (const std::optional<Shape> shape = shapeOf(typeId)) {
            // A vector is filled from one scalar part. An aggregate keeps only the part under
            // AllSame, so a long array costs one member.
            if (part->components.size() != 1 || !affords(shape->count)) return nullptr;
            return store(Value::ofComponents(std::vector<uint64_t>(shape->count, part->components[0])));
        }
        if (!isAggregate(typeId)) return nullptr;
        return store(Value::ofRule(Value::Members::AllSame, {part}));
    }

    // Member `index` of `value`, a composite of type `typeId`; a vector's component comes as a scalar.
    const Value* memberOf(const Value* value, uint32_t typeId, uint32_t index) {
        // The member type is looked up first, so vector and matrix indices are bounds-checked
        // before use.
        const std::optional<uint32_t> memberType = memberTypeOf(typeId, index);
        if (!memberType) return nullptr;
        // A vector's component becomes a new scalar value, charged to the budget.
        if (shapeOf(typeId)) {
            return index < value->components.size() ? scalar(value->components[index]) : nullptr;
        }
        switch (value->rule) {
            case Value::Members::AllNull:
                // Each call builds a new null, so reading the same member of a null struct twice
                // makes two values.
                return nullOf(*memberType);
            case Value::Members::AllSame:
                return value->members.empty() ? nullptr : value->members[0];
            default:
                return index < value->members.size() ? value->members[index] : nullptr;
        }
    }

    // `value`, a composite of type `typeId`, with member `index` replaced by `member`.
    const Value* withMember(const Value* value, uint32_t typeId, uint32_t index, const Value* member) {
        // A vector is copied whole with one component changed, and the new member must be a
        // scalar.
        if (shapeOf(typeId)) {
            if (index >= value->components.size() || member->components.size() != 1) return nullptr;
            Value vector = *value;
            vector.components[index] = member->components[0];
            return store(std::move(vector));
        }
        Value aggregate;
        // A listed aggregate copies its pointer list. A null or replicated one is first expanded
        // through memberOf into memberCountOf members, after checking that count against the
        // budget.
        if (value->rule == Value::Members::Listed) {
            aggregate.members = value->members;
        } else {
            const std::optional<uint64_t> count = memberCountOf(typeId);
            if (!count || !affords(*count)) return nullptr;
            aggregate.members.reserve(*count);
            for (uint64_t i = 0; i < *count; ++i) {
                const Value* part = memberOf(value, typeId, static_cast<uint32_t>(i));
                if (part == nullptr) return nullptr;
                aggregate.members.push_back(part);
            }
        }
        if (index >= aggregate.members.size()) return nullptr;
        aggregate.members[index] = member;
        return store(std::move(aggregate));
    }

    const Value* extracted(uint32_t compositeId, const uint32_t* indices, uint32_t indexCount) {
        const Value* value = valueOf(compositeId);
        if (value == nullptr) return nullptr;
        // A non-null value means compositeId was evaluated and so kept, so find cannot return null
        // here.
        uint32_t typeId = find(compositeId)[1];
        // Each step picks a member and moves to its type. Indices {1, 2} on a struct whose member
        // 1 is a vector give that vector's third component as a scalar. With no indices, the
        // composite itself is returned.
        for (uint32_t i = 0; i < indexCount && value != nullptr; ++i) {
            const std::optional<uint32_t> memberType = memberTypeOf(typeId, indices[i]);
            if (!memberType) return nullptr;
            value = memberOf(value, typeId, indices[i]);
            typeId = *memberType;
        }
        return value;
    }

    const Value* inserted(uint32_t objectId, uint32_t compositeId, const uint32_t* indices, uint32_t indexCount) {
        const Value* object = valueOf(objectId);
        const Value* value = valueOf(compositeId);
        // Unlike extraction, an insertion with no indices gives nothing.
        if (object == nullptr || value == nullptr || indexCount == 0) return nullptr;
        // The composites on the way down, each with its type; then each is rebuilt around its new member.
        std::vector<std::pair<const Value*, uint32_t>> path;
        uint32_t typeId = find(compositeId)[1];
        // Descends only to the parent of the target, yet memberTypeOf still checks the last index
        // against that parent.
        for (uint32_t i = 0; i < indexCount; ++i) {
            const std::optional<uint32_t> memberType = memberTypeOf(typeId, indices[i]);
            if (!memberType) return nullptr;
            path.emplace_back(value, typeId);
            if (i + 1 < indexCount) {
                value = memberOf(value, typeId, indices[i]);
                if (value == nullptr) return nullptr;
            }
            typeId = *memberType;
        }
        const Value* member = object;
        // Rebuilds from the bottom up. For indices {1, 2} on a struct whose member 1 is a vector,
        // the vector gets component 2 replaced, then the struct gets that new vector as member 1.
        // Each level is a new value, so the original composite stays intact for its other users.
        for (uint32_t i = indexCount; i-- > 0 && member != nullptr;) {
            member = withMember(path[i].first, path[i].second, indices[i], member);
        }
        return member;
    }

    // Word layout: opcode, result type, id, VectorShuffle, first vector, second vector, then one
    // literal per result component.
    const Value* shuffled(const uint32_t* instruction, uint32_t count) {
        if (count < 6) return nullptr;
        const Value* first = valueOf(instruction[4]);
        const Value* second = valueOf(instruction[5]);
        const std::optional<Shape> result = shapeOf(instruction[1]);
        // The result's count must equal the number of literals, so six literals need a
        // six-component result type.
        if (first == nullptr || second == nullptr || !result || result->count != count - 6) return nullptr;
        Value vector;
        for (uint32_t i = 6; i < count; ++i) {
            const uint32_t component = instruction[i];
            if (component == kUndefinedComponent) return nullptr;
            // Literals index the two vectors as one list. With two components in the first and
            // three in the second, 3 picks the second's component 1, and 5 or more gives nothing.
            if (component < first->components.size()) {
                vector.components.push_back(first->components[component]);
            } else if (component - first->components.size() < second->components.size()) {
                vector.components.push_back(second->components[component - first->components.size()]);
            } else {
                return nullptr;
            }
        }
        return store(std::move(vector));
    }

    // An OpSpecConstantOp whose operands have been evaluated.
    const Value* operation(const uint32_t* instruction) {
        const uint32_t count = wordCountOf(instruction[0]);
        const uint32_t operation = instruction[3];
        switch (operation) {
            case SpvOpVectorShuffle:
                return shuffled(instruction, count);
            case SpvOpCompositeExtract:
                return count < 5 ? nullptr : extracted(instruction[4], instruction + 5, count - 5);
            case SpvOpCompositeInsert:
                return count < 6 ? nullptr : inserted(instruction[4], instruction[5], instruction + 6, count - 6);
            default:
                break;
        }
        const OperationKind kind = kindOf(operation);
        const uint32_t operandCount = operandCountOf(kind);
        // Unsupported opcodes, and instructions whose operand word count differs from what the
        // kind takes, give nothing.
        if (operandCount == 0 || count != 4 + operandCount) return nullptr;
        const uint32_t* operandIds = instruction + 4;
        const Value* operands[3] = {};
        std::optional<Shape> shapes[3];
        for (uint32_t i = 0; i < operandCount; ++i) {
            operands[i] = valueOf(operandIds[i]);
            shapes[i] = shapeOfConstant(operandIds[i]);
            if (operands[i] == nullptr) return nullptr;
        }
        const auto is = [&](uint32_t i, uint32_t typeOpcode) {
            return shapes[i] && shapes[i]->component.opcode == typeOpcode;
        };
        // Select with one condition picks a whole object, of any type.
        if (kind == OperationKind::Select && is(0, SpvOpTypeBool) && shapes[0]->count == 1 &&
            operands[0]->components.size() == 1) {
            // The chosen object is returned as it is, possibly an aggregate, so this costs no
            // budget.
            return operands[0]->components[0] != 0 ? operands[1] : operands[2];
        }
        const std::optional<Shape> result = shapeOf(instruction[1]);
        if (!result) return nullptr;
        bool typed = false;
        // Each kind demands integer or boolean components of the right sort. The default case is
        // Select with a vector condition and any scalar or vector objects.
        switch (kind) {
            case OperationKind::IntegerUnary:
                typed = result->component.opcode == SpvOpTypeInt && is(0, SpvOpTypeInt);
                break;
            case OperationKind::IntegerBinary:
            case OperationKind::Shift:
                typed = result->component.opcode == SpvOpTypeInt && is(0, SpvOpTypeInt) && is(1, SpvOpTypeInt);
                break;
            case OperationKind::Comparison:
                typed = result->component.opcode == SpvOpTypeBool && is(0, SpvOpTypeInt) && is(1, SpvOpTypeInt);
                break;
            case OperationKind::Logical:
                typed = result->component.opcode == SpvOpTypeBool && is(0, SpvOpTypeBool) && is(1, SpvOpTypeBool);
                break;
            case OperationKind::LogicalNot:
                typed = result->component.opcode == SpvOpTypeBool && is(0, SpvOpTypeBool);
                break;
            default:
                typed = is(0, SpvOpTypeBool) && shapes[1] && shapes[2];
                break;
        }
        if (!typed) return nullptr;
        // Every operand, condition included, must have the result's component count; a
        // two-component Select needs a two-component condition.
        for (uint32_t i = 0; i < operandCount; ++i) {
            if (shapes[i]->count != result->count || operands[i]->components.size() != result->count) return nullptr;
        }
        // Component-wise, in the width each operation reads its operands at.
        const uint32_t width = result->component.width;
        // Shifts, comparisons and SConvert read operands at operand 0's width, while the other
        // integer operations produce the result's width.
        const uint32_t operandWidth = shapes[0]->component.width;
        Value vector;
        vector.components.reserve(result->count);
        for (uint32_t c = 0; c < result->count; ++c) {
            const uint64_t a = operands[0]->components[c];
            const uint64_t b = operandCount > 1 ? operands[1]->components[c] : 0;
            std::optional<uint64_t> component;
            switch (kind) {
                case OperationKind::IntegerUnary:
                    // SConvert from 8 to 32 bits takes 0xF0 to -16 and then to 0xFFFFFFF0;
                    // UConvert only masks, which truncates when narrowing.
                    if (operation == SpvOpSConvert) {
                        component = static_cast<uint64_t>(signExtended(a, operandWidth)) & maskOf(width);
                    } else if (operation == SpvOpUConvert) {
                        component = a & maskOf(width);
                    } else if (operation == SpvOpSNegate) {
                        // Unsigned subtraction wraps, so at width 8, negating 1 gives 0xFF.
                        component = (0 - a) & maskOf(width);
                    } else {
                        component = ~a & maskOf(width);
                    }
                    break;
                case OperationKind::IntegerBinary:
                    component = integerBinary(operation, a, b, width);
                    break;
                case OperationKind::Shift:
                    // The shift amount is masked to its own operand's width, and a shift by the
                    // base's width or more gives nothing.
                    component = shifted(operation, a, b & maskOf(shapes[1]->component.width), operandWidth);
                    break;
                case OperationKind::Comparison:
                    component = compared(operation, a, b, operandWidth);
                    break;
                case OperationKind::Logical:
                    component = logical(operation, a, b);
                    break;
                case OperationKind::LogicalNot:
                    component = a == 0;
                    break;
                default:
                    // Select with a vector condition, choosing each component separately.
                    component = a != 0 ? b : operands[2]->components[c];
                    break;
            }
            // One undefined component voids the whole vector.
            if (!component) return nullptr;
            vector.components.push_back(*component);
        }
        return store(std::move(vector));
    }
};

}  // namespace

SpecConstantEvaluator::SpecConstantEvaluator(const std::vector<uint32_t>& module) {
    if (module.size() < kHeaderWords || module[0] != SpvMagicNumber) return;
    DeclarationCollector collector;
    const std::unique_ptr<spv_context_t, SpirvContextRelease> context(spvContextCreate(SPV_ENV_VULKAN_1_3));
    const spv_result_t parsed =
        spvBinaryParse(context.get(), &collector, module.data(), module.size(), nullptr, collectDeclaration, nullptr);
    // SPV_SUCCESS means the module had no function. Any other failure leaves the evaluator empty
    // and discards what was collected.
    if (parsed != SPV_SUCCESS && parsed != SPV_REQUESTED_TERMINATION) return;
    // unordered_map::merge moves only those inherited entries whose target has no direct SpecId,
    // so a direct decoration wins.
    collector.specIds.merge(collector.groupSpecIds);
    // Group ids and ids that were not kept are left out, so mSpecIds names only kept declarations.
    for (const auto& [id, specId] : collector.specIds) {
        if (collector.offsets.contains(id)) mSpecIds.emplace(id, specId);
    }
    mDeclarations = std::move(collector.words);
    mOffsets = std::move(collector.offsets);
}

// One Evaluation per call, so values and budget are shared by all ids of this call and never
// carried into a later one. The output has one entry per requested id, in order, duplicates
// included.
std::vector<ConstantValue> SpecConstantEvaluator::evaluate(const std::vector<uint32_t>& ids,
                                                        const std::vector<uint8_t>& specData) const {
    Evaluation evaluation(mDeclarations, mOffsets, mSpecIds, specData);
    std::vector<ConstantValue> values;
    values.reserve(ids.size());
    for (const uint32_t id : ids) values.push_back(evaluation.result(id));
    return values;
}
