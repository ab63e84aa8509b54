// ".anim" files come from the card, also uploaded by clients. Whatever the reader accepts it plays
// without reading or writing outside its buffers: every section the file names (and a few it does
// not) with every play flag, for more ticks than the animation has frames. The reader's file calls are
// served from the fuzzer's input here, in place of the storage service.
#include <anim_file.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos;
    bool open;
};
Input g_input;

}  // namespace

// The storage calls of the reader, over the input as the one file there is.
namespace {
bool is_open(const File* file) { return file->type == FileTypeOpenFile; }
}  // namespace

extern "C" {

File* storage_file_alloc(Storage* storage) { return new File{0, FileTypeClosed, 0, 0, storage}; }

void storage_file_free(File* file) {
    if (is_open(file)) g_input.open = false;
    delete file;
}

bool storage_file_open(File* file, const char*, FS_AccessMode access, FS_OpenMode mode) {
    if (access != FSAM_READ || mode != FSOM_OPEN_EXISTING || g_input.open) abort();
    file->type = FileTypeOpenFile;
    g_input.open = true;
    g_input.pos = 0;
    return true;
}

size_t storage_file_read(File* file, void* buffer, size_t size) {
    if (!is_open(file)) abort();
    size_t n = g_input.size - g_input.pos < size ? g_input.size - g_input.pos : size;
    memcpy(buffer, g_input.data + g_input.pos, n);
    g_input.pos += n;
    return n;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    if (!is_open(file) || !from_start) abort();
    if (offset > g_input.size) return false;
    g_input.pos = offset;
    return true;
}

uint64_t storage_file_size(File* file) {
    if (!is_open(file)) abort();
    return g_input.size;
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_input = Input{data, size, 0, false};
    Storage* storage = reinterpret_cast<Storage*>(&g_input);
    AnimFile* anim = anim_file_alloc(storage, "/f.anim");
    if (anim == nullptr) {
        if (g_input.open) abort();  // a refused file is closed
        return 0;
    }
    AnimFileInfo info = anim_file_info(anim);
    // Exactly the size the reader asks for, so any write past it is caught.
    std::vector<uint8_t> out(info.out_buffer_size);
    anim_file_set_out_buf(anim, out.data());
    const char* names[] = {"default", "item-0", "item-1", "transition-0-to-1", "loop", "enter", "exit", "x"};
    uint8_t flags = 0;
    for (const char* name : names) {
        anim_file_set_section(anim, static_cast<AnimFilePlayFlag>(flags++ % 4), name);
        for (size_t i = 0; i < info.frames + 3 && i < 600; i++) anim_file_frame(anim);
    }
    anim_file_free(anim);
    if (g_input.open) abort();
    return 0;
}
