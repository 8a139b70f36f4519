// The codec object and the guard every interface function runs inside.
#pragma once

#include <new>

#include "image_info.h"

struct CodecHandle {
    uint64_t magic;
    ImageRecord input;
    ImageRecord decoded;
    ImageRecord output;
    ImageRecord roi_mask;
    CodecContext context;
    int32_t arithmetic;
    uint64_t flags;
    int64_t threads;
    uint8_t keep_input;
};

inline bool handle_valid(const CodecHandle* h) { return h && h->magic == OV_J2K_HANDLE_MAGIC; }

// Runs `body` for an interface function: checks the handle, turns an error
// exit into its status and keeps every exception inside the library.
template <class F>
OvJ2kStatus guarded_call(CodecHandle* h, F&& body) noexcept {
    if (!handle_valid(h)) return OV_J2K_ERR_INVALID_HANDLE;
    try {
        return static_cast<OvJ2kStatus>(body(&h->context));
    } catch (const CodecError& e) {
        return static_cast<OvJ2kStatus>(e.code);
    } catch (const std::bad_alloc&) {
        return OV_J2K_ERR_GENERAL;
    } catch (...) {
        return OV_J2K_ERR_INTERNAL;
    }
}

// A zeroed record with empty stacks and no mapping, before its first reset.
void init_record(ImageRecord* r);
// Releases records in the order the object keeps them.
void reset_output_records(CodecHandle* h);
void reset_input_records(CodecHandle* h);
