/*
 * Loads a segment's first two bytes into the MQ registers; the context states are untouched by
 * this and are reset separately.
 */
#include "mqdecoder.h"

#include <cstring>

void initializeArithDecoder(CodecContext*, MQDecoder* mq, uint8_t* buffer, int32_t length) {
    if (length < 0) length = 0;
    mq->length = length;
    mq->start = buffer;
    // The appended pair makes the decoder feed 1-bits at the end without any length test.
    buffer[length] = 0xFF;
    buffer[length + 1] = 0xFF;
    uint32_t b = buffer[0];
    uint32_t c = b << 8;
    uint8_t* cursor = buffer + 1;
    if (b != 0xFF) {
        b = buffer[1];
        cursor = buffer + 2;
        c = (c + b) << 7;
        mq->CT = 1;
    } else if (buffer[1] > 0x8F) {
        // The cursor stays on the second byte, so later byte-ins keep feeding 1-bits; an empty
        // segment lands here too.
        c = (c + 0xFF) << 7;
        mq->CT = 1;
    } else {
        b = buffer[1];
        cursor = buffer + 2;
        c = (c + 2 * b) << 7;
        // A byte after 0xFF brings only seven bits, all spent by the shift of 7.
        mq->CT = 0;
    }
    mq->B = b;
    mq->C = c;
    mq->cursor = cursor;
    mq->A = 0x800000;
}

void reset_decoder_context_probabilities(CodecContext*, MQDecoder* mq) {
    std::memcpy(mq->contexts, INIT_DEC.data(), sizeof(mq->contexts));
}
