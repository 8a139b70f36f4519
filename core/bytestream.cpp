#include "bytestream.h"

#include <cstring>

namespace {

bool caller_allocator(const CodecContext* ctx) { return ctx->output_alloc && ctx->output_free; }

// Grows the reserve to at least `need` more bytes than written. The first
// reserve is exact; later ones at least double, so many small writes stay linear.
void grow(ByteStream* s, uint64_t min_growth) {
    CodecContext* ctx = s->context;
    uint64_t growth = min_growth;
    if (s->data && growth < s->capacity) growth = s->capacity;
    uint64_t new_cap = checked_add(ctx, s->capacity, growth);
    if (s->mapped) {
        s->data = internal_resize_memory_mapped_output_file_UNIX(ctx, s->capacity, s->mapped_file, new_cap);
    } else if (s->data) {
        s->data = static_cast<unsigned char*>(bs_realloc(ctx, s->data, new_cap, s->capacity));
    } else {
        s->data = static_cast<unsigned char*>(bs_malloc(ctx, new_cap));
    }
    s->free_bytes += new_cap - s->capacity;
    s->capacity = new_cap;
}

}  // namespace

void* bs_malloc(CodecContext* ctx, size_t size) {
    if (caller_allocator(ctx)) {
        void* p = ctx->output_alloc(ctx->output_alloc_context, size);
        if (!p && size) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
        return p;
    }
    return SafeMallocInternal(ctx, size);
}

void bs_free(CodecContext* ctx, void* block) {
    if (!block) return;
    if (caller_allocator(ctx)) {
        ctx->output_free(ctx->output_alloc_context, block);
        return;
    }
    SafeFreeInternal(ctx, block);
}

void* bs_realloc(CodecContext* ctx, void* block, size_t new_size, size_t old_size) {
    if (caller_allocator(ctx)) {
        void* fresh = bs_malloc(ctx, new_size);
        if (block && fresh) std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
        bs_free(ctx, block);
        return fresh;
    }
    if (!block) return SafeMallocInternal(ctx, new_size);
    return SafeReallocInternal(ctx, block, new_size);
}

void bytestream_init(CodecContext* ctx, ByteStream* s) {
    std::memset(s, 0, sizeof(*s));
    s->context = ctx;
}

void bytestream_write_byte(ByteStream* s, unsigned char byte) {
    if (s->free_bytes == 0) grow(s, 1024);
    s->data[s->capacity - s->free_bytes] = byte;
    --s->free_bytes;
}

void bytestream_write_buffer(ByteStream* s, const unsigned char* bytes, uint64_t n) {
    if (n == 0) return;
    if (s->free_bytes < n) grow(s, n - s->free_bytes);
    std::memcpy(s->data + (s->capacity - s->free_bytes), bytes, n);
    s->free_bytes -= n;
}

void bytestream_increase_size(CodecContext*, ByteStream* s, uint64_t n) {
    if (s->free_bytes < n) grow(s, n - s->free_bytes);
}

void bytestream_end(ByteStream* s) {
    if (s->free_bytes == 0 || s->mapped) return;
    uint64_t used = s->capacity - s->free_bytes;
    if (used == 0) {
        bs_free(s->context, s->data);
        s->data = nullptr;
    } else {
        s->data = static_cast<unsigned char*>(bs_realloc(s->context, s->data, used, s->capacity));
    }
    s->capacity = used;
    s->free_bytes = 0;
}

void bytestream_free_output_buffer(CodecContext* ctx, ByteStream* s) {
    if (!s->mapped) bs_free(ctx, s->data);
    s->data = nullptr;
    s->capacity = 0;
    s->free_bytes = 0;
}

void bytestream_open_for_read(ByteStream* s, const unsigned char* data, uint64_t length) {
    s->data = const_cast<unsigned char*>(data);
    s->capacity = length;
    s->free_bytes = 0;
}

unsigned char bytestream_read(ByteStream* s) {
    if (s->free_bytes >= s->capacity) return 0;
    return s->data[s->free_bytes++];
}

void call_output_callback(CodecContext* ctx, ByteStream* stream, uint64_t length, OvJ2kOutputCallback function,
                          void* function_context) {
    if (!function || length == 0) return;
    const int result = function(function_context, stream->data, size_t(length));
    if (result == OV_J2K_CALLBACK_RELEASE) {
        bytestream_free_output_buffer(ctx, stream);
    } else if (result == OV_J2K_CALLBACK_KEEP) {
        stream->data = nullptr;  // the caller's now
    } else {
        ErrorExit(ctx, OV_J2K_ERR_ABORTED);
    }
    bytestream_init(ctx, stream);
}
