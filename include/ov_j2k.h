/*
 * ov_j2k.h - public interface of the Orvik JPEG 2000 codec.
 *
 * Plain C interface over an opaque codec object. Create an object, give it
 * one input image, choose the output type and options, retrieve the output,
 * release handed-out buffers with ov_j2k_free and destroy the object.
 *
 * Every function returns an OvJ2kStatus: OV_J2K_OK (0) on success, a
 * positive code otherwise. Functions that take a CodecHandle return
 * OV_J2K_ERR_INVALID_HANDLE for a NULL or dead object. One object serves
 * one thread at a time; distinct objects are independent.
 *
 * Functions that hand out data take a buffer pointer and a size: with
 * *buffer set, the size is its capacity (too small: the needed size is
 * written back and OV_J2K_ERR_BUFFER_TOO_SMALL returned); with *buffer NULL
 * the library allocates the buffer, released with ov_j2k_free (or with the
 * caller's own free function when an output-buffer allocator is set).
 *
 * JPIP precinct ids: for tile t of T, component c of C and precinct k of the
 * component (counted over all lower resolutions), id = (C * k + c) * T + t.
 */
#ifndef OV_J2K_H
#define OV_J2K_H

#include <stddef.h>
#include <stdint.h>

#ifndef OV_J2K_API
#  if defined(__GNUC__) || defined(__clang__)
#    define OV_J2K_API __attribute__((visibility("default")))
#  else
#    define OV_J2K_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Opaque codec object ---- */

typedef struct CodecHandle CodecHandle;
typedef struct CodecHandle* OvJ2kHandle;

/* ---- Status codes ---- */

/* Result of every interface function: 0 success, any other value an error. */
typedef int32_t OvJ2kStatus;

enum OvJ2kStatusCode {
    OV_J2K_OK                          = 0,
    OV_J2K_ERR_GENERAL                 = 1,   /* out of memory, bad block, ... */
    OV_J2K_ERR_UNSUPPORTED_FEATURE     = 2,   /* codestream feature not supported */
    OV_J2K_ERR_MISSING_DATA            = 3,   /* no coding style for a component */
    OV_J2K_ERR_NO_QUANTIZATION         = 4,   /* no quantisation for a component */
    OV_J2K_ERR_NULL_ARGUMENT           = 9,   /* required pointer or name is NULL */
    OV_J2K_ERR_UNEXPECTED_MARKER       = 13,  /* marker where a header segment belongs */
    OV_J2K_ERR_ABORTED                 = 16,  /* cancelled by a callback */
    OV_J2K_ERR_DATA_PAST_END           = 18,  /* code-block data past its tile-part */
    OV_J2K_ERR_NOT_FOUND               = 19,  /* tile or progression step not found */
    OV_J2K_ERR_SYNTAX                  = 24,  /* codestream syntax error */
    OV_J2K_ERR_PRECINCT_SIZE           = 26,  /* precinct size out of range */
    OV_J2K_ERR_INVALID_HANDLE          = 30,  /* NULL or dead codec object */
    OV_J2K_ERR_NO_NAME                 = 31,  /* missing file name or URL */
    OV_J2K_ERR_BUFFER_TOO_SMALL        = 32,  /* caller's buffer too small */
    OV_J2K_ERR_FILE_OPEN               = 100, /* file cannot be opened or is empty */
    OV_J2K_ERR_FILE_READ               = 102, /* short read */
    OV_J2K_ERR_FILE_WRITE              = 103, /* short write */
    OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE  = 110, /* input type lacks the information */
    OV_J2K_ERR_NO_INPUT                = 111, /* no input image set */
    OV_J2K_ERR_UNKNOWN_TYPE            = 200, /* unknown or unaccepted image type */
    OV_J2K_ERR_UNSUPPORTED_FORMAT      = 201, /* format variant not supported */
    OV_J2K_ERR_BAD_HEADER              = 202, /* malformed file header */
    OV_J2K_ERR_INVALID_ARGUMENT        = 203, /* argument out of range */
    OV_J2K_ERR_BAD_ICC                 = 204, /* ICC profile or JP2 box inconsistent */
    OV_J2K_ERR_NO_ICC                  = 205, /* JP2 input has no ICC profile */
    OV_J2K_ERR_ICC_COLORSPACE          = 206, /* colour space given by ICC profile */
    OV_J2K_ERR_DICOM_LIBRARY           = 207, /* DICOM library call failed */
    OV_J2K_ERR_NO_ESTIMATE             = 208, /* nothing encoded yet */
    OV_J2K_ERR_NOT_IN_BUILD            = 209, /* not available in this build */
    OV_J2K_ERR_OUTPUT_FILE             = 210, /* output file cannot be created/mapped */
    OV_J2K_ERR_INPUT_FILE              = 211, /* input file cannot be opened/mapped */
    OV_J2K_ERR_NO_TIFF_DATA            = 212, /* TIFF input not held in memory */
    OV_J2K_ERR_JP2_CDEF                = 220, /* invalid JP2 channel definitions */
    OV_J2K_ERR_JPEG_LIBRARY            = 300, /* fatal JPEG library error */
    OV_J2K_ERR_JPEG_MAX_SIZE           = 301, /* bad JPEG size limit */
    OV_J2K_ERR_JPEG_MIN_RATIO          = 302, /* bad JPEG ratio */
    OV_J2K_ERR_JPEG_QUALITY            = 303, /* JPEG quality outside -1..100 */
    OV_J2K_ERR_JPEG_NO_QUALITY         = 304, /* no JPEG quality meets the limit */
    OV_J2K_ERR_DICOM_CHANNELS          = 401, /* two-channel image as DICOM */
    OV_J2K_ERR_NO_RESOLUTION           = 501, /* input has no resolution info */
    OV_J2K_ERR_JPEG                    = 802, /* JPEG encoding failed */
    OV_J2K_ERR_DICOM_INPUT             = 900, /* DICOM data rejected */
    OV_J2K_ERR_INTERNAL                = 999  /* internal inconsistency */
};

/* Negative codes reported by the Java bridge for its own failures. */
typedef enum OvJ2kBridgeStatus {
    OV_J2K_JNI_NULL_HANDLE      = -90,
    OV_J2K_JNI_NULL_STRING      = -100,
    OV_J2K_JNI_FILE_NAME_CHARS  = -200,
    OV_J2K_JNI_BAD_ARRAY_ARG    = -300,
    OV_J2K_JNI_NO_RESULT_ARRAY  = -400,
    OV_J2K_JNI_NO_BUFFER        = -700,
    OV_J2K_JNI_EMPTY_BUFFER     = -800,
    OV_J2K_JNI_SETTER_FAILED    = -900,
    OV_J2K_JNI_NO_COMMENT       = -1000,
    OV_J2K_JNI_EMPTY_COMMENT    = -1100,
    OV_J2K_JNI_COMMENT_ARRAY    = -1200,
    OV_J2K_JNI_NOT_INT          = -1300,
    OV_J2K_JNI_NULL_THIS        = -1700,
    OV_J2K_JNI_NO_METHOD        = -1800,
    OV_J2K_JNI_METHOD_THREW     = -1900,
    OV_J2K_JNI_COPY_FAILED      = -2000,
    OV_J2K_JNI_TOO_LARGE        = -2100,
    OV_J2K_JNI_EMPTY_BOX        = -2300
} OvJ2kBridgeStatus;

/* ---- Image and file types ---- */

typedef enum OvJ2kImageType {
    OV_J2K_TYPE_RAW                 = 64,  /* raw samples, one plane per channel */
    OV_J2K_TYPE_TIFF                = 66,
    OV_J2K_TYPE_PNM                 = 67,  /* P1 to P6 */
    OV_J2K_TYPE_DICOM               = 68,  /* DICOM, native pixel data */
    OV_J2K_TYPE_BMP                 = 69,
    OV_J2K_TYPE_TGA                 = 70,
    OV_J2K_TYPE_JPEG                = 71,
    OV_J2K_TYPE_J2K                 = 72,  /* JPEG 2000 codestream */
    OV_J2K_TYPE_JP2                 = 74,  /* JP2 file */
    OV_J2K_TYPE_RAW_INTERLEAVED     = 75,  /* raw samples, channels interleaved */
    OV_J2K_TYPE_RAW_CHANNELS        = 76,  /* raw image given channel by channel */
    OV_J2K_TYPE_DICOM_J2K           = 77,  /* DICOM with JPEG 2000 transfer syntax */
    OV_J2K_TYPE_PGX                 = 79,
    OV_J2K_TYPE_RAW_REGIONS         = 81,  /* raw image given region by region */
    OV_J2K_TYPE_DICOM_JPEG          = 89,  /* DICOM with JPEG transfer syntax */
    OV_J2K_TYPE_PDF                 = 90,  /* one-page PDF around a JP2 image */
    OV_J2K_TYPE_DICOM_JPIP          = 91,  /* DICOM referencing a JPIP URL */
    OV_J2K_TYPE_DIB                 = 128, /* BMP without file header */
    OV_J2K_TYPE_TGA_COLORMAPPED     = 129,
    OV_J2K_TYPE_PNG                 = 130,
    OV_J2K_TYPE_INTERNAL_RAW        = 144, /* decoder working samples (request) */
    OV_J2K_TYPE_INTERNAL_FIXED16    = 145, /* 16-bit fixed point */
    OV_J2K_TYPE_INTERNAL_FLOAT32    = 146, /* 32-bit floating point */
    OV_J2K_TYPE_INTERNAL_INT32      = 147, /* 32-bit integers */
    OV_J2K_TYPE_INTERNAL_INT16      = 148  /* 16-bit integers */
} OvJ2kImageType;

/* ---- Enumerations ---- */

typedef enum OvJ2kProgressionOrder {
    OV_J2K_PROGRESSION_DEFAULT = -1,
    OV_J2K_PROGRESSION_LRCP    = 0,
    OV_J2K_PROGRESSION_RLCP    = 1,
    OV_J2K_PROGRESSION_RPCL    = 2,
    OV_J2K_PROGRESSION_PCRL    = 3,
    OV_J2K_PROGRESSION_CPRL    = 4
} OvJ2kProgressionOrder;

typedef enum OvJ2kWaveletKind {
    OV_J2K_WAVELET_9_7 = 0,   /* irreversible 9/7 */
    OV_J2K_WAVELET_5_3 = 1    /* reversible 5/3 */
} OvJ2kWaveletKind;

typedef enum OvJ2kMctKind {
    OV_J2K_MCT_NONE      = 0,
    OV_J2K_MCT_COMPONENT = 1, /* RCT with 5/3, ICT with 9/7 */
    OV_J2K_MCT_WAVELET   = 4  /* wavelet transform across components */
} OvJ2kMctKind;

typedef enum OvJ2kQuantStyle {
    OV_J2K_QUANT_NONE      = 0,
    OV_J2K_QUANT_DERIVED   = 1,
    OV_J2K_QUANT_EXPOUNDED = 2
} OvJ2kQuantStyle;

typedef enum OvJ2kCodingOption {
    OV_J2K_CODING_RESET                  = 1,
    OV_J2K_CODING_TERMALL                = 2,
    OV_J2K_CODING_PREDICTABLE_TERMINATION = 3,
    OV_J2K_CODING_VERTICALLY_CAUSAL      = 4
} OvJ2kCodingOption;

/* Code-block style bits as written in the codestream. */
typedef enum OvJ2kCodeBlockStyle {
    OV_J2K_CBSTYLE_BYPASS                  = 0x01,
    OV_J2K_CBSTYLE_RESET                   = 0x02,
    OV_J2K_CBSTYLE_TERMALL                 = 0x04,
    OV_J2K_CBSTYLE_VERTICALLY_CAUSAL       = 0x08,
    OV_J2K_CBSTYLE_PREDICTABLE_TERMINATION = 0x10,
    OV_J2K_CBSTYLE_SEGMENTATION_SYMBOLS    = 0x20
} OvJ2kCodeBlockStyle;

/* Bit 8: vertical high-pass, bit 9: horizontal high-pass. */
typedef enum OvJ2kBandOrientation {
    OV_J2K_BAND_LL = 0,
    OV_J2K_BAND_LH = 0x100,
    OV_J2K_BAND_HL = 0x200,
    OV_J2K_BAND_HH = 0x300
} OvJ2kBandOrientation;

typedef enum OvJ2kEnumColorSpace {
    OV_J2K_ENUMCS_AUTO      = -1, /* greyscale for one channel, else sRGB */
    OV_J2K_ENUMCS_SRGB      = 16,
    OV_J2K_ENUMCS_GREYSCALE = 17,
    OV_J2K_ENUMCS_SYCC      = 18
} OvJ2kEnumColorSpace;

typedef enum OvJ2kRawColorSpace {
    OV_J2K_RAW_CS_RGB_PACKED = 19,
    OV_J2K_RAW_CS_BGR_PACKED = 20,
    OV_J2K_RAW_CS_RGB        = 21, /* default */
    OV_J2K_RAW_CS_BGR        = 22
} OvJ2kRawColorSpace;

typedef enum OvJ2kRawEndianness {
    OV_J2K_ENDIAN_DEFAULT = 0, /* host order */
    OV_J2K_ENDIAN_LITTLE  = 1, /* same as host order */
    OV_J2K_ENDIAN_BIG     = 2  /* 16-bit samples byte-swapped */
} OvJ2kRawEndianness;

typedef enum OvJ2kJpegMode {
    OV_J2K_JPEG_QUALITY   = 0,
    OV_J2K_JPEG_MAX_SIZE  = 1,
    OV_J2K_JPEG_MIN_RATIO = 2
} OvJ2kJpegMode;

typedef enum OvJ2kPadLocation {
    OV_J2K_PAD_CENTER = 0,
    OV_J2K_PAD_RIGHT  = 1,
    OV_J2K_PAD_LEFT   = 2,
    OV_J2K_PAD_BOTTOM = 3,
    OV_J2K_PAD_TOP    = 4
} OvJ2kPadLocation;

typedef enum OvJ2kResizeMethod {
    OV_J2K_RESIZE_FIT_PAD = -1,
    OV_J2K_RESIZE_FIT     = -2,
    OV_J2K_RESIZE_STRETCH = 0
} OvJ2kResizeMethod;

typedef enum OvJ2kInternalOption {
    OV_J2K_OPTION_FIXED_POINT = 1,
    OV_J2K_OPTION_THREADS     = 4,
    OV_J2K_OPTION_KEEP_INPUT  = 5,
    OV_J2K_OPTION_INVERT      = 6
} OvJ2kInternalOption;

typedef enum OvJ2kArithmetic {
    OV_J2K_ARITH_DEFAULT = -1, /* same as floating point */
    OV_J2K_ARITH_FLOAT   = 0,
    OV_J2K_ARITH_FIXED16 = 1
} OvJ2kArithmetic;

typedef enum OvJ2kInvertMode {
    OV_J2K_INVERT_AUTO  = 0,
    OV_J2K_INVERT_ON    = 1,
    OV_J2K_INVERT_NEVER = 2
} OvJ2kInvertMode;

/* Header option bits. */
typedef enum OvJ2kHeaderOption {
    OV_J2K_HEADER_OMIT_MAIN = 0x1,
    OV_J2K_HEADER_OMIT_EOC  = 0x2
} OvJ2kHeaderOption;

typedef enum OvJ2kRoiShape {
    OV_J2K_ROI_RECTANGLE = 0,
    OV_J2K_ROI_ELLIPSE   = 1
} OvJ2kRoiShape;

typedef enum OvJ2kLayerTargetKind {
    OV_J2K_TARGET_RATIO   = 0,
    OV_J2K_TARGET_BITRATE = 1,
    OV_J2K_TARGET_SIZE    = 2,
    OV_J2K_TARGET_PSNR    = 3
} OvJ2kLayerTargetKind;

typedef enum OvJ2kErrorHandling {
    OV_J2K_ERRORS_TOLERANT = 0,
    OV_J2K_ERRORS_STRICT   = 1  /* default */
} OvJ2kErrorHandling;

typedef enum OvJ2kDecoderStatus {
    OV_J2K_DECODER_OK           = 0,
    OV_J2K_DECODER_DATA_DAMAGED = 1, /* damaged or truncated data tolerated */
    OV_J2K_DECODER_DATA_LOST    = 2  /* tile-part missing or bad segmentation symbol */
} OvJ2kDecoderStatus;

typedef enum OvJ2kStreamStatus {
    OV_J2K_STREAM_IDLE = 0,
    OV_J2K_STREAM_MORE = 1,
    OV_J2K_STREAM_DONE = 2
} OvJ2kStreamStatus;

typedef enum OvJ2kDecodeKind {
    OV_J2K_DECODE_NORMAL          = 0,
    OV_J2K_DECODE_LOCATE_PRECINCT = 4,
    OV_J2K_DECODE_JPIP_CACHE      = 5
} OvJ2kDecodeKind;

typedef enum OvJ2kParseMode {
    OV_J2K_PARSE_DECODE              = 0,
    OV_J2K_PARSE_TRANSCODE           = 1,
    OV_J2K_PARSE_HEADER_INFO         = 2,
    OV_J2K_PARSE_PROGRESSION_INFO    = 3,
    OV_J2K_PARSE_PRECINCTS_IN_REGION = 6
} OvJ2kParseMode;

typedef enum OvJ2kDownsampledOutput {
    OV_J2K_DOWNSAMPLED_PLANAR      = 8,
    OV_J2K_DOWNSAMPLED_INTERLEAVED = 16
} OvJ2kDownsampledOutput;

/* Codec object flag bits. */
typedef enum OvJ2kCodecFlags {
    OV_J2K_FLAG_INPUT_MAPPED  = 0x1,
    OV_J2K_FLAG_OUTPUT_DIRECT = 0x2,
    OV_J2K_FLAG_TILE_TO_FILE  = 0x8
} OvJ2kCodecFlags;

typedef enum OvJ2kMetadataKind {
    OV_J2K_METADATA_IPR       = 1,
    OV_J2K_METADATA_UUID      = 2,
    OV_J2K_METADATA_UUID_INFO = 3,
    OV_J2K_METADATA_URL       = 4,
    OV_J2K_METADATA_XML       = 5
} OvJ2kMetadataKind;

typedef enum OvJ2kResolutionUnit {
    OV_J2K_RES_UNIT_NONE = 1,
    OV_J2K_RES_UNIT_INCH = 2,
    OV_J2K_RES_UNIT_CM   = 3
} OvJ2kResolutionUnit;

typedef enum OvJ2kCommentRegistration {
    OV_J2K_COMMENT_BINARY = 0,
    OV_J2K_COMMENT_LATIN  = 1
} OvJ2kCommentRegistration;

typedef enum OvJ2kDicomStyle {
    OV_J2K_DCM_STYLE_DEFAULT       = 0,
    OV_J2K_DCM_STYLE_VR_OPTION     = 1,
    OV_J2K_DCM_STYLE_ENDIAN_OPTION = 2
} OvJ2kDicomStyle;

/* ---- Constants ---- */

#define OV_J2K_HANDLE_MAGIC          UINT64_C(0x452a22eb) /* first word of a live object */
#define OV_J2K_BLOCK_LIVE            UINT32_C(0x72245c6a) /* tracked block allocated */
#define OV_J2K_BLOCK_FREED           UINT32_C(0x4ff34c52) /* tracked block released */
#define OV_J2K_STACK_SENTINEL        0x10001              /* keys of an option stack head */
#define OV_J2K_ANY                   (-1)                 /* any tile, component, layer or channel */
#define OV_J2K_REGION_END            UINT64_C(0x7fffffff) /* default right/bottom decode edge */
#define OV_J2K_LEVEL_FULL            1                    /* decode level keeping everything */
#define OV_J2K_VERSION_NUMBER        UINT64_C(3200000)
#define OV_J2K_PROFILE_KEEP_CODED    UINT64_C(0x1)        /* skip restricted-ICC conversion */
#define OV_J2K_JPEG_LOSSLESS         (-1)                 /* JPEG quality selecting lossless */
#define OV_J2K_JPEG_QUALITY_DEFAULT  75
#define OV_J2K_SIZE_FROM_ASPECT      (-1)                 /* size derived from aspect ratio */
#define OV_J2K_TILEPART_SINGLE       0                    /* one tile-part per tile */
#define OV_J2K_TARGET_UNSET          (-1.0)               /* layer rate target not given */
#define OV_J2K_TARGET_LOSSLESS       (-2.0)               /* layer rate target: no truncation */
#define OV_J2K_RD_SLOPE_AUTO         (-1.0)               /* layer slope not given */
#define OV_J2K_RSIZ_PART2_MCT        0x8100               /* Rsiz with wavelet MCT */
#define OV_J2K_TAGTREE_INFINITY      0x7fffffff
#define OV_J2K_CALLBACK_RELEASE      0                    /* library frees the piece */
#define OV_J2K_CALLBACK_KEEP         1                    /* caller keeps the piece */

/* ---- Callback types ---- */

/* Allocation for the memory manager and the output-buffer allocator. */
typedef void* (*OvJ2kMallocFunc)(void* context, size_t size);
/* Release counterpart of OvJ2kMallocFunc. */
typedef void (*OvJ2kFreeFunc)(void* context, void* block);
/* Polled while coding; non-zero cancels the call. May run on worker threads. */
typedef int (*OvJ2kAbortCallback)(void* context);
/* Called after each encoded tile with the percentage of tiles done. */
typedef void (*OvJ2kProgressCallback)(void* context, int percent);
/* Reserved callback slot; stored, never called. */
typedef void (*OvJ2kReservedCallback)(void);
/* Receives each finished output piece; returns OV_J2K_CALLBACK_RELEASE or _KEEP. */
typedef int (*OvJ2kOutputCallback)(void* context, unsigned char* data, size_t length);

/* ---- Life cycle, callbacks, memory, internal options and resets ---- */

/* Creates a codec object using the standard allocator. */
OV_J2K_API OvJ2kStatus ov_j2k_create(CodecHandle** out);
/* Creates a codec object whose memory comes from the given allocator pair. */
OV_J2K_API OvJ2kStatus ov_j2k_create_with_memory_manager(CodecHandle** out, void* user_context,
                                                         OvJ2kMallocFunc mem_alloc,
                                                         OvJ2kFreeFunc mem_free);
/* Destroys the object and every block it still tracks. */
OV_J2K_API OvJ2kStatus ov_j2k_destroy(CodecHandle* h);
/* Registers the cancel poll, the progress report and three reserved slots. */
OV_J2K_API OvJ2kStatus ov_j2k_register_callbacks(CodecHandle* h, OvJ2kAbortCallback abort_poll,
                                                 OvJ2kReservedCallback reserved_1,
                                                 OvJ2kReservedCallback reserved_2,
                                                 OvJ2kProgressCallback progress,
                                                 OvJ2kReservedCallback reserved_3);
/* Releases a buffer handed out by the library; NULL is ignored. */
OV_J2K_API OvJ2kStatus ov_j2k_free(CodecHandle* h, void* block);
/* Sets the allocator for output buffers (both NULL: context 0 tracked, 1 memory manager). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_memory_callback(CodecHandle* h, void* context,
                                                         OvJ2kMallocFunc alloc,
                                                         OvJ2kFreeFunc release);
/* Sets an OvJ2kInternalOption (arithmetic, threads, keep input, invert). */
OV_J2K_API OvJ2kStatus ov_j2k_set_internal_option(CodecHandle* h, int32_t option, int32_t value);
/* Reports the library version number and text (text buffer of at least 46 bytes). */
OV_J2K_API OvJ2kStatus ov_j2k_get_library_version(uint64_t* number, char* text, size_t text_size);
/* Restores the input and decoding defaults. */
OV_J2K_API OvJ2kStatus ov_j2k_input_reset_options(CodecHandle* h);
/* Restores the output, encoder and region-of-interest defaults. */
OV_J2K_API OvJ2kStatus ov_j2k_output_reset_options(CodecHandle* h);
/* Restores every default of the object. */
OV_J2K_API OvJ2kStatus ov_j2k_reset_all_options(CodecHandle* h);

/* ---- Input set-up ---- */

/* Sets an input image held in memory; its type is detected from the data. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image(CodecHandle* h, const unsigned char* data,
                                              size_t length);
/* Same as ov_j2k_set_input_image with a 64-bit length. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image64(CodecHandle* h, const unsigned char* data,
                                                uint64_t length);
/* Sets an input image in memory with an explicit OvJ2kImageType. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_type(CodecHandle* h, int32_t type,
                                                   const unsigned char* data, size_t length);
/* Sets an input image read from a file. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file(CodecHandle* h, const char* path);
/* Second form of the file input; takes the same byte-string file name. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file_w(CodecHandle* h, const char* path);
/* Sets an input image read from a file with an explicit OvJ2kImageType. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file_type(CodecHandle* h, const char* path,
                                                        int32_t type);
/* Sets raw samples from memory; bits is the total over all channels, negative if signed. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw(CodecHandle* h, const unsigned char* data,
                                                  uint64_t rows, uint64_t cols,
                                                  uint64_t channels, int32_t bits,
                                                  uint8_t interleaved);
/* Sets raw samples from memory with an OvJ2kRawColorSpace. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw_cs(CodecHandle* h, const unsigned char* data,
                                                     uint64_t rows, uint64_t cols,
                                                     uint64_t channels, int32_t bits,
                                                     int32_t color_space, uint8_t interleaved);
/* Sets raw samples from memory with separate container and precision totals. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw_ex(CodecHandle* h, const unsigned char* data,
                                                     uint64_t rows, uint64_t cols,
                                                     uint64_t channels, int32_t container_bits,
                                                     int32_t precision_bits, uint8_t interleaved);
/* As _raw_ex, with the most significant bit position and a masking flag per sample. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw_extended(CodecHandle* h,
                                                           const unsigned char* data,
                                                           uint64_t rows, uint64_t cols,
                                                           uint64_t channels,
                                                           int32_t container_bits,
                                                           int32_t precision_bits, int32_t msb,
                                                           uint8_t interleaved, uint8_t flag);
/* Describes a raw layout without samples (before adding channels or regions). */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_raw_information(CodecHandle* h, uint64_t rows,
                                                        uint64_t cols, uint64_t channels,
                                                        int32_t bits, uint8_t interleaved);
/* Describes a raw layout with separate container and precision totals. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_raw_information_ex(CodecHandle* h, uint64_t rows,
                                                           uint64_t cols, uint64_t channels,
                                                           int32_t container_bits,
                                                           int32_t precision_bits,
                                                           uint8_t interleaved);
/* Sets raw samples from a file, mapped and read tile by tile. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file_raw(CodecHandle* h, const char* path,
                                                       uint64_t rows, uint64_t cols,
                                                       uint64_t channels, int32_t bits,
                                                       uint8_t interleaved);
/* Raw file input with separate container and precision totals. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file_raw_ex(CodecHandle* h, const char* path,
                                                          uint64_t rows, uint64_t cols,
                                                          uint64_t channels,
                                                          int32_t container_bits,
                                                          int32_t precision_bits,
                                                          uint8_t interleaved);
/* Raw file input with the most significant bit position and a masking flag. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file_raw_extended(CodecHandle* h,
                                                                const char* path, uint64_t rows,
                                                                uint64_t cols, uint64_t channels,
                                                                int32_t container_bits,
                                                                int32_t precision_bits,
                                                                int32_t msb, uint8_t interleaved,
                                                                uint8_t flag);
/* Copies the samples of one channel of a described raw layout. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw_channel(CodecHandle* h, uint32_t channel,
                                                          const unsigned char* data, size_t size);
/* Sets the bit depth of one raw channel (negative for signed samples). */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_raw_channel_bpp(CodecHandle* h, uint32_t channel,
                                                        int32_t bpp);
/* Sets the vertical and horizontal subsampling of one raw channel. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_raw_channel_subsampling(CodecHandle* h,
                                                                uint32_t channel,
                                                                uint32_t y_factor,
                                                                uint32_t x_factor);
/* Adds a region of raw samples at (row, col) to a described raw layout. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw_region(CodecHandle* h, uint64_t row,
                                                         uint64_t col, uint64_t height,
                                                         uint64_t width, uint64_t channels,
                                                         const unsigned char* data,
                                                         uint8_t interleaved);
/* Sets the OvJ2kRawEndianness of raw input samples. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_raw_endianness(CodecHandle* h, uint32_t endianness);
/* Takes one channel from a single-channel image in memory. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_channel(CodecHandle* h, uint32_t channel,
                                                      const unsigned char* data, size_t length);
/* Takes one channel from a single-channel image file. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_channel_file(CodecHandle* h, uint32_t channel,
                                                           const char* path);
/* Takes channels first..last from an image in memory. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_channel_range(CodecHandle* h, uint32_t first,
                                                            uint32_t last,
                                                            const unsigned char* data,
                                                            size_t length);
/* Takes channels first..last from an image file. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_channel_range_file(CodecHandle* h,
                                                                 uint32_t first, uint32_t last,
                                                                 const char* path);
/* Adds an image in memory as a region at (row, col). */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_region(CodecHandle* h, uint64_t row, uint64_t col,
                                                     const unsigned char* data, size_t length);
/* Adds an image file as a region at (row, col). */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_region_file(CodecHandle* h, uint64_t row,
                                                          uint64_t col, const char* path);

/* ---- Decoding controls ---- */

/* Decodes only channels first .. end - 1. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_selected_channel_range(CodecHandle* h,
                                                                   uint32_t first,
                                                                   uint32_t end);
/* Decodes only one channel. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_selected_channel(CodecHandle* h, uint32_t channel);
/* Sets the decode level of the outermost progression loop (1 = all). */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_progression_level(CodecHandle* h, int32_t level);
/* Sets the resolution level (1 = full); non-zero option keeps the full image size. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_resolution_level(CodecHandle* h, int32_t level,
                                                             uint32_t option);
/* Sets the quality level (1 = all layers). */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_quality_level(CodecHandle* h, int32_t level);
/* Sets the colour (component) level and the component-transform override. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_color_level(CodecHandle* h, int32_t level,
                                                        int32_t option);
/* Sets the multi-component transform level and its option. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_mct_resolution_level(CodecHandle* h, int32_t level,
                                                                 uint32_t option);
/* Sets the decode region [x0, x1) x [y0, y1) on the image. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_region_level(CodecHandle* h, uint64_t x0,
                                                         uint64_t y0, uint64_t x1, uint64_t y1);
/* Decodes only one tile. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_selected_tile(CodecHandle* h, int32_t tile);
/* Selects the DICOM frame to decode (-1 = all). */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_dcm_frame_index(CodecHandle* h, int32_t index);
/* Accepted for compatibility; has no effect. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_rvalue(CodecHandle* h);
/* Sets the OvJ2kErrorHandling mode for damaged codestreams. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_error_handling(CodecHandle* h, uint32_t mode);
/* Reports the OvJ2kDecoderStatus of the last decode. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_decoder_status(CodecHandle* h, uint64_t* status);
/* Sets the JP2 colour-profile option bits (OV_J2K_PROFILE_KEEP_CODED). */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_jp2_color_profile_option(CodecHandle* h,
                                                                 uint64_t option);

/* ---- Output type and output retrieval ---- */

/* Chooses the OvJ2kImageType of the output. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_type(CodecHandle* h, int32_t type);
/* Produces the output; *buffer NULL hands over a library buffer, else *length is capacity. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image(CodecHandle* h, unsigned char** buffer,
                                               size_t* length);
/* Same as ov_j2k_get_output_image with a 64-bit length. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image64(CodecHandle* h, unsigned char** buffer,
                                                 uint64_t* length);
/* Sets the output type and produces the output into a library buffer. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_type(CodecHandle* h, int32_t type,
                                                    unsigned char** buffer, size_t* length);
/* Sets the output type and produces the output (64-bit capacity in, length out). */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_type64(CodecHandle* h, int32_t type,
                                                      unsigned char** buffer, uint64_t* length);
/* Writes the output to a file. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_file(CodecHandle* h, const char* path);
/* Sets the output type and writes the output to a file. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_file_type(CodecHandle* h, const char* path,
                                                         int32_t type);
/* Produces raw pixels and reports their layout. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_raw(CodecHandle* h, unsigned char** buffer,
                                                   size_t* length, uint64_t* rows,
                                                   uint64_t* cols, uint64_t* channels,
                                                   int32_t* bits, uint8_t interleaved);
/* Produces raw pixels with a chosen container total (0 = byte-aligned). */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_raw_ex(CodecHandle* h, unsigned char** buffer,
                                                      size_t* length, uint64_t* rows,
                                                      uint64_t* cols, uint64_t* channels,
                                                      int32_t* bits, int32_t bits_word,
                                                      uint8_t interleaved);
/* Writes raw pixels to a file and reports their layout. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_file_raw(CodecHandle* h, const char* path,
                                                        uint64_t* rows, uint64_t* cols,
                                                        uint64_t* channels, int32_t* bits,
                                                        uint8_t interleaved);
/* Produces the lowest wavelet band after the given number of levels as raw pixels. */
OV_J2K_API OvJ2kStatus ov_j2k_get_downsampled_image_raw(CodecHandle* h, unsigned char** buffer,
                                                        size_t* length, uint64_t* rows,
                                                        uint64_t* cols, uint64_t* channels,
                                                        int32_t* bits, uint8_t interleaved,
                                                        int32_t levels);
/* Produces the decoder's working samples; type receives one of the INTERNAL types. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_internal_raw(CodecHandle* h,
                                                            unsigned char** buffer,
                                                            size_t* length, uint64_t* rows,
                                                            uint64_t* cols, uint64_t* channels,
                                                            uint8_t* precision, int32_t* type);
/* Produces the output through an output function that receives each finished piece. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_by_callback(CodecHandle* h,
                                                           OvJ2kOutputCallback function,
                                                           void* context);
/* Produces the next quality layer; status receives an OvJ2kStreamStatus. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_j2k_tile_part(CodecHandle* h,
                                                             unsigned char** buffer,
                                                             size_t* length, int32_t* status);
/* Reports the OvJ2kStreamStatus of layer streaming. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_j2k_encoder_status(CodecHandle* h, int32_t* status);

/* ---- Encoder options: rates and layers ---- */

/* Sets the compression ratio of the last layer. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_ratio(CodecHandle* h, float ratio);
/* Sets the bit rate (bits per pixel) of the last layer. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_bitrate(CodecHandle* h, float bits_per_pixel);
/* Sets the byte size of the last layer. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_filesize(CodecHandle* h, uint32_t bytes);
/* Sets the PSNR (dB) of the last layer. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_psnr(CodecHandle* h, float db);
/* Sets the compression ratio of a layer in one tile (-1 = every tile). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_ratio_ex(CodecHandle* h, int32_t tile,
                                                            int32_t layer, float ratio);
/* Sets the compression ratio of a layer. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_ratio(CodecHandle* h, int32_t layer,
                                                         float ratio);
/* Sets the bit rate of a layer in one tile. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_bitrate_ex(CodecHandle* h, int32_t tile,
                                                              int32_t layer,
                                                              float bits_per_pixel);
/* Sets the bit rate of a layer. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_bitrate(CodecHandle* h, int32_t layer,
                                                           float bits_per_pixel);
/* Sets the byte size of a layer in one tile. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_size_ex(CodecHandle* h, int32_t tile,
                                                           int32_t layer, uint64_t bytes);
/* Sets the byte size of a layer. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_size(CodecHandle* h, int32_t layer,
                                                        uint64_t bytes);
/* Sets the PSNR of a layer in one tile. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_psnr_ex(CodecHandle* h, int32_t tile,
                                                           int32_t layer, float db);
/* Sets the PSNR of a layer. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_psnr(CodecHandle* h, int32_t layer,
                                                        float db);
/* Sets the rate-distortion slope threshold of a layer (tile accepted, not used). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_rd_slope_ex(CodecHandle* h, int32_t tile,
                                                               int32_t layer, float slope);
/* Sets the rate-distortion slope threshold of a layer. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_rd_slope(CodecHandle* h, int32_t layer,
                                                            float slope);
/* Accepted for compatibility; sets no layer's slope. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_rd_slope(CodecHandle* h, float slope);
/* Reports the rate-distortion slope of a layer. */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_j2k_layer_rd_slope(CodecHandle* h, int32_t layer,
                                                            float* slope);
/* Sets the number of quality layers (1..65535). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layers(CodecHandle* h, int32_t count);
/* Chooses whether the main header and the end marker are written (low byte 0 omits). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_header_option(CodecHandle* h, int32_t main_header,
                                                           int32_t eoc);
/* Accepted for compatibility; has no effect. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tolerance(CodecHandle* h);
/* Accepted for compatibility; has no effect. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_lambda(CodecHandle* h);
/* Sets the wavelet and level count for a tile and component (-1 levels = derived). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_xform_ex(CodecHandle* h, int32_t tile,
                                                      int32_t component, int32_t wavelet,
                                                      int32_t levels);
/* Sets the wavelet and level count. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_xform(CodecHandle* h, int32_t wavelet,
                                                   int32_t levels);
/* Reports the PSNR estimate of an encoded layer (-1 = last layer). */
OV_J2K_API OvJ2kStatus ov_j2k_get_output_j2k_layer_psnr_estimate(CodecHandle* h, int32_t layer,
                                                                 float* psnr);

/* ---- Encoder options: coding ---- */

/* Enables the wavelet transform across components. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_wavelet_mct(CodecHandle* h, int32_t mode,
                                                         int32_t levels,
                                                         int32_t collection_size);
/* Switches the component transform on or off for a tile. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_color_xform_ex(CodecHandle* h, int32_t tile,
                                                            int32_t on);
/* Switches the component transform on or off. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_color_xform(CodecHandle* h, int32_t on);
/* Sets the OvJ2kQuantStyle for a tile and component. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_quantization_ex(CodecHandle* h, int32_t tile,
                                                             int32_t component, int32_t style);
/* Sets the OvJ2kQuantStyle for a component. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_channel_quantization(CodecHandle* h,
                                                                  int32_t component,
                                                                  int32_t style);
/* Sets the quantisation style from a legacy option code. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_quant_options(CodecHandle* h, int32_t code);
/* Sets the quantiser bin-width scale for a tile and component. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_quantization_binwidth_scale_ex(CodecHandle* h,
                                                                            int32_t tile,
                                                                            int32_t component,
                                                                            float scale);
/* Sets the quantiser bin-width scale. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_quantization_binwidth_scale(CodecHandle* h,
                                                                         float scale);
/* Sets the predictor offset for a tile. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_coding_predictor_offset_ex(CodecHandle* h,
                                                                        int32_t tile,
                                                                        int32_t offset);
/* Sets the predictor offset. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_coding_predictor_offset(CodecHandle* h,
                                                                     int32_t offset);
/* Sets the guard bits (0..7) for a tile and component. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_guard_bits_ex(CodecHandle* h, int32_t tile,
                                                           int32_t component, int32_t bits);
/* Sets the guard bits (0..7). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_guard_bits(CodecHandle* h, int32_t bits);
/* Sets the OvJ2kProgressionOrder (-1 = encoder default). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_progression_order(CodecHandle* h, int32_t order);
/* Sets the code-block size exponents for a tile and component. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_codeblock_size_ex(CodecHandle* h, int32_t tile,
                                                               int32_t component,
                                                               int32_t height_exponent,
                                                               int32_t width_exponent);
/* Sets the code-block size exponents (2..10 each, sum at most 12). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_codeblock_size(CodecHandle* h,
                                                            int32_t height_exponent,
                                                            int32_t width_exponent);
/* Sets the precinct size exponents of a resolution for a tile and component. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_precinct_size_ex(CodecHandle* h, int32_t tile,
                                                              int32_t component,
                                                              uint32_t resolution, uint32_t ppy,
                                                              uint32_t ppx);
/* Sets the precinct size exponents of a resolution for a component. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_channel_precinct_size(CodecHandle* h,
                                                                   int32_t component,
                                                                   uint32_t resolution,
                                                                   uint32_t ppy, uint32_t ppx);
/* Sets SOP, EPH and segmentation symbols for a tile and component. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_error_resilience_ex(CodecHandle* h, int32_t tile,
                                                                 int32_t component, uint8_t sop,
                                                                 uint8_t eph,
                                                                 uint8_t segmentation_symbols);
/* Sets SOP, EPH and segmentation symbols. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_error_resilience(CodecHandle* h, uint8_t sop,
                                                              uint8_t eph,
                                                              uint8_t segmentation_symbols);
/* Sets an OvJ2kCodingOption to 0 or 1 for a tile and component. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_arithmetic_coding_option_ex(CodecHandle* h,
                                                                         int32_t tile,
                                                                         int32_t component,
                                                                         int32_t option,
                                                                         int32_t value);
/* Sets an OvJ2kCodingOption to 0 or 1. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_arithmetic_coding_option(CodecHandle* h,
                                                                      int32_t option,
                                                                      int32_t value);
/* Sets the context-reset coding option. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_coding_style(CodecHandle* h, int32_t value);
/* Sets the nominal tile size (0 = image size). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_size(CodecHandle* h, uint64_t width,
                                                       uint64_t height);
/* Sets the tile grid offset. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_offset(CodecHandle* h, uint64_t x,
                                                         uint64_t y);
/* Sets the image offset on the reference grid. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_image_offset(CodecHandle* h, uint64_t x,
                                                          uint64_t y);
/* Writes tile-part length markers (TLM). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_toc(CodecHandle* h);
/* Writes packet length markers (PLT) in a tile. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_data_toc_ex(CodecHandle* h, int32_t tile,
                                                              int32_t on);
/* Writes packet length markers (PLT) in every tile. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_data_toc(CodecHandle* h);
/* Sets the tile-partition depth (0..4). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_partition_depth(CodecHandle* h,
                                                                  int32_t depth);
/* Adds a comment with an OvJ2kCommentRegistration (tile -1 = main header). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_add_comment(CodecHandle* h,
                                                         const unsigned char* data,
                                                         uint32_t registration, size_t length,
                                                         int32_t tile);
/* Removes every comment and drops the input's comments from rewrites. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_clear_comments(CodecHandle* h);
/* Sets the registration offsets of a component. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_component_registration(CodecHandle* h,
                                                                    uint32_t component,
                                                                    uint16_t xcrg,
                                                                    uint16_t ycrg);
/* Sets a quantiser weight for a level and OvJ2kBandOrientation (-1 = any band). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_transform_weight(CodecHandle* h, int32_t tile,
                                                              int32_t component, uint32_t level,
                                                              int32_t orientation,
                                                              float weight);

/* ---- Region of interest ---- */

/* Removes the region-of-interest mask. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_clear_roi(CodecHandle* h);
/* Builds the mask from an image in memory of the input's size. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_from_image(CodecHandle* h,
                                                            const unsigned char* data,
                                                            size_t length);
/* Builds the mask from an image in memory with an explicit OvJ2kImageType. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_from_image_type(CodecHandle* h,
                                                                 const unsigned char* data,
                                                                 size_t length, int32_t type);
/* Builds the mask from raw samples (non-zero = inside). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_from_image_raw(CodecHandle* h,
                                                                const unsigned char* data,
                                                                uint64_t rows, uint64_t cols,
                                                                int32_t bits, int32_t flag);
/* Builds the mask from an image file. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_from_file(CodecHandle* h, const char* path);
/* Builds the mask from a raw sample file. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_from_file_raw(CodecHandle* h,
                                                               const char* path, uint64_t rows,
                                                               uint64_t cols, int32_t bits,
                                                               int32_t flag);
/* Draws an OvJ2kRoiShape into the mask. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_add_shape(CodecHandle* h, int32_t shape,
                                                           int64_t x, int64_t y,
                                                           uint64_t width, uint64_t height);

/* ---- JP2, common output and DICOM options ---- */

/* Adds a JP2 metadata box of an OvJ2kMetadataKind (UUID boxes need a 16-byte UUID). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jp2_add_metadata_box(CodecHandle* h, int32_t kind,
                                                              const unsigned char* data,
                                                              size_t length,
                                                              const unsigned char* uuid,
                                                              size_t uuid_length);
/* Adds a JP2 UUID-info box from a list of 16-byte UUIDs and a URL. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jp2_add_UUIDInfo_box(CodecHandle* h,
                                                              const unsigned char* uuid_list,
                                                              uint32_t uuid_count,
                                                              const char* url,
                                                              size_t url_length);
/* Sets the OvJ2kEnumColorSpace written to JP2 output. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_enum_colorspace(CodecHandle* h, int32_t value);
/* Sets the restricted ICC profile written to JP2 output. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jp2_restricted_ICCProfile(CodecHandle* h,
                                                                   const unsigned char* data,
                                                                   size_t length);
/* Sets the JPEG quality (-1 = lossless). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jpg_options(CodecHandle* h, int32_t quality);
/* Limits the JPEG output size in bytes. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jpg_max_size(CodecHandle* h, int64_t bytes);
/* Requires a minimum JPEG compression ratio. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jpg_min_ratio(CodecHandle* h, int32_t ratio);
/* Sets the OvJ2kRawEndianness of raw output samples. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_raw_endianness(CodecHandle* h, uint32_t endianness);
/* Rotates the output by a multiple of 90 degrees (clockwise). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_geometry_rotation(CodecHandle* h,
                                                               int32_t degrees);
/* Sets the output size and OvJ2kResizeMethod (-1 derives a side from the aspect). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_image_size(CodecHandle* h, int64_t rows,
                                                        int64_t cols, int32_t method);
/* Sets the padding value of a channel (-1 = every channel). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_padding_value(CodecHandle* h, int32_t channel,
                                                           int32_t value);
/* Sets the horizontal and vertical OvJ2kPadLocation. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_padding_location(CodecHandle* h,
                                                              int32_t horizontal,
                                                              int32_t vertical);
/* Sets the output bit depth of a channel (-1 = every channel). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_bit_depth(CodecHandle* h, int32_t channel,
                                                       int32_t bits);
/* Sets the display window used to reduce bit depth (width 0 = automatic). */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_bit_depth_scaling_parameters(CodecHandle* h,
                                                                          int32_t channel,
                                                                          int32_t mode,
                                                                          float width,
                                                                          float center);
/* Sets the capture resolution in dots per inch. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_capture_dpi(CodecHandle* h, uint64_t x,
                                                         uint64_t y);
/* Sets the OvJ2kDicomStyle of DICOM output. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_style(CodecHandle* h, int32_t style);
/* Sets the JPIP URL of DICOM output; the text is not copied and must outlive the output. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_jpip_url(CodecHandle* h, const char* url);
/* Chooses whether DICOM output copies private groups of the input. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_copy_private_groups(CodecHandle* h,
                                                                 int32_t value);
/* Chooses whether DICOM output reduces extra bit depth. */
OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_reduce_extra_bit_depth(CodecHandle* h,
                                                                    int32_t value);

/* ---- Inspection getters ---- */

/* Reports the input's width, height, total bit depth and channel count. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_image_info(CodecHandle* h, uint64_t* cols,
                                                   uint64_t* rows, int32_t* bits,
                                                   uint64_t* channels);
/* Reports the OvJ2kImageType of the input. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_type(CodecHandle* h, int32_t* type);
/* Reports the TIFF strip count, strip-offsets position and byte order (1 = big-endian). */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_tif_info(CodecHandle* h, uint32_t* strip_count,
                                                 uint64_t* strip_offsets_position,
                                                 uint32_t* big_endian);
/* Reports the TIFF capture resolution as OvJ2kResolutionUnit and two fractions. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_tif_resolution_info(CodecHandle* h, uint64_t* unit,
                                                            uint64_t* x_numerator,
                                                            uint64_t* x_denominator,
                                                            uint64_t* y_numerator,
                                                            uint64_t* y_denominator);
/* Reports the capture resolution of a BMP, TIFF or JP2 input. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_image_resolution(CodecHandle* h, uint64_t* unit,
                                                         uint64_t* x_numerator,
                                                         uint64_t* x_denominator,
                                                         uint64_t* y_numerator,
                                                         uint64_t* y_denominator);
/* Reports the number of tile-part length entries of the codestream. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_tilepart_count(CodecHandle* h, uint64_t* count);
/* Reports the SOT offset, length and tile of a tile-part. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_tilepart_info(CodecHandle* h, uint32_t index,
                                                          uint64_t* sot_offset,
                                                          uint64_t* length, uint32_t* tile);
/* Reports the number of tile-parts of a codestream input. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_image_tilepart_number(CodecHandle* h,
                                                              uint64_t* count);
/* Reports the SOT offset, length and tile of a tile-part of a codestream input. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_image_tilepart_info(CodecHandle* h, uint32_t index,
                                                            uint64_t* sot_offset,
                                                            uint64_t* length, uint32_t* tile);
/* Reports the number of comments of the codestream. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_num_comments(CodecHandle* h, int32_t* count);
/* Hands out a comment with its registration and tile (-1 = main header). */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_comments(CodecHandle* h, int32_t index,
                                                     unsigned char** data, size_t* length,
                                                     uint32_t* registration, int32_t* tile);
/* Reports the number of JP2 metadata boxes of an OvJ2kMetadataKind. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_jp2_num_metadata_boxes(CodecHandle* h, int32_t kind,
                                                               uint32_t* count);
/* Hands out a JP2 metadata box of a kind; UUID boxes also hand out their UUID. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_jp2_metadata_box(CodecHandle* h, int32_t kind,
                                                         uint32_t index, unsigned char** data,
                                                         size_t* length, unsigned char** uuid,
                                                         size_t* uuid_length);
/* Reports the JP2 OvJ2kEnumColorSpace. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_jp2_enum_colorspace(CodecHandle* h,
                                                            int32_t* colorspace);
/* Hands out the JP2 restricted ICC profile. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_jp2_restricted_ICCProfile(CodecHandle* h,
                                                                  unsigned char** data,
                                                                  size_t* length);
/* Hands out the UUID list (count in entries) and URL of a JP2 UUID-info box. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_jp2_UUIDInfo_box(CodecHandle* h, uint32_t index,
                                                         unsigned char** uuid_list,
                                                         uint32_t* uuid_count, char** url,
                                                         size_t* url_length);
/* Reports progression order, step count, resolutions, layers, channels and step value. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_progression_info(CodecHandle* h,
                                                             int32_t* progression,
                                                             int32_t* steps,
                                                             int32_t* resolutions,
                                                             int32_t* layers,
                                                             uint64_t* channels,
                                                             int32_t* constant,
                                                             int32_t* step_value);
/* Reports the codestream bytes needed to decode up to a progression step. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_progression_byte_count(CodecHandle* h,
                                                                   int32_t step,
                                                                   uint64_t* count);
/* Reports tile offset, tile size and image offset. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_tile_info(CodecHandle* h, uint64_t* tile_offset_x,
                                                      uint64_t* tile_offset_y,
                                                      uint64_t* tile_width,
                                                      uint64_t* tile_height,
                                                      uint64_t* image_offset_x,
                                                      uint64_t* image_offset_y);
/* Reports a tile's size and origin at the current resolution level. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_selected_tile_geometry(CodecHandle* h,
                                                                   uint32_t tile,
                                                                   uint64_t* width,
                                                                   uint64_t* height,
                                                                   uint64_t* x0, uint64_t* y0);
/* Reports the codestream bytes read by the last decode. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_bytes_read(CodecHandle* h, uint64_t* count);
/* Reports the codestream capabilities (Rsiz). */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_capabilities_info(CodecHandle* h,
                                                              uint32_t* capabilities);
/* Reports the number of multi-component collections (tile accepted, not used). */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_mct_num_collections(CodecHandle* h, int32_t tile,
                                                                uint32_t* count);
/* Reports the registration offsets of a component. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_component_registration(CodecHandle* h,
                                                                   uint32_t component,
                                                                   uint16_t* xcrg,
                                                                   uint16_t* ycrg);
/* Reports a channel's bit depth, negative for signed samples. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_channel_bpp(CodecHandle* h, uint32_t channel,
                                                    int32_t* bpp);
/* Same as ov_j2k_get_input_channel_bpp. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_channel_bpp(CodecHandle* h, uint32_t channel,
                                                        int32_t* bpp);
/* Reports a channel's vertical and horizontal subsampling. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_channel_subsampling(CodecHandle* h,
                                                                uint32_t channel,
                                                                uint64_t* vertical,
                                                                uint64_t* horizontal);

/* ---- JPIP data-bins ---- */

/* Hands out the main header data-bin. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_main_header(CodecHandle* h,
                                                             unsigned char** data,
                                                             size_t* length);
/* Hands out a tile header data-bin. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_tile_header(CodecHandle* h, uint32_t tile,
                                                             unsigned char** data,
                                                             size_t* length);
/* Hands out a tile's first tile-part. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_tile_data(CodecHandle* h, uint32_t tile,
                                                           unsigned char** data,
                                                           size_t* length);
/* Hands out a precinct data-bin up to the quality level; complete is 1 when whole. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_precinct_data(CodecHandle* h, uint32_t id,
                                                               unsigned char** data,
                                                               size_t* length,
                                                               uint32_t* complete);
/* Hands out the metadata data-bin (currently always empty). */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_meta_data(CodecHandle* h,
                                                           unsigned char** data,
                                                           size_t* length);
/* Starts a new input from a main header data-bin. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_jpip_main_header(CodecHandle* h,
                                                             const unsigned char* data,
                                                             size_t length);
/* Adds a tile header data-bin (NULL data: empty header). */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_jpip_tile_header(CodecHandle* h, uint32_t tile,
                                                             const unsigned char* data,
                                                             size_t length);
/* Adds or replaces a whole tile-part of a tile. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_jpip_tile_data(CodecHandle* h, uint32_t tile,
                                                           const unsigned char* data,
                                                           size_t length);
/* Adds a precinct data-bin with its completeness flag; shorter data than held is ignored. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_jpip_precinct_data(CodecHandle* h, uint32_t id,
                                                               const unsigned char* data,
                                                               size_t length, uint32_t flag);
/* Accepted for compatibility; has no effect. */
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_jpip_meta_data(CodecHandle* h);
/* Hands out the precinct ids of a tile that meet the decode region. */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_precinct_in_tile_region(CodecHandle* h,
                                                                         uint32_t tile,
                                                                         uint32_t** ids,
                                                                         uint32_t* count);
/* Hands out the indices of the tiles that meet the decode region (count in entries). */
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_tiles_in_region(CodecHandle* h, uint64_t** tiles,
                                                            uint64_t* count);
/* Marks every tile as having new data. */
OV_J2K_API OvJ2kStatus ov_j2k_jpip_reset_new_data_in_tile(CodecHandle* h);
/* Reports 1 when any tile has new data, else 0. */
OV_J2K_API OvJ2kStatus ov_j2k_jpip_image_data_in_image(CodecHandle* h, int32_t* has_new_data);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OV_J2K_H */
