#include <atomic>
#include <vector>

#include "test_util.h"
#include "worker_pool.h"

namespace {

using WorkerPoolTest = CodecFixture;

struct Counted {
    std::atomic<int>* runs;
    std::atomic<int> own{0};
};

void* count_run(void* arg) {
    Counted* c = static_cast<Counted*>(arg);
    c->own.fetch_add(1);
    c->runs->fetch_add(1);
    return nullptr;
}

// Groups in turn and side by side: every task runs once, and a wait returns only after the
// last task of its group.
TEST_F(WorkerPoolTest, EveryTaskRunsOnceAndWaitsCoverTheirGroup) {
    const size_t before = tracked_count(ctx);
    WorkerPool* pool = worker_pool_create(ctx);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> runs{0};
    for (int round = 0; round < 50; ++round) {
        std::vector<Counted> a(7), b(3);
        PoolGroup ga, gb;
        for (auto& t : a) {
            t.runs = &runs;
            ASSERT_TRUE(worker_pool_run(pool, &ga, count_run, &t));
        }
        for (auto& t : b) {
            t.runs = &runs;
            ASSERT_TRUE(worker_pool_run(pool, &gb, count_run, &t));
        }
        worker_pool_wait(pool, &gb);
        for (auto& t : b) EXPECT_EQ(t.own.load(), 1);
        worker_pool_wait(pool, &ga);
        for (auto& t : a) EXPECT_EQ(t.own.load(), 1);
    }
    EXPECT_EQ(runs.load(), 50 * 10);
    worker_pool_destroy(pool);
    EXPECT_EQ(tracked_count(ctx), before);
}

// A task that can only end once a later task has run: the later one must get a thread of its
// own rather than wait behind the busy one.
struct Handshake {
    std::atomic<bool> second_ran{false};
};

void* wait_for_second(void* arg) {
    Handshake* h = static_cast<Handshake*>(arg);
    while (!h->second_ran.load()) {
    }
    return nullptr;
}

void* second(void* arg) {
    static_cast<Handshake*>(arg)->second_ran.store(true);
    return nullptr;
}

TEST_F(WorkerPoolTest, BusyThreadsMakeRoomForMore) {
    WorkerPool* pool = worker_pool_create(ctx);
    ASSERT_NE(pool, nullptr);
    for (int round = 0; round < 20; ++round) {
        Handshake h;
        PoolGroup g;
        ASSERT_TRUE(worker_pool_run(pool, &g, wait_for_second, &h));
        ASSERT_TRUE(worker_pool_run(pool, &g, second, &h));
        worker_pool_wait(pool, &g);
        EXPECT_TRUE(h.second_ran.load());
    }
    worker_pool_destroy(pool);
}

TEST(WorkerPool, NoPoolTakesNothing) {
    PoolGroup g;
    int x = 0;
    EXPECT_FALSE(worker_pool_run(nullptr, &g, [](void* p) -> void* { ++*static_cast<int*>(p); return nullptr; }, &x));
    worker_pool_wait(nullptr, &g);
    worker_pool_destroy(nullptr);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(g.pending, 0u);
}

}  // namespace
