// JP2 metadata lists: built by the output option setters and by the JP2 reader, written by
// the JP2 writer.
#pragma once

#include "image_info.h"

// Appends a metadata box of `kind` (OvJ2kMetadataKind) with a copy of `length` bytes of `data`;
// a UUID box stores its 16-byte UUID in front of the data. A bad kind, a UUID box without a
// 16-byte UUID or a box longer than 32 bits can count raise OV_J2K_ERR_INVALID_ARGUMENT.
void internal_add_jp2_metadata(CodecContext* ctx, Jp2Info* jp2, uint64_t kind, const unsigned char* data,
                               uint64_t length, const unsigned char* uuid, uint64_t uuid_length);

// Appends a UUID-info box: a UUID list box of `count` 16-byte UUIDs and a URL box with `url`
// and its terminating zero.
void internal_add_jp2_metadata_uuidinfo(CodecContext* ctx, Jp2Info* jp2, const unsigned char* uuids,
                                        uint32_t count, const char* url);
