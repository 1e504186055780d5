// Reflection of small shaders compiled once by the real glslang (two of them joined by spirv-link):
// sets, bindings, push block and specialization map, and every refusal with its exact text.
#include "vorn-spv-reflection.hpp"
#include "vorn-pipeline-interface.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Words = std::vector<uint32_t>;

// Preloaded into the push-offset output before each call. A row that expects it back shows
// inferShaderInfo left the output unwritten, and every successful row without a push block expects
// exactly that.
constexpr uint32_t OFFSET_SENTINEL = 0xA5A5A5A5;
// Plays the same role for the push-size output. It differs from the offset sentinel, so swapped
// offset and size outputs would show.
constexpr uint32_t SIZE_SENTINEL = 0x5A5A5A5A;
// Preloaded as the only specialization entry. Rows that expect it back show that a module without
// specialization constants leaves the vector untouched, while rows with constants expect it
// replaced, not appended to.
const vk::SpecializationMapEntry SPEC_SENTINEL(99, 99, 99);

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before a following shell command reads it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Words go out in host byte order, four bytes each, with no header or length; readWords reverses
// it.
void writeWords(const std::string& path, const Words& words) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
}

// Reads the whole file as bytes and packs them into words. Trailing bytes that do not fill a word
// are dropped by the division, and a file that cannot be opened gives no words.
Words readWords(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(file), {});
    Words words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Output goes to tool.log in the current directory, so tool chatter stays out of the test log, and
// a nonzero status fails with the command named. Being an assertion inside a void helper, it
// returns only from shell, so its caller carries on.
void shell(const std::string& command) {
    ASSERT_EQ(std::system((command + " > tool.log 2>&1").c_str()), 0) << command;
}

// The workgroup size comes from specialization constants 0, 1 and 2, which gives the three 4-byte
// entries at offsets 0, 4 and 8 of ids012. The push block holds a uint and a float: 8 bytes at
// offset 0.
const char* const TWO_SETS = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(set = 0, binding = 0) buffer A { float a[]; };
layout(set = 0, binding = 1) buffer B { float b[]; };
layout(set = 1, binding = 0) buffer C { float c[]; };
layout(push_constant) uniform Push { uint n; float scale; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < n) c[i] = a[i] * scale + b[i];
}
)";

// Binding 1 is declared but never used, so reflection drops it.
const char* const DROPPED_BINDING = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer A { float a[]; };
layout(set = 0, binding = 1) buffer B { float b[]; };
layout(set = 0, binding = 2) buffer C { float c[]; };
void main() { c[0] = a[0]; }
)";

// The shared variable gives main a store that needs no descriptor, so the module has a push block
// and not one descriptor set.
const char* const PUSH_ONLY = R"(#version 450
layout(local_size_x = 1) in;
layout(push_constant) uniform Push { layout(offset = 16) uvec4 v; };
shared uint s;
void main() { s = v.x; }
)";

// Two constants with IDs 0 and 2: ID 2 is not below the count of 2, so reflection refuses the
// module with idError.
const char* const SPEC_IDS_0_2 = R"(#version 450
layout(local_size_x = 1) in;
layout(constant_id = 0) const uint first = 1;
layout(constant_id = 2) const uint third = 1;
layout(set = 0, binding = 0) buffer A { uint a[]; };
void main() { a[0] = first + third; }
)";

// One constant whose ID 1 is not below the count of 1, refused with the same message as IDs 0 and
// 2.
const char* const SPEC_ID_1 = R"(#version 450
layout(local_size_x = 1) in;
layout(constant_id = 1) const uint second = 1;
layout(set = 0, binding = 0) buffer A { uint a[]; };
void main() { a[0] = second; }
)";

// Joined into one module: "second" shares ID 0 with "first" and alone uses ID 1.
const char* const LINKED_FIRST = R"(#version 450
layout(local_size_x = 1) in;
layout(constant_id = 0) const uint base = 1;
layout(set = 0, binding = 0) buffer A { uint a[]; };
void main() { a[0] = base; }
)";

// In the table both entry points get entries for IDs 0 and 1, so the specialization map covers the
// joined module, not only the constants the named entry point reads.
const char* const LINKED_SECOND = R"(#version 450
layout(local_size_x = 1) in;
layout(constant_id = 0) const uint shared0 = 2;
layout(constant_id = 1) const uint onlyHere = 3;
layout(set = 0, binding = 0) buffer A { uint a[]; };
layout(set = 0, binding = 1) buffer B { uint b[]; };
void main() { b[0] = a[0] + shared0 + onlyHere; }
)";

// Sets 0 and 2 with no set 1, which reflection refuses rather than filling the gap.
const char* const SET_GAP = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer A { float a[]; };
layout(set = 2, binding = 0) buffer C { float c[]; };
void main() { c[0] = a[0]; }
)";

// One binding holding an array of two buffers, a descriptor count of 2, which reflection refuses.
const char* const BUFFER_ARRAY = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer A { float a[]; } arrays[2];
void main() { arrays[1].a[0] = arrays[0].a[0]; }
)";

// Binding 0 is a uniform buffer, refused even though binding 1 is a storage buffer.
const char* const UNIFORM_BUFFER = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform U { float u; };
layout(set = 0, binding = 1) buffer A { float a[]; };
void main() { a[0] = u; }
)";

// Two blocks alias binding 0 of set 0: one binding of the layout.
const char* const REPEATED_BINDING = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer A { float a[]; };
layout(set = 0, binding = 0) buffer B { uint b[]; };
void main() { a[0] = float(b[1]); }
)";

// A uniform and a storage buffer cannot share one binding.
const char* const MIXED_ALIAS = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform U { float u; };
layout(set = 0, binding = 0) buffer A { float a[]; };
void main() { a[0] = u; }
)";

// A boolean constant is accepted and mapped like a 32-bit one: 4 bytes at offset 0.
const char* const BOOL_SPEC = R"(#version 450
layout(local_size_x = 1) in;
layout(constant_id = 0) const bool FLAG = true;
layout(set = 0, binding = 0) buffer A { uint a[]; };
void main() { a[0] = FLAG ? 1u : 2u; }
)";

// A 16-bit constant, refused with the one message that names the supported widths.
const char* const HALF_SPEC = R"(#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
layout(local_size_x = 1) in;
layout(constant_id = 0) const float16_t H = float16_t(2.0);
layout(set = 0, binding = 0) buffer A { float a[]; };
void main() { a[0] = float(H); }
)";

// A 64-bit constant gets the same refusal as the 16-bit one.
const char* const INT64_SPEC = R"(#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 1) in;
layout(constant_id = 0) const int64_t L = 5l;
layout(set = 0, binding = 0) buffer A { int a[]; };
void main() { a[0] = int(L); }
)";

// A 2-byte push-constant block, at offset 0 or 2.
const char* const HALF_PUSH = R"(#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_16bit_storage : require
layout(local_size_x = 1) in;
layout(push_constant) uniform P { layout(offset = OFFSET) float16_t h; } pc;
layout(set = 0, binding = 0) buffer A { float a[]; };
void main() { a[0] = float(pc.h); }
)";

// Literal sizes only, with no specialization IDs, so no specialization data can change the
// workgroup size of 8 by 4 by 1.
const char* const LITERAL_SIZE = R"(#version 450
layout(local_size_x = 8, local_size_y = 4) in;
layout(set = 0, binding = 0) buffer A { uint a[]; };
void main() { a[gl_LocalInvocationIndex] = gl_WorkGroupSize.x; }
)";

// Compiled for Vulkan 1.3 the size is a LocalSizeId mode, for Vulkan 1.0 a WorkgroupSize built-in.
const char* const SIZE_IDS = R"(#version 450
layout(local_size_x = 16, local_size_x_id = 1, local_size_y = 2, local_size_z_id = 0) in;
layout(set = 0, binding = 0) buffer A { uint a[]; };
void main() { a[gl_LocalInvocationIndex] = gl_WorkGroupSize.x; }
)";

// A vertex shader, compiled in SetUpTestSuite by calling glslang directly because
// compileComputeShader always passes -S comp.
const char* const VERTEX = R"(#version 450
layout(set = 0, binding = 0) buffer A { vec4 a[]; };
void main() { gl_Position = a[0]; }
)";

// One row of the table; the sets, push and spec fields are compared only when error is empty.
struct ReflectionCase {
    const char* name;
    const char* module;
    const char* entryPoint;
    std::vector<std::vector<uint32_t>> setBindings;  // binding numbers of each set
    // The expected number of push blocks. When it is 0 the offset and size that follow are the
    // sentinels, since nothing should write them.
    uint32_t pushCount;
    uint32_t pushOffset;
    uint32_t pushSize;
    std::vector<vk::SpecializationMapEntry> specEntries;
    std::string error;  // empty when reflection succeeds
    // The expected captured standard output. Every row expects none, so reflection must print
    // nothing, even when it refuses.
    std::string printed;
};

// Compiles every module once for the whole suite; tests look them up by name in modules, where at
// throws for an unknown name.
class Reflection : public testing::Test {
protected:
    // Runs inside a fresh scratch working directory, so the files written below and tool.log land
    // there and vanish when scratch is destroyed at the end. Each file is read back into modules
    // before that.
    static void SetUpTestSuite() {
        const test_support::ScopedWorkingDirectory scratch;
        modules["two sets"] = test_support::compileComputeShader(TWO_SETS);
        modules["dropped binding"] = test_support::compileComputeShader(DROPPED_BINDING);
        modules["push only"] = test_support::compileComputeShader(PUSH_ONLY);
        modules["spec ids 0 2"] = test_support::compileComputeShader(SPEC_IDS_0_2);
        modules["spec id 1"] = test_support::compileComputeShader(SPEC_ID_1);
        modules["set gap"] = test_support::compileComputeShader(SET_GAP);
        modules["buffer array"] = test_support::compileComputeShader(BUFFER_ARRAY);
        modules["uniform buffer"] = test_support::compileComputeShader(UNIFORM_BUFFER);
        modules["repeated binding"] = test_support::compileComputeShader(REPEATED_BINDING);
        modules["mixed alias"] = test_support::compileComputeShader(MIXED_ALIAS);
        modules["bool spec"] = test_support::compileComputeShader(BOOL_SPEC);
        modules["half spec"] = test_support::compileComputeShader(HALF_SPEC);
        modules["int64 spec"] = test_support::compileComputeShader(INT64_SPEC);
        // -DOFFSET=0 defines the macro used by layout(offset = OFFSET), so one source gives the
        // 2-byte block at offset 0 and, on the next line, at offset 2.
        modules["half push"] = test_support::compileComputeShader(HALF_PUSH, "-DOFFSET=0");
        modules["half push at 2"] = test_support::compileComputeShader(HALF_PUSH, "-DOFFSET=2");

        // Renaming each main with -e and --source-entrypoint gives the two modules distinct
        // entry-point names, first and second, so spirv-link can join them into one module holding
        // both.
        writeWords("first.spv",
                   test_support::compileComputeShader(LINKED_FIRST, "-e first --source-entrypoint main"));
        writeWords("second.spv",
                   test_support::compileComputeShader(LINKED_SECOND, "-e second --source-entrypoint main"));
        // Both .spv files must exist before this call; the joined module is read back under the
        // name "linked".
        shell("spirv-link --target-env vulkan1.3 first.spv second.spv -o linked.spv");
        modules["linked"] = readWords("linked.spv");

        modules["literal size"] = test_support::compileComputeShader(LITERAL_SIZE);
        modules["size ids"] = test_support::compileComputeShader(SIZE_IDS);
        // compileComputeShader fixes the target at Vulkan 1.3, so the Vulkan 1.0 build of the same
        // source is written to a file and run through glslang directly.
        writeText("size.comp", SIZE_IDS);
        shell("glslang -V --target-env vulkan1.0 -o built-in.spv size.comp");
        modules["built-in size"] = readWords("built-in.spv");

        writeText("shader.vert", VERTEX);
        shell("glslang -V --target-env vulkan1.3 -S vert -o vertex.spv shader.vert");
        modules["vertex"] = readWords("vertex.spv");

        // Eight words of one repeated value: long enough for the length check, so the refusal has
        // to come from the magic-number check.
        modules["garbage"] = Words(8, 0xDEADBEEF);
        // The first four words of a valid module, magic number included. That is one word short of
        // the five-word SPIR-V header, so only the length can be what is refused.
        modules["four words"] = Words(modules["two sets"].begin(), modules["two sets"].begin() + 4);
        modules["empty"] = {};
    }

    // Filled once by SetUpTestSuite and only read afterwards by every test in the suite.
    static inline std::map<std::string, Words> modules;
};

TEST_F(Reflection, Table) {
    // Each 32-bit constant takes 4 bytes at 4 times its ID, in ID order, so ID 2 sits at offset 8.
    const std::vector<vk::SpecializationMapEntry> ids012 = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
    const std::vector<vk::SpecializationMapEntry> ids01 = {{0, 0, 4}, {1, 4, 4}};
    const std::string idError =
        "Specialization constant IDs >= the number of specialization constants present is not supported!";
    const std::vector<ReflectionCase> cases = {
        {"two sets, push block, spec ids 0 1 2", "two sets", "main", {{0, 1}, {0}}, 1, 0, 8, ids012, "", ""},
        {"an unused binding is dropped", "dropped binding", "main", {{0, 2}}, 0, OFFSET_SENTINEL,
         SIZE_SENTINEL, {SPEC_SENTINEL}, "", ""},
        // SPIRV-Reflect counts the size from the start of the block, the unused 16 bytes included.
        {"push block at an offset, no buffers", "push only", "main", {}, 1, 16, 32, {SPEC_SENTINEL}, "", ""},
        {"shared id 0, id 1 only in the other entry point", "linked", "first", {{0}}, 0, OFFSET_SENTINEL,
         SIZE_SENTINEL, ids01, "", ""},
        {"second entry point of a joined module", "linked", "second", {{0, 1}}, 0, OFFSET_SENTINEL,
         SIZE_SENTINEL, ids01, "", ""},
        {"spec ids 0 and 2", "spec ids 0 2", "main", {}, 0, 0, 0, {}, idError, ""},
        {"a lone spec id 1", "spec id 1", "main", {}, 0, 0, 0, {}, idError, ""},
        {"unknown entry point", "two sets", "missing", {}, 0, 0, 0, {}, "SPIR-V reflection failed!", ""},
        {"not SPIR-V", "garbage", "main", {}, 0, 0, 0, {},
         "SPIR-V code does not begin with the SPIR-V magic number!", ""},
        {"four words", "four words", "main", {}, 0, 0, 0, {}, "SPIR-V code must hold at least 5 words!", ""},
        {"no words", "empty", "main", {}, 0, 0, 0, {}, "SPIR-V code must hold at least 5 words!", ""},
        {"set numbers with a gap", "set gap", "main", {}, 0, 0, 0, {},
         "descriptor set numbers must run from 0 without gaps!", ""},
        {"an array of buffers", "buffer array", "main", {}, 0, 0, 0, {},
         "descriptor bindings must hold exactly one descriptor!", ""},
        {"a uniform buffer", "uniform buffer", "main", {}, 0, 0, 0, {},
         "only storage buffer descriptors are supported!", ""},
        {"a vertex shader", "vertex", "main", {}, 0, 0, 0, {}, "entry point is not a compute shader!", ""},
        {"a binding number used twice in a set is one binding", "repeated binding", "main", {{0}}, 0,
         OFFSET_SENTINEL, SIZE_SENTINEL, {SPEC_SENTINEL}, "", ""},
        {"a uniform and a storage buffer on one binding", "mixed alias", "main", {}, 0, 0, 0, {},
         "variables that share set 0 binding 0 must have the same descriptor type!", ""},
        {"a boolean spec constant", "bool spec", "main", {{0}}, 0, OFFSET_SENTINEL, SIZE_SENTINEL, {{0, 0, 4}}, "",
         ""},
        {"a 16-bit spec constant", "half spec", "main", {}, 0, 0, 0, {},
         "only 32-bit and boolean specialization constants are supported!", ""},
        {"a 64-bit spec constant", "int64 spec", "main", {}, 0, 0, 0, {},
         "only 32-bit and boolean specialization constants are supported!", ""},
        {"a push block of 2 bytes", "half push", "main", {}, 0, 0, 0, {},
         "push-constant block offset and size must be multiples of 4 bytes!", ""},
        {"a push block at offset 2", "half push at 2", "main", {}, 0, 0, 0, {},
         "push-constant block offset and size must be multiples of 4 bytes!", ""},
    };

    // Every row starts from fresh outputs holding the sentinels, so a value a row expects
    // unchanged proves reflection did not write it.
    for (const ReflectionCase& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::vector<vk::DescriptorSetLayoutBinding>> sets;
        uint32_t pushCount = 0;
        uint32_t pushOffset = OFFSET_SENTINEL;
        uint32_t pushSize = SIZE_SENTINEL;
        std::vector<vk::SpecializationMapEntry> specEntries = {SPEC_SENTINEL};
        std::string error;

        // Capture begins before the call and ends at GetCapturedStdout below, ahead of any
        // continue, so each capture is closed before the next row starts one.
        testing::internal::CaptureStdout();
        // Only std::runtime_error becomes the row's error; any other exception escapes and fails
        // the whole test.
        try {
            inferShaderInfo(modules.at(row.module), row.entryPoint, sets, pushCount, pushOffset, pushSize,
                            specEntries);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.printed);
        EXPECT_EQ(error, row.error);
        // After a refusal the outputs are not compared, since the rows set no expectation for what
        // a throwing call leaves in them.
        if (!row.error.empty()) {
            continue;
        }

        // A fatal assertion here ends the whole test, skipping later rows, instead of indexing
        // past the shorter list.
        ASSERT_EQ(sets.size(), row.setBindings.size());
        for (size_t s = 0; s < sets.size(); ++s) {
            ASSERT_EQ(sets[s].size(), row.setBindings[s].size()) << "set " << s;
            for (size_t b = 0; b < sets[s].size(); ++b) {
                // Each binding must be a single storage buffer for the compute stage, at the row's
                // number and in its order. "dropped binding" expects {0, 2}, so the unused binding
                // 1 is absent rather than present and empty.
                EXPECT_EQ(sets[s][b], vk::DescriptorSetLayoutBinding(row.setBindings[s][b],
                                                                     vk::DescriptorType::eStorageBuffer, 1,
                                                                     vk::ShaderStageFlagBits::eCompute))
                    << "set " << s << ", binding " << b;
            }
        }
        EXPECT_EQ(pushCount, row.pushCount);
        EXPECT_EQ(pushOffset, row.pushOffset);
        EXPECT_EQ(pushSize, row.pushSize);
        EXPECT_EQ(specEntries, row.specEntries);
    }
}

// The size a pipeline runs with: literals as they are, constants with the specialization data
// applied where the data reach their 4 bytes at 4 * SpecId, else their defaults.
TEST_F(Reflection, WorkgroupSizeWithSpecializationData) {
    // One row: raw specialization bytes and the workgroup size expected for the entry point main.
    struct Case {
        const char* name;
        const char* module;
        std::vector<uint8_t> data;
        std::array<uint32_t, 3> size;
    };
    // With SIZE_IDS, x defaults to 16 under ID 1, y is the literal 2 and z defaults to 1 under ID
    // 0. Bytes {5,0,0,0,7,0} set z to 5 but reach only 6 of the 8 bytes ID 1 needs, so x stays 16.
    // TWO_SETS names all three sizes by ID without literals, so each defaults to 1.
    const std::vector<Case> cases = {
        {"literals", "literal size", {}, {8, 4, 1}},
        {"literals take no data", "literal size", {5, 0, 0, 0}, {8, 4, 1}},
        {"ids, no data: the defaults", "size ids", {}, {16, 2, 1}},
        {"ids, both constants given", "size ids", {5, 0, 0, 0, 7, 0, 0, 0}, {7, 2, 5}},
        {"ids, only constant 0 given", "size ids", {5, 0, 0, 0}, {16, 2, 5}},
        {"ids, constant 1 cut short", "size ids", {5, 0, 0, 0, 7, 0}, {16, 2, 5}},
        {"ids, a zero is taken as given", "size ids", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 2, 0}},
        {"built-in, no data", "built-in size", {}, {16, 2, 1}},
        {"built-in, both constants given", "built-in size", {5, 0, 0, 0, 7, 0, 0, 0}, {7, 2, 5}},
        {"three spec ids", "two sets", {}, {1, 1, 1}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The module is reflected once, its compute entry point is looked up, and that result is
        // specialized with the row's bytes; specializeEntryPoint takes the module together with
        // the entry point found in it.
        const ModuleInterface module = reflectModule(modules.at(row.module));
        EXPECT_EQ(specializeEntryPoint(module, module.computeEntryPoint("main"), row.data).workgroupSize, row.size);
    }
}

// Reflection validates on its own, so words that never passed a ShaderModule are safe here too.
TEST_F(Reflection, InvalidModuleIsRefusedBeforeParsing) {
    const Words& good = modules.at("two sets");
    // Half the words of a valid module: the header and magic number survive, so the refusal must
    // come from validation rather than from the header checks.
    const Words truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    try {
        test_support::reflectEntryPoint(truncated, "main");
        ADD_FAILURE() << "a truncated module was reflected";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the prefix, while the validator's text after it may vary.
        EXPECT_EQ(std::string(e.what()).rfind("invalid SPIR-V: ", 0), 0u) << e.what();
    }
}

TEST(ReflectionCompanions, DistinctSpecConstantIds) {
    // Value-initialized constants have constant_id 0, so zero and alsoZero share an ID: three
    // constants, two distinct IDs.
    SpvReflectSpecializationConstant zero{};
    SpvReflectSpecializationConstant alsoZero{};
    SpvReflectSpecializationConstant two{};
    two.constant_id = 2;
    EXPECT_EQ(getTrueSpecConstCount({&zero, &alsoZero, &two}), 2u);
    EXPECT_EQ(getTrueSpecConstCount({}), 0u);
    try {
        // A null pointer is refused even after a valid constant has already been seen, with the
        // exact message checked below.
        getTrueSpecConstCount({&zero, nullptr});
        ADD_FAILURE() << "a null constant was counted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Encountered null reflection spec constant!");
    }
}

}  // namespace
