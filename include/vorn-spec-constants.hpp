// The constants of a SPIR-V module as a pipeline will see them. A `SpecConstantEvaluator` keeps the
// module's type and constant declarations, once, at load; each evaluation applies a pipeline's
// specialization data and evaluates the constants asked for exactly as SPIR-V defines them, without
// parsing the module again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

// One evaluated constant: its scalar components (one for a scalar, one per component for a vector),
// each zero-extended to 64 bits; nothing when the value cannot be evaluated.
using ConstantValue = std::optional<std::vector<uint64_t>>;

class SpecConstantEvaluator {
public:
    // `module` is a validated SPIR-V module; nothing of it is kept but the declarations constants need.
    // Words that do not parse leave the evaluator empty: every id then gives nothing.
    explicit SpecConstantEvaluator(const std::vector<uint32_t>& module);

    // The value of each of `ids` (result ids of the module's integer, boolean or vector constants,
    // specialization constants or specialization-constant operations, OpConstantNull included) once
    // `specData` is applied: the constant with SpecId k takes the 4 bytes at byte offset 4k when the
    // data reach that far, else its default. Integer results wrap at their width. Nothing is given for
    // an id that is no such constant, a 64-bit specialization constant that the data reach (4 bytes
    // cannot hold it), a result SPIR-V leaves undefined (a division or remainder by 0, a signed one
    // of the minimum integer by -1, a shift by the width or more, an undefined shuffle component), a
    // floating-point operation, or anything computed from one of these. Floating-point constants give
    // their bit patterns.
    std::vector<ConstantValue> evaluate(const std::vector<uint32_t>& ids, const std::vector<uint8_t>& specData) const;

private:
    // The kept type, constant and OpUndef instructions, in module order: each one's operands come before it.
    std::vector<uint32_t> mDeclarations;
    // Result id -> offset of its instruction in mDeclarations.
    std::unordered_map<uint32_t, size_t> mOffsets;
    // Result id of a specialization constant -> its SpecId.
    std::unordered_map<uint32_t, uint32_t> mSpecIds;
};
