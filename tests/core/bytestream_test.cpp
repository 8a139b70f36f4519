/*
 * Checks the growing output stream, the byte-order and bit-length helpers, and memory-mapped
 * files. A stream is initialised, written and then trimmed by bytestream_end, with its storage
 * coming from the tracked allocator, a caller's allocator or a mapped file. The tests compare
 * capacity and free_bytes with the bytes written, because those two fields decide when storage has
 * to grow.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bytestream.h"
#include "my_utils.h"
#include "test_util.h"

namespace {

using ByteStreamTest = CodecFixture;

// Byte 1025 no longer fits in the first 1024, so capacity becomes 2048 with 2048 - 1025 = 1023
// free. bytestream_end then cuts the block to the bytes in use.
TEST_F(ByteStreamTest, SingleBytesGrowInSteps) {
    ByteStream s;
    bytestream_init(ctx, &s);
    for (int i = 0; i < 1025; ++i) bytestream_write_byte(&s, static_cast<unsigned char>(i));
    EXPECT_EQ(s.capacity, 2048u);
    EXPECT_EQ(s.free_bytes, 1023u);
    bytestream_end(&s);
    EXPECT_EQ(s.capacity, 1025u);
    EXPECT_EQ(s.free_bytes, 0u);
    EXPECT_EQ(tracked_block_size(s.data), 1025u);
    EXPECT_EQ(s.data[1024], static_cast<unsigned char>(1024));
    bytestream_free_output_buffer(ctx, &s);
    EXPECT_EQ(s.data, nullptr);
}

TEST_F(ByteStreamTest, BufferWritesReserveWhatIsMissing) {
    ByteStream s;
    bytestream_init(ctx, &s);
    const unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    bytestream_write_buffer(&s, ten, 10);
    // A write into an empty stream reserves exactly its own length, not a 1024-byte step.
    EXPECT_EQ(s.capacity, 10u);
    EXPECT_EQ(s.free_bytes, 0u);
    // Many small writes stay cheap: the buffer grows by at least its size.
    for (int i = 0; i < 1000; ++i) bytestream_write_buffer(&s, ten, 10);
    EXPECT_EQ(bytestream_length(&s), 10010u);
    bytestream_end(&s);
    EXPECT_EQ(s.capacity, 10010u);
    EXPECT_EQ(std::memcmp(s.data + 10000, ten, 10), 0);
    bytestream_free_output_buffer(ctx, &s);
}

TEST_F(ByteStreamTest, IncreaseSizeReservesAhead) {
    ByteStream s;
    bytestream_init(ctx, &s);
    bytestream_increase_size(ctx, &s, 100);
    EXPECT_EQ(s.capacity, 100u);
    EXPECT_EQ(s.free_bytes, 100u);
    // The 100 free bytes already cover this request, so nothing is reallocated.
    bytestream_increase_size(ctx, &s, 50);
    EXPECT_EQ(s.capacity, 100u);
    bytestream_free_output_buffer(ctx, &s);
}

// Records the size of each request, so a test can follow how the stream's storage grew. The first
// callback argument is the pointer given at registration.
struct CopyWatch {
    std::vector<size_t> sizes;
    static void* alloc(void* c, size_t n) {
        static_cast<CopyWatch*>(c)->sizes.push_back(n);
        return std::malloc(n);
    }
    static void release(void*, void* p) { std::free(p); }
};

TEST_F(ByteStreamTest, CallerAllocatorServesEveryGrowth) {
    CopyWatch w;
    ASSERT_EQ(ov_j2k_set_output_memory_callback(h, &w, CopyWatch::alloc, CopyWatch::release), OV_J2K_OK);
    size_t listed = tracked_count(ctx);
    ByteStream s;
    bytestream_init(ctx, &s);
    for (int i = 0; i < 3000; ++i) bytestream_write_byte(&s, static_cast<unsigned char>(i * 7));
    bytestream_end(&s);
    // At least three requests: the initial block, a larger one while writing, and the final trim
    // to 3000.
    ASSERT_GE(w.sizes.size(), 3u);
    EXPECT_EQ(w.sizes.front(), 1024u);
    EXPECT_EQ(w.sizes.back(), 3000u);
    // Blocks from the caller's allocator stay off the codec's tracked list, so the test must
    // release the data itself.
    EXPECT_EQ(tracked_count(ctx), listed);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(s.data[i], static_cast<unsigned char>(i * 7));
    CopyWatch::release(nullptr, s.data);
}

TEST(ByteStreamReadTest, ReadsStopAtTheEnd) {
    ByteStream s{};
    const unsigned char d[2] = {5, 6};
    bytestream_open_for_read(&s, d, 2);
    EXPECT_EQ(bytestream_read(&s), 5);
    EXPECT_EQ(bytestream_read(&s), 6);
    // Reading past the end yields 0 and raises no error, and free_bytes stays at the input length.
    EXPECT_EQ(bytestream_read(&s), 0);
    EXPECT_EQ(s.free_bytes, 2u);
}

TEST(ByteOrderTest, ReadersAndWriters) {
    const unsigned char be[4] = {0, 0, 1, 2}, le[4] = {2, 1, 0, 0};
    uint32_t v = 0;
    read_integer_bigendian(&v, be);
    EXPECT_EQ(v, 258u);
    read_integer_littleendian(&v, le);
    EXPECT_EQ(v, 258u);
    uint16_t w = 0;
    read_word_bigendian(&w, be + 2);
    EXPECT_EQ(w, 0x0102);
    read_word_littleendian(&w, le);
    EXPECT_EQ(w, 0x0102);
    unsigned char out[4];
    write_integer_bigendian(0xA1B2C3D4u, out);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[3], 0xD4);
    write_integer_littleendian(0xA1B2C3D4u, out);
    EXPECT_EQ(out[0], 0xD4);
    write_word_bigendian(0x1234, out);
    EXPECT_EQ(out[0], 0x12);
    write_word_littleendian(0x1234, out);
    EXPECT_EQ(out[0], 0x34);
}

TEST(BitLengthTest, FloorAndCeil) {
    EXPECT_EQ(log2floor(0), -1);
    EXPECT_EQ(log2floor(1), 0);
    EXPECT_EQ(log2floor(0x80000000u), 31);
    const uint32_t x[] = {0, 1, 2, 3, 8};
    // log2ceil returns the number of bits needed to hold the value, not the mathematical ceiling:
    // 8 is binary 1000 and gives 4, 1 gives 1 and 0 gives 0.
    const int32_t c[] = {0, 1, 2, 2, 4};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(log2ceil(x[i]), c[i]) << x[i];
    EXPECT_EQ(GCD(12, 18), 6u);
    EXPECT_EQ(GCD(7, 0), 7u);
}

using MappedFileTest = CodecFixture;

// The process id keeps simultaneous runs from sharing a file, and the tag separates the tests
// within one run.
std::string temp_path(const char* tag) {
    return ::testing::TempDir() + "ovj2k_" + tag + "_" + std::to_string(getpid());
}

TEST_F(MappedFileTest, OutputGrowsAndIsTruncatedToItsFinalSize) {
    std::string path = temp_path("out");
    MemoryMappedFile f;
    mapped_file_init(&f);
    ByteStream s;
    bytestream_init(ctx, &s);
    // The stream is attached to the mapping by hand, so capacity and free_bytes must both match
    // the 64 bytes mapped below.
    s.mapped = 1;
    s.mapped_file = &f;
    s.data = internal_set_memory_mapped_output_file_UNIX(ctx, path.c_str(), &f, 64);
    s.capacity = s.free_bytes = 64;
    for (int i = 0; i < 5000; ++i) bytestream_write_byte(&s, static_cast<unsigned char>(i));
    EXPECT_GE(s.capacity, 5000u);
    // The file is as long as the reserved capacity, not the 5000 bytes written, which is why the
    // release has to truncate it.
    EXPECT_EQ(internal_memory_mapped_file_size_UNIX(ctx, &f), s.capacity);
    // Takes the mapped length first and the final file length second; only the first 100 bytes
    // survive.
    internal_release_memory_mapped_file_UNIX(ctx, &f, s.capacity, 100);
    EXPECT_EQ(f.fd, -1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100);

    MemoryMappedFile in;
    mapped_file_init(&in);
    unsigned char* base = internal_set_memory_mapped_input_file_UNIX(ctx, path.c_str(), &in);
    EXPECT_EQ(in.length, 100u);
    EXPECT_EQ(base[99], 99);
    internal_release_memory_mapped_file_UNIX(ctx, &in, 0, 0);
    unlink(path.c_str());
}

TEST_F(MappedFileTest, FailuresGiveFileStatuses) {
    MemoryMappedFile f;
    mapped_file_init(&f);
    EXPECT_EQ(status_of([&] { internal_set_memory_mapped_input_file_UNIX(ctx, "/nonexistent/x", &f); }), 211u);
    std::string empty = temp_path("empty");
    // Creates a zero-length file, which opens normally but has nothing to map.
    std::fclose(std::fopen(empty.c_str(), "wb"));
    EXPECT_EQ(status_of([&] { internal_set_memory_mapped_input_file_UNIX(ctx, empty.c_str(), &f); }), 211u);
    unlink(empty.c_str());
    EXPECT_EQ(status_of([&] { internal_set_memory_mapped_output_file_UNIX(ctx, "/nonexistent/y", &f, 10); }), 210u);
    // No earlier call left a file open in f, so resizing fails with the output status, while the
    // size query below just returns 0.
    EXPECT_EQ(status_of([&] { internal_resize_memory_mapped_output_file_UNIX(ctx, 0, &f, 10); }), 210u);
    EXPECT_EQ(internal_memory_mapped_file_size_UNIX(ctx, &f), 0u);
}

}  // namespace
