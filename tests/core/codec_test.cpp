/*
 * Tests the life of a codec object through the public interface: creation, options, callbacks,
 * memory handling and destruction. Many cases also look into the handle's fields, to confirm that
 * a refused call changed nothing and an accepted one reached the right record. Memory tests
 * compare the number of tracked blocks before and after a step, or use a manager that keeps its
 * own books. The closing tests run separate objects on separate threads and then let several
 * threads share one object's allocator.
 */
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

TEST(CodecHandleTest, EveryFunctionRefusesABadHandle) {
    // A block that looks like an object but carries the wrong first word.
    alignas(CodecHandle) unsigned char fake[sizeof(CodecHandle)] = {};
    // The block has the full size and alignment of a handle, so its first word can be read and
    // compared; only the value there is wrong.
    uint64_t wrong = 0x12345678;
    std::memcpy(fake, &wrong, sizeof wrong);
    CodecHandle* bad[] = {nullptr, reinterpret_cast<CodecHandle*>(fake)};
    uint64_t u64 = 0;
    for (CodecHandle* b : bad) {
        std::vector<std::function<OvJ2kStatus()>> calls = {
            [&] { return ov_j2k_destroy(b); },
            [&] { return ov_j2k_register_callbacks(b, nullptr, nullptr, nullptr, nullptr, nullptr); },
            [&] { return ov_j2k_free(b, nullptr); },
            [&] { return ov_j2k_set_output_memory_callback(b, nullptr, nullptr, nullptr); },
            [&] { return ov_j2k_set_internal_option(b, OV_J2K_OPTION_THREADS, 1); },
            [&] { return ov_j2k_set_input_j2k_error_handling(b, 0); },
            [&] { return ov_j2k_get_input_j2k_decoder_status(b, &u64); },
            [&] { return ov_j2k_set_input_jp2_color_profile_option(b, 1); },
            [&] { return ov_j2k_input_reset_options(b); },
            [&] { return ov_j2k_output_reset_options(b); },
            [&] { return ov_j2k_reset_all_options(b); },
        };
        for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), OV_J2K_ERR_INVALID_HANDLE) << "call " << i;
    }
}

TEST(CodecHandleTest, CreateNeedsAnOutPointer) {
    // A missing out pointer gives the general error, not the invalid-handle one.
    EXPECT_EQ(ov_j2k_create(nullptr), OV_J2K_ERR_GENERAL);
    EXPECT_EQ(ov_j2k_create_with_memory_manager(nullptr, nullptr, nullptr, nullptr), OV_J2K_ERR_GENERAL);
}

TEST(CodecHandleTest, CreationDefaults) {
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    EXPECT_EQ(h->magic, OV_J2K_HANDLE_MAGIC);
    EXPECT_EQ(h->keep_input, 1);
    EXPECT_EQ(h->arithmetic, -1);
    EXPECT_EQ(h->threads, 0);
    EXPECT_EQ(h->flags, 0u);
    EXPECT_EQ(h->decoded.target_rows, 0u);
    // The callbacks record exists from creation with an empty poll entry, so it can be reached
    // before anything is registered.
    EXPECT_EQ(h->context.callbacks->abort_poll, nullptr);
    EXPECT_EQ(h->context.output_alloc, nullptr);
    EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
}

TEST(CodecHandleTest, VersionQuery) {
    char text[64];
    // Fills the buffer with a known letter so that the refused call can be seen to leave it
    // untouched.
    std::memset(text, 'x', sizeof text);
    uint64_t number = 0;
    // The text has 44 characters and fills 45 bytes with its terminator, yet the call accepts no
    // less than 46. Either output may be left null, as the calls below show.
    EXPECT_EQ(ov_j2k_get_library_version(&number, text, 45), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(ov_j2k_get_library_version(nullptr, text, 46), OV_J2K_OK);
    EXPECT_STREQ(text, "Orvik Orvik J2K Library, version 3.20 r81629");
    EXPECT_EQ(std::strlen(text), 44u);
    EXPECT_EQ(ov_j2k_get_library_version(&number, nullptr, 0), OV_J2K_OK);
    EXPECT_EQ(number, 3200000u);
}

using OptionsTest = CodecFixture;

TEST_F(OptionsTest, InternalOptionTable) {
    struct Case {
        int32_t option, value;
        OvJ2kStatus expect;
    };
    // Order matters, since the checks after the loop expect the last accepted value of each
    // option. For example, arithmetic takes -1 and then 1, and the refused 2 and -2 must leave it
    // at 1. A negative thread count is stored as given.
    const Case cases[] = {
        {OV_J2K_OPTION_FIXED_POINT, -1, OV_J2K_OK}, {OV_J2K_OPTION_FIXED_POINT, 1, OV_J2K_OK},
        {OV_J2K_OPTION_FIXED_POINT, 2, OV_J2K_ERR_INVALID_ARGUMENT},
        {OV_J2K_OPTION_FIXED_POINT, -2, OV_J2K_ERR_INVALID_ARGUMENT},
        {OV_J2K_OPTION_THREADS, -7, OV_J2K_OK}, {OV_J2K_OPTION_KEEP_INPUT, 0, OV_J2K_OK},
        {OV_J2K_OPTION_KEEP_INPUT, 2, OV_J2K_ERR_INVALID_ARGUMENT},
        {OV_J2K_OPTION_KEEP_INPUT, -1, OV_J2K_ERR_INVALID_ARGUMENT}, {OV_J2K_OPTION_INVERT, 2, OV_J2K_OK},
        {OV_J2K_OPTION_INVERT, 0, OV_J2K_OK}, {OV_J2K_OPTION_INVERT, 1, OV_J2K_ERR_INVALID_ARGUMENT},
        {2, 0, OV_J2K_ERR_INVALID_ARGUMENT}, {3, 1, OV_J2K_ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ov_j2k_set_internal_option(h, c.option, c.value), c.expect) << c.option << " " << c.value;
    EXPECT_EQ(h->threads, -7);
    EXPECT_EQ(h->arithmetic, 1);
    EXPECT_EQ(h->keep_input, 0);
    EXPECT_EQ(h->input.invert, 0);
}

TEST_F(OptionsTest, ErrorHandlingModeAndStatusGetter) {
    EXPECT_EQ(ov_j2k_set_input_j2k_error_handling(h, 2), OV_J2K_ERR_INVALID_ARGUMENT);
    // As an unsigned value, -1 is the largest 32-bit number, so this checks the far end of the
    // range.
    EXPECT_EQ(ov_j2k_set_input_j2k_error_handling(h, static_cast<uint32_t>(-1)), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h->input.error_handling, OV_J2K_ERRORS_STRICT);
    EXPECT_EQ(ov_j2k_set_input_j2k_error_handling(h, OV_J2K_ERRORS_TOLERANT), OV_J2K_OK);
    EXPECT_EQ(h->input.error_handling, 0);
    // The mode is copied into the decoded record as well as the input options, so both must change
    // together.
    EXPECT_EQ(h->decoded.error_handling, 0);
    // Set by hand because no decoding takes place here; the getter just reports the field.
    h->decoded.decoder_status = OV_J2K_DECODER_DATA_LOST;
    uint64_t st = 0;
    EXPECT_EQ(ov_j2k_get_input_j2k_decoder_status(h, &st), OV_J2K_OK);
    EXPECT_EQ(st, 2u);
    // A null out pointer is accepted on a valid handle.
    EXPECT_EQ(ov_j2k_get_input_j2k_decoder_status(h, nullptr), OV_J2K_OK);
    // The input reset restores strict handling.
    EXPECT_EQ(ov_j2k_input_reset_options(h), OV_J2K_OK);
    EXPECT_EQ(h->input.error_handling, OV_J2K_ERRORS_STRICT);
}

TEST_F(OptionsTest, ColourProfileOptionKeepsTheWholeWord) {
    // Sets the highest and lowest bits, so a cut to 32 bits on the way would lose the upper one.
    EXPECT_EQ(ov_j2k_set_input_jp2_color_profile_option(h, 0x8000000000000001ull), OV_J2K_OK);
    EXPECT_EQ(h->decoded.jp2.profile_option, 0x8000000000000001ull);
}

// Each field gets a value other than its default, so both a missing reset and an unwanted one show
// up.
TEST_F(OptionsTest, ResetsTouchOnlyTheirRecords) {
    h->decoded.target_rows = 5;
    h->decoded.target_cols = 6;
    h->decoded.resize_method = OV_J2K_RESIZE_FIT;
    h->output.layers = 7;
    h->input.layers = 8;
    h->threads = 3;
    EXPECT_EQ(ov_j2k_output_reset_options(h), OV_J2K_OK);
    EXPECT_EQ(h->output.layers, 1);
    EXPECT_EQ(h->input.layers, 8);
    // The output reset also clears the target size kept in the decoded record but leaves the
    // resize method beside it alone.
    EXPECT_EQ(h->decoded.target_rows, 0u);
    EXPECT_EQ(h->decoded.target_cols, 0u);
    EXPECT_EQ(h->decoded.resize_method, OV_J2K_RESIZE_FIT);
    h->output.layers = 7;
    EXPECT_EQ(ov_j2k_input_reset_options(h), OV_J2K_OK);
    EXPECT_EQ(h->input.layers, 1);
    EXPECT_EQ(h->output.layers, 7);
    EXPECT_EQ(ov_j2k_reset_all_options(h), OV_J2K_OK);
    EXPECT_EQ(h->output.layers, 1);
    // The thread count belongs to the handle, not to the option records, and survives even the
    // full reset.
    EXPECT_EQ(h->threads, 3);
}

TEST_F(OptionsTest, CallbacksAreStoredInOrder) {
    // The plus sign turns a lambda without captures into a plain function pointer, which the
    // interface takes and the checks can compare.
    auto abort_fn = +[](void*) { return 0; };
    auto progress_fn = +[](void*, int) {};
    auto reserved = +[]() {};
    // The null between the two reserved entries makes a mix-up of neighbouring slots visible.
    EXPECT_EQ(ov_j2k_register_callbacks(h, abort_fn, reserved, nullptr, progress_fn, reserved), OV_J2K_OK);
    UserCallbacks* cb = h->context.callbacks;
    EXPECT_EQ(cb->abort_poll, abort_fn);
    EXPECT_EQ(cb->reserved_1, reserved);
    EXPECT_EQ(cb->reserved_2, nullptr);
    EXPECT_EQ(cb->progress, progress_fn);
    EXPECT_EQ(cb->reserved_3, reserved);
}

TEST_F(OptionsTest, AbortPollRaisesAborted) {
    auto stop = +[](void*) { return 1; };
    // With no poll registered the check passes silently, and status_of gives 0 when nothing was
    // raised. A poll that returns non-zero turns the same call into an aborted status.
    EXPECT_EQ(status_of([&] { check_abort(ctx); }), 0u);
    ov_j2k_register_callbacks(h, stop, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(status_of([&] { check_abort(ctx); }), static_cast<uint32_t>(OV_J2K_ERR_ABORTED));
}

// The call has three accepted modes: both functions given, no functions with a context value of 1,
// and everything null. A lone function or another bare context value is refused and leaves the
// current mode in place.
TEST_F(OptionsTest, OutputMemoryCallbackModes) {
    auto alloc = +[](void*, size_t n) { return std::malloc(n); };
    auto release = +[](void*, void* p) { std::free(p); };
    EXPECT_EQ(ov_j2k_set_output_memory_callback(h, nullptr, alloc, nullptr), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_output_memory_callback(h, nullptr, nullptr, release), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_output_memory_callback(h, reinterpret_cast<void*>(2), nullptr, nullptr),
              OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ctx->output_alloc, nullptr);

    int marker = 0;
    EXPECT_EQ(ov_j2k_set_output_memory_callback(h, &marker, alloc, release), OV_J2K_OK);
    EXPECT_EQ(ctx->output_alloc_context, &marker);
    size_t listed = tracked_count(ctx);
    void* caller_block = bs_malloc(ctx, 16);
    EXPECT_EQ(tracked_count(ctx), listed);
    // Released before the mode changes, so the block goes back the same way it was obtained.
    bs_free(ctx, caller_block);

    EXPECT_EQ(ov_j2k_set_output_memory_callback(h, reinterpret_cast<void*>(1), nullptr, nullptr), OV_J2K_OK);
    // In this mode the context refers to the codec's own callbacks record, and blocks are handed
    // out without being listed.
    EXPECT_EQ(ctx->output_alloc_context, ctx->callbacks);
    void* untracked = bs_malloc(ctx, 16);
    EXPECT_EQ(tracked_count(ctx), listed);
    bs_free(ctx, untracked);

    EXPECT_EQ(ov_j2k_set_output_memory_callback(h, nullptr, nullptr, nullptr), OV_J2K_OK);
    EXPECT_EQ(ctx->output_alloc, nullptr);
    void* tracked = bs_malloc(ctx, 16);
    // Counted after the allocation, so the listed block is included and freeing it must lower the
    // count by one.
    size_t before = tracked_count(ctx);
    EXPECT_EQ(ov_j2k_free(h, tracked), OV_J2K_OK);
    EXPECT_EQ(tracked_count(ctx), before - 1);
}

TEST_F(OptionsTest, FreeChecksItsBlock) {
    EXPECT_EQ(ov_j2k_free(h, nullptr), OV_J2K_OK);
    void* foreign = std::malloc(64);
    // Zeroed so that the bytes in front of the tested pointer are defined and do not look like a
    // block's header.
    std::memset(foreign, 0, 64);
    // Past the header so the check reads memory we own.
    EXPECT_EQ(ov_j2k_free(h, static_cast<char*>(foreign) + 32), OV_J2K_ERR_GENERAL);
    std::free(foreign);
    void* b = SafeMallocInternal(ctx, 8);
    EXPECT_EQ(ov_j2k_free(h, b), OV_J2K_OK);
}

// A memory manager that counts every block it hands out and takes back.
struct CountingManager {
    // Maps each live address to its size. There is no lock, so a manager may serve only one thread
    // at a time.
    std::map<void*, size_t> live;
    size_t allocations = 0, releases = 0;
    static void* alloc(void* c, size_t n) {
        auto* m = static_cast<CountingManager*>(c);
        void* p = std::malloc(n);
        m->live[p] = n;
        ++m->allocations;
        return p;
    }
    static void release(void* c, void* p) {
        auto* m = static_cast<CountingManager*>(c);
        // erase returns 1 only for a live address, so a second release of the same block fails
        // here too.
        EXPECT_EQ(m->live.erase(p), 1u) << "release of a block the manager never gave out";
        ++m->releases;
        std::free(p);
    }
};

TEST(MemoryManagerTest, SeesEveryAllocationAndRelease) {
    CountingManager m;
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create_with_memory_manager(&h, &m, CountingManager::alloc, CountingManager::release),
              OV_J2K_OK);
    // Object, callbacks, two list ends, and the records' slope arrays.
    EXPECT_GE(m.allocations, 4u);
    EXPECT_TRUE(m.live.count(h));
    size_t before = m.allocations;
    void* leaked = SafeMallocInternal(&h->context, 100);  // handed out and never released
    void* freed = SafeMallocInternal(&h->context, 50);
    // Each request reaches the manager as one allocation of its own; blocks are not carved from a
    // shared pool.
    EXPECT_EQ(m.allocations, before + 2);
    EXPECT_EQ(ov_j2k_free(h, freed), OV_J2K_OK);
    EXPECT_FALSE(m.live.empty());
    (void)leaked;
    // Must also return the block that was never freed, since the handle keeps a list of what it
    // gave out. Only then do allocations and releases match.
    EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
    EXPECT_TRUE(m.live.empty());
    EXPECT_EQ(m.allocations, m.releases);
}

TEST(MemoryManagerTest, OnlyOneFunctionMeansStandardAllocator) {
    CountingManager m;
    CodecHandle* h = nullptr;
    // A lone function is ignored here and creation succeeds, unlike
    // ov_j2k_set_output_memory_callback, which refuses it.
    ASSERT_EQ(ov_j2k_create_with_memory_manager(&h, &m, CountingManager::alloc, nullptr), OV_J2K_OK);
    EXPECT_EQ(m.allocations, 0u);
    EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
}

TEST(MemoryManagerTest, FailingManagerFailsCreation) {
    int calls = 0;
    auto fail_third = +[](void* c, size_t n) -> void* {
        int* k = static_cast<int*>(c);
        // Counts first and then tests, so requests one and two succeed and the third returns null
        // partway through creation.
        return ++*k == 3 ? nullptr : std::malloc(n);
    };
    auto release = +[](void*, void* p) { std::free(p); };
    CodecHandle* h = reinterpret_cast<CodecHandle*>(0x1);
    EXPECT_EQ(ov_j2k_create_with_memory_manager(&h, &calls, fail_third, release), OV_J2K_ERR_GENERAL);
    // The out pointer keeps its preset value, so a caller cannot detect failure by testing it for
    // null; the status has to be checked.
    EXPECT_EQ(h, reinterpret_cast<CodecHandle*>(0x1));
}

TEST(CodecThreadsTest, ObjectsOnSeveralThreadsAreIndependent) {
    // Workers only count problems in an atomic, and the main thread makes the one assertion after
    // joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&failures] {
            for (int i = 0; i < 50; ++i) {
                CodecHandle* h = nullptr;
                if (ov_j2k_create(&h) != OV_J2K_OK) {
                    ++failures;
                    continue;
                }
                // These blocks are left for ov_j2k_destroy to release, which gives each object a
                // list to walk while other threads do the same.
                for (int k = 0; k < 20; ++k) SafeMallocInternal(&h->context, 32 + k);
                if (ov_j2k_set_internal_option(h, OV_J2K_OPTION_THREADS, i) != OV_J2K_OK) ++failures;
                if (ov_j2k_reset_all_options(h) != OV_J2K_OK) ++failures;
                if (ov_j2k_destroy(h) != OV_J2K_OK) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(CodecThreadsTest, WorkersShareOneObjectsAllocator) {
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    size_t base = tracked_count(&h->context);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([h] {
            for (int i = 0; i < 200; ++i) {
                void* p = TryMallocInternal(&h->context, 24);
                // Frees the blocks with odd i, so each thread leaves 100 of its 200 on the list.
                // Unsynchronised list updates could lose entries and miss the expected base + 800.
                if (i % 2) TryFreeInternal(&h->context, p);
            }
        });
    }
    for (auto& w : workers) w.join();
    // Read after all workers have joined, so the list no longer changes.
    EXPECT_EQ(tracked_count(&h->context), base + 8 * 100);
    EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
}

}  // namespace
