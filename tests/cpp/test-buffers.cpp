// Buffers on lavapipe: the device registry and its limits, the region record shared by a root and
// its views, mapping, host transfers on each path, and the refusal of buffers that are destroyed or
// belong to a dead Device.
#include "vorn.hpp"

#include "vorn-transfers.hpp"

#include "runtime-test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {

// Returns references into a Device's members, so a test can read the registry and lower limits in
// place. LoweredLimit holds these references to put the old values back.
struct DeviceTestAccess {
    static DeviceMetadata& metadata(Device& device) { return device.mDeviceMetadata; }
    // Lowering this copy of the limit is enough to change when allocateBuffer refuses a buffer, as
    // the count tests below show.
    static uint32_t& maxAllocationCount(Device& device) {
        return device.mPhysicalDeviceProperties.limits.maxMemoryAllocationCount;
    }
    static size_t registered(Device& device) { return device.mAllocatedBuffers.size(); }
    static vk::MemoryPropertyFlags hostFlags(Device& device) { return device.mDefaultHostMemoryFlags; }
    static vk::MemoryPropertyFlags deviceFlags(Device& device) { return device.mDefaultDeviceMemoryFlags; }
    static Transfers& transfers(Device& device) { return *device.mTransfers; }
};

// releaseStaging lets a test start from zero staging memory. stagingCap returns a reference so
// LoweredLimit can shrink it.
struct TransfersTestAccess {
    static vk::DeviceSize& stagingCap(Transfers& transfers) { return transfers.mStagingCap; }
    static vk::DeviceSize stagingSize(Transfers& transfers) { return transfers.mStagingSize; }
    static void releaseStaging(Transfers& transfers) { transfers.releaseStaging(); }
};

struct BufferTestAccess {
    static vk::MemoryPropertyFlags memoryFlags(Buffer& buffer) { return buffer.mMemoryPropertyFlags; }
    static MemoryState& memory(Buffer& buffer) { return *buffer.mMemory; }
    static vk::BufferUsageFlags usageFlags(Buffer& buffer) { return buffer.mBufferUsageFlags; }
    static size_t recordedViews(Buffer& buffer) { return buffer.mChildViews->size(); }
    // Compares the record pointers, so it is true only when both buffers hold the very same record
    // of views.
    static bool sharesRecord(Buffer& a, Buffer& b) { return a.mChildViews == b.mChildViews; }
    // The direct parent only, not the root: a view of a view points at the middle view.
    static Buffer* madeFrom(Buffer& view) { return view.mParent.get(); }
};

}  // namespace vorn

namespace {

using Devices = test_support::RuntimeDevices;
using test_support::expectError;

using vorn::BufferTestAccess;
using vorn::DeviceTestAccess;
using vorn::TransfersTestAccess;


// Host transfers of one device take one path while it lives, and the chosen path again afterwards.
class ForcedPath {
public:
    // Sets the preference for the whole device, so every buffer on it uses this path until the
    // destructor runs.
    ForcedPath(vorn::Device& device, vorn::TransferPreference path) : mDevice(device) {
        mDevice.setTransferPreference(path);
    }
    // Restores Automatic, not the preference that was set before. Nesting two of these on one
    // device would lose the outer one.
    ~ForcedPath() { mDevice.setTransferPreference(vorn::TransferPreference::Automatic); }
    ForcedPath(const ForcedPath&) = delete;
    ForcedPath& operator=(const ForcedPath&) = delete;

private:
    vorn::Device& mDevice;
};

// Each path a host transfer can take on lavapipe; its memory is coherent, so the last row drops that
// property from the buffer's record to run the flushes and invalidations of non-coherent memory.
const struct TransferPathCase {
    const char* name;
    vorn::TransferPreference path;
    bool nonCoherent;
} TRANSFER_PATHS[] = {
    {"staged", vorn::TransferPreference::Staged, false},
    {"mapped", vorn::TransferPreference::Mapped, false},
    {"mapped, non-coherent", vorn::TransferPreference::Mapped, true},
};

// Only the flag in the buffer's record changes and the memory stays as allocated. The non-coherent
// row must therefore give the same bytes as the coherent ones.
void treatAsNonCoherent(vorn::Buffer& buffer) {
    BufferTestAccess::memory(buffer).typeFlags &= ~vk::MemoryPropertyFlagBits::eHostCoherent;
}

// The bytes wrap because they are uint8_t, so pattern(3, 254) gives 254, 255, 0.
std::vector<uint8_t> pattern(size_t size, uint8_t start) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), start);
    return bytes;
}

std::vector<uint8_t> readRange(vorn::Buffer& buffer) {
    // getSize reports the root's size for every view, so this is the range from the view's offset
    // to the end. A view at 200 of a 256-byte buffer gives 56 bytes.
    std::vector<uint8_t> bytes(buffer.getSize() - buffer.getOffset());
    buffer.copyOut(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// Lowers a limit of the device for one test and puts it back afterwards.
template <typename T>
class LoweredLimit {
public:
    // mSaved is copied before the limit is lowered. Copying is deleted, so the restore happens
    // exactly once.
    LoweredLimit(T& limit, T lowered) : mLimit(limit), mSaved(limit) { mLimit = lowered; }
    ~LoweredLimit() { mLimit = mSaved; }
    LoweredLimit(const LoweredLimit&) = delete;
    LoweredLimit& operator=(const LoweredLimit&) = delete;

private:
    T& mLimit;
    T mSaved;
};

TEST(BufferRegistry, SizeLimit) {
    vorn::Device& device = Devices::first();
    LoweredLimit<uint64_t> limit(DeviceTestAccess::metadata(device).maxMemoryAllocationSize, 1000);
    const size_t before = DeviceTestAccess::registered(device);

    // A size equal to the maximum is allowed; only larger sizes are refused, as the 1001 case
    // shows.
    vorn::buffer_ptr atLimit = device.allocateBuffer(1000, false);
    EXPECT_EQ(atLimit->getSize(), 1000u);
    device.deallocateBuffer(atLimit);

    expectError<std::runtime_error>([&] { device.allocateBuffer(1001, true); },
                                    "Tried to allocate buffer of memory size 1001max memory size is 1000.");
    {
        // Too large and beyond the count at once: the size is reported.
        LoweredLimit<uint32_t> count(DeviceTestAccess::maxAllocationCount(device),
                                     static_cast<uint32_t>(before + 1));
        // The count limit would refuse this too, so the message shows that the size check runs
        // first.
        expectError<std::runtime_error>([&] { device.allocateBuffer(4000, false); },
                                        "Tried to allocate buffer of memory size 4000max memory size is 1000.");
    }
    // Refused allocations leave no entry in the registry.
    EXPECT_EQ(DeviceTestAccess::registered(device), before);
}

TEST(BufferRegistry, CountLimitAndStagingBuffers) {
    vorn::Device& device = Devices::first();
    const size_t before = DeviceTestAccess::registered(device);
    // An allocation is refused once the registry would reach the limit. With 5 buffers already
    // there the limit is 8: two buffers bring it to 7, and a third is refused.
    const auto limit = static_cast<uint32_t>(before + 3);
    LoweredLimit<uint32_t> count(DeviceTestAccess::maxAllocationCount(device), limit);
    const std::string message = "Cannot allocate more than " + std::to_string(limit) + " buffers!";

    vorn::buffer_ptr first = device.allocateBuffer(64, false);
    vorn::buffer_ptr second = device.allocateBuffer(64, false);
    expectError<std::runtime_error>([&] { device.allocateBuffer(64, false); }, message);
    EXPECT_EQ(DeviceTestAccess::registered(device), before + 2);

    // A staged host transfer needs a registry slot for its staging buffer, and gives it back.
    ForcedPath staged(device, vorn::TransferPreference::Staged);
    std::vector<uint8_t> bytes = pattern(64, 1);
    // The staging buffer cannot get a slot, so even a transfer into an existing buffer fails with
    // the count message.
    expectError<std::runtime_error>([&] { first->copyIn(bytes.data(), 64); }, message);
    // Frees one slot for the staging buffer.
    device.deallocateBuffer(second);
    first->copyIn(bytes.data(), 64);
    EXPECT_EQ(readRange(*first), bytes);
    // Only first is still registered, so the staging buffer left the registry after the transfer.
    EXPECT_EQ(DeviceTestAccess::registered(device), before + 1);

    // Proves the slot given back by staging can be used for a new buffer.
    vorn::buffer_ptr again = device.allocateBuffer(64, false);
    device.deallocateBuffer(again);
    device.deallocateBuffer(first);
    EXPECT_EQ(DeviceTestAccess::registered(device), before);
}

// With a staging cap of 16 KiB, staged transfers go through in chunks of at most 2 KiB: lengths
// below, at and across the chunk boundaries, at the offsets of views, arrive byte for byte in both
// directions on every path, and the staging memory never outgrows the cap.
TEST(HostTransfers, ChunksArriveWholeAndStagingStaysUnderTheCap) {
    vorn::Device& device = Devices::first();
    vorn::Transfers& transfers = DeviceTestAccess::transfers(device);
    // Drops any staging memory from earlier tests, so the size check below measures only this
    // test.
    TransfersTestAccess::releaseStaging(transfers);
    LoweredLimit<vk::DeviceSize> cap(TransfersTestAccess::stagingCap(transfers), 16384);
    constexpr uint32_t ROOT = 100000;
    const struct {
        uint32_t offset;
        uint32_t length;
    } rows[] = {{0, 1}, {0, 8191}, {0, 8192}, {0, 8193}, {0, 16384}, {0, 16385}, {0, ROOT},
                {4, ROOT - 4}, {5000, 40000}, {12289, 3 * 8192 + 1}, {ROOT - 3, 3}, {63, 2}, {65, 64}};
    for (const TransferPathCase& path : TRANSFER_PATHS) {
        ForcedPath forced(device, path.path);
        vorn::buffer_ptr root = device.allocateBuffer(ROOT, false);
        if (path.nonCoherent) treatAsNonCoherent(*root);
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << path.name << ": " << row.length << " bytes at " << row.offset);
            // The whole root is refilled for every row, so a stray write from an earlier row
            // cannot hide a wrong one.
            std::vector<uint8_t> expected = pattern(ROOT, 200);
            root->copyIn(expected.data(), ROOT);
            // Offset 0 writes through the root itself; any other offset goes through a fresh view.
            vorn::buffer_ptr target = row.offset == 0 ? root : root->view(row.offset);
            // The start byte depends on the row, so a chunk landing in the wrong place shows up.
            // The row {65, 64} starts at 129, and larger sums wrap modulo 256.
            std::vector<uint8_t> bytes = pattern(row.length, static_cast<uint8_t>(row.offset + row.length));
            target->copyIn(bytes.data(), row.length);
            // The expected image is the background with the row's bytes spliced in at its offset.
            std::copy(bytes.begin(), bytes.end(), expected.begin() + row.offset);
            // Reads the whole root, so bytes outside the target range are checked as well.
            EXPECT_EQ(readRange(*root), expected);

            std::vector<uint8_t> back(row.length, 0);
            target->copyOut(back.data(), row.length);
            EXPECT_EQ(back, bytes);
            // Checked after every row, including the ones much larger than the cap.
            EXPECT_LE(TransfersTestAccess::stagingSize(transfers), 16384u);
        }
        device.deallocateBuffer(root);
    }
}

// Host-visible memory is written and read through its mapping when nothing is forced, so no
// transfer of any size needs staging memory or a submission.
TEST(HostTransfers, HostVisibleMemoryNeedsNoStaging) {
    vorn::Device& device = Devices::first();
    vorn::Transfers& transfers = DeviceTestAccess::transfers(device);
    // Makes any staging that the loop below causes show up as a non-zero size.
    TransfersTestAccess::releaseStaging(transfers);
    for (const bool host : {false, true}) {
        SCOPED_TRACE(host ? "host buffer" : "device buffer");
        // 3 MiB, the largest transfer in the loop.
        vorn::buffer_ptr buffer = device.allocateBuffer(3 << 20, host);
        // Even the device buffer must be host-visible on this driver, or the rest of the loop has
        // no meaning.
        ASSERT_TRUE(BufferTestAccess::memory(*buffer).typeFlags & vk::MemoryPropertyFlagBits::eHostVisible);
        for (const uint32_t length : {1u, 4096u, 3u << 20}) {
            std::vector<uint8_t> bytes = pattern(length, 11);
            buffer->copyIn(bytes.data(), length);
            std::vector<uint8_t> back(length, 0);
            buffer->copyOut(back.data(), length);
            EXPECT_EQ(back, bytes);
        }
        // Still zero after 3 MiB transfers, so each of them went through the mapping.
        EXPECT_EQ(TransfersTestAccess::stagingSize(transfers), 0u);
        device.deallocateBuffer(buffer);
    }
}

// Staging grows to the largest transfer so far and stays, so a smaller one allocates nothing.
TEST(HostTransfers, StagingGrowsToTheLargestTransfer) {
    vorn::Device& device = Devices::first();
    ForcedPath staged(device, vorn::TransferPreference::Staged);
    vorn::Transfers& transfers = DeviceTestAccess::transfers(device);
    // Starts from zero, so the first row's staging size comes from that transfer alone.
    TransfersTestAccess::releaseStaging(transfers);
    vorn::buffer_ptr buffer = device.allocateBuffer(10000, false);
    const struct {
        uint32_t length;
        vk::DeviceSize staging;
    } rows[] = {{100, 100}, {10000, 10000}, {64, 10000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        std::vector<uint8_t> bytes = pattern(row.length, 9);
        buffer->copyIn(bytes.data(), row.length);
        EXPECT_EQ(TransfersTestAccess::stagingSize(transfers), row.staging);
    }
    device.deallocateBuffer(buffer);
}

TEST(BufferRegistry, ZeroBytesRefusedBeforeVulkan) {
    vorn::Device& device = Devices::first();
    const size_t before = DeviceTestAccess::registered(device);
    // The error type is invalid_argument, unlike the runtime_error of the limit checks.
    expectError<std::invalid_argument>([&] { device.allocateBuffer(0, true); },
                                       "Cannot allocate a buffer of 0 bytes!");
    EXPECT_EQ(DeviceTestAccess::registered(device), before);
}

TEST(BufferRegistry, MemoryAndUsageFlags) {
    vorn::Device& device = Devices::first();
    const struct {
        bool host;
        vk::MemoryPropertyFlags expected;
    } cases[] = {{true, DeviceTestAccess::hostFlags(device)}, {false, DeviceTestAccess::deviceFlags(device)}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.host ? "host" : "device");
        vorn::buffer_ptr root = device.allocateBuffer(32, row.host);
        vorn::buffer_ptr view = root->view(8);
        // A view must carry the same memory flags, usage and descriptor type as its root.
        for (vorn::Buffer* buffer : {root.get(), view.get()}) {
            EXPECT_EQ(BufferTestAccess::memoryFlags(*buffer), row.expected);
            EXPECT_EQ(static_cast<uint32_t>(BufferTestAccess::usageFlags(*buffer)), 0x23u);
            EXPECT_EQ(buffer->getDescriptorType(), vk::DescriptorType::eStorageBuffer);
        }
        device.deallocateBuffer(root);
    }
}

TEST(BufferRegistry, DeallocationDestroysRootAndEveryLiveView) {
    vorn::Device& device = Devices::first();
    const size_t before = DeviceTestAccess::registered(device);
    vorn::buffer_ptr root = device.allocateBuffer(256, false);
    vorn::buffer_ptr first = root->view(16);
    vorn::buffer_ptr second = root->view(32);
    vorn::buffer_ptr grandchild = root->view(64)->view(64);  // its parent is dropped at once
    // This view is gone before deallocation, so deallocation must skip it in the record.
    root->view(8).reset();

    device.deallocateBuffer(root);
    for (vorn::Buffer* buffer : {root.get(), first.get(), second.get(), grandchild.get()}) {
        EXPECT_TRUE(buffer->isDestroyed());
    }
    // A second deallocation of the same root raises no error and leaves the registry unchanged.
    device.deallocateBuffer(root);
    EXPECT_TRUE(root->isDestroyed());
    EXPECT_EQ(DeviceTestAccess::registered(device), before);
}

TEST(BufferRegistry, DeallocatingAViewDestroysTheViewsMadeFromIt) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr root = device.allocateBuffer(256, false);
    std::vector<uint8_t> bytes = pattern(256, 0);
    root->copyIn(bytes.data(), 256);
    vorn::buffer_ptr view = root->view(16);
    vorn::buffer_ptr sibling = root->view(64);
    const struct {
        const char* name;
        vorn::buffer_ptr buffer;
        bool destroyed;
    } cases[] = {
        {"the view itself", view, true},
        {"a view made from it", view->view(16), true},
        {"a view made through a dropped view of it", view->view(32)->view(8), true},
        {"a sibling", sibling, false},
        {"a view made from the sibling", sibling->view(8), false},
        {"the root", root, false},
    };
    // Deallocates only the view at 16 and everything made from it, even through the dropped middle
    // view.
    device.deallocateBuffer(view);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.buffer->isDestroyed(), row.destroyed);
        if (!row.destroyed) {
            // Each survivor must still read its own range intact. The sibling's view at 8 has
            // offset 72, so it reads bytes 72 to 255.
            const std::vector<uint8_t> expected(bytes.begin() + row.buffer->getOffset(), bytes.end());
            EXPECT_EQ(readRange(*row.buffer), expected);
        }
    }
    device.deallocateBuffer(root);
}

// Deallocating a view destroys it and the views made from it, so work that names any of them holds
// it; work on its root or a sibling does not, since its memory stays.
TEST(BufferRegistry, DeallocatingAViewInUseIsRefused) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr root = device.allocateBuffer(256, false);
    vorn::buffer_ptr source = device.allocateBuffer(256, false);
    const struct {
        const char* what;
        std::function<vorn::buffer_ptr(const vorn::buffer_ptr& view)> used;
        bool refused;
    } cases[] = {
        {"the view", [](const vorn::buffer_ptr& view) { return view; }, true},
        {"a view made from it", [](const vorn::buffer_ptr& view) { return view->view(16); }, true},
        {"a view made through a dropped view of it",
         [](const vorn::buffer_ptr& view) { return view->view(16)->view(16); }, true},
        {"a sibling", [&](const vorn::buffer_ptr&) { return root->view(32); }, false},
        {"its root", [&](const vorn::buffer_ptr&) { return root; }, false},
    };
    for (const auto& row : cases) {
        for (const bool submitted : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (submitted ? " in a submitted batch" : " recorded"));
            vorn::buffer_ptr view = root->view(16);
            // The buffer that the recorded copy names is picked by the row; it may differ from the
            // view being deallocated.
            vorn::buffer_ptr used = row.used(view);
            vorn::command_sequence_ptr sequence = device.createSequence();
            // The source view has the same offset as the used buffer, so both regions are the same
            // length.
            sequence->recordCopyBuffer(used, source->view(used->getOffset()));
            if (submitted) device.submitSequence(sequence, 0, vorn::command_sequence_ptr{});
            // Both the recorded and the submitted cases are refused, so the hold comes from
            // recording alone.
            if (row.refused) {
                expectError<std::runtime_error>([&] { device.deallocateBuffer(view); },
                                                "Cannot deallocate a buffer while it is in use!");
                EXPECT_FALSE(view->isDestroyed());
            } else {
                device.deallocateBuffer(view);
                EXPECT_TRUE(view->isDestroyed());
            }
            // No row destroys the used buffer here. Refused rows keep everything, and the root or
            // a sibling is not made from the view.
            EXPECT_FALSE(used->isDestroyed());
            // Waiting for the device and dropping the sequence releases the hold, so deallocation
            // now succeeds. For rows where the view is already destroyed, it is a repeated
            // deallocation.
            device.sync();
            sequence.reset();
            device.deallocateBuffer(view);
            EXPECT_TRUE(view->isDestroyed());
        }
    }
    device.deallocateBuffer(root);
    device.deallocateBuffer(source);
}

TEST(BufferViews, RegionsAndSharedRecord) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr root = device.allocateBuffer(256, false);
    vorn::buffer_ptr child = root->view(64);
    vorn::buffer_ptr grandchild = child->view(64);
    const struct {
        vorn::Buffer* buffer;
        uint32_t offset;
    } regions[] = {{root.get(), 0}, {child.get(), 64}, {grandchild.get(), 128}};
    for (const auto& row : regions) {
        SCOPED_TRACE(row.offset);
        EXPECT_EQ(row.buffer->getOffset(), row.offset);
        EXPECT_EQ(row.buffer->getSize(), 256u);
        EXPECT_EQ(row.buffer->getBuffer(), root->getBuffer());
        EXPECT_TRUE(BufferTestAccess::sharesRecord(*row.buffer, *root));
    }
    // The child and the grandchild are both entered in the root's shared record, not in the
    // child's own.
    EXPECT_EQ(BufferTestAccess::recordedViews(*root), 2u);

    // A refused view leaves no entry; dropped views do not pile up in the record.
    expectError<std::invalid_argument>([&] { child->view(192); },
                                       "Offset << 256 is too large for buffer of size 256.");
    EXPECT_EQ(BufferTestAccess::recordedViews(*root), 2u);
    for (int i = 0; i < 100; ++i) root->view(static_cast<uint32_t>(i));
    root->view(1);
    // Allows the two live views plus one entry, so the hundred dropped views were not all kept.
    EXPECT_LE(BufferTestAccess::recordedViews(*root), 3u);

    EXPECT_TRUE(*root == *root);
    EXPECT_FALSE(*child == *root);
    // A new view at the same offset 64 still compares unequal to child, so equality is not decided
    // by region alone.
    EXPECT_FALSE(*root->view(64) == *child);
    device.deallocateBuffer(root);
}

TEST(BufferViews, DroppedViewLeavesOthersUsable) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr root = device.allocateBuffer(256, false);
    std::vector<uint8_t> bytes = pattern(256, 0);
    root->copyIn(bytes.data(), 256);
    vorn::buffer_ptr sibling = root->view(32);
    vorn::buffer_ptr grandchild = root->view(64)->view(64);
    // Dropping a view that nothing else holds must not harm its siblings or its other descendants.
    root->view(16).reset();

    EXPECT_FALSE(sibling->isDestroyed());
    EXPECT_FALSE(grandchild->isDestroyed());
    // The grandchild sits at 64 plus 64, so it reads from byte 128.
    EXPECT_EQ(readRange(*grandchild), std::vector<uint8_t>(bytes.begin() + 128, bytes.end()));
    EXPECT_EQ(readRange(*sibling), std::vector<uint8_t>(bytes.begin() + 32, bytes.end()));
    device.deallocateBuffer(root);
}

// Each view links only to the buffer it was made from, so a long chain costs one link per view and
// is released link by link once nothing holds it.
TEST(BufferViews, DeepChainOfViewsStaysUsable) {
    constexpr int DEPTH = 10000;
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr root = device.allocateBuffer(256, false);
    std::vector<uint8_t> bytes = pattern(256, 0);
    root->copyIn(bytes.data(), 256);
    vorn::buffer_ptr deepest = root;
    vorn::buffer_ptr middle;
    for (int i = 0; i < DEPTH; ++i) {
        // Only the link at the middle adds 16, so every view from the middle on, including the
        // deepest, has offset 16.
        vorn::buffer_ptr next = deepest->view(i == DEPTH / 2 ? 16 : 0);
        EXPECT_EQ(BufferTestAccess::madeFrom(*next), deepest.get());
        deepest = std::move(next);
        if (i == DEPTH / 2) middle = deepest;
    }
    EXPECT_EQ(deepest->getOffset(), 16u);
    EXPECT_EQ(readRange(*deepest), std::vector<uint8_t>(bytes.begin() + 16, bytes.end()));
    // All 10000 links, direct or not, are entered in the root's one record.
    EXPECT_EQ(BufferTestAccess::recordedViews(*root), static_cast<size_t>(DEPTH));

    // Destroys the middle and every view after it. The view the middle was made from is not after
    // it, so it stays.
    device.deallocateBuffer(middle);
    EXPECT_TRUE(deepest->isDestroyed());
    EXPECT_FALSE(BufferTestAccess::madeFrom(*middle)->isDestroyed());
    deepest.reset();
    middle.reset();
    root->view(0).reset();
    // Once the chain is released and a fresh view is dropped, at most one entry remains out of
    // 10000.
    EXPECT_LE(BufferTestAccess::recordedViews(*root), 1u);
    device.deallocateBuffer(root);
}

TEST(BufferMapping, MapsOwnRangeOnce) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr root = device.allocateBuffer(256, true);
    vorn::buffer_ptr view = root->view(200);
    std::vector<uint8_t> bytes = pattern(256, 7);
    root->copyIn(bytes.data(), 256);

    // A view's map covers its own range, offset 200 to the end, which is 56 bytes here.
    auto* mapped = static_cast<uint8_t*>(view->map());
    EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + 56), std::vector<uint8_t>(bytes.begin() + 200, bytes.end()));
    // Written through the view's mapping. The whole-buffer read below must show it at byte 200.
    mapped[0] = 0xee;
    // Root and views share one memory object, so a second mapping is refused through any of them.
    expectError<std::runtime_error>([&] { root->map(); }, "Cannot map a buffer whose memory is already mapped!");
    // Unmapping through the view ends the one mapping of the shared memory, so the root has
    // nothing left to unmap.
    view->unmap();
    expectError<std::runtime_error>([&] { root->unmap(); }, "Cannot unmap a buffer whose memory is not mapped!");

    auto* whole = static_cast<uint8_t*>(root->map(0, 256));
    bytes[200] = 0xee;
    EXPECT_EQ(std::vector<uint8_t>(whole, whole + 256), bytes);
    root->unmap();
    EXPECT_EQ(readRange(*root), bytes);

    // 200 plus 57 is 257, one byte past the 256-byte buffer; 56 bytes would fit.
    expectError<std::invalid_argument>([&] { root->map(200, 57); }, "Cannot map bytes beyond the end of the buffer!");
    expectError<std::invalid_argument>([&] { root->map(0, 0); }, "Cannot map 0 bytes!");
    // This overload takes memory flags instead of a host flag. The test expects a buffer asked for
    // as device-local only to be refused a mapping.
    vorn::buffer_ptr deviceLocal = device.allocateBuffer(16, vk::MemoryPropertyFlagBits::eDeviceLocal);
    expectError<std::runtime_error>([&] { deviceLocal->map(); },
                                    "Cannot map a buffer that is not in host-visible memory!");
    device.deallocateBuffer(deviceLocal);
    device.deallocateBuffer(root);
}

// A caller's mapping is the memory's only one: transfers on every path while it is held and after
// it is given back go through it or beside it without mapping the memory again, and the caller sees
// what they wrote.
TEST(BufferMapping, TransfersBesideACallersMapping) {
    vorn::Device& device = Devices::first();
    for (const TransferPathCase& path : TRANSFER_PATHS) {
        SCOPED_TRACE(path.name);
        ForcedPath forced(device, path.path);
        vorn::buffer_ptr root = device.allocateBuffer(4096, true);
        if (path.nonCoherent) treatAsNonCoherent(*root);
        vorn::buffer_ptr view = root->view(1000);
        // Covers root bytes 64 to 1087, and the returned pointer is already offset by 64.
        auto* mapped = static_cast<uint8_t*>(root->map(64, 1024));
        uint8_t* const start = BufferTestAccess::memory(*root).bytes;
        EXPECT_EQ(mapped, start + 64);

        std::vector<uint8_t> bytes = pattern(100, 5);
        view->copyIn(bytes.data(), 100);
        // The view at 1000 is mapped+936 in the caller's mapping. Only 88 of its 100 bytes fall
        // before 1088, so only those are compared.
        EXPECT_EQ(std::vector<uint8_t>(mapped + 936, mapped + 1024),
                  std::vector<uint8_t>(bytes.begin(), bytes.begin() + 88));
        // Written through the caller's mapping. The copyOut below must return these bytes, not
        // stale ones.
        std::fill(mapped + 936, mapped + 946, uint8_t{0xa5});
        std::fill(bytes.begin(), bytes.begin() + 10, uint8_t{0xa5});
        std::vector<uint8_t> back(100, 0);
        view->copyOut(back.data(), 100);
        EXPECT_EQ(back, bytes);
        expectError<std::runtime_error>([&] { view->map(); }, "Cannot map a buffer whose memory is already mapped!");

        root->unmap();
        view->copyIn(bytes.data(), 50);
        // The transfer after unmap left the memory's pointer where it was, so the memory was not
        // mapped at a new address.
        EXPECT_EQ(BufferTestAccess::memory(*root).bytes, start);
        // The view maps at offset 1000 from the same start.
        EXPECT_EQ(static_cast<uint8_t*>(view->map()), start + 1000);
        view->unmap();
        device.deallocateBuffer(root);
    }
}

TEST(DeadBuffers, DestroyedBuffersAreRefused) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr live = device.allocateBuffer(64, true);
    vorn::buffer_ptr root = device.allocateBuffer(64, true);
    vorn::buffer_ptr view = root->view(8);
    device.deallocateBuffer(root);
    std::vector<uint8_t> bytes(8);

    // Both the root and its view are destroyed by the one deallocation.
    for (vorn::Buffer* dead : {root.get(), view.get()}) {
        SCOPED_TRACE(dead->getOffset());
        const struct {
            std::function<void()> call;
            const char* message;
        } cases[] = {
            {[&] { dead->view(1); }, "cannot view a destroyed buffer!"},
            {[&] { dead->copyIn(bytes.data(), 8); }, "cannot copy a destroyed buffer!"},
            {[&] { dead->copyOut(bytes.data(), 8); }, "cannot copy a destroyed buffer!"},
            {[&] { dead->copyTo(*live, 0, 0, 0); }, "cannot copy a destroyed buffer!"},
            {[&] { live->copyTo(*dead, 0, 0, 0); }, "cannot copy a destroyed buffer!"},
            {[&] { dead->copyFrom(*live); }, "cannot copy a destroyed buffer!"},
            {[&] { dead->map(); }, "cannot map a destroyed buffer!"},
            {[&] { dead->unmap(); }, "cannot unmap a destroyed buffer!"},
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.message);
            expectError<std::runtime_error>(row.call, row.message);
        }
        // The size stays readable after destruction.
        EXPECT_EQ(dead->getSize(), 64u);
    }
    device.deallocateBuffer(live);
}

TEST(DeadBuffers, DestroyedAndVanishedDevices) {
    // A separate Instance, so destroying it cannot touch the shared devices of the other tests.
    auto instance = std::make_unique<vorn::Instance>();
    vorn::device_ptr device = instance->createDevice(0, {});
    vorn::buffer_ptr buffer = device->allocateBuffer(64, true);
    vorn::buffer_ptr view = buffer->view(8);
    // Destroying the Instance destroys the device, buffers and views that the test still holds.
    instance.reset();

    EXPECT_TRUE(device->isDestroyed());
    EXPECT_TRUE(buffer->isDestroyed());
    EXPECT_TRUE(view->isDestroyed());
    expectError<std::runtime_error>([&] { device->allocateBuffer(64, true); },
                                    "cannot allocate buffer with destroyed device!");
    expectError<std::runtime_error>([&] { device->deallocateBuffer(buffer); },
                                    "cannot deallocate buffer with destroyed device!");

    // Once the last device_ptr is gone, calls report that the device no longer exists instead of
    // that it was destroyed.
    device.reset();
    std::vector<uint8_t> bytes(8);
    expectError<std::runtime_error>([&] { buffer->copyIn(bytes.data(), 8); },
                                    "cannot copy: its device no longer exists!");
    expectError<std::runtime_error>([&] { view->view(1); }, "cannot view: its device no longer exists!");
}

TEST(CrossDevice, CopiesAndDeallocationRefused) {
    vorn::Device& first = Devices::first();
    vorn::Device& second = Devices::second();
    // Both Devices expose the same lavapipe device, yet they count as different devices.
    ASSERT_NE(&first, &second);
    vorn::buffer_ptr mine = first.allocateBuffer(64, true);
    vorn::buffer_ptr theirs = second.allocateBuffer(64, true);
    std::vector<uint8_t> bytes = pattern(64, 3);
    mine->copyIn(bytes.data(), 64);
    theirs->copyIn(bytes.data(), 64);

    const std::string message = "Copying buffers of different devices is not yet implemented!";
    expectError<std::runtime_error>([&] { mine->copyTo(theirs, 0, 0, 0); }, message);
    expectError<std::runtime_error>([&] { mine->view(8)->copyFrom(theirs); }, message);
    expectError<std::runtime_error>([&] { first.deallocateBuffer(theirs); },
                                    "Cannot deallocate a buffer of another device!");
    // A refused deallocation leaves the other device's buffer whole and readable.
    EXPECT_FALSE(theirs->isDestroyed());
    EXPECT_EQ(readRange(*theirs), bytes);
    first.deallocateBuffer(mine);
    second.deallocateBuffer(theirs);
}

}  // namespace
