#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "matrix.h"
#include "test_util.h"

namespace {

using TrackedMemoryTest = CodecFixture;

TEST_F(TrackedMemoryTest, ZeroBytesAllocatesNothing) {
    size_t before = tracked_count(ctx);
    EXPECT_EQ(SafeMallocInternal(ctx, 0), nullptr);
    EXPECT_EQ(tracked_count(ctx), before);
}

TEST_F(TrackedMemoryTest, BlocksAreListedOldestFirstAndUnlinkedOnRelease) {
    void* a = SafeMallocInternal(ctx, 10);
    void* b = SafeCallocInternal(ctx, 20);
    TrackedBlockHeader* tail = ctx->tracked_tail;
    EXPECT_EQ(reinterpret_cast<unsigned char*>(tail->prev) + sizeof(TrackedBlockHeader), b);
    EXPECT_EQ(tracked_block_size(b), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(static_cast<unsigned char*>(b)[i], 0);
    size_t before = tracked_count(ctx);
    SafeFreeInternal(ctx, a);
    EXPECT_EQ(tracked_count(ctx), before - 1);
    EXPECT_TRUE(is_live_tracked_block(b));
}

TEST_F(TrackedMemoryTest, ReleasingAForeignOrFreedBlockRaisesAndKeepsTheList) {
    alignas(16) unsigned char fake[64] = {};
    size_t before = tracked_count(ctx);
    EXPECT_EQ(status_of([&] { SafeFreeInternal(ctx, fake + 32); }), 1u);
    EXPECT_EQ(status_of([&] { SafeFreeInternal(ctx, nullptr); }), 1u);
    EXPECT_EQ(status_of([&] { SafeReallocInternal(ctx, nullptr, 4); }), 1u);
    EXPECT_EQ(tracked_count(ctx), before);
}

TEST_F(TrackedMemoryTest, ReallocKeepsContent) {
    auto* p = static_cast<unsigned char*>(SafeMallocInternal(ctx, 8));
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(i + 1);
    p = static_cast<unsigned char*>(SafeReallocInternal(ctx, p, 16));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], i + 1);
    p = static_cast<unsigned char*>(SafeReallocInternal(ctx, p, 3));
    EXPECT_EQ(tracked_block_size(p), 3u);
    EXPECT_EQ(p[2], 3);
    size_t before = tracked_count(ctx);
    EXPECT_EQ(SafeReallocInternal(ctx, p, 0), nullptr);
    EXPECT_EQ(tracked_count(ctx), before - 1);
}

TEST_F(TrackedMemoryTest, ExhaustedMemoryRaisesGeneral) {
    EXPECT_EQ(status_of([&] { SafeMallocInternal(ctx, SIZE_MAX - 8); }), 1u);
    EXPECT_EQ(status_of([&] { checked_mul(ctx, SIZE_MAX / 2, 3); }), 1u);
    EXPECT_EQ(status_of([&] { tracked_new_array<uint64_t>(ctx, SIZE_MAX / 4); }), 1u);
}

TEST_F(TrackedMemoryTest, ReleaseTakesABlockOffTheList) {
    auto* p = static_cast<char*>(SafeMallocInternal(ctx, 6));
    std::memcpy(p, "hello", 6);
    size_t before = tracked_count(ctx);
    char* raw = static_cast<char*>(TrackerRelease(ctx, p));
    EXPECT_STREQ(raw, "hello");
    EXPECT_EQ(tracked_count(ctx), before - 1);
    std::free(raw);
}

using ArraysTest = CodecFixture;

TEST_F(ArraysTest, ZeroExtentGivesNullInEveryDimension) {
    size_t before = tracked_count(ctx);
    EXPECT_EQ(Alloc2DInternal(ctx, 0, 4, 1, 1), nullptr);
    EXPECT_EQ(Alloc2DInternal(ctx, 4, 4, 0, 1), nullptr);
    EXPECT_EQ(Alloc3DInternal(ctx, 2, 0, 4, 1, 1), nullptr);
    EXPECT_EQ(Alloc4DInternal(ctx, 2, 3, 4, 0, 1, 1), nullptr);
    EXPECT_EQ(Alloc5DInternal(ctx, 0, 1, 1, 1, 1, 1, 1), nullptr);
    EXPECT_EQ(Alloc6DInternal(ctx, 1, 1, 1, 1, 1, 0, 1, 1), nullptr);
    EXPECT_EQ(Alloc7DInternal(ctx, 1, 1, 1, 0, 1, 1, 1, 1, 1), nullptr);
    EXPECT_EQ(tracked_count(ctx), before);
    Free2D(ctx, nullptr);
    Free7D(ctx, nullptr);
}

TEST_F(ArraysTest, ThreeDimensionsOverOneDataBlock) {
    auto*** a = reinterpret_cast<uint16_t***>(Alloc3DInternal(ctx, 2, 3, 4, 2, 1));
    ASSERT_NE(a, nullptr);
    auto* base = reinterpret_cast<unsigned char*>(a[0][0]);
    EXPECT_EQ(tracked_block_size(base), 48u);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(a[1][2]) - base, 40);
    size_t before = tracked_count(ctx);
    Free3D(ctx, a);
    EXPECT_EQ(tracked_count(ctx), before - 3);
}

TEST_F(ArraysTest, SevenDimensionsAddressEveryElement) {
    const size_t e[7] = {2, 1, 3, 2, 1, 2, 3};
    auto******* a = reinterpret_cast<int32_t*******>(
        Alloc7DInternal(ctx, e[0], e[1], e[2], e[3], e[4], e[5], e[6], sizeof(int32_t), 1));
    ASSERT_NE(a, nullptr);
    int32_t* data = a[0][0][0][0][0][0];
    int32_t n = 0;
    for (size_t i0 = 0; i0 < e[0]; ++i0)
        for (size_t i1 = 0; i1 < e[1]; ++i1)
            for (size_t i2 = 0; i2 < e[2]; ++i2)
                for (size_t i3 = 0; i3 < e[3]; ++i3)
                    for (size_t i4 = 0; i4 < e[4]; ++i4)
                        for (size_t i5 = 0; i5 < e[5]; ++i5)
                            for (size_t i6 = 0; i6 < e[6]; ++i6) EXPECT_EQ(&a[i0][i1][i2][i3][i4][i5][i6], data + n++);
    Free7D(ctx, a);
}

TEST_F(ArraysTest, OverflowingExtentsRaise) {
    EXPECT_EQ(status_of([&] { Alloc3DInternal(ctx, SIZE_MAX / 2, 4, 4, 1, 0); }), 1u);
    EXPECT_EQ(status_of([&] { Alloc2DInternal(ctx, 1u << 20, 1u << 20, 1u << 30, 0); }), 1u);
}

TEST_F(ArraysTest, OffsetArrayReachesItsBorder) {
    auto** a = reinterpret_cast<int16_t**>(Alloc2DOffsetInternal(ctx, 3, 4, 1, 2, sizeof(int16_t), 1));
    a[-1][-2] = 7;
    a[3][5] = 9;
    EXPECT_EQ(a[-1][-2], 7);
    Free2DOffset(ctx, reinterpret_cast<void**>(a), 1, 2, sizeof(int16_t));
}

}  // namespace

namespace {

// A memory manager that notes when two threads are inside it at once.
struct ExclusiveManager {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    void enter() {
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    void leave() { inside.fetch_sub(1); }
    static void* alloc(void* c, size_t n) {
        auto* m = static_cast<ExclusiveManager*>(c);
        m->enter();
        void* p = std::malloc(n);
        m->leave();
        return p;
    }
    static void release(void* c, void* p) {
        auto* m = static_cast<ExclusiveManager*>(c);
        m->enter();
        std::free(p);
        m->leave();
    }
};

// Worker threads allocate and release through the object's context; a caller's manager
// must never be entered by two of them at once, for releases as for allocations.
TEST(CallerMemoryManager, NeverEnteredByTwoThreadsAtOnce) {
    ExclusiveManager m;
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create_with_memory_manager(&h, &m, ExclusiveManager::alloc, ExclusiveManager::release),
              OV_J2K_OK);
    CodecContext* ctx = &h->context;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([ctx] {
            for (int i = 0; i < 200; ++i) SafeFreeInternal(ctx, SafeMallocInternal(ctx, 64));
        });
    for (auto& w : workers) w.join();
    EXPECT_FALSE(m.overlapped.load());
    EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
}

}  // namespace
