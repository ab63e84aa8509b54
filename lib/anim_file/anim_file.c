/*
 * Plays animations from a file that stays open: the section records are held in memory, while
 * frames are read one at a time as ticks need them. Opening checks the header, then the sections,
 * then section 0, since each step relies on the one before, and selects the default range. The
 * caller then gives the output buffer once and calls anim_file_frame on each display tick. A
 * section request only moves the cursor or parks a pending range; the tick does the reading and
 * decoding. Readers are independent except for a shared count of failing ones, which limits the
 * error log.
 */
#include "anim_file.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "rle.h"

#define TAG "AnimFile"

#define ANIM_FILE_HEADER_SIZE ((uint32_t)sizeof(AnimFileHeader))
/* The fixed 13 bytes plus the name's terminating 0, so a record with an empty name still takes 14
   bytes. */
#define ANIM_FILE_SECTION_MIN_SIZE ((uint32_t)sizeof(AnimFileSection) + 1U)
/* The unit rle_decompress works in: three bytes for an RGB888 pixel, one byte for a pair of Gray4
   pixels. */
#define ANIM_FILE_RGB888_BLOCK 3U
#define ANIM_FILE_GRAY4_BLOCK 1U

/* A section's numbers copied out of its record, with the play flags of the request. Both frame
   bounds are inclusive, and start_offset is a position in the file, not a frame number. */
typedef struct {
    size_t start;
    size_t end;
    size_t start_offset;
    size_t start_duration_override;
    AnimFilePlayFlag flags;
} AnimFileRange;

/* The reader owns the file, the sections and the encoded and packed buffers; color_buffer belongs
   to the caller. meta stays fixed once the file is open, while seq and start change as the
   animation plays. */
struct AnimFile {
    File* file;
    uint32_t file_size;
    struct {
        AnimFileHeader header;
        AnimFileInfo info;
        uint8_t* sections;
        AnimFileColorFormat color_format;
        size_t packed_size;
    } meta;
    struct {
        uint8_t* encoded_buffer;
        uint8_t* packed_buffer;
        uint8_t* color_buffer;
    } img;
    struct {
        /* This and loaded_file_frame are file offsets of frame records. When they differ, the
           requested record still has to be loaded. */
        size_t requested_file_frame;
        size_t loaded_file_frame;
        AnimFileFrameHeader frame_header;
        size_t disp_frame_idx;
        size_t last_disp_frame;
        /* Display ticks the loaded frame has left, its loading tick included. After a range starts
           and before its first load it holds the duration override, or 0 for the frame's own
           duration. */
        size_t remaining_duration;
        bool range_started; /* the next tick loads the range's first frame, even when it is loaded */
        bool failing;       /* the last load failed (counted in anim_file_failing_readers) */
        /* Events gathered since the last report; a tick that returns them also clears them. */
        AnimFileFrameFlag flags;
    } seq;
    struct {
        AnimFileRange active;
        AnimFileRange pending;
        bool is_pending;
    } start;
};

/* Readers whose frames fail to load now. One outage (the card gone) fails every animation on screen
 * at once: only the first of them says so. */
static uint32_t anim_file_failing_readers = 0;

static void anim_file_load_error(void) {
    kelo_log_print_format(KeloLogLevelError, TAG, "Load error");
}

static bool anim_file_load_header(AnimFile* anim) {
    AnimFileHeader* header = &anim->meta.header;
    if(!storage_file_seek(anim->file, 0, true) ||
       storage_file_read(anim->file, header, sizeof(*header)) != sizeof(*header)) {
        anim_file_load_error();
        return false;
    }
    /* Added in 64 bits because two 32-bit chunk lengths could wrap a 32-bit sum and then match a
       small file's size. */
    uint64_t expected_size =
        (uint64_t)ANIM_FILE_HEADER_SIZE + header->sections_chunk_length + header->frames_chunk_length;
    /* Gray4 rounds down: 5 x 5 is 25 pixels, stored in 12 bytes with the last pixel left out. A 1
       x 1 Gray4 image would store 0 bytes and is refused below. */
    size_t pixels = (size_t)header->width * header->height;
    size_t packed_size =
        header->color_format == AnimFileColorFormatGray4 ? pixels / 2 : pixels * ANIM_FILE_RGB888_BLOCK;
    /* Beyond the format's own rules: players divide by fps, and a frame without a stored pixel has no
     * buffer to decode into. */
    bool ok = memcmp(header->signature, ANIM_FILE_SIGNATURE, ANIM_FILE_SIGNATURE_SIZE) == 0 &&
              header->color_format <= AnimFileColorFormatGray4 && header->flags == 0 && header->section_count != 0 &&
              header->display_frame_count != 0 && header->fps != 0 && packed_size != 0 && expected_size <= UINT32_MAX &&
              storage_file_size(anim->file) == expected_size;
    if(!ok) {
        anim_file_load_error();
        return false;
    }
    anim->file_size = (uint32_t)expected_size;
    anim->meta.color_format = header->color_format;
    anim->meta.packed_size = packed_size;
    anim->meta.info = (AnimFileInfo){
        .width = header->width,
        .height = header->height,
        .fps = header->fps,
        .frames = header->display_frame_count,
        .out_buffer_size = pixels * ANIM_FILE_RGB888_BLOCK,
    };
    return true;
}

static bool anim_file_load_sections(AnimFile* anim) {
    uint32_t length = anim->meta.header.sections_chunk_length;
    /* An empty chunk must stop here, as the check of its last byte would index length - 1. */
    if(length == 0) {
        anim_file_load_error();
        return false;
    }
    anim->meta.sections = malloc(length);
    if(!storage_file_seek(anim->file, ANIM_FILE_HEADER_SIZE, true) ||
       storage_file_read(anim->file, anim->meta.sections, length) != length || anim->meta.sections[length - 1] != 0) {
        anim_file_load_error();
        return false;
    }
    return true;
}

typedef void (*AnimFileSectionVisitor)(const AnimFileSection* section, size_t index, void* context);

/* Hands every record to the visitor; false (logged) when there are more than section_count. The
 * chunk ends in a 0 byte, so every name is terminated inside it. */
static bool anim_file_load_iterate_sections(const AnimFile* anim, AnimFileSectionVisitor visitor, void* context) {
    size_t length = anim->meta.header.sections_chunk_length;
    size_t p = 0;
    size_t i = 0;
    /* A tail shorter than 14 bytes cannot hold a record and is passed over without an error. Each
       name ends inside the chunk, so p never goes past length and the subtraction cannot wrap. */
    while(p < length && length - p >= ANIM_FILE_SECTION_MIN_SIZE) {
        /* Only a surplus of records is an error; fewer than the header counts are accepted. The
           visitor has already seen the earlier records by then. */
        if(i >= anim->meta.header.section_count) {
            anim_file_load_error();
            return false;
        }
        const AnimFileSection* section = (const AnimFileSection*)(anim->meta.sections + p);
        visitor(section, i, context);
        /* A record named "default" takes 14 + 7 = 21 bytes, so the next one starts 21 bytes
           further on. */
        p += ANIM_FILE_SECTION_MIN_SIZE + strlen(section->name);
        i++;
    }
    return true;
}

typedef struct {
    const char* name;
    const AnimFileSection* found;
} AnimFileSectionLookup;

/* The walk has no early exit, so a later record of the same name replaces an earlier match. The
   result points into the reader's sections buffer and lives as long as it does. */
static void anim_file_find_visitor(const AnimFileSection* section, size_t index, void* context) {
    AnimFileSectionLookup* lookup = context;
    if(strcmp(section->name, lookup->name) == 0) lookup->found = section;
}

static void anim_file_first_visitor(const AnimFileSection* section, size_t index, void* context) {
    if(index == 0) *(const AnimFileSection**)context = section;
}

/* Walks the whole chunk to get the first record, so a surplus of records is also caught when the
   file is opened. */
static bool anim_file_check_section_0(const AnimFile* anim) {
    const AnimFileSection* first = NULL;
    const AnimFileHeader* header = &anim->meta.header;
    if(!anim_file_load_iterate_sections(anim, anim_file_first_visitor, &first)) return false;
    /* With a 36-byte header and a single 21-byte section record, the first frame must start at
       offset 57. display_frame_count is not 0 here, so the subtraction cannot wrap. */
    bool ok = first && strcmp(first->name, ANIM_FILE_DEFAULT_SECTION) == 0 && first->start == 0 &&
              first->end == header->display_frame_count - 1 &&
              first->frame_offs == ANIM_FILE_HEADER_SIZE + header->sections_chunk_length;
    if(!ok) anim_file_load_error();
    return ok;
}

/* Only section 0 is checked at open: a range that ends before it starts or lies past the frames would
 * walk outside the frames chunk on every tick. */
static bool anim_file_section_is_valid(const AnimFile* anim, const AnimFileSection* section) {
    const AnimFileHeader* header = &anim->meta.header;
    /* The sum of header and sections length fits in 32 bits, because the header check refused
       larger files. */
    return section->start <= section->end && section->end < header->display_frame_count &&
           section->frame_offs >= ANIM_FILE_HEADER_SIZE + header->sections_chunk_length &&
           section->frame_offs < anim->file_size;
}

/* Moves the cursor to the start of the active range without reading anything. range_started forces
   the load on the next tick: in a range of one frame, the requested offset equals the loaded one
   and would otherwise look like no change. */
static void anim_file_seq_new_active(AnimFile* anim) {
    const AnimFileRange* range = &anim->start.active;
    anim->seq.disp_frame_idx = range->start;
    anim->seq.last_disp_frame = range->end;
    anim->seq.requested_file_frame = range->start_offset;
    anim->seq.remaining_duration = range->start_duration_override;
    anim->seq.range_started = true;
}

/* A new request replaces one still waiting, and one that takes effect at once discards it. */
static void anim_file_start_set_requested(AnimFile* anim, const AnimFileRange* range) {
    /* On the range's last display frame the switch is made at once even with FinishCurrent. After
       a range has finished, ticks return early with NoChange, so a request parked then would not
       be picked up. */
    if((range->flags & AnimFilePlayFlagFinishCurrent) && anim->seq.disp_frame_idx != anim->start.active.end) {
        anim->start.pending = *range;
        anim->start.is_pending = true;
        return;
    }
    anim->start.active = *range;
    anim->start.is_pending = false;
    anim_file_seq_new_active(anim);
    anim->seq.flags |= AnimFileFrameFlagSwitchToRequested;
}

/* The active range has been shown to its end; true when another range (or the same again) starts. */
static bool anim_file_start_last_frame(AnimFile* anim) {
    /* A waiting request goes before the loop flag, so a looping range gives way the next time it
       reaches its end. */
    if(anim->start.is_pending) {
        anim->start.active = anim->start.pending;
        anim->start.is_pending = false;
        anim_file_seq_new_active(anim);
        anim->seq.flags |= AnimFileFrameFlagSwitchToRequested;
        return true;
    }
    if(anim->start.active.flags & AnimFilePlayFlagLoop) {
        anim_file_seq_new_active(anim);
        anim->seq.flags |= AnimFileFrameFlagLooping;
        return true;
    }
    anim->seq.flags |= AnimFileFrameFlagFinished;
    return false;
}

AnimFile* anim_file_alloc(Storage* storage, const char* path) {
    kelo_check(storage);
    kelo_check(path);
    AnimFile* anim = malloc(sizeof(AnimFile));
    anim->file = storage_file_alloc(storage);
    bool ok = storage_file_open(anim->file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(!ok) anim_file_load_error();
    /* Order matters: the sections are read by the header's lengths, and section 0 is checked
       against both. The default range is selected at once, so the first frame loaded reports
       SwitchToRequested. */
    ok = ok && anim_file_load_header(anim) && anim_file_load_sections(anim) && anim_file_check_section_0(anim) &&
         anim_file_set_section(anim, AnimFilePlayFlagNone, ANIM_FILE_DEFAULT_SECTION);
    if(!ok) {
        storage_file_free(anim->file);
        free(anim->meta.sections);
        free(anim);
        return NULL;
    }
    return anim;
}

/* Acts only when the state changes, so a reader counts at most once however many ticks fail. The
   counter is atomic, which keeps it right for readers in different threads. */
static void anim_file_set_failing(AnimFile* anim, bool failing) {
    if(anim->seq.failing == failing) return;
    anim->seq.failing = failing;
    if(failing) {
        /* The add returns the count before it: 0 means no other reader was failing, so this one
           logs. */
        if(__atomic_fetch_add(&anim_file_failing_readers, 1, __ATOMIC_RELAXED) == 0) anim_file_load_error();
    } else {
        __atomic_fetch_sub(&anim_file_failing_readers, 1, __ATOMIC_RELAXED);
    }
}

void anim_file_free(AnimFile* anim) {
    kelo_check(anim);
    /* A reader freed while failing must leave the count, or it would stay above 0 and silence the
       error of later outages. */
    anim_file_set_failing(anim, false);
    free(anim->img.encoded_buffer);
    free(anim->img.packed_buffer);
    storage_file_free(anim->file);
    free(anim->meta.sections);
    free(anim);
}

AnimFileInfo anim_file_info(const AnimFile* anim) {
    kelo_check(anim);
    return anim->meta.info;
}

/* Has to come before the first anim_file_frame, which checks for the buffer. The working buffers
   are allocated here, and a second call fails the check instead of leaking them. */
void anim_file_set_out_buf(AnimFile* anim, uint8_t* buffer) {
    kelo_check(anim);
    kelo_check(buffer);
    kelo_check(anim->img.color_buffer == NULL);
    anim->img.color_buffer = buffer;
    if(anim->meta.header.max_encoded_length != 0) {
        anim->img.encoded_buffer = malloc(anim->meta.header.max_encoded_length);
    }
    if(anim->meta.color_format == AnimFileColorFormatGray4) {
        anim->img.packed_buffer = malloc(anim->meta.packed_size);
    }
}

/* A false return leaves playback as it was. An unknown name is not logged, while an invalid range
   is. */
bool anim_file_set_section(AnimFile* anim, AnimFilePlayFlag play_flags, const char* name) {
    kelo_check(anim);
    kelo_check(name);
    AnimFileSectionLookup lookup = {.name = name};
    if(!anim_file_load_iterate_sections(anim, anim_file_find_visitor, &lookup) || !lookup.found) return false;
    if(!anim_file_section_is_valid(anim, lookup.found)) {
        anim_file_load_error();
        return false;
    }
    AnimFileRange range = {
        .start = lookup.found->start,
        .end = lookup.found->end,
        .start_offset = lookup.found->frame_offs,
        .start_duration_override = lookup.found->duration_override,
        .flags = play_flags,
    };
    anim_file_start_set_requested(anim, &range);
    return true;
}

/* Reads the requested frame record: the body into the encoded buffer (run-length) or straight into
 * the packed destination (raw). */
static bool anim_file_load_frame(AnimFile* anim, uint8_t* packed) {
    /* Read into a local and copied to seq only after the body has been read, because the cursor
       uses the stored encoded_length to find the next record. */
    AnimFileFrameHeader header;
    if(!storage_file_seek(anim->file, (uint32_t)anim->seq.requested_file_frame, true) ||
       storage_file_read(anim->file, &header, sizeof(header)) != sizeof(header)) {
        return false;
    }
    uint8_t* destination = packed;
    if(header.encoding == AnimFileFrameEncodingRle) {
        /* encoded_buffer holds max_encoded_length bytes, so a longer body would overrun it. With a
           maximum of 0 there is no buffer, and every coded frame is refused. */
        if(!anim->img.encoded_buffer || header.encoded_length > anim->meta.header.max_encoded_length ||
           header.duration == 0) {
            return false;
        }
        destination = anim->img.encoded_buffer;
    } else if(header.encoding == AnimFileFrameEncodingRaw) {
        /* The destination is the packed size: a longer body would be read past it. */
        if(header.encoded_length > anim->meta.packed_size) return false;
    } else {
        return false;
    }
    if(storage_file_read(anim->file, destination, header.encoded_length) != header.encoded_length) return false;
    anim->seq.frame_header = header;
    return true;
}

_Static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the grey table is stored as little-endian words");

/* A packed Gray4 byte as its two RGB888 grey pixels: the high nibble's three bytes, then the low
 * nibble's, each nibble times 16, in the six low bytes of a word. */
#define ANIM_FILE_GREY_PAIR(b) ((uint64_t)((b)&0xF0U) * 0x010101U | ((uint64_t)(((b)&0x0FU) << 4) * 0x010101U) << 24)
/* These macros list the table's entries for consecutive bytes from b, so the whole table is built
   at compile time. ANIM_FILE_GREY_PAIRS_64(64) covers bytes 64 to 127. */
#define ANIM_FILE_GREY_PAIRS_4(b) \
    ANIM_FILE_GREY_PAIR(b), ANIM_FILE_GREY_PAIR((b) + 1), ANIM_FILE_GREY_PAIR((b) + 2), ANIM_FILE_GREY_PAIR((b) + 3)
#define ANIM_FILE_GREY_PAIRS_16(b)                                                               \
    ANIM_FILE_GREY_PAIRS_4(b), ANIM_FILE_GREY_PAIRS_4((b) + 4), ANIM_FILE_GREY_PAIRS_4((b) + 8), \
        ANIM_FILE_GREY_PAIRS_4((b) + 12)
#define ANIM_FILE_GREY_PAIRS_64(b)                                                                    \
    ANIM_FILE_GREY_PAIRS_16(b), ANIM_FILE_GREY_PAIRS_16((b) + 16), ANIM_FILE_GREY_PAIRS_16((b) + 32), \
        ANIM_FILE_GREY_PAIRS_16((b) + 48)

/* Indexed by the packed byte: 0xA3 gives A0 A0 A0 30 30 30 in memory, followed by two zero bytes. */
static const uint64_t anim_file_grey_pairs[256] = {
    ANIM_FILE_GREY_PAIRS_64(0),
    ANIM_FILE_GREY_PAIRS_64(64),
    ANIM_FILE_GREY_PAIRS_64(128),
    ANIM_FILE_GREY_PAIRS_64(192),
};

/* Widens the packed frame, two pixels a byte (a pixel count that is odd leaves its last pixel
 * unwritten: it is not stored). Each byte's pair is stored as a whole word, whose two spare bytes the
 * next pair overwrites; the last pair is stored alone. */
static void anim_file_widen_gray4(uint8_t* out, const uint8_t* packed, size_t bytes) {
    /* Without this, bytes - 1 would wrap below and index far outside both buffers. */
    if(bytes == 0) return;
    for(size_t i = 0; i + 1 < bytes; i++) {
        memcpy(out + 6 * i, &anim_file_grey_pairs[packed[i]], sizeof(uint64_t));
    }
    /* Copies 6 bytes, as a whole word would end 2 bytes past the last pair. For 25 pixels, 12
       packed bytes fill 72 of the 75 output bytes. */
    memcpy(out + 6 * (bytes - 1), &anim_file_grey_pairs[packed[bytes - 1]], 6);
}

/* A raw RGB888 frame is already in the output and needs no work. A coded one is unpacked into
   packed, which for RGB888 is the output itself; Gray4 is widened from packed afterwards. */
static bool anim_file_img_full_decode(AnimFile* anim, uint8_t* packed) {
    const AnimFileFrameHeader* header = &anim->seq.frame_header;
    bool gray = anim->meta.color_format == AnimFileColorFormatGray4;
    if(header->encoding == AnimFileFrameEncodingRle) {
        size_t decoded = 0;
        /* A stream that decodes without error but yields fewer bytes than a full frame also counts
           as failed. */
        if(!rle_decompress(anim->img.encoded_buffer, header->encoded_length, packed, anim->meta.packed_size,
                           gray ? ANIM_FILE_GRAY4_BLOCK : ANIM_FILE_RGB888_BLOCK, &decoded) ||
           decoded != anim->meta.packed_size) {
            return false;
        }
    }
    if(gray) anim_file_widen_gray4(anim->img.color_buffer, packed, anim->meta.packed_size);
    return true;
}

/* A frame of duration 3 is loaded on one tick, the next two ticks count it down to 1 with
   NoChange, and the third reaches 0 and loads the record after it. A failed load does not move the
   cursor, so the animation waits on that record instead of skipping it. */
static AnimFileFrameInfo anim_file_seq_load_current_frame(AnimFile* anim) {
    AnimFileFrameInfo info = {.flags = AnimFileFrameFlagNone, .index = anim->seq.disp_frame_idx};
    bool load_pending = anim->seq.range_started || anim->seq.requested_file_frame != anim->seq.loaded_file_frame;
    if(!load_pending) {
        if(anim->seq.remaining_duration == 0) {
            info.flags = AnimFileFrameFlagNoChange;
            return info;
        }
        /* Reached when the last frame has been on screen: a pending or looping range falls through
           and loads its first frame on this same tick. */
        if(anim->seq.disp_frame_idx == anim->seq.last_disp_frame) {
            if(!anim_file_start_last_frame(anim)) {
                info.flags = anim->seq.flags;
                anim->seq.flags = AnimFileFrameFlagNone;
                /* From here on, ticks stop at the NoChange return above until a new range is
                   requested. */
                anim->seq.remaining_duration = 0;
                return info;
            }
        } else {
            anim->seq.disp_frame_idx++;
            anim->seq.remaining_duration--;
            if(anim->seq.remaining_duration > 0) {
                info.flags = AnimFileFrameFlagNoChange;
                return info;
            }
            /* Records lie back to back: one at offset 57 with a 100-byte body is followed by the
               next at 57 + 4 + 100 = 161. */
            anim->seq.requested_file_frame += sizeof(AnimFileFrameHeader) + anim->seq.frame_header.encoded_length;
        }
    }

    uint8_t* packed =
        anim->meta.color_format == AnimFileColorFormatGray4 ? anim->img.packed_buffer : anim->img.color_buffer;
    if(!anim_file_load_frame(anim, packed) || !anim_file_img_full_decode(anim, packed)) {
        /* A file that stops reading (a card gone) fails on every tick: said once, and the picture
         * stays. An RGB frame is read straight into the output, so a failed one may have left part of
         * itself there: blank rather than a torn picture. */
        if(packed == anim->img.color_buffer) memset(anim->img.color_buffer, 0, anim->meta.info.out_buffer_size);
        info.flags = AnimFileFrameFlagError;
        /* Tested before the state is updated, so the first failed tick reports Error alone and
           later ones add NoChange. */
        if(anim->seq.failing) info.flags |= AnimFileFrameFlagNoChange;
        anim_file_set_failing(anim, true);
        return info;
    }
    anim_file_set_failing(anim, false);
    /* Set only after a successful decode; until then the offsets differ or range_started holds,
       and the next tick tries the same record again. */
    anim->seq.loaded_file_frame = anim->seq.requested_file_frame;
    anim->seq.range_started = false;
    /* Must come before the end-of-range step below. That step may already put the next range's
       override here, and an override of 0 would then be filled with this frame's duration.
       range_started is cleared earlier for the same reason. */
    if(anim->seq.remaining_duration == 0) anim->seq.remaining_duration = anim->seq.frame_header.duration;

    AnimFileFrameFlag last = AnimFileFrameFlagNone;
    /* The next range is prepared as soon as the last display frame is loaded, so Last can arrive
       together with Looping, SwitchToRequested or Finished. */
    if(anim->seq.disp_frame_idx == anim->seq.last_disp_frame) {
        anim_file_start_last_frame(anim);
        last = AnimFileFrameFlagLast;
    }
    info.flags = anim->seq.flags | last;
    anim->seq.flags = AnimFileFrameFlagNone;
    return info;
}

AnimFileFrameInfo anim_file_frame(AnimFile* anim) {
    kelo_check(anim);
    kelo_check(anim->img.color_buffer);
    return anim_file_seq_load_current_frame(anim);
}
