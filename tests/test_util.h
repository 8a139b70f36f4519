// Shared helpers for the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codec.h"
#include "ov_j2k.h"

// A live codec object for tests that reach its internals.
struct CodecFixture : ::testing::Test {
    CodecHandle* h = nullptr;
    CodecContext* ctx = nullptr;
    void SetUp() override {
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        ctx = &h->context;
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
        }
    }
};

// Runs `fn` the way an interface function would and returns the status it ends with.
inline uint32_t status_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const CodecError& e) {
        return e.code;
    }
    return 0;
}

// Number of blocks on an object's tracked list.
inline size_t tracked_count(CodecContext* ctx) {
    size_t n = 0;
    for (TrackedBlockHeader* b = ctx->tracked_head->next; b != ctx->tracked_tail; b = b->next) ++n;
    return n;
}

// The bytes of a file; empty when it cannot be read.
inline std::vector<unsigned char> read_file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file_bytes(const std::string& path, const std::vector<unsigned char>& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Whether an executable `tool` is on the PATH (the black-box encoders and decoders).
inline bool tool_on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    const std::string p = path;
    for (size_t start = 0; start <= p.size();) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        const std::string dir = p.substr(start, end - start);
        if (access(((dir.empty() ? "." : dir) + "/" + tool).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}
