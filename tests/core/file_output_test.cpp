// Output to named files: the PNM, PGX and raw writers write the file from the decoded
// planes through a bounded buffer. The file holds exactly the bytes of the same output in
// memory, no output buffer is made for it, and a failed write gives the file statuses.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "file_sink.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;
using FileOutputTest = CodecFixture;

// Per process: the same test run from other builds or checkouts at the same time must not share a file.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "ovj2k_file_output_" + std::to_string(getpid()) + "_" + name;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Planar raw samples of `channels` channels of `depth` bits, in one- or two-byte
// containers (host order), random below 2^depth.
Bytes raw_samples(uint64_t rows, uint64_t cols, uint64_t channels, int depth, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> d(0, (1u << depth) - 1);
    bool wide = depth > 8;
    Bytes b;
    for (uint64_t k = 0; k < rows * cols * channels; ++k) {
        uint32_t v = d(rng);
        b.push_back(static_cast<unsigned char>(v));
        if (wide) b.push_back(static_cast<unsigned char>(v >> 8));
    }
    return b;
}

OvJ2kStatus set_raw(CodecHandle* h, const Bytes& samples, uint64_t rows, uint64_t cols, uint64_t channels,
                    int depth) {
    int container = int(channels) * (depth > 8 ? 16 : 8);
    return ov_j2k_set_input_image_raw_ex(h, samples.data(), rows, cols, channels, container, int(channels) * depth, 0);
}

Bytes memory_output(CodecHandle* h, int32_t type) {
    unsigned char* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ov_j2k_get_output_image_type(h, type, &buf, &len), OV_J2K_OK);
    Bytes out(buf, buf + (buf ? len : 0));
    ov_j2k_free(h, buf);
    return out;
}

struct Case {
    const char* name;
    int32_t type;
    uint64_t rows, cols, channels;
    int depth;
    uint32_t endianness;
    const char* head;  // the file's first bytes
};

// Small images and images larger than the file buffer, so that pixels, text groups and
// swapped samples meet its boundaries.
constexpr Case kCases[] = {
    {"P4", OV_J2K_TYPE_PNM, 5, 13, 1, 1, 0, "P4\n13 5\n"},
    {"P4 large", OV_J2K_TYPE_PNM, 1500, 6001, 1, 1, 0, "P4\n6001 1500\n"},
    {"P5", OV_J2K_TYPE_PNM, 7, 11, 1, 8, 0, "P5\n11 7\n255\n"},
    {"P5 large", OV_J2K_TYPE_PNM, 1100, 1001, 1, 8, 0, "P5\n1001 1100\n255\n"},
    {"P6", OV_J2K_TYPE_PNM, 7, 11, 3, 8, 0, "P6\n11 7\n255\n"},
    {"P6 large", OV_J2K_TYPE_PNM, 601, 701, 3, 8, 0, "P6\n701 601\n255\n"},
    {"P6 from four channels", OV_J2K_TYPE_PNM, 9, 5, 4, 7, 0, "P6\n5 9\n127\n"},
    {"P2", OV_J2K_TYPE_PNM, 7, 11, 1, 12, 0, "P2\n11 7\n4095\n"},
    {"P3 large", OV_J2K_TYPE_PNM, 250, 301, 3, 16, 0, "P3\n301 250\n65535\n"},
    {"PGX 8-bit", OV_J2K_TYPE_PGX, 7, 11, 1, 8, 0, "PG LM +8 11 7\n"},
    {"PGX 12-bit large", OV_J2K_TYPE_PGX, 700, 800, 2, 12, 0, "PG LM +12 800 700\n"},
    {"raw planar", OV_J2K_TYPE_RAW, 7, 11, 3, 8, 0, nullptr},
    {"raw planar 16-bit swapped", OV_J2K_TYPE_RAW, 500, 601, 3, 16, OV_J2K_ENDIAN_BIG, nullptr},
    {"raw one plane", OV_J2K_TYPE_RAW, 700, 900, 1, 10, 0, nullptr},
    {"raw interleaved", OV_J2K_TYPE_RAW_INTERLEAVED, 7, 11, 3, 8, 0, nullptr},
    {"raw interleaved 16-bit swapped", OV_J2K_TYPE_RAW_INTERLEAVED, 400, 333, 4, 16, OV_J2K_ENDIAN_BIG, nullptr},
    {"raw interleaved 16-bit", OV_J2K_TYPE_RAW_INTERLEAVED, 300, 700, 3, 9, 0, nullptr},
};

TEST_F(FileOutputTest, FileHoldsTheBytesOfTheMemoryOutput) {
    std::string path = temp_path("same.out");
    unsigned seed = 1;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes px = raw_samples(c.rows, c.cols, c.channels, c.depth, seed++);
        ASSERT_EQ(set_raw(h, px, c.rows, c.cols, c.channels, c.depth), OV_J2K_OK);
        h->output.raw_endianness = c.endianness;
        Bytes mem = memory_output(h, c.type);
        ASSERT_FALSE(mem.empty());
        if (c.head) {
            EXPECT_EQ(std::string(mem.begin(), mem.begin() + std::string(c.head).size()), c.head);
        }
        ASSERT_EQ(ov_j2k_get_output_image_file_type(h, path.c_str(), c.type), OV_J2K_OK);
        EXPECT_EQ(read_file_bytes(path), mem);
        // The memory output afterwards is unchanged.
        EXPECT_EQ(memory_output(h, c.type), mem);
        std::remove(path.c_str());
    }
}

TEST_F(FileOutputTest, RawFileRetrievalWritesTheRawRetrievalsBytes) {
    std::string path = temp_path("raw.out");
    Bytes px = raw_samples(300, 500, 3, 16, 7);
    for (uint8_t interleaved : {0, 1}) {
        for (uint32_t order : {uint32_t(OV_J2K_ENDIAN_DEFAULT), uint32_t(OV_J2K_ENDIAN_BIG)}) {
            ASSERT_EQ(set_raw(h, px, 300, 500, 3, 16), OV_J2K_OK);
            h->output.raw_endianness = order;
            unsigned char* buf = nullptr;
            size_t len = 0;
            uint64_t rows = 0, cols = 0, channels = 0;
            int32_t bits = 0;
            ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, &rows, &cols, &channels, &bits, interleaved),
                      OV_J2K_OK);
            Bytes mem(buf, buf + len);
            ov_j2k_free(h, buf);
            uint64_t frows = 0, fcols = 0, fchannels = 0;
            int32_t fbits = 0;
            ASSERT_EQ(ov_j2k_get_output_image_file_raw(h, path.c_str(), &frows, &fcols, &fchannels, &fbits,
                                                       interleaved),
                      OV_J2K_OK);
            EXPECT_EQ(read_file_bytes(path), mem) << int(interleaved) << " " << order;
            EXPECT_EQ(frows, rows);
            EXPECT_EQ(fcols, cols);
            EXPECT_EQ(fchannels, channels);
            EXPECT_EQ(fbits, bits);
            std::remove(path.c_str());
        }
    }
}

TEST_F(FileOutputTest, DecodedCodestreamToFiles) {
    std::string path = temp_path("decoded.out");
    for (const char* name : {"rgb_67x49.j2k", "grey_67x49.j2k"}) {
        ASSERT_EQ(ov_j2k_set_input_image_file(h, (std::string(OVJ2K_TEST_DATA) + "/j2k/" + name).c_str()),
                  OV_J2K_OK);
        for (int32_t type : {OV_J2K_TYPE_PNM, OV_J2K_TYPE_PGX, OV_J2K_TYPE_RAW, OV_J2K_TYPE_RAW_INTERLEAVED}) {
            Bytes mem = memory_output(h, type);
            ASSERT_EQ(ov_j2k_get_output_image_file_type(h, path.c_str(), type), OV_J2K_OK);
            EXPECT_EQ(read_file_bytes(path), mem) << name << " " << type;
            std::remove(path.c_str());
        }
    }
}

TEST_F(FileOutputTest, NoOutputBufferIsMadeForTheFile) {
    struct Counter {
        int allocs = 0;
    } counter;
    auto alloc = [](void* c, size_t n) -> void* {
        ++static_cast<Counter*>(c)->allocs;
        return std::malloc(n);
    };
    auto release = [](void*, void* b) { std::free(b); };
    ASSERT_EQ(ov_j2k_set_output_memory_callback(h, &counter, alloc, release), OV_J2K_OK);
    std::string path = temp_path("nobuffer.out");
    Bytes px = raw_samples(64, 48, 3, 8, 3);
    for (int32_t type : {OV_J2K_TYPE_PNM, OV_J2K_TYPE_PGX, OV_J2K_TYPE_RAW, OV_J2K_TYPE_RAW_INTERLEAVED}) {
        ASSERT_EQ(set_raw(h, px, 64, 48, 3, 8), OV_J2K_OK);
        counter.allocs = 0;
        ASSERT_EQ(ov_j2k_get_output_image_file_type(h, path.c_str(), type), OV_J2K_OK);
        EXPECT_EQ(counter.allocs, 0) << type;
        // The memory output comes from the caller's allocator, so the count does see it.
        unsigned char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(ov_j2k_get_output_image_type(h, type, &buf, &len), OV_J2K_OK);
        EXPECT_GE(counter.allocs, 1) << type;
        EXPECT_EQ(read_file_bytes(path), Bytes(buf, buf + len)) << type;
        release(&counter, buf);
        std::remove(path.c_str());
    }
}

TEST_F(FileOutputTest, FailedWritesGiveTheFileStatuses) {
    Bytes px = raw_samples(600, 700, 3, 8, 5);
    std::string missing = ::testing::TempDir() + "ovj2k_no_such_dir/x.out";
    const bool have_full = exists("/dev/full");
    for (int32_t type : {OV_J2K_TYPE_PNM, OV_J2K_TYPE_PGX, OV_J2K_TYPE_RAW, OV_J2K_TYPE_RAW_INTERLEAVED}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(set_raw(h, px, 600, 700, 3, 8), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_get_output_image_file_type(h, missing.c_str(), type), OV_J2K_ERR_FILE_OPEN);
        EXPECT_FALSE(exists(missing));
        if (have_full) {
            // Writes fail before the close.
            EXPECT_EQ(ov_j2k_get_output_image_file_type(h, "/dev/full", type), OV_J2K_ERR_FILE_WRITE);
            EXPECT_EQ(h->output.data, nullptr);
        }
        // The object is fine for the next retrieval.
        std::string path = temp_path("after_failure.out");
        ASSERT_EQ(ov_j2k_get_output_image_file_type(h, path.c_str(), type), OV_J2K_OK);
        EXPECT_EQ(read_file_bytes(path), memory_output(h, type));
        std::remove(path.c_str());
    }
    if (have_full) {
        // A file small enough to wait for the close fails there.
        Bytes tiny = raw_samples(2, 3, 1, 8, 6);
        ASSERT_EQ(set_raw(h, tiny, 2, 3, 1, 8), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_get_output_image_file_type(h, "/dev/full", OV_J2K_TYPE_PNM), OV_J2K_ERR_FILE_WRITE);
        uint64_t rows, cols, channels;
        int32_t bits;
        EXPECT_EQ(ov_j2k_get_output_image_file_raw(h, "/dev/full", &rows, &cols, &channels, &bits, 0),
                  OV_J2K_ERR_FILE_WRITE);
    }
}

// The sink itself: pieces of every size, through the buffer or around it, in order.
TEST_F(FileOutputTest, SinkKeepsTheOrderOfPieces) {
    std::string path = temp_path("sink.out");
    Bytes expect;
    {
        FileSink sink(ctx, path.c_str());
        EXPECT_FALSE(sink.begun());
        sink.begin(0);
        std::mt19937 rng(11);
        Bytes big(FileSink::kChunk + 17);
        for (auto& b : big) b = static_cast<unsigned char>(rng());
        for (int round = 0; round < 40; ++round) {
            size_t n = round % 3 == 0 ? big.size() - round : size_t(rng() % 300) + 1;
            if (round % 2) {
                sink.bytes(big.data(), n);
                expect.insert(expect.end(), big.begin(), big.begin() + n);
            } else {
                size_t want = n < 256 ? n : 256;
                size_t avail = 0;
                unsigned char* p = sink.room(want, &avail);
                ASSERT_GE(avail, want);
                for (size_t k = 0; k < want; ++k) p[k] = static_cast<unsigned char>(round + k);
                sink.commit(want);
                for (size_t k = 0; k < want; ++k) expect.push_back(static_cast<unsigned char>(round + k));
            }
        }
        EXPECT_EQ(sink.size(), expect.size());
        sink.end();
    }
    EXPECT_EQ(read_file_bytes(path), expect);
    std::remove(path.c_str());
    // Room beyond what any writer asks for is refused, not overrun.
    FileSink sink(ctx, path.c_str());
    sink.begin(10);
    EXPECT_EQ(status_of([&] { sink.room(257); }), uint32_t(OV_J2K_ERR_INTERNAL));
    sink.end();
    std::remove(path.c_str());
}

}  // namespace
