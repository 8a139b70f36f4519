// Object life cycle and the object-level interface functions.
#include <cstring>

#include "codec.h"

namespace {

constexpr char kVersionText[] = "Orvik Orvik J2K Library, version 3.20 r81629";
static_assert(sizeof(kVersionText) == 45, "version text is 44 characters");

}  // namespace

void init_record(ImageRecord* r) {
    std::memset(r, 0, sizeof(*r));
    mapped_file_init(&r->mapping);
    for (auto& s : r->stacks) stack_sentinel_init(&s);
}

void reset_input_records(CodecHandle* h) {
    internal_reset_image(&h->context, &h->input);
    internal_reset_image(&h->context, &h->decoded);
}

void reset_output_records(CodecHandle* h) {
    internal_reset_image(&h->context, &h->output);
    internal_reset_image(&h->context, &h->roi_mask);
    h->decoded.target_rows = 0;
    h->decoded.target_cols = 0;
}

extern "C" {

OV_J2K_API OvJ2kStatus ov_j2k_create_with_memory_manager(CodecHandle** out, void* user_context,
                                                         OvJ2kMallocFunc mem_alloc, OvJ2kFreeFunc mem_free) {
    if (!out) return OV_J2K_ERR_GENERAL;
    UserCallbacks provisional{};
    provisional.user_context = user_context;
    provisional.mem_alloc = mem_alloc;
    provisional.mem_free = mem_free;

    auto* h = static_cast<CodecHandle*>(OrvikMalloc(&provisional, sizeof(CodecHandle)));
    if (!h) return OV_J2K_ERR_GENERAL;
    std::memset(static_cast<void*>(h), 0, sizeof(*h));
    auto* cb = static_cast<UserCallbacks*>(OrvikMalloc(&provisional, sizeof(UserCallbacks)));
    if (!cb) {
        OrvikFree(&provisional, h);
        return OV_J2K_ERR_GENERAL;
    }
    *cb = provisional;
    CodecContext* ctx = &h->context;
    ctx->callbacks = cb;
    pthread_mutex_init(&ctx->alloc_lock, nullptr);
    if (!Ov_StartupCompressionSystem(ctx)) {
        pthread_mutex_destroy(&ctx->alloc_lock);
        OrvikFree(&provisional, cb);
        OrvikFree(&provisional, h);
        return OV_J2K_ERR_GENERAL;
    }
    init_record(&h->input);
    init_record(&h->decoded);
    init_record(&h->output);
    init_record(&h->roi_mask);
    try {
        internal_reset_image(ctx, &h->input);
        internal_reset_image(ctx, &h->decoded);
        internal_reset_image(ctx, &h->output);
        internal_reset_image(ctx, &h->roi_mask);
    } catch (...) {
        try {
            Ov_ShutdownCompressionSystem(ctx);
        } catch (...) {
        }
        pthread_mutex_destroy(&ctx->alloc_lock);
        OrvikFree(&provisional, cb);
        OrvikFree(&provisional, h);
        return OV_J2K_ERR_GENERAL;
    }
    h->magic = OV_J2K_HANDLE_MAGIC;
    h->keep_input = 1;
    h->arithmetic = OV_J2K_ARITH_DEFAULT;
    *out = h;
    return OV_J2K_OK;
}

OV_J2K_API OvJ2kStatus ov_j2k_create(CodecHandle** out) {
    return ov_j2k_create_with_memory_manager(out, nullptr, nullptr, nullptr);
}

OV_J2K_API OvJ2kStatus ov_j2k_destroy(CodecHandle* h) {
    OvJ2kStatus st = guarded_call(h, [&](CodecContext* ctx) {
        reset_input_records(h);
        reset_output_records(h);
        Ov_ShutdownCompressionSystem(ctx);
        return 0;
    });
    if (st != OV_J2K_OK) return st;
    pthread_mutex_destroy(&h->context.alloc_lock);
    UserCallbacks copy = *h->context.callbacks;
    h->magic = 0;
    OrvikFree(&copy, h->context.callbacks);
    OrvikFree(&copy, h);
    return OV_J2K_OK;
}

OV_J2K_API OvJ2kStatus ov_j2k_register_callbacks(CodecHandle* h, OvJ2kAbortCallback abort_poll,
                                                 OvJ2kReservedCallback reserved_1, OvJ2kReservedCallback reserved_2,
                                                 OvJ2kProgressCallback progress, OvJ2kReservedCallback reserved_3) {
    return guarded_call(h, [&](CodecContext* ctx) {
        UserCallbacks* cb = ctx->callbacks;
        cb->abort_poll = abort_poll;
        cb->reserved_1 = reserved_1;
        cb->reserved_2 = reserved_2;
        cb->progress = progress;
        cb->reserved_3 = reserved_3;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_free(CodecHandle* h, void* block) {
    return guarded_call(h, [&](CodecContext* ctx) {
        if (block) SafeFreeInternal(ctx, block);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_memory_callback(CodecHandle* h, void* context, OvJ2kMallocFunc alloc,
                                                         OvJ2kFreeFunc release) {
    return guarded_call(h, [&](CodecContext* ctx) -> int {
        if ((alloc == nullptr) != (release == nullptr)) return OV_J2K_ERR_INVALID_ARGUMENT;
        if (alloc) {
            ctx->output_alloc_context = context;
            ctx->output_alloc = alloc;
            ctx->output_free = release;
            return 0;
        }
        switch (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context))) {
            case 0:
                ctx->output_alloc_context = nullptr;
                ctx->output_alloc = nullptr;
                ctx->output_free = nullptr;
                return 0;
            case 1:
                ctx->output_alloc_context = ctx->callbacks;
                ctx->output_alloc = [](void* c, size_t n) { return OrvikMalloc(static_cast<UserCallbacks*>(c), n); };
                ctx->output_free = [](void* c, void* b) { OrvikFree(static_cast<UserCallbacks*>(c), b); };
                return 0;
            default:
                return OV_J2K_ERR_INVALID_ARGUMENT;
        }
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_internal_option(CodecHandle* h, int32_t option, int32_t value) {
    return guarded_call(h, [&](CodecContext*) -> int {
        switch (option) {
            case OV_J2K_OPTION_FIXED_POINT:
                if (value < -1 || value > 1) return OV_J2K_ERR_INVALID_ARGUMENT;
                h->arithmetic = value;
                return 0;
            case OV_J2K_OPTION_THREADS:
                h->threads = value;
                return 0;
            case OV_J2K_OPTION_KEEP_INPUT:
                if (static_cast<uint32_t>(value) > 1) return OV_J2K_ERR_INVALID_ARGUMENT;
                h->keep_input = static_cast<uint8_t>(value);
                return 0;
            case OV_J2K_OPTION_INVERT:
                if (value != OV_J2K_INVERT_AUTO && value != OV_J2K_INVERT_NEVER) return OV_J2K_ERR_INVALID_ARGUMENT;
                h->input.invert = static_cast<uint8_t>(value);
                return 0;
            default:
                return OV_J2K_ERR_INVALID_ARGUMENT;
        }
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_error_handling(CodecHandle* h, uint32_t mode) {
    return guarded_call(h, [&](CodecContext*) -> int {
        if (mode > 1) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->input.error_handling = static_cast<int32_t>(mode);
        h->decoded.error_handling = static_cast<int32_t>(mode);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_decoder_status(CodecHandle* h, uint64_t* status) {
    return guarded_call(h, [&](CodecContext*) {
        if (status) *status = h->decoded.decoder_status;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_jp2_color_profile_option(CodecHandle* h, uint64_t option) {
    return guarded_call(h, [&](CodecContext*) {
        h->decoded.jp2.profile_option = option;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_library_version(uint64_t* number, char* text, size_t text_size) {
    if (number) *number = OV_J2K_VERSION_NUMBER;
    if (!text) return OV_J2K_OK;
    if (text_size < 46) return OV_J2K_ERR_BUFFER_TOO_SMALL;
    std::memcpy(text, kVersionText, sizeof(kVersionText));
    return OV_J2K_OK;
}

OV_J2K_API OvJ2kStatus ov_j2k_input_reset_options(CodecHandle* h) {
    return guarded_call(h, [&](CodecContext*) {
        reset_input_records(h);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_output_reset_options(CodecHandle* h) {
    return guarded_call(h, [&](CodecContext*) {
        reset_output_records(h);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_reset_all_options(CodecHandle* h) {
    return guarded_call(h, [&](CodecContext*) {
        reset_input_records(h);
        reset_output_records(h);
        return 0;
    });
}

}  // extern "C"
