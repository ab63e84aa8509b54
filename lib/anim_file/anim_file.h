/*
 * ".anim" files: frame animations for both displays, and their reader.
 *
 * A file is a 36-byte header, a chunk of named sections (ranges of display frames) and a chunk of
 * frame records, each raw or run-length coded, in RGB888 (blue, green, red bytes) or Gray4 (two
 * pixels a byte, the first in the high nibble). All integers are little-endian, nothing is padded.
 * Section 0 is "default" and covers the whole animation. The reader decodes each frame into the
 * caller's RGB888 buffer; on every display tick anim_file_frame says whether a new image is ready.
 * A section is played once or looped; a switch to another happens at once or when the current range
 * has played to its end.
 *
 * A file is refused ("Load error", tag "AnimFile") when its header, sections or section 0 are wrong,
 * and a section whose range or frame offset lies outside the file cannot be selected. A frame that
 * cannot be read or decoded gives AnimFileFrameFlagError for that tick and is tried again on the next;
 * the error is logged once until a frame loads again (and not at all while another reader's frames
 * fail: one card outage fails every animation at once), and meanwhile the last good frame stays in the
 * output (NoChange with the error after the first), except that a failed RGB888 frame, read straight
 * into the output, leaves it blank rather than torn.
 */
#pragma once

#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_FILE_SIGNATURE "bicycle0"
#define ANIM_FILE_SIGNATURE_SIZE 8U
#define ANIM_FILE_DEFAULT_SECTION "default"

typedef enum {
    AnimFileColorFormatRgb888 = 0,
    AnimFileColorFormatGray4 = 1,
} AnimFileColorFormat;

typedef enum {
    AnimFileFrameEncodingRaw = 0,
    AnimFileFrameEncodingRle = 1,
} AnimFileFrameEncoding;

typedef struct __attribute__((packed)) {
    char signature[ANIM_FILE_SIGNATURE_SIZE];
    uint8_t flags; /* must be 0 */
    uint8_t width;
    uint8_t height;
    uint8_t color_format; /* AnimFileColorFormat */
    uint8_t fps;
    uint16_t max_encoded_length; /* the largest run-length coded body; 0: no coded frames */
    uint8_t _unused;
    uint32_t sections_chunk_length;
    uint32_t frames_chunk_length;
    uint32_t section_count;
    uint32_t file_frame_count;
    uint32_t display_frame_count;
} AnimFileHeader;

static_assert(sizeof(AnimFileHeader) == 36, "the file's header is 36 bytes");

/* One record of the sections chunk: 14 + strlen(name) bytes. */
typedef struct __attribute__((packed)) {
    uint32_t start;            /* first display frame of the range */
    uint32_t end;              /* last display frame, inclusive */
    uint32_t frame_offs;       /* file offset of the frame record on screen at start */
    uint8_t duration_override; /* display frames that first frame stays; 0: its own duration */
    char name[];
} AnimFileSection;

static_assert(sizeof(AnimFileSection) == 13, "a section record is 13 bytes and its name");

typedef struct __attribute__((packed)) {
    uint8_t encoding;        /* AnimFileFrameEncoding */
    uint8_t duration;        /* display frames this frame stays on screen */
    uint16_t encoded_length; /* bytes of the body that follows */
} AnimFileFrameHeader;

static_assert(sizeof(AnimFileFrameHeader) == 4, "a frame header is 4 bytes");

typedef struct {
    size_t width;
    size_t height;
    size_t fps;
    size_t frames;          /* display frames of the whole animation */
    size_t out_buffer_size; /* width x height x 3 */
} AnimFileInfo;

typedef enum __attribute__((packed)) {
    AnimFilePlayFlagNone = 0,
    AnimFilePlayFlagFinishCurrent = 1 << 0, /* hold the switch until the current range has ended */
    AnimFilePlayFlagLoop = 1 << 1,          /* replay the range when it ends */
} AnimFilePlayFlag;

typedef enum __attribute__((packed)) {
    AnimFileFrameFlagNone = 0,
    AnimFileFrameFlagError = 1 << 0,
    AnimFileFrameFlagLast = 1 << 1,              /* the frame just loaded begins at the range's last display frame */
    AnimFileFrameFlagFinished = 1 << 2,          /* the range ended and nothing follows */
    AnimFileFrameFlagLooping = 1 << 3,           /* the range restarted */
    AnimFileFrameFlagSwitchToRequested = 1 << 4, /* a requested range became active */
    AnimFileFrameFlagNoChange = 1 << 5,          /* the image on screen stays */
} AnimFileFrameFlag;

typedef struct {
    AnimFileFrameFlag flags;
    size_t index; /* the display frame index as it stood when the tick began */
} AnimFileFrameInfo;

typedef struct AnimFile AnimFile;

/* Opens and checks the file, then selects "default" with no play flags; NULL when it is refused. */
AnimFile* anim_file_alloc(Storage* storage, const char* path);
/* Closes the file and frees the reader; the output buffer stays the caller's. */
void anim_file_free(AnimFile* anim);

AnimFileInfo anim_file_info(const AnimFile* anim);

/* The output buffer (at least out_buffer_size bytes). Exactly once per reader. */
void anim_file_set_out_buf(AnimFile* anim, uint8_t* buffer);

/* Requests the section of that name (the last record of the name); false when there is none, when
 * the chunk holds more records than the header counts, or when its range or frame offset lies outside
 * the file. */
bool anim_file_set_section(AnimFile* anim, AnimFilePlayFlag play_flags, const char* name);

/* One display tick. */
AnimFileFrameInfo anim_file_frame(AnimFile* anim);

#ifdef __cplusplus
}
#endif
