// The constants of a SPIR-V module as a pipeline will see them. A `SpecConstantFolder` keeps, once,
// when the module is loaded, the few declarations its constants depend on; each evaluation applies a
// pipeline's specialization data to that small part alone and folds it with SPIRV-Tools' optimizer,
// so a pipeline never parses the whole module again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// One evaluated constant: its scalar components (one for a scalar, one per component for a vector),
// each zero-extended to 64 bits; nothing when the value cannot be evaluated.
using ConstantValue = std::optional<std::vector<uint64_t>>;

class SpecConstantFolder {
public:
    // `module` is a validated SPIR-V module; nothing of it is kept but the declarations constants need.
    explicit SpecConstantFolder(const std::vector<uint32_t>& module);

    // The value of each of `ids` (result ids of the module's integer, boolean or vector constants,
    // specialization constants or specialization-constant operations, OpConstantNull included) once
    // `specData` is applied: the constant with SpecId k takes the 4 bytes at byte offset 4k when the
    // data reach that far, else its default. An id that is no such constant, or that the optimizer
    // cannot fold to a value, gives nothing.
    std::vector<ConstantValue> evaluate(const std::vector<uint32_t>& ids, const std::vector<uint8_t>& specData) const;

private:
    std::vector<uint32_t> mDeclarations;
    bool mNeedsFolding = false;
};
