// What the Vulkan registry says about device features and SPIR-V, as tables generated at build time
// from vk.xml: the feature structures each device extension brings, and the ways a device may
// provide each SPIR-V capability and extension. Every entry is static and lives for the whole program.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace vorn_registry {

// A member of a structure, by its offset from the structure's start.
struct StructureMember {
    std::string_view name;
    uint32_t offset;
};

// A structure of the VkPhysicalDeviceFeatures2 chain. VkPhysicalDeviceFeatures stands for the head
// structure itself: its sType and size are the head's, its members' offsets count from the head.
struct FeatureStructure {
    std::string_view name;
    VkStructureType sType;
    uint32_t size;
    // The API version that defines the structure; 0 when only extensions bring it.
    uint32_t coreVersion;
    // Whether it is a VkPhysicalDeviceVulkanNNFeatures structure, holding the features of its version.
    bool versionFeatures;
    // The VkPhysicalDeviceVulkanNNFeatures structure that holds all its features since its extension
    // was promoted, if any: Vulkan forbids chaining both.
    std::string_view heldBy;
    std::span<const StructureMember> members;  // its VkBool32 features
};

struct ExtensionFeatures {
    std::string_view extension;
    std::span<const std::string_view> structures;
};

// A version (extension empty) or a device extension.
struct Dependency {
    uint32_t version;
    std::string_view extension;
};

// A properties structure that some SPIR-V capability reads, with the members it reads.
struct PropertyStructure {
    std::string_view name;
    VkStructureType sType;
    uint32_t size;
    uint32_t coreVersion;                    // 0 when only extensions bring it
    std::span<const Dependency> extensions;  // the extensions that bring it
    std::span<const StructureMember> members;
};

enum class ProviderKind : uint8_t { Version, Extension, Feature, Property };

// One way a device provides a SPIR-V capability or extension: its API version, an enabled device
// extension, an enabled feature, or a property whose value holds every bit of `bits`. A feature or
// property counts only when one of its conditions holds, if it has any.
struct Provider {
    ProviderKind kind;
    uint32_t version;
    std::string_view extension;
    std::string_view structure;
    std::string_view member;
    uint32_t bits;
    std::span<const Dependency> conditions;
};

struct SpirvCapability {
    uint32_t value;
    std::string_view name;
    std::span<const Provider> providers;  // none: Vulkan allows no module to declare it
};

struct SpirvExtension {
    std::string_view name;
    std::span<const Provider> providers;
};

// The generated tables: feature structures and extensions by name, capabilities by value,
// SPIR-V extensions by name.
std::span<const FeatureStructure> featureStructures();
std::span<const ExtensionFeatures> extensionFeatures();
std::span<const PropertyStructure> propertyStructures();
std::span<const SpirvCapability> spirvCapabilities();
std::span<const SpirvExtension> spirvExtensions();

// Lookups; each returns nullptr (or no structures) for a name or value the registry does not list.
const FeatureStructure* findFeatureStructure(std::string_view name);
const FeatureStructure* findFeatureStructure(VkStructureType sType);
std::span<const std::string_view> extensionFeatureStructures(std::string_view extension);
const SpirvCapability* findSpirvCapability(uint32_t value);
const SpirvCapability* findSpirvCapability(std::string_view name);
const SpirvExtension* findSpirvExtension(std::string_view name);

}  // namespace vorn_registry
