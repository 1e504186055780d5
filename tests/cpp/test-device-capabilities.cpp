// The registry's generated tables, and the check that a module declares only SPIR-V capabilities and
// extensions the device provides: the decision on fabricated enabled states, the declarations read
// from compiled modules, and the state recorded from feature and property chains.
#include "test-support.hpp"

#include "vorn-device-capabilities.hpp"
#include "vorn-hardware-profiling.hpp"
#include "vorn-vk-registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vorn_registry::ProviderKind;

// True when some provider of the capability is a feature provider naming exactly this structure
// and member. Version, property and extension providers are skipped even if their structure or
// member text matches, so a row passes only on a genuine feature link.
bool hasFeatureProvider(const vorn_registry::SpirvCapability& capability, std::string_view structure,
                        std::string_view member) {
    return std::any_of(capability.providers.begin(), capability.providers.end(), [&](const auto& provider) {
        return provider.kind == ProviderKind::Feature && provider.structure == structure && provider.member == member;
    });
}

// Each row checks that the name lookup finds the capability, that it carries the expected SPIR-V
// enumerant, that the lookup by number finds the same entry, and that the named feature member is
// one of its providers. Int8 appears twice because one capability can list several feature
// providers, one per structure that holds the member.
TEST(Registry, CapabilitiesNameTheFeaturesThatProvideThem) {
    const struct {
        const char* capability;
        uint32_t value;
        const char* structure;
        const char* member;
    } cases[] = {
        {"Int64", 11, "VkPhysicalDeviceFeatures", "shaderInt64"},
        {"Int8", 39, "VkPhysicalDeviceVulkan12Features", "shaderInt8"},
        // The same feature through the structure of the extension it was promoted from.
        {"Int8", 39, "VkPhysicalDeviceShaderFloat16Int8Features", "shaderInt8"},
        {"WorkgroupMemoryExplicitLayoutKHR", 4428, "VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR",
         "workgroupMemoryExplicitLayout"},
        {"DotProduct", 6019, "VkPhysicalDeviceVulkan13Features", "shaderIntegerDotProduct"},
        // Promoted only in 1.4: on a 1.3 device its extension's structure holds it.
        {"ExpectAssumeKHR", 5629, "VkPhysicalDeviceShaderExpectAssumeFeatures", "shaderExpectAssume"},
    };
    // The trace joins capability and structure, because a capability name alone would not tell the
    // two Int8 rows apart.
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.capability) + " " + row.structure);
        const auto* capability = vorn_registry::findSpirvCapability(row.capability);
        // An ASSERT here returns from the whole test, so a missing name also skips every later
        // row.
        ASSERT_NE(capability, nullptr);
        EXPECT_EQ(capability->value, row.value);
        // This compares pointers, so both lookups must land on one table entry, not merely on
        // equal copies.
        EXPECT_EQ(vorn_registry::findSpirvCapability(row.value), capability);
        EXPECT_TRUE(hasFeatureProvider(*capability, row.structure, row.member));
    }
}

// Covers the provider kinds other than features. Shader is provided by version 1.0 alone, so every
// device has it. GroupNonUniformVote is provided by a bitmask in a property member. The
// storage-class SPIR-V extension has two alternatives, checked by index, so the table keeps the
// version provider before the device extension.
TEST(Registry, OtherWaysOfProviding) {
    const auto* shader = vorn_registry::findSpirvCapability("Shader");
    ASSERT_NE(shader, nullptr);
    ASSERT_EQ(shader->providers.size(), 1u);
    EXPECT_EQ(shader->providers[0].kind, ProviderKind::Version);
    EXPECT_EQ(shader->providers[0].version, VK_API_VERSION_1_0);

    const auto* vote = vorn_registry::findSpirvCapability("GroupNonUniformVote");
    ASSERT_NE(vote, nullptr);
    ASSERT_EQ(vote->providers.size(), 1u);
    EXPECT_EQ(vote->providers[0].kind, ProviderKind::Property);
    EXPECT_EQ(vote->providers[0].structure, "VkPhysicalDeviceVulkan11Properties");
    EXPECT_EQ(vote->providers[0].member, "subgroupSupportedOperations");
    // For a property provider, `bits` is the mask that must be present in the named property
    // member.
    EXPECT_EQ(vote->providers[0].bits, uint32_t{VK_SUBGROUP_FEATURE_VOTE_BIT});

    const auto* storageClass = vorn_registry::findSpirvExtension("SPV_KHR_storage_buffer_storage_class");
    ASSERT_NE(storageClass, nullptr);
    ASSERT_EQ(storageClass->providers.size(), 2u);
    EXPECT_EQ(storageClass->providers[0].kind, ProviderKind::Version);
    EXPECT_EQ(storageClass->providers[0].version, VK_API_VERSION_1_1);
    EXPECT_EQ(storageClass->providers[1].kind, ProviderKind::Extension);
    EXPECT_EQ(storageClass->providers[1].extension, "VK_KHR_storage_buffer_storage_class");

    // Known to SPIR-V but not allowed by Vulkan, and unknown altogether.
    const auto* kernel = vorn_registry::findSpirvCapability("Kernel");
    ASSERT_NE(kernel, nullptr);
    // Kernel is in the table with no providers. The lookup succeeds, yet nothing can provide it,
    // and the decision tests below refuse it by name. An unknown number and an unknown extension
    // name both look up as nullptr.
    EXPECT_TRUE(kernel->providers.empty());
    EXPECT_EQ(vorn_registry::findSpirvCapability(0xabcdefu), nullptr);
    EXPECT_EQ(vorn_registry::findSpirvExtension("SPV_XYZ_unknown"), nullptr);
}

// `extensionFeatureStructures` lists the feature structures a device extension brings. The list is
// empty both for an extension with no features and for a name the registry does not know. Every
// listed name must itself resolve as a feature structure.
TEST(Registry, FeatureStructuresOfExtensions) {
    const struct {
        const char* extension;
        std::vector<std::string_view> structures;
    } cases[] = {
        {"VK_KHR_workgroup_memory_explicit_layout", {"VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR"}},
        {"VK_EXT_robustness2", {"VkPhysicalDeviceRobustness2FeaturesKHR"}},
        {"VK_KHR_maintenance4", {"VkPhysicalDeviceMaintenance4Features"}},
        {"VK_KHR_storage_buffer_storage_class", {}},
        {"VK_not_an_extension", {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.extension);
        const auto found = vorn_registry::extensionFeatureStructures(row.extension);
        // The result is copied into a vector so it compares with the expected list element by
        // element, in order.
        EXPECT_EQ(std::vector<std::string_view>(found.begin(), found.end()), row.structures);
        for (const std::string_view name : found) EXPECT_NE(vorn_registry::findFeatureStructure(name), nullptr);
    }

    // An extension structure records its own sType and size, and `heldBy` names the version
    // structure that also carries its members. `versionFeatures` stays false because it is not a
    // version structure. The lookup by sType must return this same entry.
    const auto* maintenance4 = vorn_registry::findFeatureStructure("VkPhysicalDeviceMaintenance4Features");
    ASSERT_NE(maintenance4, nullptr);
    EXPECT_EQ(maintenance4->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES);
    EXPECT_EQ(maintenance4->size, sizeof(VkPhysicalDeviceMaintenance4Features));
    EXPECT_EQ(maintenance4->heldBy, "VkPhysicalDeviceVulkan13Features");
    EXPECT_FALSE(maintenance4->versionFeatures);
    EXPECT_EQ(vorn_registry::findFeatureStructure(maintenance4->sType), maintenance4);

    // An extension that was never promoted has no holding structure, and its core version is 0.
    const auto* explicitLayout =
        vorn_registry::findFeatureStructure("VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR");
    ASSERT_NE(explicitLayout, nullptr);
    EXPECT_TRUE(explicitLayout->heldBy.empty());
    EXPECT_EQ(explicitLayout->coreVersion, 0u);

    // A version structure is flagged as such, and its core version is the API version it belongs
    // to.
    const auto* vulkan13 = vorn_registry::findFeatureStructure("VkPhysicalDeviceVulkan13Features");
    ASSERT_NE(vulkan13, nullptr);
    EXPECT_TRUE(vulkan13->versionFeatures);
    EXPECT_EQ(vulkan13->coreVersion, VK_API_VERSION_1_3);

    // The core features stand for the head of the chain.
    const auto* core = vorn_registry::findFeatureStructure("VkPhysicalDeviceFeatures");
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    EXPECT_EQ(core->size, sizeof(VkPhysicalDeviceFeatures2));
    // VkPhysicalDeviceFeatures holds only VkBool32 members, so dividing its size by
    // sizeof(VkBool32) gives its member count. Member offsets are measured inside
    // VkPhysicalDeviceFeatures2, which puts the first member after that structure's sType and
    // pNext rather than at 0.
    ASSERT_EQ(core->members.size(), sizeof(VkPhysicalDeviceFeatures) / sizeof(VkBool32));
    EXPECT_EQ(core->members[0].name, "robustBufferAccess");
    EXPECT_EQ(core->members[0].offset, offsetof(VkPhysicalDeviceFeatures2, features.robustBufferAccess));
}

// The lookups search the tables by halves, so each must be sorted by its key.
TEST(Registry, TablesAreSortedByTheirKeys) {
    // `adjacent_find` stops at the first neighbouring pair where the first key is not strictly
    // less than the second, so reaching the end means strictly ascending. A duplicate key fails
    // too: keys 3, 5, 5 stop at the pair (5, 5).
    const auto sorted = [](auto table, auto key) {
        return std::adjacent_find(table.begin(), table.end(),
                                  [&](const auto& a, const auto& b) { return !(key(a) < key(b)); }) == table.end();
    };
    EXPECT_TRUE(sorted(vorn_registry::featureStructures(), [](const auto& entry) { return entry.name; }));
    EXPECT_TRUE(sorted(vorn_registry::extensionFeatures(), [](const auto& entry) { return entry.extension; }));
    // The capability table is keyed by its numeric value, not by its name.
    EXPECT_TRUE(sorted(vorn_registry::spirvCapabilities(), [](const auto& entry) { return entry.value; }));
    EXPECT_TRUE(sorted(vorn_registry::spirvExtensions(), [](const auto& entry) { return entry.name; }));
}

// A device of Vulkan 1.3 with nothing enabled beyond its version.
vorn::EnabledDeviceState bareDevice() {
    // Only the version is set. The default-constructed sets and maps of extensions, features,
    // properties and offers start empty.
    vorn::EnabledDeviceState state;
    state.apiVersion = VK_API_VERSION_1_3;
    return state;
}

// The name must be in the registry, because the lookup's result is dereferenced without a check.
uint32_t capability(const char* name) { return vorn_registry::findSpirvCapability(name)->value; }

using State = vorn::EnabledDeviceState;

// One decision: these declarations on a bare device changed by `device`.
struct DecisionRow {
    // Used only as the trace label of the row.
    const char* name;
    // Brace-initialised in field order: capabilities (numbers), SPIR-V extension names, then
    // extended instruction set names.
    vorn::SpirvDeclarations declared;
    // Runs on a fresh bare 1.3 state before the check, to enable or offer what the row needs.
    std::function<void(State&)> device;
    const char* refusal;  // nullptr: accepted
};

// Each row starts from its own bare state, so nothing one row enables leaks into the next.
// Acceptance means `requireDeclarationsProvided` returns normally. Refusal means it throws
// `std::runtime_error`, and the message must match the row's text exactly. Any other exception
// type escapes and fails the test.
void expectDecisions(std::span<const DecisionRow> rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        State state = bareDevice();
        row.device(state);
        try {
            vorn::requireDeclarationsProvided(row.declared, state);
            // Reaching this point means nothing was thrown, so the row must have expected
            // acceptance.
            EXPECT_EQ(row.refusal, nullptr) << "accepted";
        } catch (const std::runtime_error& error) {
            // If a refusal was not expected, the message is printed and the ASSERT ends the whole
            // test, skipping the remaining rows.
            ASSERT_NE(row.refusal, nullptr) << error.what();
            EXPECT_STREQ(error.what(), row.refusal);
        }
    }
}

// Leaves the bare 1.3 device as it is.
const auto nothing = [](State&) {};

// Feature keys are exact "Structure::member" strings, so shaderInt16 does not stand in for
// shaderInt64. A version structure's member counts only on a device of that version or later. An
// extension structure's member counts only when its extension is enabled as well. The first
// missing capability is the one named, and capabilities are checked before extensions.
TEST(DeviceCapabilities, DeclarationsAreCheckedAgainstWhatTheDeviceEnabled) {
    using Row = DecisionRow;
    const char* const noInt64 = "cannot create shader module: the device does not provide SPIR-V capability Int64!";
    const char* const noInt8 = "cannot create shader module: the device does not provide SPIR-V capability Int8!";
    const char* const noExplicitLayout =
        "cannot create shader module: the device does not provide SPIR-V capability WorkgroupMemoryExplicitLayoutKHR!";
    const char* const noStorageClass =
        "cannot create shader module: the device does not provide SPIR-V extension "
        "SPV_KHR_storage_buffer_storage_class!";
    // With nothing declared, even a device of version 0 is accepted, because nothing is checked.
    const Row rows[] = {
        {"a capability of the version", {{capability("Shader")}, {}, {}}, nothing, nullptr},
        {"nothing declared", {}, [](State& s) { s.apiVersion = 0; }, nullptr},
        {"core feature enabled", {{capability("Int64")}, {}, {}},
         [](State& s) { s.features.insert("VkPhysicalDeviceFeatures::shaderInt64"); }, nullptr},
        {"core feature off", {{capability("Int64")}, {}, {}}, nothing, noInt64},
        {"a feature of another capability", {{capability("Int64")}, {}, {}},
         [](State& s) { s.features.insert("VkPhysicalDeviceFeatures::shaderInt16"); }, noInt64},
        {"through the version's structure", {{capability("Int8")}, {}, {}},
         [](State& s) { s.features.insert("VkPhysicalDeviceVulkan12Features::shaderInt8"); }, nullptr},
        {"the version's structure on a device of an older version", {{capability("Int8")}, {}, {}},
         [](State& s) {
             // Version 1.1 is below 1.2, where the Vulkan 1.2 structure applies, so its shaderInt8
             // member is disregarded and Int8 is refused.
             s.apiVersion = VK_API_VERSION_1_1;
             s.features.insert("VkPhysicalDeviceVulkan12Features::shaderInt8");
         },
         noInt8},
        {"through the extension's structure", {{capability("Int8")}, {}, {}},
         [](State& s) {
             // On 1.1 the same feature comes through its extension's structure, which needs both
             // the extension and the member.
             s.apiVersion = VK_API_VERSION_1_1;
             s.extensions.insert("VK_KHR_shader_float16_int8");
             s.features.insert("VkPhysicalDeviceShaderFloat16Int8Features::shaderInt8");
         },
         nullptr},
        {"the extension's structure without the extension", {{capability("Int8")}, {}, {}},
         [](State& s) {
             // The member alone does not count while its extension is absent from the enabled
             // extensions.
             s.apiVersion = VK_API_VERSION_1_1;
             s.features.insert("VkPhysicalDeviceShaderFloat16Int8Features::shaderInt8");
         },
         noInt8},
        {"an extension's capability, feature on", {{capability("WorkgroupMemoryExplicitLayoutKHR")}, {}, {}},
         [](State& s) {
             // An extension that was never promoted needs both the extension and its feature. The
             // next row shows the extension alone is refused.
             s.extensions.insert("VK_KHR_workgroup_memory_explicit_layout");
             s.features.insert(
                 "VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR::workgroupMemoryExplicitLayout");
         },
         nullptr},
        {"an extension's capability, extension on but feature off",
         {{capability("WorkgroupMemoryExplicitLayoutKHR")}, {}, {}},
         [](State& s) { s.extensions.insert("VK_KHR_workgroup_memory_explicit_layout"); }, noExplicitLayout},
        {"a property with the bit", {{capability("GroupNonUniformVote")}, {}, {}},
         [](State& s) {
             // The property holds BASIC | VOTE, which contains the provider's VOTE bit, so
             // GroupNonUniformVote is accepted.
             s.properties["VkPhysicalDeviceVulkan11Properties::subgroupSupportedOperations"] =
                 VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT;
         },
         nullptr},
        {"a property without the bit", {{capability("GroupNonUniformVote")}, {}, {}},
         [](State& s) {
             // BASIC alone lacks the VOTE bit, so the same capability is refused.
             s.properties["VkPhysicalDeviceVulkan11Properties::subgroupSupportedOperations"] =
                 VK_SUBGROUP_FEATURE_BASIC_BIT;
         },
         "cannot create shader module: the device does not provide SPIR-V capability GroupNonUniformVote!"},
        {"a capability Vulkan does not allow", {{capability("Kernel")}, {}, {}}, nothing,
         "cannot create shader module: the device does not provide SPIR-V capability Kernel!"},
        {"a capability no one knows", {{0xabcdefu}, {}, {}}, nothing,
         "cannot create shader module: the device does not provide SPIR-V capability 11259375!"},
        {"an extension of the version", {{}, {"SPV_KHR_storage_buffer_storage_class"}, {}},
         [](State& s) { s.apiVersion = VK_API_VERSION_1_1; }, nullptr},
        {"an extension before its version", {{}, {"SPV_KHR_storage_buffer_storage_class"}, {}},
         [](State& s) { s.apiVersion = VK_API_VERSION_1_0; }, noStorageClass},
        {"an extension through a device extension", {{}, {"SPV_KHR_storage_buffer_storage_class"}, {}},
         [](State& s) {
             // The storage-class SPIR-V extension has two alternatives: version 1.1 accepts it,
             // and on 1.0 the matching device extension does. Without either, as in the row
             // before, it is refused. An unknown capability number is printed in decimal, so
             // 0xabcdef appears as 11259375, and unprintable bytes in names appear as \xff-style
             // escapes.
             s.apiVersion = VK_API_VERSION_1_0;
             s.extensions.insert("VK_KHR_storage_buffer_storage_class");
         },
         nullptr},
        {"an extension the device did not enable", {{}, {"SPV_KHR_workgroup_memory_explicit_layout"}, {}}, nothing,
         "cannot create shader module: the device does not provide SPIR-V extension "
         "SPV_KHR_workgroup_memory_explicit_layout!"},
        {"an unprintable name is escaped", {{}, {"SPV_\xff\x01"}, {}}, nothing,
         "cannot create shader module: the device does not provide SPIR-V extension SPV_\\xff\\x01!"},
        {"an extension no one knows", {{}, {"SPV_XYZ_unknown"}, {}}, nothing,
         "cannot create shader module: the device does not provide SPIR-V extension SPV_XYZ_unknown!"},
        {"the first missing capability is named, before any extension",
         {{capability("Shader"), capability("Int64"), capability("Int8")}, {"SPV_XYZ_unknown"}, {}}, nothing, noInt64},
    };
    expectDecisions(rows);
}

// A module that declares PhysicalStorageBufferAddresses is refused with its own message whatever
// the device enables or offers. The check comes before the per-capability decision, so it wins
// over an Int64 declared earlier that the device also lacks.
TEST(DeviceCapabilities, BufferDeviceAddressesAreRefusedWhateverTheDevice) {
    using Row = DecisionRow;
    const char* const unserved =
        "cannot create shader module: SPIR-V capability PhysicalStorageBufferAddresses needs buffer device "
        "addresses, which are not supported!";
    // Sets every place that could otherwise supply addresses: version 1.4, the device extension,
    // the Vulkan 1.2 feature, and offers of both extensions and the EXT feature.
    const auto everything = [](State& s) {
        s.apiVersion = VK_API_VERSION_1_4;
        s.extensions.insert("VK_KHR_buffer_device_address");
        s.features.insert("VkPhysicalDeviceVulkan12Features::bufferDeviceAddress");
        s.offeredExtensions.insert({"VK_KHR_buffer_device_address", "VK_EXT_buffer_device_address"});
        s.offeredFeatures.insert("VkPhysicalDeviceBufferDeviceAddressFeaturesEXT::bufferDeviceAddress");
    };
    // Declaring only the SPIR-V extension uses no address capability, so that row is accepted on
    // the bare device.
    const Row rows[] = {
        {"on a bare device", {{capability("Shader"), capability("PhysicalStorageBufferAddresses")}, {}, {}}, nothing,
         unserved},
        {"with the feature on and its extensions offered",
         {{capability("PhysicalStorageBufferAddresses")}, {"SPV_KHR_physical_storage_buffer"}, {}}, everything,
         unserved},
        {"before a capability declared earlier that the device lacks",
         {{capability("Int64"), capability("PhysicalStorageBufferAddresses")}, {}, {}}, nothing, unserved},
        {"the extension alone declares no use of addresses", {{}, {"SPV_KHR_physical_storage_buffer"}, {}}, nothing,
         nullptr},
    };
    expectDecisions(rows);
}

// Returns a std::string. Rows keep only its c_str(), so each result is stored in a local that
// lives until the rows have been checked.
std::string noInstructionSet(const std::string& name) {
    return "cannot create shader module: the device does not provide extended instruction set " + name + "!";
}

// GLSL.std.450 is accepted on any version. The non-semantic sets are accepted at 1.3, or earlier
// with VK_KHR_shader_non_semantic_info. Each AMD set needs its own AMD extension, and a different
// AMD extension does not stand in for it. Set names are matched exactly, and a missing capability
// is reported before any set.
TEST(DeviceCapabilities, InstructionSetsNeedWhatRunsThem) {
    using Row = DecisionRow;
    // Returns a mutator that enables one extension on the default 1.3 device.
    const auto withExtension = [](const char* extension) {
        return [extension](State& s) { s.extensions.insert(extension); };
    };
    // Sets the version and, unless `extension` is nullptr, enables that extension.
    const auto version = [](uint32_t apiVersion, const char* extension) {
        return [apiVersion, extension](State& s) {
            s.apiVersion = apiVersion;
            if (extension) s.extensions.insert(extension);
        };
    };
    const std::string noDebugInfo = noInstructionSet("NonSemantic.Shader.DebugInfo.100");
    const std::string noTrinary = noInstructionSet("SPV_AMD_shader_trinary_minmax");
    const std::string noGcn = noInstructionSet("SPV_AMD_gcn_shader");
    const std::string noUnprintable = noInstructionSet("Sets\\xff\\x01");
    const Row rows[] = {
        {"GLSL's set on any device", {{}, {}, {"GLSL.std.450"}}, version(VK_API_VERSION_1_0, nullptr), nullptr},
        {"a non-semantic set on a device of 1.3", {{}, {}, {"NonSemantic.DebugPrintf"}}, nothing, nullptr},
        {"a non-semantic set before 1.3", {{}, {}, {"NonSemantic.Shader.DebugInfo.100"}},
         version(VK_API_VERSION_1_2, nullptr), noDebugInfo.c_str()},
        {"a non-semantic set through its extension", {{}, {}, {"NonSemantic.Shader.DebugInfo.100"}},
         version(VK_API_VERSION_1_2, "VK_KHR_shader_non_semantic_info"), nullptr},
        {"an extension's set without the extension", {{}, {}, {"SPV_AMD_shader_trinary_minmax"}}, nothing,
         noTrinary.c_str()},
        {"an extension's set with another extension's", {{}, {}, {"SPV_AMD_shader_trinary_minmax"}},
         withExtension("VK_AMD_gcn_shader"), noTrinary.c_str()},
        {"trinary min and max", {{}, {}, {"SPV_AMD_shader_trinary_minmax"}},
         withExtension("VK_AMD_shader_trinary_minmax"), nullptr},
        {"the GCN set without its extension", {{}, {}, {"GLSL.std.450", "SPV_AMD_gcn_shader"}}, nothing,
         noGcn.c_str()},
        {"the GCN set", {{}, {}, {"SPV_AMD_gcn_shader"}}, withExtension("VK_AMD_gcn_shader"), nullptr},
        {"the ballot set", {{}, {}, {"SPV_AMD_shader_ballot"}}, withExtension("VK_AMD_shader_ballot"), nullptr},
        {"the explicit vertex parameter set", {{}, {}, {"SPV_AMD_shader_explicit_vertex_parameter"}},
         withExtension("VK_AMD_shader_explicit_vertex_parameter"), nullptr},
        {"an unprintable name is escaped", {{}, {}, {"Sets\xff\x01"}}, nothing, noUnprintable.c_str()},
        {"capabilities are named before sets", {{capability("Int64")}, {}, {"SPV_AMD_gcn_shader"}}, nothing,
         "cannot create shader module: the device does not provide SPIR-V capability Int64!"},
    };
    expectDecisions(rows);

    // Sets no Vulkan extension provides are refused on a device that enables every one that runs a set.
    const auto everything = [](State& s) {
        s.apiVersion = VK_API_VERSION_1_4;
        s.extensions.insert({"VK_KHR_shader_non_semantic_info", "VK_AMD_shader_trinary_minmax", "VK_AMD_gcn_shader",
                             "VK_AMD_shader_ballot", "VK_AMD_shader_explicit_vertex_parameter",
                             "VK_KHR_storage_buffer_storage_class"});
    };
    // `texts` owns the refusal strings whose c_str() pointers the rows keep.
    std::vector<std::string> texts;
    std::vector<Row> foreign;
    // Matching is exact: a trailing space after GLSL.std.450, a lowercase "nonsemantic." spelling,
    // an empty name, or a SPIR-V extension name given as a set are all refused.
    const char* const sets[] = {"DebugInfo", "OpenCL.std", "OpenCL.DebugInfo.100", "GLSL.std.450 ", "nonsemantic.x",
                                "SPV_KHR_storage_buffer_storage_class", ""};
    // Reserving first stops push_back from reallocating, which would move the strings and leave
    // earlier rows pointing at released buffers. With seven sets the capacity is seven.
    texts.reserve(std::size(sets));
    for (const char* set : sets) {
        texts.push_back(noInstructionSet(set));
        // The row name is the set itself, so the empty set gets an empty trace label.
        foreign.push_back({set, {{}, {}, {set}}, everything, texts.back().c_str()});
    }
    expectDecisions(foreign);
}

// Builds the refusal that names an extension the physical device offers but this device did not
// enable. `several` switches "it" to "one of them" when the alternatives are joined with " or ".
std::string namesExtension(const std::string& what, const std::string& extensions, bool several = false) {
    return "cannot create shader module: " + what + " needs extension " + extensions +
           ", which the physical device offers but this device was created without: name " +
           (several ? "one of them" : "it") + " when the device is first created to enable it!";
}

// A refusal names an extension only when it is offered and would actually provide the declaration.
// If it provides through a feature, that feature must also be among the offered features. An
// extension that is already enabled is not named again. Property providers, and capabilities no
// one knows, get the plain refusal even when extensions are offered.
TEST(DeviceCapabilities, RefusalsNameTheExtensionThatWouldProvide) {
    using Row = DecisionRow;
    // The vectors are captured by value, so the returned mutator outlives the call. It fills only
    // the offered sets, never the enabled ones.
    const auto offers = [](std::vector<std::string> extensions, std::vector<std::string> features) {
        return [extensions, features](State& s) {
            s.offeredExtensions.insert(extensions.begin(), extensions.end());
            s.offeredFeatures.insert(features.begin(), features.end());
        };
    };
    const char* const explicitLayout =
        "VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR::workgroupMemoryExplicitLayout";
    const std::string vote = namesExtension("SPIR-V capability SubgroupVoteKHR", "VK_EXT_shader_subgroup_vote");
    const std::string voteExtension =
        namesExtension("SPIR-V extension SPV_KHR_subgroup_vote", "VK_EXT_shader_subgroup_vote");
    const std::string layout = namesExtension("SPIR-V capability WorkgroupMemoryExplicitLayoutKHR",
                                              "VK_KHR_workgroup_memory_explicit_layout");
    const std::string int8 = namesExtension("SPIR-V capability Int8", "VK_KHR_shader_float16_int8");
    // The two alternatives are offered NV first but named KHR first, so the order in the message
    // does not follow the order of the offers.
    const std::string derivatives =
        namesExtension("SPIR-V capability ComputeDerivativeGroupQuadsKHR",
                       "VK_KHR_compute_shader_derivatives or VK_NV_compute_shader_derivatives", true);
    const std::string trinary =
        namesExtension("extended instruction set SPV_AMD_shader_trinary_minmax", "VK_AMD_shader_trinary_minmax");
    const std::string nonSemantic =
        namesExtension("extended instruction set NonSemantic.DebugPrintf", "VK_KHR_shader_non_semantic_info");
    // Offering VK_KHR_maintenance4 alone never changes a refusal, because it provides none of
    // these declarations.
    const Row rows[] = {
        {"an extension that provides the capability", {{capability("SubgroupVoteKHR")}, {}, {}},
         offers({"VK_EXT_shader_subgroup_vote", "VK_KHR_maintenance4"}, {}), vote.c_str()},
        {"nothing offered would help", {{capability("SubgroupVoteKHR")}, {}, {}},
         offers({"VK_KHR_maintenance4"}, {}),
         "cannot create shader module: the device does not provide SPIR-V capability SubgroupVoteKHR!"},
        {"the extension enabled", {{capability("SubgroupVoteKHR")}, {}, {}},
         [](State& s) {
             // Once the offered extension is also enabled, it provides SubgroupVoteKHR directly,
             // with no feature needed.
             s.offeredExtensions.insert("VK_EXT_shader_subgroup_vote");
             s.extensions.insert("VK_EXT_shader_subgroup_vote");
         },
         nullptr},
        {"an extension that provides the SPIR-V extension", {{}, {"SPV_KHR_subgroup_vote"}, {}},
         offers({"VK_EXT_shader_subgroup_vote"}, {}), voteExtension.c_str()},
        {"an extension whose reported feature provides it", {{capability("WorkgroupMemoryExplicitLayoutKHR")}, {}, {}},
         offers({"VK_KHR_workgroup_memory_explicit_layout"}, {explicitLayout}), layout.c_str()},
        {"an extension whose feature is not reported", {{capability("WorkgroupMemoryExplicitLayoutKHR")}, {}, {}},
         offers({"VK_KHR_workgroup_memory_explicit_layout"},
                {"VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR::workgroupMemoryExplicitLayout16BitAccess"}),
         "cannot create shader module: the device does not provide SPIR-V capability "
         "WorkgroupMemoryExplicitLayoutKHR!"},
        {"an extension enabled whose feature is off is not named again",
         {{capability("WorkgroupMemoryExplicitLayoutKHR")}, {}, {}},
         [&](State& s) {
             // The extension is enabled but its feature is only offered, not enabled. Naming the
             // extension would not help, so the plain refusal is given.
             offers({"VK_KHR_workgroup_memory_explicit_layout"}, {explicitLayout})(s);
             s.extensions.insert("VK_KHR_workgroup_memory_explicit_layout");
         },
         "cannot create shader module: the device does not provide SPIR-V capability "
         "WorkgroupMemoryExplicitLayoutKHR!"},
        {"a feature under a condition the extension meets", {{capability("Int8")}, {}, {}},
         [&](State& s) {
             // On 1.1 the Vulkan 1.2 structure does not apply. The offered extension with its
             // reported shaderInt8 feature would provide Int8, so it is named.
             s.apiVersion = VK_API_VERSION_1_1;
             offers({"VK_KHR_shader_float16_int8"}, {"VkPhysicalDeviceShaderFloat16Int8Features::shaderInt8"})(s);
         },
         int8.c_str()},
        {"two extensions that bring the same feature", {{capability("ComputeDerivativeGroupQuadsKHR")}, {}, {}},
         offers({"VK_NV_compute_shader_derivatives", "VK_KHR_compute_shader_derivatives"},
                {"VkPhysicalDeviceComputeShaderDerivativesFeaturesKHR::computeDerivativeGroupQuads"}),
         derivatives.c_str()},
        {"an extension that runs the instruction set", {{}, {}, {"SPV_AMD_shader_trinary_minmax"}},
         offers({"VK_AMD_shader_trinary_minmax"}, {}), trinary.c_str()},
        {"the non-semantic sets' extension before 1.3", {{}, {}, {"NonSemantic.DebugPrintf"}},
         [&](State& s) {
             // Below 1.3 the non-semantic set needs its extension, which is offered, so that
             // extension is named.
             s.apiVersion = VK_API_VERSION_1_2;
             offers({"VK_KHR_shader_non_semantic_info"}, {})(s);
         },
         nonSemantic.c_str()},
        {"a property no extension changes", {{capability("GroupNonUniformVote")}, {}, {}},
         offers({"VK_EXT_shader_subgroup_vote", "VK_KHR_maintenance4"}, {}),
         "cannot create shader module: the device does not provide SPIR-V capability GroupNonUniformVote!"},
        {"a capability no one knows", {{0xabcdefu}, {}, {}}, offers({"VK_EXT_shader_subgroup_vote"}, {}),
         "cannot create shader module: the device does not provide SPIR-V capability 11259375!"},
    };
    expectDecisions(rows);
}

// Compiles GLSL to SPIR-V words and reads back the declared capabilities, SPIR-V extensions and
// imported instruction sets. A plain compute shader declares only Shader and imports GLSL.std.450.
// debugPrintfEXT adds the non-semantic SPIR-V extension and the DebugPrintf set, and exact vector
// equality pins both the contents and the order.
TEST(DeviceCapabilities, DeclarationsAreReadFromTheModule) {
    const std::string header = "#version 450\nlayout(local_size_x = 1) in;\n";
    const std::string body = "layout(set = 0, binding = 0) buffer Out { uint words[]; };\n";
    const auto plain = test_support::compileComputeShader(header + body + "void main() { words[0] = 1u; }\n");
    const auto declared = vorn::readSpirvDeclarations(plain);
    EXPECT_EQ(declared.capabilities, std::vector<uint32_t>{capability("Shader")});
    EXPECT_TRUE(declared.extensions.empty());
    EXPECT_EQ(declared.instructionSets, std::vector<std::string>{"GLSL.std.450"});

    const auto printing = vorn::readSpirvDeclarations(test_support::compileComputeShader(
        header + "#extension GL_EXT_debug_printf : require\n" + body +
        "void main() { debugPrintfEXT(\"%u\", words[0]); }\n"));
    EXPECT_EQ(printing.extensions, std::vector<std::string>{"SPV_KHR_non_semantic_info"});
    EXPECT_EQ(printing.instructionSets, (std::vector<std::string>{"GLSL.std.450", "NonSemantic.DebugPrintf"}));

    const auto wider = test_support::compileComputeShader(header +
                                                          "#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require\n"
                                                          "#extension GL_EXT_shared_memory_block : require\n" +
                                                          body +
                                                          "shared Block { uint64_t wide; } block;\n"
                                                          "void main() { block.wide = 1ul; words[0] = uint(block.wide); }\n");
    const auto both = vorn::readSpirvDeclarations(wider);
    // The capability list is searched rather than compared whole, because the compiler may declare
    // capabilities beyond these three.
    for (const char* name : {"Shader", "Int64", "WorkgroupMemoryExplicitLayoutKHR"}) {
        EXPECT_NE(std::find(both.capabilities.begin(), both.capabilities.end(), capability(name)),
                  both.capabilities.end())
            << name;
    }
    EXPECT_EQ(both.extensions, std::vector<std::string>{"SPV_KHR_workgroup_memory_explicit_layout"});

    // A header alone declares nothing.
    const auto headerOnly = vorn::readSpirvDeclarations({plain.begin(), plain.begin() + 5});
    EXPECT_TRUE(headerOnly.capabilities.empty());
    EXPECT_TRUE(headerOnly.instructionSets.empty());
}

// A member enters the recorded features only when it is VK_TRUE. It is recorded under its own
// structure's name, and the core features appear as VkPhysicalDeviceFeatures even though the chain
// head is VkPhysicalDeviceFeatures2. Properties are recorded whether zero or not: the untouched
// shaderDenormPreserveFloat16 is present as 0, and VK_TRUE is recorded as 1.
TEST(DeviceCapabilities, StateIsRecordedFromTheChains) {
    auto features = vorn::chooseFeatureStructures(VK_API_VERSION_1_3, {"VK_KHR_workgroup_memory_explicit_layout"});
    // `head()` returns an untyped pointer to the chain's first structure, here the
    // VkPhysicalDeviceFeatures2 that wraps the core features.
    static_cast<vk::PhysicalDeviceFeatures2*>(features.head())->features.shaderInt64 = VK_TRUE;
    features.find<vk::PhysicalDeviceVulkan12Features>()->shaderInt8 = VK_TRUE;
    features.find<vk::PhysicalDeviceVulkan13Features>()->maintenance4 = VK_TRUE;
    features.find<vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR>()
        ->workgroupMemoryExplicitLayout16BitAccess = VK_TRUE;

    auto properties = vorn::chooseCapabilityProperties(VK_API_VERSION_1_3, {});
    auto* vulkan11 = properties.find<vk::PhysicalDeviceVulkan11Properties>();
    ASSERT_NE(vulkan11, nullptr);
    vulkan11->subgroupSupportedOperations = vk::SubgroupFeatureFlagBits::eBasic | vk::SubgroupFeatureFlagBits::eVote;
    auto* vulkan12 = properties.find<vk::PhysicalDeviceVulkan12Properties>();
    ASSERT_NE(vulkan12, nullptr);
    vulkan12->shaderDenormPreserveFloat32 = VK_TRUE;

    const std::vector<std::string> extensions = {"VK_KHR_workgroup_memory_explicit_layout"};
    const auto state = vorn::recordEnabledState(VK_API_VERSION_1_3, extensions, features, properties);
    EXPECT_EQ(state.apiVersion, VK_API_VERSION_1_3);
    // The sets use `std::less<>`, a transparent comparator, so lookups can use string_view keys
    // without building a std::string.
    EXPECT_EQ(state.extensions, (std::set<std::string, std::less<>>{"VK_KHR_workgroup_memory_explicit_layout"}));
    EXPECT_EQ(state.features,
              (std::set<std::string, std::less<>>{
                  "VkPhysicalDeviceFeatures::shaderInt64", "VkPhysicalDeviceVulkan12Features::shaderInt8",
                  "VkPhysicalDeviceVulkan13Features::maintenance4",
                  "VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR::workgroupMemoryExplicitLayout16BitAccess"}));
    EXPECT_EQ(state.properties.at("VkPhysicalDeviceVulkan11Properties::subgroupSupportedOperations"),
              uint32_t{VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT});
    EXPECT_EQ(state.properties.at("VkPhysicalDeviceVulkan12Properties::shaderDenormPreserveFloat32"), 1u);
    EXPECT_EQ(state.properties.at("VkPhysicalDeviceVulkan12Properties::shaderDenormPreserveFloat16"), 0u);
}

// For 1.3 both version property structures are linked. At 1.1 neither is linked, even when an
// extension is requested.
TEST(DeviceCapabilities, PropertiesAreQueriedWhereTheVersionBringsThem) {
    const auto linked = [](const vorn::StructureChain& chain) {
        return std::make_pair(chain.find<vk::PhysicalDeviceVulkan11Properties>() != nullptr,
                              chain.find<vk::PhysicalDeviceVulkan12Properties>() != nullptr);
    };
    EXPECT_EQ(linked(vorn::chooseCapabilityProperties(VK_API_VERSION_1_3, {})), std::make_pair(true, true));
    EXPECT_EQ(linked(vorn::chooseCapabilityProperties(VK_API_VERSION_1_1, {"VK_KHR_shader_float_controls"})),
              std::make_pair(false, false));

    // On the test device, the recorded subgroup operations must equal a direct query of the same
    // property, and robustBufferAccess is expected among the enabled features.
    const vk::PhysicalDevice device = test_support::VulkanContext::get().physicalDevice;
    const auto features = vorn::getEnabledDeviceFeatures(device, vorn::INSTANCE_API_VERSION, {});
    const auto state = vorn::getEnabledDeviceState(device, vorn::INSTANCE_API_VERSION, {}, features);
    const auto direct = device.getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceVulkan11Properties>();
    EXPECT_EQ(state.properties.at("VkPhysicalDeviceVulkan11Properties::subgroupSupportedOperations"),
              static_cast<uint32_t>(direct.get<vk::PhysicalDeviceVulkan11Properties>().subgroupSupportedOperations));
    EXPECT_TRUE(state.features.contains("VkPhysicalDeviceFeatures::robustBufferAccess"));
}

// `recordOffers` fills the offered extensions from the listed names and the offered features from
// the VK_TRUE members of the given chain. The enabled sets are left empty. The extension set
// compares as sorted, which puts the EXT name before the KHR name.
TEST(DeviceCapabilities, OffersAreRecordedFromTheChainOfEveryExtension) {
    auto features = vorn::chooseFeatureStructures(VK_API_VERSION_1_3, {"VK_KHR_workgroup_memory_explicit_layout"});
    features.find<vk::PhysicalDeviceVulkan12Features>()->shaderInt8 = VK_TRUE;
    features.find<vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR>()->workgroupMemoryExplicitLayout =
        VK_TRUE;
    vorn::EnabledDeviceState state = bareDevice();
    vorn::recordOffers(state, {"VK_KHR_workgroup_memory_explicit_layout", "VK_EXT_shader_subgroup_vote"}, features);
    EXPECT_EQ(state.offeredExtensions,
              (std::set<std::string, std::less<>>{"VK_EXT_shader_subgroup_vote",
                                                  "VK_KHR_workgroup_memory_explicit_layout"}));
    EXPECT_EQ(state.offeredFeatures,
              (std::set<std::string, std::less<>>{
                  "VkPhysicalDeviceVulkan12Features::shaderInt8",
                  "VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR::workgroupMemoryExplicitLayout"}));
    EXPECT_TRUE(state.extensions.empty());
    EXPECT_TRUE(state.features.empty());

    // Lavapipe offers what the tour's device names, and reports the feature an extension not
    // enabled by default brings; addresses stay off even among the offers.
    const vk::PhysicalDevice device = test_support::VulkanContext::get().physicalDevice;
    // No extensions are requested, so the explicit-layout feature can be offered yet absent from
    // the enabled features.
    const auto enabled = vorn::getEnabledDeviceFeatures(device, vorn::INSTANCE_API_VERSION, {});
    const auto lavapipe = vorn::getEnabledDeviceState(device, vorn::INSTANCE_API_VERSION, {}, enabled);
    EXPECT_TRUE(lavapipe.offeredExtensions.contains("VK_EXT_shader_subgroup_vote"));
    EXPECT_TRUE(lavapipe.offeredExtensions.contains("VK_KHR_workgroup_memory_explicit_layout"));
    EXPECT_TRUE(lavapipe.offeredFeatures.contains(
        "VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR::workgroupMemoryExplicitLayout"));
    EXPECT_FALSE(lavapipe.features.contains(
        "VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR::workgroupMemoryExplicitLayout"));
    // bufferDeviceAddress must be missing from both the enabled and the offered features. The loop
    // runs one expectation over each set.
    for (const auto* features : {&lavapipe.features, &lavapipe.offeredFeatures}) {
        EXPECT_FALSE(features->contains("VkPhysicalDeviceVulkan12Features::bufferDeviceAddress"));
    }
}

}  // namespace
