#include "pipeline_entries.h"

const FormatEntry* format_entry(int32_t type) {
    for (const FormatEntry& f : pipeline_entries().formats)
        if (f.type == type) return &f;
    return nullptr;
}
