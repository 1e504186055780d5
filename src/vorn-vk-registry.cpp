/*
 * Looks up entries in the registry tables: feature structures, the structures each extension
 * brings, SPIR-V capabilities and SPIR-V extensions. A lookup by the key a table is sorted on goes
 * through findSorted, which is a binary search. Lookups by a feature structure's sType or a
 * capability's name scan the table with find_if instead. Each lookup returns a pointer into its
 * table, or nullptr when nothing matches; the extension lookup returns an empty span instead.
 */
#include "vorn-vk-registry.hpp"

#include <algorithm>

namespace vorn_registry {

namespace {

// The entry of a table sorted by key whose key equals `key`, or nullptr.
template <typename Entry, typename Key, typename KeyOf>
const Entry* findSorted(std::span<const Entry> table, const Key& key, KeyOf keyOf) {
    // The table must be sorted ascending by keyOf. lower_bound stops at the first entry not below
    // the key, which can be a larger key or the end, so the equality test after it is still
    // needed.
    const auto found =
        std::lower_bound(table.begin(), table.end(), key, [&](const Entry& entry, const Key& wanted) {
            return keyOf(entry) < wanted;
        });
    return found != table.end() && keyOf(*found) == key ? &*found : nullptr;
}

}  // namespace

const FeatureStructure* findFeatureStructure(std::string_view name) {
    return findSorted(featureStructures(), name, [](const FeatureStructure& entry) { return entry.name; });
}

const FeatureStructure* findFeatureStructure(VkStructureType sType) {
    const auto table = featureStructures();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const FeatureStructure& entry) { return entry.sType == sType; });
    return found != table.end() ? &*found : nullptr;
}

std::span<const std::string_view> extensionFeatureStructures(std::string_view extension) {
    const ExtensionFeatures* found =
        findSorted(extensionFeatures(), extension, [](const ExtensionFeatures& entry) { return entry.extension; });
    return found ? found->structures : std::span<const std::string_view>();
}

const SpirvCapability* findSpirvCapability(uint32_t value) {
    return findSorted(spirvCapabilities(), value, [](const SpirvCapability& entry) { return entry.value; });
}

const SpirvCapability* findSpirvCapability(std::string_view name) {
    const auto table = spirvCapabilities();
    const auto found =
        std::find_if(table.begin(), table.end(), [&](const SpirvCapability& entry) { return entry.name == name; });
    return found != table.end() ? &*found : nullptr;
}

const SpirvExtension* findSpirvExtension(std::string_view name) {
    return findSorted(spirvExtensions(), name, [](const SpirvExtension& entry) { return entry.name; });
}

}  // namespace vorn_registry
