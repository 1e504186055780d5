// Command sequences on lavapipe with shaders compiled by glslang: recording, barriers inside a batch,
// submission chains that are never synchronised in between, the dispatch limit, the states of a
// sequence, the waits between sequences, and the refusal of dead and foreign objects.
#include "runtime-test-support.hpp"
#include "test-support.hpp"
#include "vorn.hpp"

#include "vorn-recycling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

// Reads private Device state directly, so the tests can check pool, fence, timeline and submission
// bookkeeping that the public API does not expose.
struct DeviceTestAccess {
    static size_t heldObjects(Device& device) {
        // Counts everything the device keeps for reuse by later sequences: ready pools, recorded
        // pools and fences. The memory test bounds this total.
        return readyPools(device) + recordedPools(device) + device.mSequenceObjects->fenceCount();
    }
    static size_t readyPools(Device& device) { return device.mSequenceObjects->readyCount(); }
    static size_t recordedPools(Device& device) { return device.mSequenceObjects->recordedCount(); }
    static vk::Semaphore timeline(Device& device) { return device.mSubmissionTimeline; }
    static uint64_t submittedSignalValue(Device& device) { return device.mSubmittedSignalValue; }
    // Returns a reference so tests can overwrite the count. SetUp zeroes it, and the limit tests
    // set it to 5 or to the limit.
    static size_t& dispatchCount(Device& device) { return device.mDispatchCount; }
    // A sequence counts as submitted from its submission until a sync removes it from the device's
    // set.
    static bool isSubmitted(Device& device, const command_sequence_ptr& sequence) {
        return device.mSubmittedSequences.count(sequence) != 0;
    }
    static size_t submittedCount(Device& device) { return device.mSubmittedSequences.size(); }
    static bool isInUse(Device& device, Buffer& buffer) { return device.isBufferInUse(buffer); }
    // The semaphores a batch of these buffers would wait on, each with its stage mask.
    static std::vector<std::pair<vk::Semaphore, uint32_t>> requiredWaits(Device& device,
                                                                         const std::vector<buffer_ptr>& buffers) {
        // The answer is always either empty or exactly one entry. When batchMustWait says yes,
        // that entry is the device's single timeline semaphore with the default barrier stage
        // mask.
        if (!device.batchMustWait(buffers, false)) return {};
        return {{device.mSubmissionTimeline, uint32_t(vorn_helpers::DEFAULT_MEMORY_BARRIER_PIPELINE_STAGE_FLAGS)}};
    }
};

// Exposes a CommandSequence's recording flag, its queued and in-use buffers, its fence, its held
// pipelines, and its barrier query for a list of buffers.
struct SequenceTestAccess {
    static bool recording(CommandSequence& sequence) { return sequence.mRecording; }
    static size_t queued(CommandSequence& sequence) { return sequence.mQueuedResources.size(); }
    static std::vector<buffer_ptr> inUse(CommandSequence& sequence) { return sequence.mResourcesInUse; }
    // The query is taken by value. The result holds one entry for each buffer in it that touches
    // memory the open batch already uses.
    static std::vector<buffer_ptr> needingBarrier(CommandSequence& sequence, std::vector<buffer_ptr> query) {
        return sequence.getBuffersNeedingBarrier(query);
    }
    static vk::Fence fence(CommandSequence& sequence) { return sequence.mFence; }
    static size_t heldPipelines(CommandSequence& sequence) { return sequence.mRecordedPipelines.size(); }
};

}  // namespace vorn

namespace {

using Devices = test_support::RuntimeDevices;
using test_support::expectError;

using vorn::DeviceTestAccess;
using vorn::SequenceTestAccess;

// ELEMENTS = 256 uints, BYTES = 1024 and GROUPS = 256 / 64 = 4. Four groups of the shaders' local
// size of 64 touch each element once.
constexpr uint32_t ELEMENTS = 256;
constexpr uint32_t BYTES = ELEMENTS * 4;
constexpr uint32_t GROUPS = ELEMENTS / 64;

// There is no bounds check. Every dispatch must cover exactly the buffer's element count, one
// invocation per element.
const char* const ADD_ONE = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Data { uint v[]; } data;
void main() { data.v[gl_GlobalInvocationID.x] += 1u; }
)";

// The push constant is a single 4-byte uint added to every element.
const char* const ADD_PUSHED = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Data { uint v[]; } data;
layout(push_constant) uniform Amount { uint amount; } pc;
void main() { data.v[gl_GlobalInvocationID.x] += pc.amount; }
)";

// b = 2 * a; binding both to one buffer doubles it in place.
const char* const DOUBLE_INTO = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer In { uint v[]; } a;
layout(set = 0, binding = 1) buffer Out { uint v[]; } b;
void main() { uint i = gl_GlobalInvocationID.x; b.v[i] = 2u * a.v[i]; }
)";

// A function-local static compiles the shader once per process, on first use. Every test then
// shares the same words.
std::vector<uint32_t>& addOneWords() {
    static std::vector<uint32_t> words = test_support::compileComputeShader(ADD_ONE);
    return words;
}

std::vector<uint32_t>& addPushedWords() {
    static std::vector<uint32_t> words = test_support::compileComputeShader(ADD_PUSHED);
    return words;
}

std::vector<uint32_t>& doubleIntoWords() {
    static std::vector<uint32_t> words = test_support::compileComputeShader(DOUBLE_INTO);
    return words;
}


vorn::pipeline_ptr makePipeline(vorn::Device& device, const std::vector<uint32_t>& spirv,
                                std::vector<uint8_t> defaults = {}) {
    // Works on a copy, so the cached words stay as compiled whatever loadShader does with its
    // argument.
    std::vector<uint32_t> words = spirv;
    return device.createPipeline(device.loadShader(words), "main", {}, std::move(defaults));
}

// Packs one uint into push-constant bytes. The result matches ADD_PUSHED's 4-byte block.
std::vector<uint8_t> pushed(uint32_t amount) {
    std::vector<uint32_t> values{amount};
    return vorn::packConstants(values);
}

// Returns start, start + 1, …, and count values in all. For example, counting(10, 3) is {10, 11,
// 12}.
std::vector<uint32_t> counting(uint32_t start, uint32_t count = ELEMENTS) {
    std::vector<uint32_t> values(count);
    std::iota(values.begin(), values.end(), start);
    return values;
}

std::vector<uint32_t> plus(std::vector<uint32_t> values, uint32_t amount) {
    for (uint32_t& value : values) value += amount;
    return values;
}

std::vector<uint32_t> times(std::vector<uint32_t> values, uint32_t factor) {
    for (uint32_t& value : values) value *= factor;
    return values;
}

vorn::buffer_ptr filled(vorn::Device& device, const std::vector<uint32_t>& values) {
    // The buffer is exactly values.size() * 4 bytes. A copy is passed because copyIn takes a
    // non-const pointer.
    vorn::buffer_ptr buffer = device.allocateBuffer(static_cast<uint32_t>(values.size() * 4), false);
    std::vector<uint32_t> copy = values;
    buffer->copyIn(copy.data(), static_cast<uint32_t>(copy.size() * 4));
    return buffer;
}

std::vector<uint32_t> contents(vorn::Buffer& buffer) {
    // Reads the 4-byte values between getOffset and getSize. For a view at byte 64 of a 64-value
    // (256-byte) buffer, that is (256 - 64) / 4 = 48 values.
    std::vector<uint32_t> values((buffer.getSize() - buffer.getOffset()) / 4);
    buffer.copyOut(values.data(), static_cast<uint32_t>(values.size() * 4));
    return values;
}

vorn::command_sequence_ptr copySequence(vorn::Device& device, vorn::buffer_ptr src, vorn::buffer_ptr dst) {
    vorn::command_sequence_ptr sequence = device.createSequence();
    // recordCopyBuffer takes the destination first. This helper takes src first, so
    // copySequence(device, a, b) copies a into b.
    sequence->recordCopyBuffer(std::move(dst), std::move(src));
    return sequence;
}

vorn::command_sequence_ptr submit(vorn::Device& device, vorn::command_sequence_ptr sequence) {
    // Submits without naming any sequence to wait for. The device returns the same sequence it was
    // given, so callers can keep the result.
    return device.submitSequence(std::move(sequence), 0, vorn::command_sequence_ptr{});
}

// Every test starts with nothing submitted and the count of a new Device, so the automatic
// synchronisation never runs unless a test asks for it.
class Sequence : public testing::Test {
protected:
    // All tests share one device, so each test begins by syncing whatever an earlier test left
    // pending. It then zeroes the dispatch count so the automatic sync at DEFAULT_DISPATCH_LIMIT
    // cannot fire partway through.
    void SetUp() override {
        Devices::first().sync();
        DeviceTestAccess::dispatchCount(Devices::first()) = 0;
    }
};

TEST_F(Sequence, NewSequenceIsIdle) {
    vorn::command_sequence_ptr sequence = Devices::first().createSequence();
    EXPECT_TRUE(sequence->isSynced());
    EXPECT_FALSE(sequence->isDestroyed());
    EXPECT_FALSE(SequenceTestAccess::recording(*sequence));
    EXPECT_EQ(SequenceTestAccess::queued(*sequence), 0u);
}

// Each step moves the sequence on; the getters answer from its flags and its one command buffer in
// every state, the destroyed one included.
TEST_F(Sequence, GettersAnswerInEveryState) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr a = filled(device, counting(0));
    vorn::buffer_ptr b = filled(device, counting(0));
    vorn::command_sequence_ptr sequence = device.createSequence();
    // The command buffer is read once here and compared in every later state, destroyed included.
    // This shows that each sequence owns one command buffer for its whole life.
    const vk::CommandBuffer commandBuffer = sequence->getCommandBuffer();
    // The steps run in table order and build on each other, so each row checks the state that all
    // earlier steps produced.
    const struct {
        const char* state;
        std::function<void()> step;
        bool synced;
        bool destroyed;
    } cases[] = {
        {"idle", [] {}, true, false},
        {"recording", [&] { sequence->recordCopyBuffer(b, a); }, true, false},
        {"executing", [&] { submit(device, sequence); }, false, false},
        {"destroyed",
         [&] {
             // Destroying an executing sequence prints a warning to stdout. It is captured only to
             // keep the output quiet.
             testing::internal::CaptureStdout();
             device.destroySequence(sequence);
             testing::internal::GetCapturedStdout();
         },
         false, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.state);
        row.step();
        EXPECT_EQ(sequence->isSynced(), row.synced);
        EXPECT_EQ(sequence->isDestroyed(), row.destroyed);
        EXPECT_EQ(sequence->getCommandBuffer(), commandBuffer);
    }
    // The destroyed sequence's copy may still be pending. The sync lets the device release its
    // buffers before they are deallocated.
    device.sync();
    device.deallocateBuffer(a);
    device.deallocateBuffer(b);
}

TEST_F(Sequence, RecordingCollectsDistinctBuffersOfTheBatch) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr a = filled(device, counting(0));
    vorn::buffer_ptr b = filled(device, counting(0));
    vorn::buffer_ptr c = filled(device, counting(0));
    // The batch copies a into b, then b into c. b is named twice but queued once, so three
    // distinct buffers are queued.
    vorn::command_sequence_ptr sequence = copySequence(device, a, b);
    EXPECT_TRUE(SequenceTestAccess::recording(*sequence));
    sequence->recordCopyBuffer(c, b);
    EXPECT_EQ(SequenceTestAccess::queued(*sequence), 3u);

    // Submission moves the queued buffers into the in-use list. The sync empties that list again.
    submit(device, sequence);
    EXPECT_FALSE(sequence->isSynced());
    EXPECT_EQ(SequenceTestAccess::queued(*sequence), 0u);
    EXPECT_EQ(SequenceTestAccess::inUse(*sequence).size(), 3u);
    device.sync();
    EXPECT_TRUE(sequence->isSynced());
    EXPECT_TRUE(SequenceTestAccess::inUse(*sequence).empty());
    // c holds a's values only if the barrier made the second copy wait for the first inside the
    // one batch.
    EXPECT_EQ(contents(*c), counting(0));
    for (const auto& buffer : {a, b, c}) device.deallocateBuffer(buffer);
}

TEST_F(Sequence, DispatchChainWithoutSyncGivesExactResult) {
    vorn::Device& device = Devices::first();
    vorn::pipeline_ptr addOne = makePipeline(device, addOneWords());
    vorn::buffer_ptr data = filled(device, counting(10));
    // Every way of running a pipeline, each a one-time sequence of its own, none synchronised.
    addOne->dispatch({GROUPS}, {data});
    // There are four one-time runs in all: the pipeline's own dispatch, dispatchPipeline with a
    // pointer and with a reference, and a recorded sequence below. Each adds 1, so the data ends
    // at counting(10) + 4.
    device.dispatchPipeline(addOne, {GROUPS}, {data}, {});
    device.dispatchPipeline(*addOne, {GROUPS}, {data}, {});
    vorn::command_sequence_ptr recorded = device.createSequence();
    recorded->recordPipeline(vorn::pipeline_ref(addOne), {GROUPS}, {data}, {});
    submit(device, recorded);
    // Four pending entries show that each run became a submission of its own.
    EXPECT_EQ(DeviceTestAccess::submittedCount(device), 4u);
    device.sync();
    EXPECT_EQ(DeviceTestAccess::submittedCount(device), 0u);
    EXPECT_EQ(contents(*data), plus(counting(10), 4));
    device.deallocateBuffer(data);
}

TEST_F(Sequence, CopyChainWithoutSyncGivesExactResult) {
    vorn::Device& device = Devices::first();
    std::vector<vorn::buffer_ptr> chain{filled(device, counting(7)), filled(device, counting(0)),
                                        filled(device, counting(0)), filled(device, counting(0))};
    // Each copy is its own unsynchronised submission: chain[0] into 1, then 1 into 2, then 2 into
    // 3. Only the device's waits on buffers still in use keep them in order.
    for (size_t i = 0; i + 1 < chain.size(); ++i) submit(device, copySequence(device, chain[i], chain[i + 1]));
    // A dispatch on the end of the chain, then a copy back to its start.
    vorn::pipeline_ptr addOne = makePipeline(device, addOneWords());
    // The dispatch adds 1 to chain[3], and the final copy carries that into chain[0]. chain[1] and
    // chain[2] keep counting(7).
    addOne->dispatch({GROUPS}, {chain.back()});
    submit(device, copySequence(device, chain.back(), chain.front()));
    device.sync();
    EXPECT_EQ(contents(*chain[1]), counting(7));
    EXPECT_EQ(contents(*chain[2]), counting(7));
    EXPECT_EQ(contents(*chain[3]), plus(counting(7), 1));
    EXPECT_EQ(contents(*chain[0]), plus(counting(7), 1));
    for (const auto& buffer : chain) device.deallocateBuffer(buffer);
}

TEST_F(Sequence, DispatchLimitSynchronisesEverythingFirst) {
    vorn::Device& device = Devices::first();
    vorn::pipeline_ptr addOne = makePipeline(device, addOneWords());
    std::vector<vorn::buffer_ptr> buffers;
    // This fills the count up to the limit, one 64-element buffer and one group per call. The
    // counts and round names below take the limit to be 64.
    for (uint32_t i = 0; i < vorn::DEFAULT_DISPATCH_LIMIT; ++i) {
        buffers.push_back(filled(device, counting(i, 64)));
        addOne->dispatch({1}, {buffers.back()});
    }
    vorn::buffer_ptr extra = filled(device, counting(0, 64));
    const std::string inUse = "Cannot deallocate a buffer while it is in use!";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "calls 1 to 65" : "calls 66 to 129, after a manual sync");
        EXPECT_EQ(DeviceTestAccess::dispatchCount(device), vorn::DEFAULT_DISPATCH_LIMIT);
        // The manual sync left only the 63 calls after it submitted; the count kept the one before.
        EXPECT_EQ(DeviceTestAccess::submittedCount(device), round == 0 ? 64u : 63u);
        // While a submission that used it is pending, the buffer cannot be deallocated.
        EXPECT_TRUE(DeviceTestAccess::isInUse(device, *buffers.front()));
        expectError<std::runtime_error>([&] { device.deallocateBuffer(buffers.front()); }, inUse);

        // This call finds the count at the limit. The device synchronises everything first, then
        // this submission alone is pending and the count restarts at 1.
        vorn::command_sequence_ptr next = addOne->dispatch({1}, {extra});
        EXPECT_EQ(DeviceTestAccess::dispatchCount(device), 1u);
        EXPECT_EQ(DeviceTestAccess::submittedCount(device), 1u);
        EXPECT_TRUE(DeviceTestAccess::isSubmitted(device, next));
        EXPECT_FALSE(DeviceTestAccess::isInUse(device, *buffers.front()));
        // A manual sync leaves the count where it was. Only reaching the limit resets it.
        device.sync();
        EXPECT_EQ(DeviceTestAccess::dispatchCount(device), 1u);
        // 63 more calls on buffers 0 to 62 bring the count back to the limit for the next round.
        for (uint32_t i = 0; i + 1 < vorn::DEFAULT_DISPATCH_LIMIT; ++i) addOne->dispatch({1}, {buffers[i]});
    }
    device.sync();
    // buffers[0] got its first dispatch plus one re-dispatch in each of the two rounds, so it ends
    // at +3. buffers[63] is never re-dispatched, so it ends at +1. extra ran once per round, so it
    // ends at +2.
    EXPECT_EQ(contents(*buffers.front()), plus(counting(0, 64), 3));
    EXPECT_EQ(contents(*buffers.back()), plus(counting(63, 64), 1));
    EXPECT_EQ(contents(*extra), plus(counting(0, 64), 2));
    for (const auto& buffer : buffers) device.deallocateBuffer(buffer);
    device.deallocateBuffer(extra);
}

TEST_F(Sequence, BarriersForBuffersAlreadyInTheBatch) {
    vorn::Device& device = Devices::first();
    vorn::pipeline_ptr doubleInto = makePipeline(device, doubleIntoWords());
    vorn::buffer_ptr a = filled(device, counting(1));
    vorn::buffer_ptr b = filled(device, counting(0));
    vorn::buffer_ptr c = filled(device, counting(0));
    vorn::buffer_ptr fresh = filled(device, counting(0));

    vorn::command_sequence_ptr sequence = device.createSequence();
    std::vector<uint8_t> none;
    // After this record call, the batch holds a and b.
    sequence->recordPipeline(*doubleInto, {GROUPS}, {a, b}, none);
    // A view at byte offset 64 shares a's memory.
    vorn::buffer_ptr viewOfA = a->view(64);
    const struct {
        const char* what;
        std::vector<vorn::buffer_ptr> query;
        std::vector<vorn::buffer_ptr> expected;
    } cases[] = {
        {"a copy from b into c needs one barrier, on b", {b, c}, {b}},
        {"a buffer of the batch named twice needs two", {b, b}, {b, b}},
        {"a new buffer named twice needs none", {fresh, fresh}, {}},
        {"a view reaches its root's memory", {viewOfA}, {viewOfA}},
        {"a view of a fresh buffer needs none", {fresh->view(64)}, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // Buffers the batch already holds get one entry each, even when they repeat in the query.
        // Buffers the batch has not touched get none, even when the query names them twice.
        EXPECT_EQ(SequenceTestAccess::needingBarrier(*sequence, row.query), row.expected);
    }

    // b = 2a, then b = 2b in place, then c = b: the barriers order all three.
    sequence->recordPipeline(*doubleInto, {GROUPS}, {b, b}, none);
    sequence->recordCopyBuffer(c, b);
    submit(device, sequence);
    device.sync();
    // b goes from counting(1) to twice that, then doubles in place, and c copies it. For example,
    // element 0 goes 1, 2, 4.
    EXPECT_EQ(contents(*b), times(counting(1), 4));
    EXPECT_EQ(contents(*c), times(counting(1), 4));
    for (const auto& buffer : {a, b, c, fresh}) device.deallocateBuffer(buffer);
}

// A root and its views share one Vulkan buffer: whichever objects name it, a later command of the
// batch gets a barrier, a later submission waits and the memory is in use; unrelated roots do neither.
TEST_F(Sequence, BuffersOfOneMemoryAreOrderedWhicheverObjectsNameThem) {
    vorn::Device& device = Devices::first();
    vorn::pipeline_ptr addOne = makePipeline(device, addOneWords());
    vorn::buffer_ptr root = filled(device, counting(0));
    vorn::buffer_ptr other = filled(device, counting(0));
    // Each row records one dispatch on first, then checks every ordering mechanism against second.
    // ordered is true exactly when both share one root.
    const struct {
        const char* what;
        vorn::buffer_ptr first;
        vorn::buffer_ptr second;
        bool ordered;
    } cases[] = {
        {"root then view", root, root->view(64), true},
        {"view then root", root->view(64), root, true},
        {"two views at different offsets", root->view(64), root->view(128), true},
        {"two views at one offset", root->view(0), root->view(0), true},
        {"two unrelated roots", root, other, false},
        {"views of two unrelated roots", root->view(64), other->view(64), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        vorn::command_sequence_ptr batch = device.createSequence();
        batch->recordPipeline(vorn::pipeline_ref(addOne), {1}, {row.first}, {});
        // Before submission, the open batch asks for a barrier on second.
        EXPECT_EQ(SequenceTestAccess::needingBarrier(*batch, {row.second}).size(), row.ordered ? 1u : 0u);
        submit(device, batch);
        // After submission, a new batch naming second would wait on the timeline, and the device
        // counts second's memory as in use.
        EXPECT_EQ(DeviceTestAccess::requiredWaits(device, {row.second}).size(), row.ordered ? 1u : 0u);
        EXPECT_EQ(DeviceTestAccess::isInUse(device, *row.second), row.ordered);
        device.sync();
        // The sync releases the memory, so the next row starts with nothing in use.
        EXPECT_FALSE(DeviceTestAccess::isInUse(device, *row.second));
    }
    device.deallocateBuffer(root);
    device.deallocateBuffer(other);
}

TEST_F(Sequence, CopiesUseEachBuffersOwnRange) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr source = filled(device, counting(0, 64));
    vorn::buffer_ptr target = filled(device, counting(1000, 64));
    vorn::buffer_ptr shorter = filled(device, counting(500, 48));
    // A view at byte 64 skips 16 values, so sourceView covers source's last 48 values and
    // targetView covers target's last 48.
    vorn::buffer_ptr sourceView = source->view(64);
    vorn::buffer_ptr targetView = target->view(64);

    vorn::command_sequence_ptr sequence = device.createSequence();
    sequence->recordCopyBuffer(shorter, sourceView);  // the last 48 values of source
    sequence->recordCopyBuffer(targetView, shorter);  // into the last 48 of target
    submit(device, sequence);
    device.sync();
    // shorter receives values 16..63 of source.
    EXPECT_EQ(contents(*shorter), counting(16, 48));
    // target keeps its first 16 values (1000..1015), and the copied 16..63 follow them.
    std::vector<uint32_t> expected = counting(1000, 16);
    for (uint32_t value : counting(16, 48)) expected.push_back(value);
    EXPECT_EQ(contents(*target), expected);
    for (const auto& buffer : {source, target, shorter}) device.deallocateBuffer(buffer);
}

TEST_F(Sequence, RefusedCopies) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr a = filled(device, counting(0, 64));
    vorn::buffer_ptr b = filled(device, counting(0, 48));
    vorn::buffer_ptr aView = a->view(64);
    vorn::buffer_ptr aWhole = a->view(0);
    vorn::buffer_ptr nine = filled(device, counting(9, 48));
    // Three rows share memory between src and dst: a with itself, a view at 64 with its root, and
    // a whole view at offset 0 with its root. All three are refused as overlapping.
    const std::string overlap = "Cannot copy between overlapping ranges of the same buffer!";
    const struct {
        const char* what;
        vorn::buffer_ptr src, dst;
        bool invalidArgument;
        std::string message;
    } cases[] = {
        {"different lengths", a, b, false, "buffer size mismatch!"},
        {"a buffer into itself", a, a, true, overlap},
        {"a view into its root", aView, a, true, overlap},
        {"a view of the whole root into the root", aWhole, a, true, overlap},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        vorn::command_sequence_ptr sequence = device.createSequence();
        const auto call = [&] { sequence->recordCopyBuffer(row.dst, row.src); };
        if (row.invalidArgument) {
            // Refused before anything is recorded.
            expectError<std::invalid_argument>(call, row.message);
            EXPECT_FALSE(SequenceTestAccess::recording(*sequence));
        } else {
            // The batch stays open and a valid record call appends to it.
            expectError<std::runtime_error>(call, row.message);
            // A size mismatch throws std::runtime_error after recording has begun, so the batch is
            // open but queues nothing.
            EXPECT_TRUE(SequenceTestAccess::recording(*sequence));
            EXPECT_EQ(SequenceTestAccess::queued(*sequence), 0u);
            // nine and b are both 48 values long, so this copy is valid. It is the first thing
            // queued in the open batch.
            sequence->recordCopyBuffer(b, nine);
            EXPECT_EQ(SequenceTestAccess::queued(*sequence), 2u);
            submit(device, sequence);
            device.sync();
            EXPECT_EQ(contents(*b), counting(9, 48));
        }
    }
    for (const auto& buffer : {a, b, nine}) device.deallocateBuffer(buffer);
}

TEST_F(Sequence, RecordingIntoAnExecutingSequenceIsRefused) {
    vorn::Device& device = Devices::first();
    vorn::pipeline_ptr addOne = makePipeline(device, addOneWords());
    vorn::buffer_ptr a = filled(device, counting(0));
    vorn::buffer_ptr b = filled(device, counting(3));
    // The copy a into b leaves b equal to counting(0). It stays pending, so the sequence is
    // executing.
    vorn::command_sequence_ptr sequence = submit(device, copySequence(device, a, b));
    const std::string message = "Cannot begin recording if sequence is executing!";
    expectError<std::runtime_error>([&] { sequence->recordCopyBuffer(a, b); }, message);
    expectError<std::runtime_error>([&] { sequence->recordPipeline(addOne, {GROUPS}, {a}, {}); }, message);
    // Both refusals leave the sequence as it was: not recording and still pending.
    EXPECT_FALSE(SequenceTestAccess::recording(*sequence));
    EXPECT_FALSE(sequence->isSynced());

    // After the sync a new batch begins that no longer holds the earlier copy.
    device.sync();
    // After the sync this starts a new batch. Only the dispatch runs, so b becomes counting(0) + 1
    // and a is untouched.
    sequence->recordPipeline(addOne, {GROUPS}, {b}, {});
    submit(device, sequence);
    device.sync();
    EXPECT_EQ(contents(*b), plus(counting(0), 1));
    EXPECT_EQ(contents(*a), counting(0));
    device.deallocateBuffer(a);
    device.deallocateBuffer(b);
}

TEST_F(Sequence, ResubmittingAnExecutingSequenceWarnsAndSkips) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr a = filled(device, counting(0));
    vorn::buffer_ptr b = filled(device, counting(3));
    vorn::command_sequence_ptr sequence = submit(device, copySequence(device, a, b));
    const size_t count = DeviceTestAccess::dispatchCount(device);
    testing::internal::CaptureStderr();
    // Re-submitting before a sync prints a warning to stderr and skips the submission. It still
    // returns the same sequence.
    vorn::command_sequence_ptr returned = submit(device, sequence);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING! Cannot re-submit sequence that has been submitted without first calling "
              "vorn::Device::sync()\n\tThis sequence submission will be canceled.\n");
    EXPECT_EQ(returned, sequence);
    // The skipped call still adds one to the dispatch count.
    EXPECT_EQ(DeviceTestAccess::dispatchCount(device), count + 1);
    device.sync();

    // After the sync the sequence records a new batch. That batch submits with no warning and
    // becomes pending.
    sequence->recordCopyBuffer(a, b);
    testing::internal::CaptureStderr();
    submit(device, sequence);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(sequence->isSynced());
    device.sync();
    device.deallocateBuffer(a);
    device.deallocateBuffer(b);
}

TEST_F(Sequence, SubmittingWithNothingRecordedChangesNothing) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr a = filled(device, counting(0));
    vorn::buffer_ptr b = filled(device, counting(0));
    vorn::command_sequence_ptr synchronised = submit(device, copySequence(device, a, b));
    device.sync();
    const struct {
        const char* what;
        vorn::command_sequence_ptr sequence;
    } cases[] = {{"never recorded", device.createSequence()}, {"after a synchronised batch", synchronised}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        expectError<std::runtime_error>([&] { submit(device, row.sequence); },
                                        "Cannot end command sequence with nothing recorded!");
        // The refused submission leaves the sequence idle and outside the device's submitted set.
        EXPECT_TRUE(row.sequence->isSynced());
        EXPECT_FALSE(SequenceTestAccess::recording(*row.sequence));
        EXPECT_FALSE(DeviceTestAccess::isSubmitted(device, row.sequence));
    }
    device.deallocateBuffer(a);
    device.deallocateBuffer(b);
}

TEST_F(Sequence, DestroyWhileExecutingWarnsAndWaits) {
    vorn::Device& device = Devices::first();
    vorn::pipeline_ptr addOne = makePipeline(device, addOneWords());
    vorn::buffer_ptr data = filled(device, counting(0));
    vorn::command_sequence_ptr executing = addOne->dispatch({GROUPS}, {data});
    const std::string warning =
        "WARNING: Command sequence was destroyed during execution, check to ensure it has not gone out of scope!\n";

    testing::internal::CaptureStdout();
    // Destroying a pending sequence prints the warning once and marks the sequence destroyed.
    device.destroySequence(executing);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
    EXPECT_TRUE(executing->isDestroyed());
    // Nothing else prints: not a second destroy of the same sequence, a recording sequence, an
    // idle one, or a null reference.
    testing::internal::CaptureStdout();
    device.destroySequence(executing);
    vorn::command_sequence_ptr recording = device.createSequence();
    // The temporary source buffer lives on only inside the recording sequence, which is destroyed
    // at once.
    recording->recordCopyBuffer(data, filled(device, counting(0)));
    device.destroySequence(recording);
    device.destroySequence(device.createSequence());
    device.destroySequence(vorn::command_sequence_ref());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The sync drops the destroyed sequence without its fence, and frees its buffers.
    device.sync();
    EXPECT_EQ(DeviceTestAccess::submittedCount(device), 0u);
    EXPECT_FALSE(DeviceTestAccess::isInUse(device, *data));
    // The dispatch of the destroyed sequence still completed, so the data shows +1.
    EXPECT_EQ(contents(*data), plus(counting(0), 1));
    device.deallocateBuffer(data);
}

TEST_F(Sequence, SyncWithAList) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr x = filled(device, counting(0));
    vorn::buffer_ptr y = filled(device, counting(0));
    vorn::buffer_ptr z = filled(device, counting(0));
    device.sync();
    device.sync();  // nothing submitted: returns at once

    vorn::command_sequence_ptr first = submit(device, copySequence(device, x, y));
    vorn::command_sequence_ptr second = submit(device, copySequence(device, x, z));
    // Syncing a list waits only for the listed sequences. second stays pending and z stays in use.
    device.sync({first});
    EXPECT_TRUE(first->isSynced());
    EXPECT_FALSE(DeviceTestAccess::isSubmitted(device, first));
    EXPECT_TRUE(DeviceTestAccess::isSubmitted(device, second));
    EXPECT_TRUE(DeviceTestAccess::isInUse(device, *z));
    // A sequence that is already synchronised needs no wait, and the call leaves second pending.
    device.sync({first});  // already synchronised: nothing to wait for
    EXPECT_TRUE(DeviceTestAccess::isSubmitted(device, second));
    device.sync({second});
    EXPECT_EQ(DeviceTestAccess::submittedCount(device), 0u);
    for (const auto& buffer : {x, y, z}) device.deallocateBuffer(buffer);
}

TEST_F(Sequence, ExplicitWaits) {
    vorn::Device& device = Devices::first();
    vorn::pipeline_ptr addOne = makePipeline(device, addOneWords());
    vorn::buffer_ptr a = filled(device, counting(0));
    vorn::buffer_ptr b = filled(device, counting(0));
    vorn::command_sequence_ptr neverSubmitted = device.createSequence();
    vorn::command_sequence_ptr waiting = copySequence(device, a, b);
    // A wait on a sequence that was never submitted is refused. waiting is left unsubmitted and
    // idle.
    expectError<std::runtime_error>(
        [&] { device.submitSequence(waiting, 0, neverSubmitted); },
        "Attempted to wait for one or more command sequences that have not been submitted yet!");
    EXPECT_TRUE(waiting->isSynced());

    // The copy names the dispatch it follows twice and waits for it once.
    vorn::command_sequence_ptr dispatched = addOne->dispatch({GROUPS}, {a->view(0)});
    // The same pending sequence is named twice in the wait list.
    device.submitSequence(waiting, 0, std::vector<vorn::command_sequence_ptr>{dispatched, dispatched});
    device.sync();
    // b equals a + 1, so the copy ran after the dispatch.
    EXPECT_EQ(contents(*b), plus(counting(0), 1));
    device.deallocateBuffer(a);
    device.deallocateBuffer(b);
}

TEST_F(Sequence, ABatchWaitsOnceOnTheLatestPendingSignal) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr x = filled(device, counting(0));
    vorn::buffer_ptr y = filled(device, counting(0));
    vorn::buffer_ptr z = filled(device, counting(0));
    vorn::buffer_ptr w = filled(device, counting(0));
    using Waits = std::vector<std::pair<vk::Semaphore, uint32_t>>;
    // With nothing pending, no batch needs a wait.
    EXPECT_EQ(DeviceTestAccess::requiredWaits(device, {x}), Waits{});

    vorn::command_sequence_ptr first = submit(device, copySequence(device, x, y));
    // 0x1800 is the default barrier stage mask that requiredWaits pairs with the timeline.
    const Waits onFirst{{DeviceTestAccess::timeline(device), 0x1800u}};
    // x, y, or a view of x all overlap first's pending copy. Each case gives a single wait,
    // however many of its buffers are involved.
    EXPECT_EQ(DeviceTestAccess::requiredWaits(device, {x}), onFirst);
    EXPECT_EQ(DeviceTestAccess::requiredWaits(device, {x, y}), onFirst);
    EXPECT_EQ(DeviceTestAccess::requiredWaits(device, {x->view(64), z}), onFirst);
    // Only z's memory is named, and nothing pending touches it.
    EXPECT_EQ(DeviceTestAccess::requiredWaits(device, {z->view(64), z}), Waits{});

    // Every sequence is ordered through the device's one timeline. A submission that does not wait
    // signals nothing; one that waits does so for a new value, signalled after every earlier batch.
    const uint64_t before = DeviceTestAccess::submittedSignalValue(device);
    vorn::command_sequence_ptr second = submit(device, copySequence(device, z, w));
    EXPECT_EQ(DeviceTestAccess::requiredWaits(device, {x}), onFirst);
    // second touches only z and w, which are free, so it waits on nothing and raises no signal
    // value.
    EXPECT_EQ(DeviceTestAccess::submittedSignalValue(device), before);
    // third copies w into z while second still uses both. So third waits and the device takes the
    // next timeline value.
    vorn::command_sequence_ptr third = submit(device, copySequence(device, w, z));
    EXPECT_EQ(DeviceTestAccess::submittedSignalValue(device), before + 1);
    // Once the latest is synchronised, so is everything before it.
    device.sync({third});
    // x still counts as in use, because first itself has not been synced. Yet no wait is needed,
    // since third's value was signalled after every earlier batch.
    EXPECT_TRUE(DeviceTestAccess::isInUse(device, *x));
    EXPECT_EQ(DeviceTestAccess::requiredWaits(device, {x}), Waits{});
    device.sync();
    for (const auto& buffer : {x, y, z, w}) device.deallocateBuffer(buffer);
}

TEST_F(Sequence, ResubmittingAfterAPartialSyncWaitsOnAFreshSignal) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr x = filled(device, counting(5));
    vorn::buffer_ptr y = filled(device, counting(0));
    vorn::buffer_ptr z = filled(device, counting(0));
    device.sync();
    vorn::command_sequence_ptr first = submit(device, copySequence(device, x, y));
    // second reads y, which first writes, so its submission waits. The latest signal value is
    // recorded here as waited.
    vorn::command_sequence_ptr second = submit(device, copySequence(device, y, z));  // waits on first
    const uint64_t waited = DeviceTestAccess::submittedSignalValue(device);
    device.sync({first});
    // A new batch of first, while second's submission, which waited on first, may still run.
    first->recordCopyBuffer(x, z);
    submit(device, first);
    // The new batch must follow second, so it waits on a fresh value, one past waited.
    EXPECT_EQ(DeviceTestAccess::submittedSignalValue(device), waited + 1);
    device.sync({second});
    device.destroySequence(first);  // first may still run: destroy waits for it
    device.sync();
    // z first receives y (= x), then x, so both z and x end at counting(5).
    EXPECT_EQ(contents(*z), counting(5));
    EXPECT_EQ(contents(*x), counting(5));
    for (const auto& buffer : {x, y, z}) device.deallocateBuffer(buffer);
}

TEST_F(Sequence, RecordedPipelinesLiveUntilTheBatchIsSynchronised) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr data = filled(device, counting(0));
    vorn::command_sequence_ptr sequence = device.createSequence();
    {
        vorn::pipeline_ptr dropped = makePipeline(device, addOneWords());
        std::vector<uint8_t> none;
        // The same pipeline is recorded twice, by reference and by pipeline_ref. The sequence
        // holds it once, which keeps it alive after dropped goes out of scope.
        sequence->recordPipeline(*dropped, {GROUPS}, {data}, none);
        sequence->recordPipeline(vorn::pipeline_ref(dropped), {GROUPS}, {data}, {});
    }
    EXPECT_EQ(SequenceTestAccess::heldPipelines(*sequence), 1u);
    submit(device, sequence);
    // The temporary pipeline is kept alive by its one-time sequence until the sync.
    device.dispatchPipeline(makePipeline(device, addOneWords()), {GROUPS}, {data}, {});
    device.sync();
    // The sync releases the pipelines held by the batch. Three additions of 1 give counting(0) +
    // 3.
    EXPECT_EQ(SequenceTestAccess::heldPipelines(*sequence), 0u);
    EXPECT_EQ(contents(*data), plus(counting(0), 3));
    device.deallocateBuffer(data);
}

TEST_F(Sequence, PushConstantsThroughDispatchAndExecute) {
    vorn::Device& device = Devices::first();
    // The pipeline's default push constants add 5.
    vorn::pipeline_ptr addPushed = makePipeline(device, addPushedWords(), pushed(5));
    vorn::buffer_ptr data = filled(device, counting(0));
    addPushed->dispatch({GROUPS}, {data});  // the defaults
    std::vector<uint8_t> seven = pushed(7);
    addPushed->dispatch({GROUPS}, {data}, seven);
    device.dispatchPipeline(addPushed, {GROUPS}, {data}, {});  // the defaults again
    // The count shows execute leaves nothing pending. The total is 5 + 7 + 5 + 100 = 117.
    addPushed->execute({GROUPS}, {data}, pushed(100));
    EXPECT_EQ(DeviceTestAccess::submittedCount(device), 0u);
    EXPECT_EQ(contents(*data), plus(counting(0), 117));
    device.deallocateBuffer(data);
}

TEST_F(Sequence, DeadAndForeignObjectsAreRefused) {
    vorn::Device& device = Devices::first();
    vorn::Device& other = Devices::second();
    vorn::pipeline_ptr addOne = makePipeline(device, addOneWords());
    vorn::pipeline_ptr foreignPipeline = makePipeline(other, addOneWords());
    vorn::buffer_ptr a = filled(device, counting(0));
    vorn::buffer_ptr b = filled(device, counting(0));
    vorn::buffer_ptr foreign = filled(other, counting(0));
    vorn::buffer_ptr released = filled(device, counting(0));
    device.deallocateBuffer(released);
    vorn::command_sequence_ptr foreignSequence = other.createSequence();
    vorn::command_sequence_ptr destroyed = device.createSequence();
    device.destroySequence(destroyed);
    // The pipeline_ptr is a temporary that dies at the end of this statement, so the reference has
    // already expired.
    vorn::pipeline_ref expired = makePipeline(device, addOneWords());
    vorn::command_sequence_ptr sequence = device.createSequence();
    const std::vector<vorn::command_sequence_ptr> foreignList{foreignSequence};

    const struct {
        const char* what;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"copy from another device", [&] { sequence->recordCopyBuffer(a, foreign); },
         "Copying buffers of different devices is not yet implemented!"},
        {"copy into another device", [&] { sequence->recordCopyBuffer(foreign, a); },
         "Copying buffers of different devices is not yet implemented!"},
        {"pipeline of another device", [&] { sequence->recordPipeline(foreignPipeline, {GROUPS}, {a}, {}); },
         "cannot record a pipeline of another device!"},
        {"dispatch with another device's pipeline", [&] { device.dispatchPipeline(foreignPipeline, {1}, {a}, {}); },
         "cannot record a pipeline of another device!"},
        {"submit another device's sequence", [&] { submit(device, foreignSequence); },
         "cannot submit a sequence of another device!"},
        {"wait for another device's sequence", [&] { device.submitSequence(sequence, 0, foreignSequence); },
         "cannot wait for a sequence of another device!"},
        {"sync another device's sequence", [&] { device.sync(foreignList); },
         "cannot wait for a sequence of another device!"},
        {"destroy another device's sequence", [&] { device.destroySequence(foreignSequence); },
         "cannot destroy a sequence of another device!"},
        {"record into a destroyed sequence", [&] { destroyed->recordCopyBuffer(a, b); },
         "cannot record a destroyed sequence!"},
        {"record a pipeline into a destroyed sequence",
         [&] { destroyed->recordPipeline(addOne, {GROUPS}, {a}, {}); }, "cannot record a destroyed sequence!"},
        {"submit a destroyed sequence", [&] { submit(device, destroyed); }, "cannot submit a destroyed sequence!"},
        {"copy a deallocated buffer", [&] { sequence->recordCopyBuffer(a, released); },
         "cannot copy a destroyed buffer!"},
        {"record an expired pipeline", [&] { sequence->recordPipeline(expired, {GROUPS}, {a}, {}); },
         "cannot record a pipeline that no longer exists!"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // Every call is refused with its own message, and none of them opens a batch on sequence.
        expectError<std::runtime_error>(row.call, row.message);
        EXPECT_FALSE(SequenceTestAccess::recording(*sequence));
    }
    // The refused destroy left the other device's sequence alive.
    EXPECT_FALSE(foreignSequence->isDestroyed());
    for (const auto& buffer : {a, b}) device.deallocateBuffer(buffer);
    other.deallocateBuffer(foreign);
}

// A refused submission is a submission call all the same: it counts, and at the limit it first
// synchronises everything.
TEST_F(Sequence, RefusedSubmissionsCountTowardsTheLimit) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr a = filled(device, counting(0));
    vorn::buffer_ptr b = filled(device, counting(0));
    vorn::command_sequence_ptr foreign = Devices::second().createSequence();
    vorn::command_sequence_ptr destroyed = device.createSequence();
    device.destroySequence(destroyed);
    const struct {
        const char* what;
        vorn::command_sequence_ptr refused;
        std::string message;
    } cases[] = {
        {"a destroyed sequence", destroyed, "cannot submit a destroyed sequence!"},
        {"another device's sequence", foreign, "cannot submit a sequence of another device!"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // A refused submission still adds one to the count: 5 becomes 6.
        DeviceTestAccess::dispatchCount(device) = 5;
        expectError<std::runtime_error>([&] { submit(device, row.refused); }, row.message);
        EXPECT_EQ(DeviceTestAccess::dispatchCount(device), 6u);

        // This leaves one submission pending before the count is set to the limit.
        vorn::command_sequence_ptr pending = submit(device, copySequence(device, a, b));
        DeviceTestAccess::dispatchCount(device) = vorn::DEFAULT_DISPATCH_LIMIT;
        expectError<std::runtime_error>([&] { submit(device, row.refused); }, row.message);
        // At the limit, even a refused submission first synchronises everything. The pending copy
        // is synced and the count restarts at 1.
        EXPECT_EQ(DeviceTestAccess::dispatchCount(device), 1u);
        EXPECT_EQ(DeviceTestAccess::submittedCount(device), 0u);
        EXPECT_TRUE(pending->isSynced());
    }
    device.deallocateBuffer(a);
    device.deallocateBuffer(b);
}

TEST_F(Sequence, DestroyedDevice) {
    auto instance = std::make_unique<vorn::Instance>();
    vorn::device_ptr device = instance->createDevice(0, {});
    vorn::buffer_ptr a = device->allocateBuffer(BYTES, false);
    vorn::buffer_ptr b = device->allocateBuffer(BYTES, false);
    vorn::command_sequence_ptr executing = submit(*device, copySequence(*device, a, b));
    vorn::command_sequence_ptr idle = device->createSequence();
    // Freeing the Instance destroys the device, and with it every sequence, pending or idle.
    instance.reset();
    EXPECT_TRUE(executing->isDestroyed());
    EXPECT_TRUE(idle->isDestroyed());
    expectError<std::runtime_error>([&] { device->createSequence(); },
                                    "cannot create sequence with destroyed device!");
    expectError<std::runtime_error>([&] { device->sync(); }, "cannot synchronise with destroyed device!");
    // Once the last pointer to the device is gone, recording into a surviving sequence fails with
    // a different message than for a destroyed device.
    device.reset();
    expectError<std::runtime_error>([&] { idle->recordCopyBuffer(a, b); },
                                    "cannot record: its device no longer exists!");
}


// The sequence a pending batch waited on is synchronised and destroyed, and a new sequence on
// other buffers runs meanwhile: each batch still sees the data it was ordered after.
TEST_F(Sequence, DestroyingASequenceAPendingBatchWaitedOnKeepsTheOrder) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr x = filled(device, counting(3));
    vorn::buffer_ptr y = filled(device, counting(0));
    vorn::buffer_ptr z = filled(device, counting(0));
    vorn::buffer_ptr w = filled(device, counting(7));
    vorn::buffer_ptr v = filled(device, counting(0));
    device.sync();
    vorn::command_sequence_ptr first = submit(device, copySequence(device, x, y));
    // second reads y, which first writes, so second waits on first.
    vorn::command_sequence_ptr second = submit(device, copySequence(device, y, z));  // waits on first
    device.sync({first});
    // first is destroyed while second, which waited on it, may still be pending.
    device.destroySequence(first);
    vorn::command_sequence_ptr third = copySequence(device, w, v);
    // third is recorded before this sync and submitted after it, on buffers unrelated to the
    // others.
    device.sync();
    submit(device, third);
    device.sync();
    // z still gets x's values through y, and v gets w's.
    EXPECT_EQ(contents(*z), counting(3));
    EXPECT_EQ(contents(*v), counting(7));
    for (const auto& buffer : {x, y, z, w, v}) device.deallocateBuffer(buffer);
}

// However a sequence ends, what the device keeps of it is fit for the next one: a fence that
// signalled is reset, a pool left recording is reset. The validation layer reports any reuse that
// breaks Vulkan's rules.
TEST_F(Sequence, RecycledObjectsServeLaterSequences) {
    vorn::Device& device = Devices::first();
    vorn::buffer_ptr x = filled(device, counting(11));
    vorn::buffer_ptr y = filled(device, counting(0));
    const struct {
        const char* name;
        // Each row ends a sequence in its own way and then hands the device's recycled fence and
        // pool to the chain below.
        std::function<void(vorn::command_sequence_ptr&)> end;
    } endings[] = {
        {"synchronised, then destroyed",
         [&](vorn::command_sequence_ptr& sequence) {
             submit(device, sequence);
             device.sync();
             device.destroySequence(sequence);
         }},
        {"destroyed while executing",
         [&](vorn::command_sequence_ptr& sequence) {
             submit(device, sequence);
             device.destroySequence(sequence);
             device.sync();
         }},
        {"destroyed while recording", [&](vorn::command_sequence_ptr& sequence) { device.destroySequence(sequence); }},
        {"dropped after its sync",
         [&](vorn::command_sequence_ptr& sequence) {
             submit(device, sequence);
             device.sync();
             sequence.reset();
         }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        vorn::command_sequence_ptr ended = copySequence(device, x, y);
        ending.end(ended);
        // A chain of batches on the recycled objects, each waiting on the one before.
        vorn::command_sequence_ptr toY = submit(device, copySequence(device, x, y));
        vorn::command_sequence_ptr toX = submit(device, copySequence(device, y, x));
        vorn::command_sequence_ptr again = submit(device, copySequence(device, x, y));
        device.sync();
        EXPECT_EQ(contents(*y), counting(11));
    }
    for (const auto& buffer : {x, y}) device.deallocateBuffer(buffer);
}

// A finished sequence's pool is reset by the next sync, before it waits for the queue: a
// dispatch takes a pool that is ready and leaves the finished one alone.
TEST_F(Sequence, ASyncResetsFinishedPoolsBeforeItWaits) {
    vorn::Device& device = Devices::first();
    vorn::pipeline_ptr addOne = makePipeline(device, addOneWords());
    vorn::buffer_ptr data = filled(device, counting(3));
    constexpr int ROUND_TRIPS = 3;
    for (int trip = 0; trip <= ROUND_TRIPS; ++trip) {
        SCOPED_TRACE(trip);
        // The first trip only checks the state after its sync, because the counts before it depend
        // on what earlier tests left.
        const size_t ready = DeviceTestAccess::readyPools(device);
        const size_t recorded = DeviceTestAccess::recordedPools(device);
        device.dispatchPipeline(addOne, {GROUPS}, {data}, {});
        if (trip > 0) {
            // The dispatch takes a ready pool and leaves the recorded ones alone.
            EXPECT_EQ(DeviceTestAccess::readyPools(device), ready - 1);
            EXPECT_EQ(DeviceTestAccess::recordedPools(device), recorded);
        }
        device.sync();
        // Every pool that came back recorded is ready now, only the one just finished is not.
        EXPECT_EQ(DeviceTestAccess::recordedPools(device), 1u);
        if (trip > 0) {
            // Ready goes down by the one pool taken and up by the recorded pools that were reset.
            // For example, 3 ready and 1 recorded give 3 - 1 + 1 = 3.
            EXPECT_EQ(DeviceTestAccess::readyPools(device), ready - 1 + recorded);
        }
        EXPECT_GE(DeviceTestAccess::readyPools(device), 1u);
    }
    // Four trips, trip 0 through ROUND_TRIPS, each add 1.
    EXPECT_EQ(contents(*data), plus(counting(3), ROUND_TRIPS + 1));
    device.deallocateBuffer(data);
}

// Reads the resident set size from the VmRSS line, which /proc/self/status gives in kB. std::stol
// skips the spaces after the six-character prefix. It returns -1 if the line is missing.
long residentKibibytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// One-time sequences give their objects back to the device, which keeps a bounded number of them:
// a long stream of dispatches with a sync every 64 leaves the process's resident memory flat.
TEST_F(Sequence, ManyDispatchesKeepResidentMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory resident in its quarantine";
#endif
    constexpr uint32_t WARM_UP = 2048;
    constexpr uint32_t MEASURED = 20000;
    vorn::Device& device = Devices::first();
    vorn::pipeline_ptr addOne = makePipeline(device, addOneWords());
    vorn::buffer_ptr data = filled(device, counting(0));
    const auto dispatch = [&](uint32_t count) {
        for (uint32_t i = 1; i <= count; ++i) {
            addOne->dispatch({GROUPS}, {data});
            // A sync every 64 calls keeps the dispatch-limit sync from ever firing.
            if (i % 64 == 0) device.sync();
        }
        device.sync();
    };
    // The warm-up lets the pools, fences and allocator settle before the baseline is read.
    dispatch(WARM_UP);
    const long before = residentKibibytes();
    dispatch(MEASURED);
    const long after = residentKibibytes();
    ASSERT_GT(before, 0);
    // Resident memory may grow by at most 4096 KiB over 20,000 dispatches.
    EXPECT_LT(after - before, 4096) << before << " KiB before, " << after << " KiB after";
    // The recycled pools and fences stay within a multiple of the dispatch limit.
    EXPECT_LE(DeviceTestAccess::heldObjects(device), 2 * 2 * vorn::DEFAULT_DISPATCH_LIMIT);
    // Every dispatch adds 1 to each element: 2048 + 20000 = 22,048 in all.
    EXPECT_EQ(contents(*data), plus(counting(0), WARM_UP + MEASURED));
    device.deallocateBuffer(data);
}

}  // namespace
