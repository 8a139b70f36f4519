#include "file_sink.h"

#include <cstring>

namespace {

// Enough for any header or group of text samples a writer asks room for at once.
constexpr size_t kMinChunk = 256;

}  // namespace

FileSink::~FileSink() {
    if (file_) std::fclose(file_);
}

void FileSink::begin(uint64_t expected) {
    if (begun_) ErrorExit(ctx_, OV_J2K_ERR_INTERNAL);
    capacity_ = expected && expected < kChunk ? size_t(expected) : kChunk;
    if (capacity_ < kMinChunk) capacity_ = kMinChunk;
    chunk_.reset(static_cast<unsigned char*>(SafeMallocInternal(ctx_, capacity_)));
    file_ = std::fopen(path_, "wb");
    if (!file_) ErrorExit(ctx_, OV_J2K_ERR_FILE_OPEN);
    begun_ = true;
}

void FileSink::flush() {
    if (used_ && std::fwrite(chunk_.get(), 1, used_, file_) != used_) ErrorExit(ctx_, OV_J2K_ERR_FILE_WRITE);
    written_ += used_;
    used_ = 0;
}

unsigned char* FileSink::room(size_t min, size_t* avail) {
    if (!file_ || min > kMinChunk) ErrorExit(ctx_, OV_J2K_ERR_INTERNAL);
    if (capacity_ - used_ < min) flush();
    *avail = capacity_ - used_;
    return chunk_.get() + used_;
}

void FileSink::bytes(const void* data, uint64_t n) {
    if (!file_) ErrorExit(ctx_, OV_J2K_ERR_INTERNAL);
    if (n <= capacity_ - used_) {
        std::memcpy(chunk_.get() + used_, data, size_t(n));
        used_ += size_t(n);
        return;
    }
    flush();
    // In pieces of a chunk: one write() of tens of megabytes made the kernel take fresh large
    // page-cache folios, several times slower at times than writes of a megabyte.
    const unsigned char* at = static_cast<const unsigned char*>(data);
    while (n) {
        const size_t piece = n < kChunk ? size_t(n) : kChunk;
        if (std::fwrite(at, 1, piece, file_) != piece) ErrorExit(ctx_, OV_J2K_ERR_FILE_WRITE);
        at += piece;
        n -= piece;
        written_ += piece;
    }
}

void FileSink::end() {
    if (!file_) ErrorExit(ctx_, OV_J2K_ERR_INTERNAL);
    flush();
    FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) ErrorExit(ctx_, OV_J2K_ERR_FILE_WRITE);
}

void MemorySink::bytes(const void* data, uint64_t n) {
    std::memcpy(p, data, size_t(n));
    p += n;
}
