#include "stack.h"

void push_generic_stack(StackFrame* sentinel, StackFrame* frame) {
    StackFrame* prev = sentinel;
    StackFrame* cur = sentinel->next;
    while (cur && cur->tile > frame->tile) {
        prev = cur;
        cur = cur->next;
    }
    while (cur && cur->tile == frame->tile && cur->component > frame->component) {
        prev = cur;
        cur = cur->next;
    }
    frame->next = cur;
    prev->next = frame;
}

StackFrame* select_stack_frame(StackFrame* first, int32_t tile, int32_t component) {
    for (StackFrame* f = first; f; f = f->next) {
        if ((f->tile == tile || f->tile == -1) && (f->component == component || f->component == -1)) return f;
    }
    return nullptr;
}

void free_orvik_stack(CodecContext* ctx, StackFrame* first) {
    while (first) {
        StackFrame* next = first->next;
        SafeFreeInternal(ctx, first);
        first = next;
    }
}

void stack_reset(CodecContext* ctx, StackFrame* sentinel) {
    StackFrame* first = sentinel->next;
    sentinel->next = nullptr;
    free_orvik_stack(ctx, first);
    sentinel->tile = OV_J2K_STACK_SENTINEL;
    sentinel->component = OV_J2K_STACK_SENTINEL;
}
