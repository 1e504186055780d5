/*
 * Checks the capabilities, extensions and extended instruction sets that a SPIR-V module declares
 * against what a created device provides. getEnabledDeviceState records the device's API version
 * and enabled extensions, its enabled features and queried properties keyed as "structure::member"
 * names, and the extensions and features the physical device offers. readSpirvDeclarations scans
 * the module's leading instructions. requireDeclarationsProvided then tests each declaration
 * against the registry's providers through providesBy. When nothing provides a declaration, the
 * refusal names any offered but unenabled extension that alone would have provided it.
 */
#include "vorn-device-capabilities.hpp"

#include "vorn-hardware-profiling.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace vorn {

namespace {

constexpr size_t SPIRV_HEADER_WORDS = 5;
constexpr uint32_t OP_EXTENSION = 10;
constexpr uint32_t OP_EXT_INST_IMPORT = 11;
constexpr uint32_t OP_MEMORY_MODEL = 14;
constexpr uint32_t OP_CAPABILITY = 17;

// No buffer is created with a device address and none is handed out, so a shader that follows a
// physical storage buffer pointer would read whatever bytes it was given.
constexpr uint32_t CAPABILITY_PHYSICAL_STORAGE_BUFFER_ADDRESSES = 5347;

// Every Vulkan device runs the GLSL set; the non-semantic sets need what provides their SPIR-V
// extension; the sets that SPIR-V extensions define under their own name need the device extension
// that provides it. No Vulkan device runs any other set.
constexpr std::string_view CORE_INSTRUCTION_SET = "GLSL.std.450";
constexpr std::string_view NON_SEMANTIC_PREFIX = "NonSemantic.";
constexpr std::string_view NON_SEMANTIC_EXTENSION = "SPV_KHR_non_semantic_info";
constexpr std::string_view EXTENSION_INSTRUCTION_SETS[] = {
    "SPV_AMD_gcn_shader",
    "SPV_AMD_shader_ballot",
    "SPV_AMD_shader_explicit_vertex_parameter",
    "SPV_AMD_shader_trinary_minmax",
};

// An empty list always holds; otherwise one condition suffices. A condition is either an enabled
// extension or, when it names none, an API version at least the one given.
bool conditionsHold(std::span<const vorn_registry::Dependency> conditions, const EnabledDeviceState& state) {
    if (conditions.empty()) return true;
    return std::any_of(conditions.begin(), conditions.end(), [&](const vorn_registry::Dependency& dependency) {
        return dependency.extension.empty() ? state.apiVersion >= dependency.version
                                            : state.extensions.contains(dependency.extension);
    });
}

bool providesAny(std::span<const vorn_registry::Provider> providers, const EnabledDeviceState& state) {
    return std::any_of(providers.begin(), providers.end(),
                       [&](const vorn_registry::Provider& provider) { return providesBy(provider, state); });
}

// The SPIR-V extension whose providers run an instruction set other than the GLSL one, or nullptr
// when no device can run it.
const vorn_registry::SpirvExtension* extensionOfInstructionSet(std::string_view name) {
    // Every NonSemantic set maps to the one non-semantic extension, whatever follows the prefix. A
    // listed vendor set maps to the SPIR-V extension of the same name, which the registry lookup
    // may still not find.
    if (name.starts_with(NON_SEMANTIC_PREFIX)) return vorn_registry::findSpirvExtension(NON_SEMANTIC_EXTENSION);
    const bool named = std::find(std::begin(EXTENSION_INSTRUCTION_SETS), std::end(EXTENSION_INSTRUCTION_SETS),
                                 name) != std::end(EXTENSION_INSTRUCTION_SETS);
    return named ? vorn_registry::findSpirvExtension(name) : nullptr;
}

// Whether naming the extension at device creation changes what this way of providing depends on:
// the extension itself, a condition, or a feature structure the extension brings.
bool dependsOn(const vorn_registry::Provider& provider, std::string_view extension) {
    if (provider.extension == extension) return true;
    const auto conditions = provider.conditions;
    if (std::any_of(conditions.begin(), conditions.end(),
                    [&](const vorn_registry::Dependency& condition) { return condition.extension == extension; })) {
        return true;
    }
    const auto structures = vorn_registry::extensionFeatureStructures(extension);
    return std::find(structures.begin(), structures.end(), provider.structure) != structures.end();
}

// The state of this device had it been created naming `extension` as well: the extension, and the
// features of the structures it brings that the physical device reports.
EnabledDeviceState withExtension(const EnabledDeviceState& state, std::string_view extension) {
    EnabledDeviceState named = state;
    named.extensions.emplace(extension);
    // Only features the physical device reports are added. They are found by their "Structure::"
    // prefix in the sorted offered set: lower_bound lands on the first name with the prefix, and
    // the loop stops at the first name without it, so prefix "S::" takes "S::a" and "S::b" but not
    // "T::a".
    for (const std::string_view structure : vorn_registry::extensionFeatureStructures(extension)) {
        const std::string prefix = structureMemberName(structure, "");
        for (auto feature = state.offeredFeatures.lower_bound(prefix);
             feature != state.offeredFeatures.end() && feature->starts_with(prefix); ++feature) {
            named.features.insert(*feature);
        }
    }
    return named;
}

// The extensions the physical device offers but this device was created without, each of which
// would by itself have provided one of these ways.
std::vector<std::string_view> extensionsThatWouldProvide(std::span<const vorn_registry::Provider> providers,
                                                         const EnabledDeviceState& state) {
    std::vector<std::string_view> helping;
    // Each offered extension is tried alone. It is kept only when some provider depends on it and
    // the state with it added satisfies some provider, so an extension that would need a second
    // one is not named.
    for (const std::string& extension : state.offeredExtensions) {
        if (state.extensions.contains(extension)) continue;
        const bool concerned = std::any_of(providers.begin(), providers.end(), [&](const auto& provider) {
            return dependsOn(provider, extension);
        });
        if (concerned && providesAny(providers, withExtension(state, extension))) helping.push_back(extension);
    }
    return helping;
}

// Refuses what the device does not provide in any of these ways, naming what would provide it.
[[noreturn]] void refuseUnprovided(const std::string& what, std::span<const vorn_registry::Provider> providers,
                                   const EnabledDeviceState& state) {
    const std::string refusal = "cannot create shader module: ";
    const std::vector<std::string_view> helping = extensionsThatWouldProvide(providers, state);
    if (helping.empty()) throw std::runtime_error(refusal + "the device does not provide " + what + "!");
    std::string names;
    for (const std::string_view extension : helping) {
        // Joined with " or ", as in "A or B", since any one of them suffices.
        names += (names.empty() ? "" : " or ") + std::string(extension);
    }
    throw std::runtime_error(refusal + what + " needs extension " + names +
                             ", which the physical device offers but this device was created without: name " +
                             (helping.size() == 1 ? "it" : "one of them") +
                             " when the device is first created to enable it!");
}

// A SPIR-V literal string: its bytes up to the first NUL within the words.
std::string literalString(const uint32_t* words, size_t count) {
    // The count words hold at most count*4 bytes, and strnlen stops at the first NUL or that
    // bound, so a string with no terminator ends at its last word.
    const auto* bytes = reinterpret_cast<const char*>(words);
    return std::string(bytes, strnlen(bytes, count * sizeof(uint32_t)));
}

// memcpy reads the four bytes at the offset, so the offset need not be aligned for uint32_t.
uint32_t readMember(const void* structure, uint32_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const char*>(structure) + offset, sizeof(value));
    return value;
}

// Walks the pNext chain and, for each structure the registry knows, names every member whose
// 32-bit value equals VK_TRUE. Unknown structures are skipped.
std::set<std::string, std::less<>> enabledFeatureNames(const StructureChain& features) {
    std::set<std::string, std::less<>> names;
    for (const auto* linked = static_cast<const VkBaseInStructure*>(features.head()); linked; linked = linked->pNext) {
        const vorn_registry::FeatureStructure* structure = vorn_registry::findFeatureStructure(linked->sType);
        if (!structure) continue;
        for (const auto& member : structure->members) {
            if (readMember(linked, member.offset) == VK_TRUE) {
                names.insert(structureMemberName(structure->name, member.name));
            }
        }
    }
    return names;
}

}  // namespace

// ("S", "m") gives "S::m", and an empty member gives the "S::" prefix that withExtension searches
// for.
std::string structureMemberName(std::string_view structure, std::string_view member) {
    return std::string(structure) + "::" + std::string(member);
}

// Printable ASCII is kept, and every other byte becomes \x and two lowercase hex digits, so a tab
// becomes \x09.
std::string printableName(std::string_view name) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::string printable;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            printable += c;
        } else {
            printable += {'\\', 'x', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 0xf]};
        }
    }
    return printable;
}

// Features and properties count only when their conditions hold. A property passes when every bit
// the provider asks for is set: bits 0x6 need both 0x2 and 0x4 in the value.
bool providesBy(const vorn_registry::Provider& provider, const EnabledDeviceState& state) {
    using vorn_registry::ProviderKind;
    switch (provider.kind) {
        case ProviderKind::Version:
            return state.apiVersion >= provider.version;
        case ProviderKind::Extension:
            return state.extensions.contains(provider.extension);
        case ProviderKind::Feature:
            return conditionsHold(provider.conditions, state) &&
                   state.features.contains(structureMemberName(provider.structure, provider.member));
        case ProviderKind::Property: {
            if (!conditionsHold(provider.conditions, state)) return false;
            const auto value = state.properties.find(structureMemberName(provider.structure, provider.member));
            return value != state.properties.end() && (value->second & provider.bits) == provider.bits;
        }
    }
    // Reached only for a kind outside the switch.
    return false;
}

SpirvDeclarations readSpirvDeclarations(const std::vector<uint32_t>& words) {
    SpirvDeclarations declared;
    // Capabilities, extensions and instruction set imports come first in a valid module, all before
    // its memory model.
    size_t at = SPIRV_HEADER_WORDS;
    while (at < words.size()) {
        // An instruction's first word holds its word count in the high 16 bits and its opcode in
        // the low 16.
        const uint32_t opcode = words[at] & 0xffff;
        const size_t count = words[at] >> 16;
        // A zero count or an instruction running past the end stops the scan, so a malformed
        // module yields what was read so far without reading beyond its words.
        if (count == 0 || at + count > words.size() || opcode == OP_MEMORY_MODEL) break;
        // An extension's string takes every word after the opcode word. An import's string starts
        // after its result id.
        if (opcode == OP_CAPABILITY && count >= 2) declared.capabilities.push_back(words[at + 1]);
        if (opcode == OP_EXTENSION) declared.extensions.push_back(literalString(&words[at + 1], count - 1));
        if (opcode == OP_EXT_INST_IMPORT && count >= 3) {
            declared.instructionSets.push_back(literalString(&words[at + 2], count - 2));
        }
        at += count;
    }
    return declared;
}

void requireDeclarationsProvided(const SpirvDeclarations& declared, const EnabledDeviceState& state) {
    // First what no device could make work here, so that enabling extensions for the rest is not in vain.
    if (std::find(declared.capabilities.begin(), declared.capabilities.end(),
                  CAPABILITY_PHYSICAL_STORAGE_BUFFER_ADDRESSES) != declared.capabilities.end()) {
        throw std::runtime_error(
            "cannot create shader module: SPIR-V capability PhysicalStorageBufferAddresses needs buffer device "
            "addresses, which are not supported!");
    }
    for (const uint32_t value : declared.capabilities) {
        const vorn_registry::SpirvCapability* capability = vorn_registry::findSpirvCapability(value);
        // refuseUnprovided never returns, so a capability unknown to the registry is refused here
        // and capability is not null below.
        if (!capability) refuseUnprovided("SPIR-V capability " + std::to_string(value), {}, state);
        if (!providesAny(capability->providers, state)) {
            refuseUnprovided("SPIR-V capability " + std::string(capability->name), capability->providers, state);
        }
    }
    for (const std::string& name : declared.extensions) {
        const vorn_registry::SpirvExtension* extension = vorn_registry::findSpirvExtension(name);
        // An unknown extension gets no providers, which providesAny rejects, so it is refused with
        // no extension to suggest.
        const auto providers = extension ? extension->providers : std::span<const vorn_registry::Provider>();
        if (!providesAny(providers, state)) {
            refuseUnprovided("SPIR-V extension " + printableName(name), providers, state);
        }
    }
    for (const std::string& name : declared.instructionSets) {
        // The GLSL set needs nothing. Any other set without a matching extension is refused.
        if (name == CORE_INSTRUCTION_SET) continue;
        const vorn_registry::SpirvExtension* extension = extensionOfInstructionSet(name);
        const auto providers = extension ? extension->providers : std::span<const vorn_registry::Provider>();
        if (!providesAny(providers, state)) {
            refuseUnprovided("extended instruction set " + printableName(name), providers, state);
        }
    }
}

// Chains each registry property structure that is core at apiVersion or brought by an enabled
// extension after VkPhysicalDeviceProperties2. A coreVersion of 0 never counts as core.
StructureChain chooseCapabilityProperties(uint32_t apiVersion, const std::vector<std::string>& extensions) {
    StructureChain chain(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, sizeof(VkPhysicalDeviceProperties2));
    for (const auto& structure : vorn_registry::propertyStructures()) {
        const bool core = structure.coreVersion != 0 && structure.coreVersion <= apiVersion;
        const bool brought = std::any_of(
            structure.extensions.begin(), structure.extensions.end(), [&](const vorn_registry::Dependency& bringer) {
                return std::find(extensions.begin(), extensions.end(), bringer.extension) != extensions.end();
            });
        if (core || brought) chain.append(structure.sType, structure.size);
    }
    return chain;
}

EnabledDeviceState recordEnabledState(uint32_t apiVersion, const std::vector<std::string>& extensions,
                                      const StructureChain& enabledFeatures, const StructureChain& properties) {
    EnabledDeviceState state;
    state.apiVersion = apiVersion;
    state.extensions.insert(extensions.begin(), extensions.end());
    state.features = enabledFeatureNames(enabledFeatures);
    // Each member of a queried structure is stored by name as its raw 32-bit value. Structures not
    // in the chain leave no entries, which providesBy treats as not provided.
    for (const auto& structure : vorn_registry::propertyStructures()) {
        const void* queried = properties.find(structure.sType);
        if (!queried) continue;
        for (const auto& member : structure.members) {
            state.properties[structureMemberName(structure.name, member.name)] = readMember(queried, member.offset);
        }
    }
    return state;
}

void recordOffers(EnabledDeviceState& state, const std::vector<std::string>& extensions,
                  const StructureChain& features) {
    state.offeredExtensions.insert(extensions.begin(), extensions.end());
    // Offered features go through the same VK_TRUE scan as enabled ones.
    state.offeredFeatures = enabledFeatureNames(features);
}

EnabledDeviceState getEnabledDeviceState(const vk::PhysicalDevice& physicalDevice, uint32_t apiVersion,
                                         const std::vector<std::string>& extensions,
                                         const StructureChain& enabledFeatures) {
    // Properties are queried only for the enabled version and extensions. Offers are then read
    // over every extension the physical device lists.
    StructureChain properties = chooseCapabilityProperties(apiVersion, extensions);
    vkGetPhysicalDeviceProperties2(static_cast<VkPhysicalDevice>(physicalDevice),
                                   static_cast<VkPhysicalDeviceProperties2*>(properties.head()));
    EnabledDeviceState state = recordEnabledState(apiVersion, extensions, enabledFeatures, properties);
    std::vector<std::string> offered;
    for (const auto& property : physicalDevice.enumerateDeviceExtensionProperties()) {
        offered.emplace_back(property.extensionName.data());
    }
    recordOffers(state, offered, getEnabledDeviceFeatures(physicalDevice, apiVersion, offered));
    return state;
}

}  // namespace vorn
