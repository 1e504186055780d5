#include "vorn-device-capabilities.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorn {

namespace {

constexpr size_t SPIRV_HEADER_WORDS = 5;
constexpr uint32_t OP_EXTENSION = 10;
constexpr uint32_t OP_MEMORY_MODEL = 14;
constexpr uint32_t OP_CAPABILITY = 17;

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

// A SPIR-V literal string: its bytes up to the first NUL within the words.
std::string literalString(const uint32_t* words, size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(words);
    return std::string(bytes, strnlen(bytes, count * sizeof(uint32_t)));
}

uint32_t readMember(const void* structure, uint32_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const char*>(structure) + offset, sizeof(value));
    return value;
}

}  // namespace

std::string structureMemberName(std::string_view structure, std::string_view member) {
    return std::string(structure) + "::" + std::string(member);
}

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
    return false;
}

SpirvDeclarations readSpirvDeclarations(const std::vector<uint32_t>& words) {
    SpirvDeclarations declared;
    // Capabilities and extensions come first in a valid module, all before its memory model.
    size_t at = SPIRV_HEADER_WORDS;
    while (at < words.size()) {
        const uint32_t opcode = words[at] & 0xffff;
        const size_t count = words[at] >> 16;
        if (count == 0 || at + count > words.size() || opcode == OP_MEMORY_MODEL) break;
        if (opcode == OP_CAPABILITY && count >= 2) declared.capabilities.push_back(words[at + 1]);
        if (opcode == OP_EXTENSION) declared.extensions.push_back(literalString(&words[at + 1], count - 1));
        at += count;
    }
    return declared;
}

void requireDeclarationsProvided(const SpirvDeclarations& declared, const EnabledDeviceState& state) {
    for (const uint32_t value : declared.capabilities) {
        const vorn_registry::SpirvCapability* capability = vorn_registry::findSpirvCapability(value);
        if (!capability || !providesAny(capability->providers, state)) {
            const std::string name = capability ? std::string(capability->name) : std::to_string(value);
            throw std::runtime_error("cannot create shader module: the device does not provide SPIR-V capability " +
                                     name + "!");
        }
    }
    for (const std::string& name : declared.extensions) {
        const vorn_registry::SpirvExtension* extension = vorn_registry::findSpirvExtension(name);
        if (!extension || !providesAny(extension->providers, state)) {
            throw std::runtime_error("cannot create shader module: the device does not provide SPIR-V extension " +
                                     printableName(name) + "!");
        }
    }
}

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
    for (const auto* linked = static_cast<const VkBaseInStructure*>(enabledFeatures.head()); linked;
         linked = linked->pNext) {
        const vorn_registry::FeatureStructure* structure = vorn_registry::findFeatureStructure(linked->sType);
        if (!structure) continue;
        for (const auto& member : structure->members) {
            if (readMember(linked, member.offset) == VK_TRUE) {
                state.features.insert(structureMemberName(structure->name, member.name));
            }
        }
    }
    for (const auto& structure : vorn_registry::propertyStructures()) {
        const void* queried = properties.find(structure.sType);
        if (!queried) continue;
        for (const auto& member : structure.members) {
            state.properties[structureMemberName(structure.name, member.name)] = readMember(queried, member.offset);
        }
    }
    return state;
}

EnabledDeviceState getEnabledDeviceState(const vk::PhysicalDevice& physicalDevice, uint32_t apiVersion,
                                         const std::vector<std::string>& extensions,
                                         const StructureChain& enabledFeatures) {
    StructureChain properties = chooseCapabilityProperties(apiVersion, extensions);
    vkGetPhysicalDeviceProperties2(static_cast<VkPhysicalDevice>(physicalDevice),
                                   static_cast<VkPhysicalDeviceProperties2*>(properties.head()));
    return recordEnabledState(apiVersion, extensions, enabledFeatures, properties);
}

}  // namespace vorn
