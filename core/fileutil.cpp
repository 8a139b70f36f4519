#include "fileutil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Reserves real blocks so that a full disk fails here and not later with SIGBUS.
bool reserve_file(int fd, uint64_t from, uint64_t size) {
    if (size == 0) return true;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
    int rc = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(size - from));
    // File systems without fallocate support still get the truncated size.
    return rc == 0 || rc == EOPNOTSUPP || rc == EINVAL;
}

}  // namespace

uint64_t internal_memory_mapped_file_size_UNIX(CodecContext*, MemoryMappedFile* file) {
    if (file->fd < 0) return 0;
    struct stat st;
    if (fstat(file->fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

unsigned char* internal_set_memory_mapped_input_file_UNIX(CodecContext* ctx, const char* path, MemoryMappedFile* file) {
    file->length = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) ErrorExit(ctx, OV_J2K_ERR_INPUT_FILE);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        ErrorExit(ctx, OV_J2K_ERR_INPUT_FILE);
    }
    void* base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        close(fd);
        ErrorExit(ctx, OV_J2K_ERR_INPUT_FILE);
    }
    file->fd = fd;
    file->length = static_cast<uint64_t>(st.st_size);
    file->base = static_cast<unsigned char*>(base);
    return file->base;
}

unsigned char* internal_set_memory_mapped_output_file_UNIX(CodecContext* ctx, const char* path, MemoryMappedFile* file,
                                                           uint64_t size) {
    file->length = 0;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) ErrorExit(ctx, OV_J2K_ERR_OUTPUT_FILE);
    if (size == 0 || !reserve_file(fd, 0, size)) {
        close(fd);
        ErrorExit(ctx, OV_J2K_ERR_OUTPUT_FILE);
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        close(fd);
        ErrorExit(ctx, OV_J2K_ERR_OUTPUT_FILE);
    }
    file->fd = fd;
    file->base = static_cast<unsigned char*>(base);
    return file->base;
}

unsigned char* internal_resize_memory_mapped_output_file_UNIX(CodecContext* ctx, uint64_t old_size,
                                                              MemoryMappedFile* file, uint64_t new_size) {
    if (file->fd < 0 || new_size == 0) ErrorExit(ctx, OV_J2K_ERR_OUTPUT_FILE);
    if (!reserve_file(file->fd, old_size < new_size ? old_size : 0, new_size)) ErrorExit(ctx, OV_J2K_ERR_OUTPUT_FILE);
    void* base;
    if (file->base && old_size > 0)
        base = mremap(file->base, old_size, new_size, MREMAP_MAYMOVE);
    else
        base = mmap(nullptr, new_size, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd, 0);
    if (base == MAP_FAILED) ErrorExit(ctx, OV_J2K_ERR_OUTPUT_FILE);
    file->base = static_cast<unsigned char*>(base);
    return file->base;
}

void internal_release_memory_mapped_file_UNIX(CodecContext*, MemoryMappedFile* file, uint64_t size,
                                              uint64_t final_size) {
    uint64_t mapped = file->length ? file->length : size;
    if (file->base && mapped) munmap(file->base, mapped);
    if (file->fd >= 0) {
        if (final_size != 0) {
            if (ftruncate(file->fd, static_cast<off_t>(final_size)) == 0) std::fputs("final filesize\n", stderr);
        }
        close(file->fd);
    }
    file->base = nullptr;
    file->fd = -1;
    file->length = 0;
}
