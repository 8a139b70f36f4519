// Output written to a named file through a bounded buffer, so that a writer never needs
// the whole file in memory. The file is created only when a writer begins it.
#pragma once

#include <cstdio>

#include "utils.h"

class FileSink {
public:
    static constexpr size_t kChunk = size_t(1) << 20;

    FileSink(CodecContext* ctx, const char* path) : ctx_(ctx), path_(path), chunk_(ctx) {}
    ~FileSink();  // closes a file that a failure left open
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Creates the file (OV_J2K_ERR_FILE_OPEN). `expected`: its size when known, 0 if not;
    // a small file gets a small buffer.
    void begin(uint64_t expected);
    // At least `min` (up to 256) contiguous bytes at the write position; the count that
    // may be written there goes to *avail. Nothing counts as written until commit.
    unsigned char* room(size_t min, size_t* avail);
    unsigned char* room(size_t min) {
        size_t avail;
        return room(min, &avail);
    }
    void commit(size_t n) { used_ += n; }
    // Large spans go to the file without passing through the buffer, a chunk per write.
    void bytes(const void* data, uint64_t n);
    // Writes what is left and closes the file (OV_J2K_ERR_FILE_WRITE on any failure).
    void end();

    bool begun() const { return begun_; }
    uint64_t size() const { return written_ + used_; }

private:
    void flush();

    CodecContext* ctx_;
    const char* path_;
    FILE* file_ = nullptr;
    TrackedPtr<unsigned char> chunk_;
    size_t capacity_ = 0;
    size_t used_ = 0;
    uint64_t written_ = 0;
    bool begun_ = false;
};

// The same interface over a buffer that already has the whole file's size, so that one
// writer serves memory and file output alike.
struct MemorySink {
    unsigned char* p;
    unsigned char* end;
    unsigned char* room(size_t, size_t* avail) {
        *avail = size_t(end - p);
        return p;
    }
    unsigned char* room(size_t) { return p; }
    void commit(size_t n) { p += n; }
    void bytes(const void* data, uint64_t n);
};
