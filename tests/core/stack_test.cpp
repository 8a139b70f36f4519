#include <utility>
#include <vector>

#include "comments.h"
#include "stack.h"
#include "test_util.h"

namespace {

using StackTest = CodecFixture;

std::vector<std::pair<int, int>> keys(const StackFrame& s) {
    std::vector<std::pair<int, int>> k;
    for (StackFrame* f = s.next; f; f = f->next) k.emplace_back(f->tile, f->component);
    return k;
}

TEST_F(StackTest, OrderAndLookupPrecedence) {
    StackFrame s;
    stack_sentinel_init(&s);
    EXPECT_EQ(select_stack_frame(&s, 0, 0), nullptr);
    push_generic_stack(&s, &new_stack_frame<ValueFrame>(ctx, -1, -1)->header);
    push_generic_stack(&s, &new_stack_frame<ValueFrame>(ctx, 2, -1)->header);
    push_generic_stack(&s, &new_stack_frame<ValueFrame>(ctx, -1, 0)->header);
    EXPECT_EQ(keys(s), (std::vector<std::pair<int, int>>{{2, -1}, {-1, 0}, {-1, -1}}));
    struct Q {
        int tile, comp, want_tile, want_comp;
    };
    for (Q q : {Q{2, 0, 2, -1}, Q{3, 0, -1, 0}, Q{3, 1, -1, -1}, Q{2, 5, 2, -1}}) {
        StackFrame* f = select_stack_frame(&s, q.tile, q.comp);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->tile, q.want_tile);
        EXPECT_EQ(f->component, q.want_comp);
    }
    auto* newer = new_stack_frame<ValueFrame>(ctx, 2, -1);
    newer->value.i = 42;
    push_generic_stack(&s, &newer->header);
    EXPECT_EQ(select_stack_frame(&s, 2, 0), &newer->header);
    push_generic_stack(&s, &new_stack_frame<ValueFrame>(ctx, 2, 3)->header);
    push_generic_stack(&s, &new_stack_frame<ValueFrame>(ctx, 5, 1)->header);
    EXPECT_EQ(keys(s), (std::vector<std::pair<int, int>>{{5, 1}, {2, 3}, {2, -1}, {2, -1}, {-1, 0}, {-1, -1}}));
    size_t before = tracked_count(ctx);
    stack_reset(ctx, &s);
    EXPECT_EQ(tracked_count(ctx), before - 6);
    EXPECT_EQ(s.next, nullptr);
    EXPECT_EQ(s.tile, OV_J2K_STACK_SENTINEL);
}

using CommentTest = CodecFixture;

TEST_F(CommentTest, AddAndRefuse) {
    int32_t count = 0;
    CommentRecord* arr = nullptr;
    const unsigned char text[] = "hello";
    EXPECT_EQ(status_of([&] { internal_add_comment(ctx, &count, &arr, text, 2, 5, -1); }), 203u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(arr, nullptr);
    internal_add_comment(ctx, &count, &arr, text, 1, 5, -1);
    internal_add_comment(ctx, &count, &arr, nullptr, 0, 0, -1);
    internal_add_comment_TP(ctx, &count, &arr, text, 0, 3, 0, 0x12345, 0x1FF);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(arr[0].length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(arr[0].data), 5), "hello");
    EXPECT_EQ(arr[1].data, nullptr);
    EXPECT_EQ(arr[2].tile_index, 0x2345u);
    EXPECT_EQ(arr[2].tile_part, 0xFFu);
    EXPECT_EQ(arr[2].placement, 0);
    internal_free_comments(ctx, &count, &arr);
    EXPECT_EQ(count, 0);
}

// A manager that can be told to refuse its next allocations.
struct RefusingManager {
    int refuse_after = -1;  // allocations still served; -1 = all
    static void* alloc(void* c, size_t n) {
        auto* m = static_cast<RefusingManager*>(c);
        if (m->refuse_after == 0) return nullptr;
        if (m->refuse_after > 0) --m->refuse_after;
        return std::malloc(n);
    }
    static void release(void*, void* p) { std::free(p); }
};

TEST(CommentFailureTest, FailedAllocationLeavesCountAndArrayConsistent) {
    RefusingManager m;
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create_with_memory_manager(&h, &m, RefusingManager::alloc, RefusingManager::release), OV_J2K_OK);
    CodecContext* ctx = &h->context;
    int32_t count = 0;
    CommentRecord* arr = nullptr;
    const unsigned char text[] = "abc";
    internal_add_comment(ctx, &count, &arr, text, 0, 3, -1);
    for (int served : {0, 1}) {
        m.refuse_after = served;  // fail the data copy, then the array growth
        EXPECT_EQ(status_of([&] { internal_add_comment(ctx, &count, &arr, text, 0, 3, -1); }), 1u);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(tracked_block_size(arr), sizeof(CommentRecord));
    }
    m.refuse_after = -1;
    internal_add_comment(ctx, &count, &arr, text, 0, 3, -1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
}

}  // namespace
