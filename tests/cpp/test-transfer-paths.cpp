// Host transfer paths: the choice of path and the flushed ranges, decided on made-up memory types of
// the kinds devices offer (lavapipe's, a discrete GPU's device-local and BAR memory, an integrated
// GPU's non-coherent memory).
#include "test-support.hpp"

#include "vorn-transfer-paths.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using Flags = vk::MemoryPropertyFlagBits;
using vorn::TransferPath;
using vorn::TransferPreference;

// One memory type with every host property, so under Automatic both uploads and readbacks map.
constexpr vk::MemoryPropertyFlags LAVAPIPE = Flags::eDeviceLocal | Flags::eHostVisible | Flags::eHostCoherent |
                                             Flags::eHostCached;
// Not host visible, so transfers are staged in both directions even when the preference asks for
// mapped.
constexpr vk::MemoryPropertyFlags DEVICE_ONLY = Flags::eDeviceLocal;
// Device memory behind a resizable BAR: visible and coherent, but write-combined, not cached.
constexpr vk::MemoryPropertyFlags BAR = Flags::eDeviceLocal | Flags::eHostVisible | Flags::eHostCoherent;
// Host visible and cached but not coherent, so mapped access needs explicit flushes and
// invalidations.
constexpr vk::MemoryPropertyFlags NON_COHERENT = Flags::eHostVisible | Flags::eHostCached;

// Turns paths into names so EXPECT_STREQ failures print words; any value other than Mapped prints
// "staged".
const char* pathName(TransferPath path) { return path == TransferPath::Mapped ? "mapped" : "staged"; }

TEST(TransferPaths, ChosenByMemoryDirectionAndPreference) {
    const struct {
        const char* memory;
        vk::MemoryPropertyFlags flags;
        TransferPreference preference;
        TransferPath toDevice;
        TransferPath toHost;
    } rows[] = {
        {"lavapipe", LAVAPIPE, TransferPreference::Automatic, TransferPath::Mapped, TransferPath::Mapped},
        {"lavapipe", LAVAPIPE, TransferPreference::Staged, TransferPath::Staged, TransferPath::Staged},
        {"lavapipe", LAVAPIPE, TransferPreference::Mapped, TransferPath::Mapped, TransferPath::Mapped},
        {"device only", DEVICE_ONLY, TransferPreference::Automatic, TransferPath::Staged, TransferPath::Staged},
        {"device only", DEVICE_ONLY, TransferPreference::Mapped, TransferPath::Staged, TransferPath::Staged},
        {"BAR", BAR, TransferPreference::Automatic, TransferPath::Mapped, TransferPath::Staged},
        {"BAR", BAR, TransferPreference::Mapped, TransferPath::Mapped, TransferPath::Mapped},
        {"non-coherent", NON_COHERENT, TransferPreference::Automatic, TransferPath::Mapped, TransferPath::Mapped},
        {"non-coherent", NON_COHERENT, TransferPreference::Staged, TransferPath::Staged, TransferPath::Staged},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.memory << ", preference " << static_cast<int>(row.preference));
        // The middle field picks the direction: false for uploads to the device, true for
        // readbacks to the host. BAR is the only memory whose automatic choice differs by
        // direction: uploads map and readbacks stage, while the Mapped preference maps both.
        EXPECT_STREQ(pathName(vorn::chooseTransferPath({row.flags, false, row.preference})), pathName(row.toDevice));
        EXPECT_STREQ(pathName(vorn::chooseTransferPath({row.flags, true, row.preference})), pathName(row.toHost));
    }
}

TEST(TransferPaths, ExplicitHostAccessOnlyWithoutCoherence) {
    EXPECT_FALSE(vorn::needsExplicitHostAccess(LAVAPIPE));
    EXPECT_FALSE(vorn::needsExplicitHostAccess(BAR));
    // Only the missing coherent bit decides. Lavapipe and BAR memory are coherent; the
    // non-coherent type is not.
    EXPECT_TRUE(vorn::needsExplicitHostAccess(NON_COHERENT));
}

// Flushed and invalidated ranges cover the bytes, start and end on atoms, and run to the end of the
// memory when the last atom passes it.
TEST(TransferPaths, AtomAlignedRanges) {
    const struct {
        vk::DeviceSize offset, size, atom, memory;
        vk::DeviceSize expectedOffset, expectedSize;
    } rows[] = {
        {0, 64, 64, 1024, 0, 64},
        {1, 1, 64, 1024, 0, 64},
        {63, 2, 64, 1024, 0, 128},
        {64, 64, 64, 1024, 64, 64},
        {100, 900, 64, 1024, 64, 960},
        {100, 924, 64, 1024, 64, 960},
        {100, 925, 64, 1024, 64, VK_WHOLE_SIZE},
        {1000, 1, 64, 1001, 960, VK_WHOLE_SIZE},
        {0, 100000, 64, 100000, 0, VK_WHOLE_SIZE},
        {0, 100000, 64, 100032, 0, 100032},
        {5, 7, 1, 100, 5, 7},
        {5, 7, 0, 100, 5, 7},
    };
    // Two bytes at 63 touch the atoms at 0 and 64, giving offset 0 and size 128. 925 bytes at 100
    // end at 1025, whose atom passes the 1024-byte memory, giving VK_WHOLE_SIZE. 924 bytes end
    // exactly at 1024 and give 960 bytes from 64. An atom of 0 or 1 leaves the range as given.
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.size << " bytes at " << row.offset << ", atoms of " << row.atom);
        const vorn::MappedRange range = vorn::atomAlignedRange(row.offset, row.size, row.atom, row.memory);
        EXPECT_EQ(range.offset, row.expectedOffset);
        EXPECT_EQ(range.size, row.expectedSize);
    }
}

TEST(TransferPaths, PreferencesByName) {
    EXPECT_EQ(vorn::parseTransferPreference("auto"), TransferPreference::Automatic);
    EXPECT_EQ(vorn::parseTransferPreference("staged"), TransferPreference::Staged);
    EXPECT_EQ(vorn::parseTransferPreference("mapped"), TransferPreference::Mapped);
    // Names must match exactly: a different case, a trailing space and unknown words are all
    // refused, with the name quoted back in the message.
    for (const std::string name : {"", "Mapped", "imported", "mapped "}) {
        SCOPED_TRACE(name);
        try {
            vorn::parseTransferPreference(name);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), "unknown transfer path \"" + name + "\": expected auto, staged or mapped");
        }
    }
}

}  // namespace
