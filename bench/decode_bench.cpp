// Whole frames through the reply factories, up to the finished record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "proxy/ReplyMessageFactory.h"
#include "proxy/ReplyMessageFactory_v2.h"
#include "../tests/support/ZorvFrames.h"

namespace {

using QivTest::Body;
using QivTest::frame;

// Appends n pairs of index and value after the two leading bytes. The value is cut to a byte, so
// from index 86 it wraps: 86 * 3 = 258 is sent as 2.
std::vector<char> bulk(uint8_t n) {
    Body b{n, 0};
    for (uint8_t i = 0; i < n; ++i) b.u8(i).u8(static_cast<uint8_t>(i * 3));
    return frame(1, b);
}

// One count byte, then 15 bytes per element. The u32 is 0x100 + i, so it differs from element to
// element.
std::vector<char> elementListV1(uint8_t n) {
    Body b{n};
    for (uint8_t i = 0; i < n; ++i) b.u8(1).u16(3).u16(0x10).u32(0x100u + i).u8(i).u16(2).u16(5).u8(1);
    return frame(4, b);
}

// The same idea for the second factory, with 22 bytes per element and an explicit frame
// specification in place of the plain type number.
std::vector<char> elementListV2(uint8_t n) {
    Body b{n};
    for (uint8_t i = 0; i < n; ++i)
        b.u8(2).u8(0).u16(1).u16(3).u16(0x10).u32(0x100u + i).u8(i).u8(3).u8(0).u16(4).u16(5).u16(6).u8(1);
    return frame(QivTest::FrameSpec{2, 4, 0xFFFC, 0x1234, 1}, b);
}

template <typename Factory>
void runFrame(benchmark::State& state, Factory& factory, std::vector<char> bytes) {
    // One factory, one buffer and both flags serve the whole loop, so building the frame is not
    // timed.
    bool push = false;
    bool forward = false;
    for (auto _ : state) {
        auto record = factory.create(static_cast<uint32_t>(bytes.size()), bytes.data(), false, push, forward);
        // Keeps the compiler from dropping the unused result. The record dies at the end of the
        // iteration, so its release is timed too.
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The cast limits the argument to 255.
void BM_ParameterBulk(benchmark::State& state) {
    Qiv::ReplyMessageFactory factory;
    runFrame(state, factory, bulk(static_cast<uint8_t>(state.range(0))));
}
BENCHMARK(BM_ParameterBulk)->Arg(1)->Arg(16)->Arg(100);

// Carries the same 16 pairs as BM_ParameterBulk/16, so the difference between the two is the cost
// of the wrapping.
void BM_WrappedParameterBulk(benchmark::State& state) {
    Qiv::ReplyMessageFactory factory;
    runFrame(state, factory, QivTest::wrap(bulk(16), 5));
}
BENCHMARK(BM_WrappedParameterBulk);

void BM_ElementListV1(benchmark::State& state) {
    Qiv::ReplyMessageFactory factory;
    runFrame(state, factory, elementListV1(static_cast<uint8_t>(state.range(0))));
}
BENCHMARK(BM_ElementListV1)->Arg(1)->Arg(8);

void BM_ElementListV2(benchmark::State& state) {
    Qiv::ReplyMessageFactory_v2 factory;
    runFrame(state, factory, elementListV2(static_cast<uint8_t>(state.range(0))));
}
BENCHMARK(BM_ElementListV2)->Arg(1)->Arg(8);

void BM_SwitchesState(benchmark::State& state) {
    Qiv::ReplyMessageFactory factory;
    // The leading 4 is followed by four groups of three bytes: 1 1 1, 1 2 0, 2 1 1 and 2 2 0.
    runFrame(state, factory, frame(31, Body{4, 1, 1, 1, 1, 2, 0, 2, 1, 1, 2, 2, 0}));
}
BENCHMARK(BM_SwitchesState);

// A 215-byte bulk sent as ten fragments; one iteration is all ten.
void BM_Container10Fragments(benchmark::State& state) {
    Qiv::ReplyMessageFactory factory;
    const std::vector<char> whole = bulk(100);
    std::vector<std::vector<char>> parts = QivTest::fragments(whole, 1, 22);
    // 215 bytes cut at 22 give nine full parts and one of 17. Another count would make the
    // benchmark's name untrue.
    if (parts.size() != 10) {
        state.SkipWithError("expected ten fragments");
        return;
    }
    bool push = false;
    bool forward = false;
    for (auto _ : state) {
        std::shared_ptr<Qiv::IReplyMessage> record;
        // The order of the parts matters: each call overwrites record, so the check below sees
        // what the tenth part returned.
        for (auto& p : parts) record = factory.create(static_cast<uint32_t>(p.size()), p.data(), false, push, forward);
        if (!record) {
            state.SkipWithError("container did not complete");
            break;
        }
        benchmark::DoNotOptimize(record);
    }
    // Counts the 215 bytes of the whole frame, not the larger sum of its fragments.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * whole.size()));
}
BENCHMARK(BM_Container10Fragments);

}  // namespace
