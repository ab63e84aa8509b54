// The FAT layer: volumes, cluster chains, directories with long names, files.
//
// Order of writes. The card may lose power after any written sector, so every prefix of the layer's
// writes must leave a volume a checker accepts, with at most lost clusters, a chain longer than its
// file, a stale free-cluster count or a second FAT copy behind the first:
// - One window caches one volume sector, so changes reach the card in the order they are made; each
//   change below is made in the order it must land.
// - New clusters are taken in the FAT (exFAT: the bitmap, then the FAT links) before the entry that
//   points at them is written: an entry's size never claims more than its chain holds on the card.
//   A directory's new cluster is zeroed on the card before the FAT link that adds it to the directory.
// - The second FAT copy is written after the first, so it may lag but never leads.
// - A truncation writes the entry with the new size before it frees the clusters beyond; opening a file
//   with create-always empties its entry before the old chain is freed; a removal marks the entry
//   deleted before its chain is freed. A cut between leaves lost clusters, never an entry on free
//   clusters (which the next allocation would cross-link).
// - An entry set that fits in one sector is placed in one sector, so it is written whole: never
//   long-name parts without their short entry, never an exFAT set with a wrong checksum. Free end
//   marks before such a set in an earlier sector become deleted entries first.
// - A rename puts the new set into the old set's sector when it fits there (both change in one
//   write); otherwise the old set is marked deleted on the card before the new one is written, so the
//   chain has one owner or, after a cut between, none (lost clusters), never two.
// - Close and sync write the file's data, then the FAT, then the entry, then the FSInfo sector, and
//   only then answer. Removal, mkdir, rename and label changes are on the card when they answer.
// - A failed transfer ends the mount of every volume of the drive without writing anything it holds:
//   a change that did not finish must not land later, after the card is back, and a card taken out
//   and put back (or another one) is read afresh. Unmounting and re-registering a volume drop what it
//   holds the same way.
#include <cstring>

#include "fat_internal.h"

namespace fat {

FATFS* g_volumes[FAT_VOLUMES];

namespace {

WORD g_mount_serial;

constexpr BYTE kFaDirty = 0x80u;     // buf holds unwritten data
constexpr BYTE kFaModified = 0x40u;  // the entry needs writing
constexpr DWORD kUnknown = 0xFFFFFFFFu;
constexpr DWORD kRootOfs = 0xFFFFFFFFu;      // c_ofs of a root directory: it has no entry
constexpr DWORD kFatDirMax = 0x200000u;      // 65,536 entries
constexpr DWORD kExfatDirMax = 0x10000000u;  // 256 MiB
constexpr BYTE kAmLfn = 0x0Fu;
constexpr BYTE kAmVol = 0x08u;
constexpr BYTE kAmMask = AM_RDO | AM_HID | AM_SYS | AM_DIR | AM_ARC;

const BYTE kZeroSector[kSS] = {};

// The entry found or made last (single-threaded by contract), and the name component being handled.
struct Entry {
    DWORD ofs;       // first entry of the set
    DWORD main_ofs;  // FAT: the short entry
    UINT count;      // entries in the set
    BYTE attr;
    BYTE stat;
    DWORD sclust;
    FSIZE_t size;
    FSIZE_t valid;
    WORD date;
    WORD time;
    BYTE sfn[11];
    BYTE nt;
    bool has_lfn;
    WORD name[FAT_NAME_MAX + 2];
    UINT name_len;
};
Entry g_ent;
WORD g_name[FAT_NAME_MAX + 2];
UINT g_name_len;
BYTE g_set[19 * 32];  // an exFAT entry set: file, stream and up to 17 name entries
DWORD g_watch_clust;  // follow_path notes whether it passes through this directory
bool g_watch_hit;

WORD up(WORD c) { return (c >= 'a' && c <= 'z') ? static_cast<WORD>(c - 32) : c; }

FRESULT get_fat(FATFS* fs, DWORD clst, DWORD* val);

// The capital of c by the volume's own up-case table (exFAT names hash and match by it). Beyond
// ASCII the table is read from the disk, entry by entry: such names are rare.
WORD exfat_up(FATFS* fs, WORD c) {
    if (c < 0x80) return up(c);
    DWORD clst = fs->upcase_clust, cb = fs->csize * FAT_SECTOR_SIZE, index = 0;
    bool run_length = false;
    for (QWORD ofs = 0; clst && ofs + 1 < fs->upcase_size; ofs += 2) {
        if (ofs && ofs % cb == 0 && (get_fat(fs, clst, &clst) != FR_OK || clst < 2 || clst == 0xFFFFFFFFu)) break;
        if (move_window(fs, fs->database + (clst - 2) * fs->csize + static_cast<DWORD>(ofs % cb) / kSS) != FR_OK) break;
        WORD v = ld16(fs->win + ofs % kSS);
        if (run_length) {
            // v characters from index map to themselves
            if (c < index + v) return c;
            index += v;
            run_length = false;
        } else if (v == 0xFFFF) {
            run_length = true;
        } else {
            if (index == c) return v;
            index++;
        }
        if (index > c) break;
    }
    return c;
}

bool names_equal(FATFS* fs, const WORD* a, UINT alen, const WORD* b, UINT blen) {
    if (alen != blen) return false;
    for (UINT i = 0; i < alen; i++) {
        if (a[i] == b[i] || up(a[i]) == up(b[i])) continue;
        if (fs->fs_type != FS_EXFAT || (a[i] < 0x80 && b[i] < 0x80) || exfat_up(fs, a[i]) != exfat_up(fs, b[i]))
            return false;
    }
    return true;
}

// ---- volume sectors ----

FRESULT sync_fs(FATFS* fs) {
    FRESULT r = sync_window(fs);
    if (r != FR_OK) return r;
    if (fs->fs_type == FS_FAT32 && fs->fsi_flag) {
        BYTE* b = fs->win;
        memset(b, 0, kSS);
        st32(b, 0x41615252u);
        st32(b + 484, 0x61417272u);
        st32(b + 488, fs->free_clust);
        st32(b + 492, fs->last_clust);
        st32(b + 508, 0xAA550000u);
        fs->winsect = fs->fsi_sect;
        if ((r = write_sectors(fs, b, fs->fsi_sect, 1)) != FR_OK) return r;
        fs->fsi_flag = 0;
    }
    if (disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) == RES_OK) return FR_OK;
    end_mounts(fs->pdrv, FAT_VOLUMES, false);
    return FR_DISK_ERR;
}

// ---- FAT entries and the exFAT allocation bitmap ----

FRESULT get_fat_raw(FATFS* fs, DWORD clst, DWORD* val) {
    FRESULT r;
    switch (fs->fs_type) {
        case FS_FAT12: {
            UINT bc = clst + clst / 2;
            if ((r = move_window(fs, fs->fatbase + bc / kSS)) != FR_OK) return r;
            UINT w = fs->win[bc % kSS];
            bc++;
            if ((r = move_window(fs, fs->fatbase + bc / kSS)) != FR_OK) return r;
            w |= static_cast<UINT>(fs->win[bc % kSS]) << 8;
            *val = (clst & 1) ? w >> 4 : w & 0xFFF;
            return FR_OK;
        }
        case FS_FAT16:
            if ((r = move_window(fs, fs->fatbase + clst / (kSS / 2))) != FR_OK) return r;
            *val = ld16(fs->win + clst % (kSS / 2) * 2);
            return FR_OK;
        case FS_FAT32:
            if ((r = move_window(fs, fs->fatbase + clst / (kSS / 4))) != FR_OK) return r;
            *val = ld32(fs->win + clst % (kSS / 4) * 4) & 0x0FFFFFFFu;
            return FR_OK;
        default:
            if ((r = move_window(fs, fs->fatbase + clst / (kSS / 4))) != FR_OK) return r;
            *val = ld32(fs->win + clst % (kSS / 4) * 4);
            return FR_OK;
    }
}

// The link after clst: 0 free, kEoc end of chain, else the next cluster. A bad or out-of-range link is
// FR_INT_ERR.
FRESULT get_fat(FATFS* fs, DWORD clst, DWORD* val) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    DWORD v;
    FRESULT r = get_fat_raw(fs, clst, &v);
    if (r != FR_OK) return r;
    DWORD eoc = fs->fs_type == FS_FAT12   ? 0xFF8u
                : fs->fs_type == FS_FAT16 ? 0xFFF8u
                : fs->fs_type == FS_FAT32 ? 0x0FFFFFF8u
                                          : 0xFFFFFFF8u;
    if (v >= eoc)
        v = kEoc;
    else if (v != 0 && (v < 2 || v >= fs->n_fatent))
        return FR_INT_ERR;
    *val = v;
    return FR_OK;
}

FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT r;
    switch (fs->fs_type) {
        case FS_FAT12: {
            if (val == kEoc) val = 0xFFF;
            UINT bc = clst + clst / 2;
            if ((r = move_window(fs, fs->fatbase + bc / kSS)) != FR_OK) return r;
            BYTE* p = fs->win + bc % kSS;
            *p = (clst & 1) ? static_cast<BYTE>((*p & 0x0F) | (val << 4)) : static_cast<BYTE>(val);
            fs->wflag = 1;
            bc++;
            if ((r = move_window(fs, fs->fatbase + bc / kSS)) != FR_OK) return r;
            p = fs->win + bc % kSS;
            *p = (clst & 1) ? static_cast<BYTE>(val >> 4) : static_cast<BYTE>((*p & 0xF0) | ((val >> 8) & 0x0F));
            fs->wflag = 1;
            return FR_OK;
        }
        case FS_FAT16:
            if (val == kEoc) val = 0xFFFF;
            if ((r = move_window(fs, fs->fatbase + clst / (kSS / 2))) != FR_OK) return r;
            st16(fs->win + clst % (kSS / 2) * 2, static_cast<WORD>(val));
            fs->wflag = 1;
            return FR_OK;
        case FS_FAT32: {
            if (val == kEoc) val = 0x0FFFFFFF;
            if ((r = move_window(fs, fs->fatbase + clst / (kSS / 4))) != FR_OK) return r;
            BYTE* p = fs->win + clst % (kSS / 4) * 4;
            st32(p, (ld32(p) & 0xF0000000u) | (val & 0x0FFFFFFFu));
            fs->wflag = 1;
            return FR_OK;
        }
        default:
            if ((r = move_window(fs, fs->fatbase + clst / (kSS / 4))) != FR_OK) return r;
            st32(fs->win + clst % (kSS / 4) * 4, val);
            fs->wflag = 1;
            return FR_OK;
    }
}

FRESULT bitmap_test(FATFS* fs, DWORD clst, bool* used) {
    DWORD bit = clst - 2;
    FRESULT r = move_window(fs, fs->bitbase + bit / (kSS * 8));
    if (r != FR_OK) return r;
    *used = (fs->win[bit / 8 % kSS] >> (bit % 8)) & 1;
    return FR_OK;
}

FRESULT bitmap_set(FATFS* fs, DWORD clst, bool used) {
    DWORD bit = clst - 2;
    FRESULT r = move_window(fs, fs->bitbase + bit / (kSS * 8));
    if (r != FR_OK) return r;
    BYTE* p = fs->win + bit / 8 % kSS;
    BYTE mask = static_cast<BYTE>(1u << (bit % 8));
    *p = used ? (*p | mask) : (*p & ~mask);
    fs->wflag = 1;
    return FR_OK;
}

FRESULT cluster_free(FATFS* fs, DWORD clst, bool* is_free) {
    if (fs->fs_type == FS_EXFAT) {
        bool used;
        FRESULT r = bitmap_test(fs, clst, &used);
        *is_free = !used;
        return r;
    }
    DWORD v;
    FRESULT r = get_fat_raw(fs, clst, &v);
    *is_free = v == 0;
    return r;
}

// A free cluster after the allocation hint, 0 when there is none.
FRESULT find_free(FATFS* fs, DWORD* found) {
    DWORD c = fs->last_clust;
    if (c < 2 || c >= fs->n_fatent) c = 1;
    for (DWORD n = fs->n_fatent - 2; n; n--) {
        if (++c >= fs->n_fatent) c = 2;
        if (fs->fs_type == FS_EXFAT && (c - 2) % 8 == 0 && n >= 8) {
            // whole bitmap bytes at a time
            FRESULT r = move_window(fs, fs->bitbase + (c - 2) / (kSS * 8));
            if (r != FR_OK) return r;
            if (fs->win[(c - 2) / 8 % kSS] == 0xFF && c + 8 <= fs->n_fatent) {
                c += 7;
                n -= 7;
                continue;
            }
        }
        bool is_free;
        FRESULT r = cluster_free(fs, c, &is_free);
        if (r != FR_OK) return r;
        if (is_free) {
            *found = c;
            return FR_OK;
        }
    }
    *found = 0;
    return FR_OK;
}

FRESULT next_cluster(FFOBJID* obj, DWORD clst, DWORD* next) {
    if (obj->fs->fs_type == FS_EXFAT && (obj->stat & kStatContiguous)) {
        *next = (clst - obj->sclust + 1 < obj->n_frag) ? clst + 1 : kEoc;
        return FR_OK;
    }
    return get_fat(obj->fs, clst, next);
}

// Appends a cluster after clst (0: starts a chain). *created is 0 when the volume is full.
FRESULT create_chain(FFOBJID* obj, DWORD clst, DWORD* created) {
    FATFS* fs = obj->fs;
    *created = 0;
    if (fs->free_clust == 0) return FR_OK;
    DWORD nc = 0;
    FRESULT r;
    if (clst && clst + 1 < fs->n_fatent) {
        bool is_free;
        if ((r = cluster_free(fs, clst + 1, &is_free)) != FR_OK) return r;
        if (is_free) nc = clst + 1;
    }
    if (!nc) {
        if ((r = find_free(fs, &nc)) != FR_OK) return r;
        if (!nc) {
            fs->free_clust = 0;
            return FR_OK;
        }
    }
    if (fs->fs_type == FS_EXFAT) {
        if ((r = bitmap_set(fs, nc, true)) != FR_OK) return r;
        if (clst == 0) {
            obj->stat |= kStatContiguous;
            obj->n_frag = 1;
        } else if (obj->stat & kStatContiguous) {
            if (clst != obj->sclust + obj->n_frag - 1) return FR_INT_ERR;
            if (nc == clst + 1) {
                obj->n_frag++;
            } else {
                // the chain leaves its run: from now on the FAT carries it
                if ((r = put_fat(fs, nc, kEoc)) != FR_OK) return r;
                for (DWORD c = obj->sclust; c < clst; c++)
                    if ((r = put_fat(fs, c, c + 1)) != FR_OK) return r;
                if ((r = put_fat(fs, clst, nc)) != FR_OK) return r;
                obj->stat &= static_cast<BYTE>(~kStatContiguous);
                obj->n_frag = 0;
            }
        } else {
            if ((r = put_fat(fs, nc, kEoc)) != FR_OK) return r;
            if ((r = put_fat(fs, clst, nc)) != FR_OK) return r;
        }
    } else {
        if ((r = put_fat(fs, nc, kEoc)) != FR_OK) return r;
        if (clst && (r = put_fat(fs, clst, nc)) != FR_OK) return r;
    }
    fs->last_clust = nc;
    if (fs->free_clust != kUnknown && fs->free_clust) fs->free_clust--;
    fs->fsi_flag = 1;
    *created = nc;
    return FR_OK;
}

// Frees clst and everything after it; pclst (0: none) becomes the end of the chain.
FRESULT remove_chain(FFOBJID* obj, DWORD clst, DWORD pclst) {
    FATFS* fs = obj->fs;
    FRESULT r;
    DWORD freed = 0;
    if (fs->fs_type == FS_EXFAT && (obj->stat & kStatContiguous)) {
        DWORD end = obj->sclust + obj->n_frag;
        for (DWORD c = clst; c < end; c++, freed++)
            if ((r = bitmap_set(fs, c, false)) != FR_OK) return r;
        obj->n_frag = pclst ? pclst - obj->sclust + 1 : 0;
    } else {
        if (pclst && (r = put_fat(fs, pclst, kEoc)) != FR_OK) return r;
        DWORD c = clst;
        while (c != kEoc) {
            if (c < 2 || c >= fs->n_fatent || freed > fs->n_fatent) return FR_INT_ERR;
            DWORD next;
            if ((r = get_fat(fs, c, &next)) != FR_OK) return r;
            if (next == 0) return FR_INT_ERR;
            if (fs->fs_type == FS_EXFAT)
                r = bitmap_set(fs, c, false);
            else
                r = put_fat(fs, c, 0);
            if (r != FR_OK) return r;
            freed++;
            c = next;
        }
    }
    if (fs->free_clust != kUnknown) fs->free_clust += freed;
    fs->fsi_flag = 1;
    return FR_OK;
}

// ---- directory cursor ----

DWORD dir_limit(const FATFS* fs) { return fs->fs_type == FS_EXFAT ? kExfatDirMax : kFatDirMax; }

void root_object(FATFS* fs, FFOBJID* obj) {
    memset(obj, 0, sizeof *obj);
    obj->fs = fs;
    obj->id = fs->id;
    obj->attr = AM_DIR;
    obj->sclust = fs->fs_type >= FS_FAT32 ? fs->dirbase : 0;
    obj->c_ofs = kRootOfs;
}

FRESULT dir_sdi(DIR* dp, DWORD ofs) {
    FATFS* fs = dp->obj.fs;
    if (ofs >= dir_limit(fs) || ofs % 32) return FR_INT_ERR;
    dp->dptr = ofs;
    DWORD clst = dp->obj.sclust;
    if (clst == 0) {
        if (fs->fs_type >= FS_FAT32 || ofs / 32 >= fs->n_rootdir) return FR_INT_ERR;
        dp->clust = 0;
        dp->sect = fs->dirbase + ofs / kSS;
        return FR_OK;
    }
    DWORD cb = cluster_bytes(fs);
    for (; ofs >= cb; ofs -= cb) {
        FRESULT r = next_cluster(&dp->obj, clst, &clst);
        if (r != FR_OK) return r;
        if (clst == kEoc) return FR_INT_ERR;
    }
    dp->clust = clst;
    dp->sect = clust2sect(fs, clst) + ofs / kSS;
    return FR_OK;
}

// Fills a new cluster with zeros on the card. The window is not written first: it may hold the FAT
// sector that links the cluster, which must reach the card after the zeros.
FRESULT dir_clear(FATFS* fs, DWORD clst) {
    LBA_t s = clust2sect(fs, clst);
    for (DWORD i = 0; i < fs->csize; i++) {
        FRESULT r = write_sectors(fs, kZeroSector, s + i, 1);
        if (r != FR_OK) return r;
    }
    if (fs->winsect - s < fs->csize) {
        memset(fs->win, 0, kSS);
        fs->wflag = 0;
    }
    return FR_OK;
}

FRESULT exfat_update_set(FFOBJID* obj);

// Moves to the next entry: FR_NO_FILE at the end of the directory. With stretch the directory grows by
// a zeroed cluster instead (FR_DENIED when it cannot).
FRESULT dir_next(DIR* dp, bool stretch) {
    FATFS* fs = dp->obj.fs;
    DWORD ofs = dp->dptr + 32;
    if (ofs >= dir_limit(fs)) {
        dp->sect = 0;
        return stretch ? FR_DENIED : FR_NO_FILE;
    }
    if (ofs % kSS == 0) {
        dp->sect++;
        if (dp->clust == 0) {
            if (ofs / 32 >= fs->n_rootdir) {
                dp->sect = 0;
                return stretch ? FR_DENIED : FR_NO_FILE;
            }
        } else if ((ofs / kSS) % fs->csize == 0) {
            DWORD next;
            FRESULT r = next_cluster(&dp->obj, dp->clust, &next);
            if (r != FR_OK) return r;
            if (fs->fs_type == FS_EXFAT && ofs >= dp->obj.objsize) next = kEoc;
            if (next == kEoc) {
                if (!stretch) {
                    dp->sect = 0;
                    return FR_NO_FILE;
                }
                if ((r = create_chain(&dp->obj, dp->clust, &next)) != FR_OK) return r;
                if (!next) return FR_DENIED;
                if ((r = dir_clear(fs, next)) != FR_OK) return r;
                if (fs->fs_type == FS_EXFAT) {
                    dp->obj.objsize += cluster_bytes(fs);
                    dp->obj.valid = dp->obj.objsize;
                    if (dp->obj.c_ofs != kRootOfs && (r = exfat_update_set(&dp->obj)) != FR_OK) return r;
                }
            }
            dp->clust = next;
            dp->sect = clust2sect(fs, next);
        }
    }
    dp->dptr = ofs;
    return FR_OK;
}

FRESULT dir_entry(DIR* dp, BYTE** entry) {
    FRESULT r = move_window(dp->obj.fs, dp->sect);
    *entry = dp->obj.fs->win + dp->dptr % kSS;
    return r;
}

// Moves n consecutive 32-byte entries from the directory position on between the volume and buf.
FRESULT move_entries(DIR* dp, BYTE* buf, UINT n, bool store) {
    for (UINT i = 0; i < n; i++) {
        if (i) {
            FRESULT r = dir_next(dp, false);
            if (r != FR_OK) return r == FR_NO_FILE ? FR_INT_ERR : r;
        }
        BYTE* e;
        FRESULT r = dir_entry(dp, &e);
        if (r != FR_OK) return r;
        if (store) {
            memcpy(e, buf + i * 32, 32);
            dp->obj.fs->wflag = 1;
        } else {
            memcpy(buf + i * 32, e, 32);
        }
    }
    return FR_OK;
}

FRESULT get_entries(DIR* dp, BYTE* dst, UINT n) { return move_entries(dp, dst, n, false); }

FRESULT put_entries(DIR* dp, const BYTE* src, UINT n) { return move_entries(dp, const_cast<BYTE*>(src), n, true); }

// ---- names ----

constexpr BYTE kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

BYTE sfn_sum(const BYTE* sfn) {
    BYTE sum = 0;
    for (int i = 0; i < 11; i++) sum = static_cast<BYTE>(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

WORD exfat_name_hash(FATFS* fs, const WORD* name, UINT len) {
    WORD hash = 0;
    for (UINT i = 0; i < len; i++) {
        WORD c = exfat_up(fs, name[i]);
        hash = static_cast<WORD>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (c & 0xFF));
        hash = static_cast<WORD>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (c >> 8));
    }
    return hash;
}

WORD exfat_set_sum(const BYTE* set, UINT n) {
    WORD sum = 0;
    for (UINT i = 0; i < n * 32; i++) {
        if (i == 2 || i == 3) continue;
        sum = static_cast<WORD>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}

// The short name as it reads: "NAME.EXT", lower-cased where the entry says so.
UINT sfn_to_name(const BYTE* sfn, BYTE nt, WORD* out) {
    UINT n = 0;
    for (int i = 0; i < 8 && sfn[i] != ' '; i++) {
        WORD c = (i == 0 && sfn[0] == 0x05) ? 0xE5 : sfn[i];
        if ((nt & 0x08) && c >= 'A' && c <= 'Z') c += 32;
        out[n++] = c;
    }
    if (sfn[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && sfn[i] != ' '; i++) {
            WORD c = sfn[i];
            if ((nt & 0x10) && c >= 'A' && c <= 'Z') c += 32;
            out[n++] = c;
        }
    }
    return n;
}

// UTF-8 of UTF-16 units into a buffer of cap bytes (always terminated).
void utf16_to_utf8(const WORD* src, UINT len, TCHAR* dst, UINT cap) {
    UINT n = 0;
    for (UINT i = 0; i < len; i++) {
        DWORD cp = src[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < len && src[i + 1] >= 0xDC00 && src[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        BYTE b[4];
        UINT k;
        if (cp < 0x80) {
            b[0] = static_cast<BYTE>(cp);
            k = 1;
        } else if (cp < 0x800) {
            b[0] = static_cast<BYTE>(0xC0 | cp >> 6);
            b[1] = static_cast<BYTE>(0x80 | (cp & 0x3F));
            k = 2;
        } else if (cp < 0x10000) {
            b[0] = static_cast<BYTE>(0xE0 | cp >> 12);
            b[1] = static_cast<BYTE>(0x80 | ((cp >> 6) & 0x3F));
            b[2] = static_cast<BYTE>(0x80 | (cp & 0x3F));
            k = 3;
        } else {
            b[0] = static_cast<BYTE>(0xF0 | cp >> 18);
            b[1] = static_cast<BYTE>(0x80 | ((cp >> 12) & 0x3F));
            b[2] = static_cast<BYTE>(0x80 | ((cp >> 6) & 0x3F));
            b[3] = static_cast<BYTE>(0x80 | (cp & 0x3F));
            k = 4;
        }
        if (n + k >= cap) break;
        memcpy(dst + n, b, k);
        n += k;
    }
    dst[n] = 0;
}

// One UTF-8 character; false when malformed.
bool utf8_next(const BYTE** p, DWORD* cp) {
    const BYTE* s = *p;
    DWORD c = *s++;
    UINT more;
    DWORD min;
    if (c < 0x80) {
        more = 0;
        min = 0;
    } else if ((c & 0xE0) == 0xC0) {
        c &= 0x1F;
        more = 1;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        c &= 0x0F;
        more = 2;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        c &= 0x07;
        more = 3;
        min = 0x10000;
    } else {
        return false;
    }
    for (; more; more--) {
        if ((*s & 0xC0) != 0x80) return false;
        c = c << 6 | (*s++ & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
    *cp = c;
    *p = s;
    return true;
}

bool is_separator(TCHAR c) { return c == '/' || c == '\\'; }

// Text of up to max UTF-16 units from p until a separator or the end. Characters no FAT name may hold
// are refused.
FRESULT decode_text(const TCHAR** path, WORD* out, UINT* len, UINT max, bool stop_at_separator) {
    const BYTE* p = reinterpret_cast<const BYTE*>(*path);
    UINT n = 0;
    while (*p && !(stop_at_separator && is_separator(static_cast<TCHAR>(*p)))) {
        DWORD cp;
        if (!utf8_next(&p, &cp)) return FR_INVALID_NAME;
        if (cp < 0x20 || cp == 0x7F || (cp < 0x80 && strchr("\"*:<>?|/\\", static_cast<int>(cp))))
            return FR_INVALID_NAME;
        if (cp >= 0x10000) {
            if (n + 2 > max) return FR_INVALID_NAME;
            out[n++] = static_cast<WORD>(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = static_cast<WORD>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            if (n + 1 > max) return FR_INVALID_NAME;
            out[n++] = static_cast<WORD>(cp);
        }
    }
    *len = n;
    *path = reinterpret_cast<const TCHAR*>(p);
    return FR_OK;
}

// The next path component into g_name; *last tells whether it ends the path.
FRESULT create_name(const TCHAR** path, bool* last) {
    FRESULT r = decode_text(path, g_name, &g_name_len, FAT_NAME_MAX, true);
    if (r != FR_OK) return r;
    UINT n = g_name_len;
    if ((n == 1 && g_name[0] == '.') || (n == 2 && g_name[0] == '.' && g_name[1] == '.')) return FR_INVALID_NAME;
    while (n && (g_name[n - 1] == ' ' || g_name[n - 1] == '.')) n--;
    if (!n) return FR_INVALID_NAME;
    g_name_len = n;
    const TCHAR* p = *path;
    while (is_separator(*p)) p++;
    *last = *p == 0;
    *path = p;
    return FR_OK;
}

// ---- reading entries ----

// From dp's position to the next live entry (label entries only when label): fills g_ent and leaves dp
// on the set's last entry. FR_NO_FILE at the end.
FRESULT dir_read(DIR* dp, bool label) {
    FATFS* fs = dp->obj.fs;
    FRESULT r;
    if (dp->sect == 0) return FR_NO_FILE;
    if (fs->fs_type == FS_EXFAT) {
        for (;;) {
            BYTE* e;
            if ((r = dir_entry(dp, &e)) != FR_OK) return r;
            BYTE type = e[0];
            if (type == 0) return FR_NO_FILE;
            if (label && type == 0x83) {
                g_ent.ofs = dp->dptr;
                g_ent.name_len = e[1] > 11 ? 11 : e[1];
                for (UINT i = 0; i < g_ent.name_len; i++) g_ent.name[i] = ld16(e + 2 + i * 2);
                return FR_OK;
            }
            if (!label && type == 0x85 && e[1] >= 2 && e[1] <= 18) {
                UINT n = e[1] + 1u;
                DWORD start = dp->dptr;
                r = get_entries(dp, g_set, n);
                if (r == FR_INT_ERR) return FR_NO_FILE;  // a set cut by the directory's end
                if (r != FR_OK) return r;
                UINT len = g_set[35];
                bool ok =
                    g_set[32] == 0xC0 && ld16(g_set + 2) == exfat_set_sum(g_set, n) && len && (len + 14) / 15 <= n - 2;
                for (UINT i = 2; ok && i < n; i++) ok = g_set[i * 32] == 0xC1;
                if (ok) {
                    g_ent.ofs = g_ent.main_ofs = start;
                    g_ent.count = n;
                    g_ent.attr = static_cast<BYTE>(ld16(g_set + 4) & kAmMask);
                    g_ent.stat = g_set[33];
                    g_ent.valid = ld64(g_set + 40);
                    g_ent.sclust = ld32(g_set + 52);
                    g_ent.size = ld64(g_set + 56);
                    g_ent.time = ld16(g_set + 12);
                    g_ent.date = ld16(g_set + 14);
                    g_ent.has_lfn = true;
                    g_ent.name_len = len;
                    for (UINT i = 0; i < len; i++) g_ent.name[i] = ld16(g_set + 64 + (i / 15) * 32 + 2 + (i % 15) * 2);
                    return FR_OK;
                }
            }
            if ((r = dir_next(dp, false)) != FR_OK) return r;
        }
    }
    BYTE ord = 0, sum = 0;
    DWORD lfn_ofs = 0;
    for (;;) {
        BYTE* e;
        if ((r = dir_entry(dp, &e)) != FR_OK) return r;
        BYTE c = e[0];
        if (c == 0) return FR_NO_FILE;
        BYTE a = e[11] & 0x3F;
        if (c == 0xE5) {
            ord = 0;
        } else if (a == kAmLfn) {
            if (!label) {
                if (c & 0x40) {
                    ord = c & 0x3F;
                    sum = e[13];
                    lfn_ofs = dp->dptr;
                    g_ent.name_len = ord * 13u;
                    if (ord == 0 || ord > 20) ord = 0;
                }
                if (ord && (c & 0x3F) == ord && e[13] == sum && ld16(e + 26) == 0) {
                    UINT base = (ord - 1u) * 13u;
                    for (UINT i = 0; i < 13; i++) {
                        WORD ch = ld16(e + kLfnOffsets[i]);
                        if (base + i <= FAT_NAME_MAX) g_ent.name[base + i] = ch;
                        if (ch == 0 && base + i < g_ent.name_len) g_ent.name_len = base + i;
                    }
                    ord = static_cast<BYTE>(ord - 1 ? ord - 1 : 0x80);  // 0x80: complete
                } else {
                    ord = 0;
                }
            }
        } else if (a & kAmVol) {
            if (label && c != '.') {
                g_ent.ofs = dp->dptr;
                memcpy(g_ent.sfn, e, 11);
                return FR_OK;
            }
            ord = 0;
        } else if (c == '.' || label) {
            ord = 0;
        } else {
            bool lfn = ord == 0x80 && sum == sfn_sum(e) && g_ent.name_len && g_ent.name_len <= FAT_NAME_MAX;
            memcpy(g_ent.sfn, e, 11);
            g_ent.nt = e[12];
            g_ent.attr = e[11] & kAmMask;
            g_ent.stat = 0;
            g_ent.sclust = (fs->fs_type == FS_FAT32 ? static_cast<DWORD>(ld16(e + 20)) << 16 : 0) | ld16(e + 26);
            g_ent.size = ld32(e + 28);
            g_ent.valid = g_ent.size;
            g_ent.time = ld16(e + 22);
            g_ent.date = ld16(e + 24);
            g_ent.main_ofs = dp->dptr;
            g_ent.ofs = lfn ? lfn_ofs : dp->dptr;
            g_ent.count = (g_ent.main_ofs - g_ent.ofs) / 32 + 1;
            g_ent.has_lfn = lfn;
            if (!lfn) g_ent.name_len = sfn_to_name(g_ent.sfn, g_ent.nt, g_ent.name);
            return FR_OK;
        }
        if ((r = dir_next(dp, false)) != FR_OK) return r;
    }
}

// Looks for g_name in the directory of dp.
FRESULT dir_find(DIR* dp) {
    FRESULT r = dir_sdi(dp, 0);
    if (r != FR_OK) return r;
    WORD alias[13];
    for (;;) {
        if ((r = dir_read(dp, false)) != FR_OK) return r;
        if (names_equal(dp->obj.fs, g_ent.name, g_ent.name_len, g_name, g_name_len)) return FR_OK;
        if (g_ent.has_lfn && dp->obj.fs->fs_type != FS_EXFAT) {
            UINT n = sfn_to_name(g_ent.sfn, 0, alias);
            if (names_equal(dp->obj.fs, alias, n, g_name, g_name_len)) return FR_OK;
        }
        if ((r = dir_next(dp, false)) != FR_OK) return r;
    }
}

// ---- objects ----

void make_object(FFOBJID* obj, const DIR* parent, const Entry& e) {
    FATFS* fs = parent->obj.fs;
    memset(obj, 0, sizeof *obj);
    obj->fs = fs;
    obj->id = fs->id;
    obj->attr = e.attr;
    obj->sclust = e.sclust;
    obj->objsize = (fs->fs_type != FS_EXFAT && (e.attr & AM_DIR)) ? 0 : e.size;
    obj->valid = fs->fs_type == FS_EXFAT ? e.valid : obj->objsize;
    if (fs->fs_type == FS_EXFAT) {
        obj->stat = e.stat & kStatContiguous;
        DWORD cb = cluster_bytes(fs);
        obj->n_frag = static_cast<DWORD>((e.size + cb - 1) / cb);
        if (!e.sclust) obj->stat = 0;
    }
    obj->c_scl = parent->obj.sclust;
    obj->c_size = static_cast<DWORD>(parent->obj.objsize);
    obj->c_stat = parent->obj.stat;
    obj->c_ofs = e.ofs;
}

FRESULT validate(FFOBJID* obj, FATFS** rfs) {
    if (!obj || !obj->fs) return FR_INVALID_OBJECT;
    FATFS* fs = obj->fs;
    if (fs->fs_type == 0 || fs->id != obj->id || fs->vol >= FAT_VOLUMES || g_volumes[fs->vol] != fs)
        return FR_INVALID_OBJECT;
    if (disk_status(fs->pdrv) & STA_NOINIT) return FR_NOT_READY;
    *rfs = fs;
    return FR_OK;
}

// Rewrites the file and stream entries of an exFAT object from the object.
FRESULT exfat_update_set(FFOBJID* obj) {
    FATFS* fs = obj->fs;
    DIR pd;
    memset(&pd, 0, sizeof pd);
    pd.obj.fs = fs;
    pd.obj.sclust = obj->c_scl;
    pd.obj.stat = obj->c_stat;
    pd.obj.objsize = obj->c_size;
    DWORD cb = cluster_bytes(fs);
    pd.obj.n_frag = (obj->c_size + cb - 1) / cb;
    if (!(pd.obj.stat & kStatContiguous)) pd.obj.objsize = kExfatDirMax;  // its chain ends it
    FRESULT r;
    if ((r = dir_sdi(&pd, obj->c_ofs)) != FR_OK) return r;
    if ((r = get_entries(&pd, g_set, 1)) != FR_OK) return r;
    UINT n = g_set[1] + 1u;
    if (g_set[0] != 0x85 || n < 3 || n > 19) return FR_INT_ERR;
    if ((r = dir_sdi(&pd, obj->c_ofs)) != FR_OK) return r;
    if ((r = get_entries(&pd, g_set, n)) != FR_OK) return r;
    if (g_set[32] != 0xC0) return FR_INT_ERR;
    st16(g_set + 4, static_cast<WORD>((ld16(g_set + 4) & ~kAmMask) | obj->attr));
    st32(g_set + 12, static_cast<DWORD>(kFixedDate) << 16 | kFixedTime);
    st32(g_set + 16, static_cast<DWORD>(kFixedDate) << 16 | kFixedTime);
    g_set[21] = 0;
    g_set[23] = 0;
    g_set[24] = 0;
    g_set[33] = static_cast<BYTE>(0x01 | ((obj->sclust && (obj->stat & kStatContiguous)) ? kStatContiguous : 0));
    st64(g_set + 40, obj->valid);
    st32(g_set + 52, obj->sclust);
    st64(g_set + 56, obj->objsize);
    st16(g_set + 2, exfat_set_sum(g_set, n));
    if ((r = dir_sdi(&pd, obj->c_ofs)) != FR_OK) return r;
    return put_entries(&pd, g_set, n);
}

// ---- making and removing entries ----

bool sfn_char_ok(WORD c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return c < 0x80 && c > 0x20 && strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// The short-name basis of g_name. *lossy: the long name does not survive it; *mixed: the case of a
// part is mixed, so the case needs a long entry too.
void sfn_basis(BYTE* sfn, BYTE* nt, bool* lossy, bool* mixed) {
    memset(sfn, ' ', 11);
    *nt = 0;
    *lossy = false;
    *mixed = false;
    UINT start = 0;
    while (start < g_name_len && (g_name[start] == '.' || g_name[start] == ' ')) {
        start++;
        *lossy = true;
    }
    UINT dot = g_name_len;
    for (UINT i = g_name_len; i > start; i--)
        if (g_name[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    bool lower[2] = {false, false}, upper[2] = {false, false};
    for (int part = 0; part < 2; part++) {
        UINT from = part ? dot + 1 : start, to = part ? g_name_len : dot;
        UINT cap = part ? 3 : 8, n = 0;
        for (UINT i = from; i < to; i++) {
            WORD c = g_name[i];
            if (c == ' ' || c == '.') {
                *lossy = true;
                continue;
            }
            if (n == cap) {
                *lossy = true;
                break;
            }
            if (c >= 'a' && c <= 'z') {
                lower[part] = true;
                c = static_cast<WORD>(c - 32);
            } else if (c >= 'A' && c <= 'Z') {
                upper[part] = true;
            }
            if (!sfn_char_ok(c)) {
                c = '_';
                *lossy = true;
            }
            sfn[(part ? 8 : 0) + n++] = static_cast<BYTE>(c);
        }
    }
    if (sfn[0] == ' ') {
        sfn[0] = '_';
        *lossy = true;
    }
    for (int part = 0; part < 2; part++) {
        if (lower[part] && upper[part]) *mixed = true;
        if (lower[part]) *nt |= part ? 0x10 : 0x08;
    }
}

FRESULT sfn_exists(DIR* dp, const BYTE* sfn, bool* exists) {
    FRESULT r = dir_sdi(dp, 0);
    if (r != FR_OK) return r;
    for (;;) {
        BYTE* e;
        if ((r = dir_entry(dp, &e)) != FR_OK) return r;
        if (e[0] == 0) break;
        if (e[0] != 0xE5 && (e[11] & 0x3F) != kAmLfn && !(e[11] & kAmVol) && !memcmp(e, sfn, 11)) {
            *exists = true;
            return FR_OK;
        }
        r = dir_next(dp, false);
        if (r == FR_NO_FILE) break;
        if (r != FR_OK) return r;
    }
    *exists = false;
    return FR_OK;
}

// Puts "~n" into the basis; for n from 5 to 99 after a hash of the long name, so that many names of
// one basis do not walk the tails one by one.
void sfn_tail(const BYTE* basis, BYTE* sfn, DWORD n) {
    memcpy(sfn, basis, 11);
    char tail[16];
    UINT tl = 0;
    char digits[12];
    UINT dl = 0;
    for (DWORD v = n; v; v /= 10) digits[dl++] = static_cast<char>('0' + v % 10);
    tail[tl++] = '~';
    while (dl) tail[tl++] = digits[--dl];
    UINT keep = 8 - tl;
    if (n > 4 && n < 100) {
        WORD h = 0;
        for (UINT i = 0; i < g_name_len; i++) h = static_cast<WORD>(h * 37 + g_name[i] + n / 10);
        const char* hex = "0123456789ABCDEF";
        UINT at = 0;
        while (at < 2 && basis[at] != ' ') at++;
        if (keep < at + 4) at = keep - 4;
        for (int k = 0; k < 4; k++) sfn[at + k] = static_cast<BYTE>(hex[(h >> (12 - 4 * k)) & 0xF]);
        keep = at + 4;
    }
    UINT end = 0;
    while (end < keep && sfn[end] != ' ') end++;
    for (UINT i = 0; i < tl; i++) sfn[end + i] = static_cast<BYTE>(tail[i]);
    for (UINT i = end + tl; i < 8; i++) sfn[i] = ' ';
}

constexpr UINT kEntriesPerSector = kSS / 32;

bool entry_free(const FATFS* fs, const BYTE* e) {
    return fs->fs_type == FS_EXFAT ? !(e[0] & 0x80) : (e[0] == 0 || e[0] == 0xE5);
}

// Positions dp at a run of n free entries, growing the directory when needed. A set that fits in one
// sector is put inside one, so that it reaches the card in one write: a cut never leaves half a set
// (long-name parts without their short entry, an exFAT set whose checksum fails). Only when no
// directory sector can take it (a full fixed root, a full volume) does a set span two sectors.
FRESULT dir_alloc(DIR* dp, UINT n) {
    FATFS* fs = dp->obj.fs;
    for (bool in_sector = n <= kEntriesPerSector;; in_sector = false) {
        FRESULT r = dir_sdi(dp, 0);
        if (r != FR_OK) return r;
        UINT run = 0;
        DWORD start = 0;
        for (;;) {
            BYTE* e;
            if ((r = dir_entry(dp, &e)) != FR_OK) return r;
            if (entry_free(fs, e)) {
                if (run++ == 0) start = dp->dptr;
                if (run == n) return dir_sdi(dp, start);
            } else {
                run = 0;
            }
            if (in_sector && dp->dptr % kSS == kSS - 32 && run) {
                // The set goes to a later sector: end marks left here would hide it from readers, so
                // they become deleted entries (this sector reaches the card before the set's).
                BYTE* p = fs->win + start % kSS;
                for (; p < fs->win + kSS; p += 32)
                    if (p[0] == 0) {
                        p[0] = fs->fs_type == FS_EXFAT ? 0x05 : 0xE5;
                        fs->wflag = 1;
                    }
                run = 0;
            }
            r = dir_next(dp, true);
            if (r == FR_DENIED && in_sector) break;
            if (r != FR_OK) return r;
        }
    }
}

// A run of n entries inside the directory sector that starts at byte sector_ofs, free or of the set
// of e (which is going to be removed); FR_NO_FILE when the sector has none. dp is left at its start.
FRESULT dir_alloc_in_sector(DIR* dp, DWORD sector_ofs, UINT n, const Entry& e) {
    FRESULT r = dir_sdi(dp, sector_ofs);
    if (r != FR_OK) return r;
    UINT run = 0;
    DWORD start = 0;
    for (UINT i = 0; i < kEntriesPerSector; i++) {
        if (i && (r = dir_next(dp, false)) != FR_OK) return r;
        BYTE* p;
        if ((r = dir_entry(dp, &p)) != FR_OK) return r;
        bool is_free = entry_free(dp->obj.fs, p) || (dp->dptr >= e.ofs && dp->dptr < e.ofs + e.count * 32);
        if (!is_free) {
            run = 0;
            continue;
        }
        if (run++ == 0) start = dp->dptr;
        if (run == n) return dir_sdi(dp, start);
    }
    return FR_NO_FILE;
}

// A new short entry's creation, access and change stamps, and its first cluster.
void short_entry_stamp(BYTE* e, DWORD sclust) {
    st16(e + 14, kFixedTime);
    st16(e + 16, kFixedDate);
    st16(e + 18, kFixedDate);
    st16(e + 20, static_cast<WORD>(sclust >> 16));
    st16(e + 22, kFixedTime);
    st16(e + 24, kFixedDate);
    st16(e + 26, static_cast<WORD>(sclust));
}

// The entry set of a new entry for g_name, made in g_newset (FAT: the long-name parts, then the short
// entry, whose name is made unique in dp's directory). *n: entries in the set.
BYTE g_newset[21 * 32];
FRESULT make_set(DIR* dp, BYTE attr, DWORD sclust, FSIZE_t size, FSIZE_t valid, BYTE stat, UINT* n) {
    FATFS* fs = dp->obj.fs;
    FRESULT r;
    if (fs->fs_type == FS_EXFAT) {
        *n = 2 + (g_name_len + 14) / 15;
        BYTE* set = g_newset;
        memset(set, 0, *n * 32);
        set[0] = 0x85;
        set[1] = static_cast<BYTE>(*n - 1);
        st16(set + 4, attr);
        DWORD stamp = static_cast<DWORD>(kFixedDate) << 16 | kFixedTime;
        st32(set + 8, stamp);
        st32(set + 12, stamp);
        st32(set + 16, stamp);
        set[32] = 0xC0;
        set[33] = static_cast<BYTE>(0x01 | ((sclust && (stat & kStatContiguous)) ? kStatContiguous : 0));
        set[35] = static_cast<BYTE>(g_name_len);
        st16(set + 36, exfat_name_hash(fs, g_name, g_name_len));
        st64(set + 40, valid);
        st32(set + 52, sclust);
        st64(set + 56, size);
        for (UINT i = 2; i < *n; i++) set[i * 32] = 0xC1;
        for (UINT i = 0; i < g_name_len; i++) st16(set + 64 + (i / 15) * 32 + 2 + (i % 15) * 2, g_name[i]);
        st16(set + 2, exfat_set_sum(set, *n));
        return FR_OK;
    }
    BYTE basis[11], sfn[11], nt;
    bool lossy, mixed, exists;
    sfn_basis(basis, &nt, &lossy, &mixed);
    memcpy(sfn, basis, 11);
    if (!lossy) {
        if ((r = sfn_exists(dp, sfn, &exists)) != FR_OK) return r;
        if (exists) lossy = true;
    }
    if (lossy) {
        DWORD tail = 1;
        for (;; tail++) {
            if (tail > 999999) return FR_DENIED;
            sfn_tail(basis, sfn, tail);
            if ((r = sfn_exists(dp, sfn, &exists)) != FR_OK) return r;
            if (!exists) break;
        }
    }
    bool lfn = lossy || mixed;
    UINT n_lfn = lfn ? (g_name_len + 12) / 13 : 0;
    BYTE sum = sfn_sum(sfn);
    for (UINT ord = n_lfn; ord >= 1; ord--) {
        BYTE* e = g_newset + (n_lfn - ord) * 32;
        memset(e, 0, 32);
        e[0] = static_cast<BYTE>(ord | (ord == n_lfn ? 0x40 : 0));
        e[11] = kAmLfn;
        e[13] = sum;
        UINT base = (ord - 1) * 13;
        for (UINT i = 0; i < 13; i++) {
            WORD c = base + i < g_name_len ? g_name[base + i] : (base + i == g_name_len ? 0 : 0xFFFF);
            st16(e + kLfnOffsets[i], c);
        }
    }
    BYTE* e = g_newset + n_lfn * 32;
    memset(e, 0, 32);
    memcpy(e, sfn, 11);
    e[11] = attr;
    e[12] = lfn ? 0 : nt;
    short_entry_stamp(e, sclust);
    st32(e + 28, static_cast<DWORD>(size));
    *n = n_lfn + 1;
    return FR_OK;
}

// Writes the set of make_set at dp's position; g_ent describes it and dp is left on its last entry.
FRESULT put_set(DIR* dp, UINT n) {
    FATFS* fs = dp->obj.fs;
    DWORD start = dp->dptr;
    FRESULT r = put_entries(dp, g_newset, n);
    if (r != FR_OK) return r;
    memset(&g_ent, 0, sizeof g_ent);
    g_ent.ofs = start;
    g_ent.count = n;
    if (fs->fs_type == FS_EXFAT) {
        g_ent.main_ofs = start;
        g_ent.attr = static_cast<BYTE>(ld16(g_newset + 4) & kAmMask);
        g_ent.stat = g_newset[33];
        g_ent.valid = ld64(g_newset + 40);
        g_ent.sclust = ld32(g_newset + 52);
        g_ent.size = ld64(g_newset + 56);
        g_ent.has_lfn = true;
    } else {
        const BYTE* e = g_newset + (n - 1) * 32;
        memcpy(g_ent.sfn, e, 11);
        g_ent.nt = e[12];
        g_ent.main_ofs = dp->dptr;
        g_ent.has_lfn = n > 1;
        g_ent.attr = e[11];
        g_ent.sclust = (fs->fs_type == FS_FAT32 ? static_cast<DWORD>(ld16(e + 20)) << 16 : 0) | ld16(e + 26);
        g_ent.size = ld32(e + 28);
        g_ent.valid = g_ent.size;
    }
    g_ent.date = kFixedDate;
    g_ent.time = kFixedTime;
    memcpy(g_ent.name, g_name, g_name_len * sizeof(WORD));
    g_ent.name_len = g_name_len;
    return FR_OK;
}

// A new entry for g_name in dp's directory; g_ent describes it and dp is left on its last entry.
FRESULT dir_register(DIR* dp, BYTE attr, DWORD sclust, FSIZE_t size, BYTE stat) {
    UINT n;
    FRESULT r = make_set(dp, attr, sclust, size, size, stat, &n);
    if (r != FR_OK) return r;
    if ((r = dir_alloc(dp, n)) != FR_OK) return r;
    return put_set(dp, n);
}

// Marks the entries of e in dp's directory deleted.
FRESULT dir_remove(DIR* dp, const Entry& e) {
    FRESULT r = dir_sdi(dp, e.ofs);
    if (r != FR_OK) return r;
    for (UINT i = 0; i < e.count; i++) {
        if (i && (r = dir_next(dp, false)) != FR_OK) return r == FR_NO_FILE ? FR_INT_ERR : r;
        BYTE* p;
        if ((r = dir_entry(dp, &p)) != FR_OK) return r;
        if (dp->obj.fs->fs_type == FS_EXFAT)
            p[0] &= 0x7F;
        else
            p[0] = 0xE5;
        dp->obj.fs->wflag = 1;
    }
    return FR_OK;
}

// ---- mounting ----

enum class Boot { None, Fat, Exfat };

Boot boot_kind(const BYTE* b) {
    if (ld16(b + 510) != 0xAA55) return Boot::None;
    if (!memcmp(b + 3, "EXFAT   ", 8)) return Boot::Exfat;
    bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9;
    BYTE csize = b[13];
    if (jump && ld16(b + 11) == kSS && csize && !(csize & (csize - 1)) && ld16(b + 14) && (b[16] == 1 || b[16] == 2))
        return Boot::Fat;
    return Boot::None;
}

FRESULT mount_fat(FATFS* fs, LBA_t base, LBA_t psize) {
    const BYTE* b = fs->win;
    DWORD csize = b[13], rsvd = ld16(b + 14), nfats = b[16], nroot = ld16(b + 17);
    DWORD tot = ld16(b + 19) ? ld16(b + 19) : ld32(b + 32);
    DWORD fatsz = ld16(b + 22) ? ld16(b + 22) : ld32(b + 36);
    if (!tot || !fatsz || nroot % (kSS / 32) || tot > psize) return FR_NO_FILESYSTEM;
    DWORD rootsecs = nroot * 32 / kSS;
    QWORD sys = static_cast<QWORD>(rsvd) + nfats * static_cast<QWORD>(fatsz) + rootsecs;
    if (tot <= sys) return FR_NO_FILESYSTEM;
    DWORD nclst = static_cast<DWORD>((tot - sys) / csize);
    if (!nclst) return FR_NO_FILESYSTEM;
    BYTE type = nclst < 4085 ? FS_FAT12 : nclst < 65525 ? FS_FAT16 : FS_FAT32;
    QWORD need;
    if (type == FS_FAT32) {
        if (nroot || ld16(b + 22) || ld16(b + 42)) return FR_NO_FILESYSTEM;
        need = (nclst + 2ull) * 4;
        fs->dirbase = ld32(b + 44);
        if (fs->dirbase < 2 || fs->dirbase >= nclst + 2) return FR_NO_FILESYSTEM;
        fs->fsi_sect = base + ld16(b + 48);
    } else {
        if (!nroot) return FR_NO_FILESYSTEM;
        need = type == FS_FAT16 ? (nclst + 2ull) * 2 : ((nclst + 2ull) * 3 + 1) / 2;
        fs->dirbase = base + rsvd + nfats * fatsz;
    }
    if (static_cast<QWORD>(fatsz) * kSS < need) return FR_NO_FILESYSTEM;
    fs->n_fats = static_cast<BYTE>(nfats);
    fs->csize = csize;
    fs->n_rootdir = static_cast<WORD>(nroot);
    fs->n_fatent = nclst + 2;
    fs->fsize = fatsz;
    fs->volbase = base;
    fs->volsize = tot;
    fs->fatbase = base + rsvd;
    fs->database = static_cast<LBA_t>(base + sys);
    fs->free_clust = kUnknown;
    fs->last_clust = kUnknown;
    if (type == FS_FAT32 && fs->fsi_sect != base) {
        FRESULT r = move_window(fs, fs->fsi_sect);
        if (r != FR_OK) return r;
        b = fs->win;
        if (ld32(b) == 0x41615252u && ld32(b + 484) == 0x61417272u && ld32(b + 508) == 0xAA550000u) {
            DWORD free_count = ld32(b + 488), next = ld32(b + 492);
            if (free_count <= nclst) fs->free_clust = free_count;
            if (next >= 2 && next < nclst + 2) fs->last_clust = next;
        }
    }
    fs->fs_type = type;
    return FR_OK;
}

FRESULT mount_exfat(FATFS* fs, LBA_t base, LBA_t psize) {
    const BYTE* b = fs->win;
    QWORD vlen = ld64(b + 72);
    if (vlen > psize || b[105] != 1 || b[108] != 9 || b[109] > 16 || (b[110] != 1 && b[110] != 2))
        return FR_NO_FILESYSTEM;
    DWORD nclst = ld32(b + 92);
    if (nclst < 1 || nclst > 0x7FFFFFFDu) return FR_NO_FILESYSTEM;
    fs->csize = 1u << b[109];
    fs->n_fats = 1;
    fs->fatbase = base + ld32(b + 80);
    fs->fsize = ld32(b + 84);
    fs->database = base + ld32(b + 88);
    fs->n_fatent = nclst + 2;
    fs->dirbase = ld32(b + 96);
    fs->vflags = ld16(b + 106);
    fs->volbase = base;
    fs->volsize = static_cast<LBA_t>(vlen);
    fs->n_rootdir = 0;
    fs->free_clust = kUnknown;
    fs->last_clust = kUnknown;
    if (static_cast<QWORD>(fs->fsize) * (kSS / 4) < nclst + 2ull || fs->dirbase < 2 || fs->dirbase >= nclst + 2)
        return FR_NO_FILESYSTEM;
    if (fs->database + static_cast<QWORD>(nclst) * fs->csize > base + vlen) return FR_NO_FILESYSTEM;
    // the allocation bitmap and the up-case table are entries of the root directory
    fs->fs_type = FS_EXFAT;
    DIR dj;
    memset(&dj, 0, sizeof dj);
    root_object(fs, &dj.obj);
    dj.obj.objsize = kExfatDirMax;
    fs->bitclust = 0;
    FRESULT r = dir_sdi(&dj, 0);
    while (r == FR_OK) {
        BYTE* e;
        if ((r = dir_entry(&dj, &e)) != FR_OK) break;
        if (e[0] == 0) break;
        if (e[0] == 0x81 && !fs->bitclust) {
            fs->bitclust = ld32(e + 20);
            if (ld64(e + 24) < (nclst + 7) / 8) fs->bitclust = 0;
        }
        if (e[0] == 0x82) {
            fs->upcase_clust = ld32(e + 20);
            fs->upcase_size = ld64(e + 24);
        }
        r = dir_next(&dj, false);
    }
    fs->fs_type = 0;
    if (r != FR_OK && r != FR_NO_FILE) return r;
    if (fs->bitclust < 2 || fs->bitclust >= nclst + 2) return FR_NO_FILESYSTEM;
    fs->bitbase = clust2sect(fs, fs->bitclust);
    fs->fs_type = FS_EXFAT;
    return FR_OK;
}

// The volume of path, mounted (again) when it is not. write: the caller is going to write.
FRESULT mount_volume(const TCHAR** path, FATFS** rfs, bool write) {
    BYTE vol;
    FRESULT r = parse_drive(path, &vol);
    if (r != FR_OK) return r;
    FATFS* fs = g_volumes[vol];
    if (!fs) return FR_NOT_ENABLED;
    *rfs = fs;
    if (fs->fs_type) {
        DSTATUS st = disk_status(fs->pdrv);
        if (!(st & STA_NOINIT)) return (write && (st & STA_PROTECT)) ? FR_WRITE_PROTECTED : FR_OK;
    }
    fs->fs_type = 0;
    fs->wflag = 0;
    fs->fsi_flag = 0;
    fs->winsect = kNoSector;
    fs->pdrv = kVolumeDrive[vol];
    fs->vol = vol;
    DSTATUS st = disk_initialize(fs->pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
    if (move_window(fs, 0) != FR_OK) return FR_DISK_ERR;
    LBA_t base = 0, psize = 0xFFFFFFFFu;
    Boot kind = boot_kind(fs->win);
    if (kind != Boot::None) {
        // a drive formatted whole, without a partition table
        if (vol != 0) return FR_NO_FILESYSTEM;
        LBA_t count;
        if (disk_ioctl(fs->pdrv, GET_SECTOR_COUNT, &count) == RES_OK) psize = count;
    } else {
        if (ld16(fs->win + 510) != 0xAA55) return FR_NO_FILESYSTEM;
        const BYTE* e = fs->win + 446 + 16 * (kVolumePartition[vol] - 1);
        if (e[4] == 0 || e[4] == 0xEE || e[4] == 0x05 || e[4] == 0x0F) return FR_NO_FILESYSTEM;
        base = ld32(e + 8);
        psize = ld32(e + 12);
        if (!base || !psize) return FR_NO_FILESYSTEM;
        if (move_window(fs, base) != FR_OK) return FR_DISK_ERR;
        kind = boot_kind(fs->win);
    }
    if (kind == Boot::Fat)
        r = mount_fat(fs, base, psize);
    else if (kind == Boot::Exfat)
        r = mount_exfat(fs, base, psize);
    else
        r = FR_NO_FILESYSTEM;
    if (r != FR_OK) {
        fs->fs_type = 0;
        return r;
    }
    if (++g_mount_serial == 0) g_mount_serial = 1;
    fs->id = g_mount_serial;
    return FR_OK;
}

// Size of an exFAT root directory (it has no entry that says so).
FRESULT exfat_root_size(FATFS* fs, FSIZE_t* size) {
    DWORD c = fs->dirbase, n = 0;
    while (c != kEoc) {
        if (++n > fs->n_fatent) return FR_INT_ERR;
        FRESULT r = get_fat(fs, c, &c);
        if (r != FR_OK) return r;
        if (c == 0) return FR_INT_ERR;
    }
    *size = static_cast<FSIZE_t>(n) * cluster_bytes(fs);
    return FR_OK;
}

// Resolves path in its volume. dp ends in the directory that holds (or would hold) the last component,
// with g_ent the entry found and g_name its name. *root: the path names the root itself.
FRESULT follow_path(FATFS* fs, DIR* dp, const TCHAR* path, bool* root) {
    memset(dp, 0, sizeof *dp);
    root_object(fs, &dp->obj);
    if (fs->fs_type == FS_EXFAT) {
        FRESULT r = exfat_root_size(fs, &dp->obj.objsize);
        if (r != FR_OK) return r;
        dp->obj.valid = dp->obj.objsize;
    }
    while (is_separator(*path)) path++;
    *root = *path == 0;
    if (*root) return FR_OK;
    for (;;) {
        bool last;
        FRESULT r = create_name(&path, &last);
        if (r != FR_OK) return r;
        r = dir_find(dp);
        if (r == FR_NO_FILE) return last ? FR_NO_FILE : FR_NO_PATH;
        if (r != FR_OK) return r;
        if (last) return FR_OK;
        if (!(g_ent.attr & AM_DIR)) return FR_NO_PATH;
        FFOBJID child;
        make_object(&child, dp, g_ent);
        if (g_watch_clust && child.sclust == g_watch_clust) g_watch_hit = true;
        if (child.sclust == 0) return FR_INT_ERR;  // a directory always has its cluster
        memset(dp, 0, sizeof *dp);
        dp->obj = child;
    }
}

void fill_info(FATFS* fs, FILINFO* fno) {
    fno->fattrib = g_ent.attr;
    fno->fsize = (g_ent.attr & AM_DIR) ? 0 : g_ent.size;
    fno->fdate = g_ent.date;
    fno->ftime = g_ent.time;
    utf16_to_utf8(g_ent.name, g_ent.name_len, fno->fname, sizeof fno->fname);
    fno->altname[0] = 0;
    if (fs->fs_type != FS_EXFAT) {
        WORD alias[13];
        UINT n = sfn_to_name(g_ent.sfn, g_ent.has_lfn ? 0 : g_ent.nt, alias);
        utf16_to_utf8(alias, n, fno->altname, sizeof fno->altname);
    }
}

// ---- file data ----

FRESULT flush_buffer(FIL* fp) {
    if (fp->flag & kFaDirty) {
        FRESULT r = write_sectors(fp->obj.fs, fp->buf, fp->sect, 1);
        if (r != FR_OK) return r;
        fp->flag &= static_cast<BYTE>(~kFaDirty);
    }
    return FR_OK;
}

// fp->clust for the position: the cluster that holds it (or holds the byte before it at a cluster
// boundary).
FRESULT seek_cluster(FIL* fp, FSIZE_t ofs) {
    FATFS* fs = fp->obj.fs;
    DWORD cb = cluster_bytes(fs);
    if (ofs == 0) {
        fp->fptr = 0;
        fp->clust = 0;
        return FR_OK;
    }
    FSIZE_t target = (ofs - 1) / cb;
    FSIZE_t at = 0;
    DWORD c = fp->obj.sclust;
    if (fp->fptr > 0 && fp->clust && (fp->fptr - 1) / cb <= target) {
        at = (fp->fptr - 1) / cb;
        c = fp->clust;
    }
    for (; at < target; at++) {
        FRESULT r = next_cluster(&fp->obj, c, &c);
        if (r != FR_OK) return r;
        if (c == kEoc || c < 2) return FR_INT_ERR;
    }
    if (c < 2) return FR_INT_ERR;
    fp->clust = c;
    fp->fptr = ofs;
    return FR_OK;
}

// At a cluster boundary: fp->clust becomes the cluster the next byte is in, allocated when grow.
// *got is false when the volume is full.
FRESULT enter_cluster(FIL* fp, bool grow, bool* got) {
    DWORD c;
    FRESULT r;
    *got = false;
    if (fp->fptr == 0) {
        c = fp->obj.sclust;
        if (c == 0 && grow) {
            if ((r = create_chain(&fp->obj, 0, &c)) != FR_OK) return r;
            fp->obj.sclust = c;
        }
    } else {
        if ((r = next_cluster(&fp->obj, fp->clust, &c)) != FR_OK) return r;
        if (c == kEoc) {
            if (!grow) return FR_INT_ERR;
            if ((r = create_chain(&fp->obj, fp->clust, &c)) != FR_OK) return r;
        }
    }
    if (c == 0) return grow ? FR_OK : FR_INT_ERR;
    fp->clust = c;
    *got = true;
    return FR_OK;
}

// Writes btw bytes of src (NULL: zeros) at the position.
FRESULT write_data(FIL* fp, const BYTE* src, UINT btw, UINT* bw) {
    FATFS* fs = fp->obj.fs;
    *bw = 0;
    if (fs->fs_type != FS_EXFAT && fp->fptr + btw > 0xFFFFFFFFull) btw = static_cast<UINT>(0xFFFFFFFFull - fp->fptr);
    DWORD cb = cluster_bytes(fs);
    FRESULT r;
    while (btw) {
        UINT so = static_cast<UINT>(fp->fptr % kSS);
        DWORD csect = static_cast<DWORD>((fp->fptr % cb) / kSS);
        if (so == 0 && csect == 0) {
            bool got;
            if ((r = enter_cluster(fp, true, &got)) != FR_OK) return fp->err = static_cast<BYTE>(r), r;
            if (!got) break;  // the volume is full: a short write
        }
        LBA_t sect = clust2sect(fs, fp->clust) + csect;
        UINT n;
        if (so == 0 && btw >= kSS) {
            UINT cc = btw / kSS;
            if (csect + cc > fs->csize) cc = fs->csize - csect;
            if (src) {
                if (write_sectors(fs, src, sect, cc) != FR_OK) return fp->err = FR_DISK_ERR, FR_DISK_ERR;
            } else {
                for (UINT i = 0; i < cc; i++)
                    if (write_sectors(fs, kZeroSector, sect + i, 1) != FR_OK) return fp->err = FR_DISK_ERR, FR_DISK_ERR;
            }
            if (fp->sect - sect < cc) {
                if (src)
                    memcpy(fp->buf, src + (fp->sect - sect) * kSS, kSS);
                else
                    memset(fp->buf, 0, kSS);
                fp->flag &= static_cast<BYTE>(~kFaDirty);
            }
            n = cc * kSS;
        } else {
            if (fp->sect != sect) {
                if ((r = flush_buffer(fp)) != FR_OK) return fp->err = static_cast<BYTE>(r), r;
                FSIZE_t sector_start = fp->fptr - so;
                if (sector_start < fp->obj.valid) {
                    if (read_sectors(fs, fp->buf, sect, 1) != FR_OK) return fp->err = FR_DISK_ERR, FR_DISK_ERR;
                    if (fp->obj.valid - sector_start < kSS) {
                        UINT keep = static_cast<UINT>(fp->obj.valid - sector_start);
                        memset(fp->buf + keep, 0, kSS - keep);
                    }
                } else {
                    memset(fp->buf, 0, kSS);
                }
                fp->sect = sect;
            }
            n = kSS - so;
            if (n > btw) n = btw;
            if (src)
                memcpy(fp->buf + so, src, n);
            else
                memset(fp->buf + so, 0, n);
            fp->flag |= kFaDirty;
        }
        fp->fptr += n;
        if (src) src += n;
        btw -= n;
        *bw += n;
        if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
        if (fp->fptr > fp->obj.valid) fp->obj.valid = fp->fptr;
        fp->flag |= kFaModified;
    }
    return FR_OK;
}

FRESULT update_entry(FIL* fp) {
    FATFS* fs = fp->obj.fs;
    if (fs->fs_type == FS_EXFAT) {
        fp->obj.attr |= AM_ARC;
        return exfat_update_set(&fp->obj);
    }
    FRESULT r = move_window(fs, fp->dir_sect);
    if (r != FR_OK) return r;
    BYTE* e = fs->win + fp->dir_index;
    e[11] |= AM_ARC;
    st16(e + 20, fs->fs_type == FS_FAT32 ? static_cast<WORD>(fp->obj.sclust >> 16) : 0);
    st16(e + 26, static_cast<WORD>(fp->obj.sclust));
    st32(e + 28, static_cast<DWORD>(fp->obj.objsize));
    st16(e + 22, kFixedTime);
    st16(e + 24, kFixedDate);
    st16(e + 18, kFixedDate);
    fs->wflag = 1;
    return FR_OK;
}

FRESULT sync_file(FIL* fp) {
    FRESULT r = flush_buffer(fp);
    if (r != FR_OK) return r;
    if (fp->flag & kFaModified) {
        if ((r = update_entry(fp)) != FR_OK) return r;
        fp->flag &= static_cast<BYTE>(~kFaModified);
    }
    return sync_fs(fp->obj.fs);
}

FRESULT check_file(FIL* fp, FATFS** fs) {
    FRESULT r = validate(fp ? &fp->obj : nullptr, fs);
    if (r != FR_OK) return r;
    return fp->err ? static_cast<FRESULT>(fp->err) : FR_OK;
}

}  // namespace

FRESULT parse_drive(const TCHAR** path, BYTE* vol) {
    *vol = 0;
    const TCHAR* p = *path;
    if (!p) return FR_INVALID_NAME;
    const TCHAR* q = p;
    while (*q && *q != ':' && !is_separator(*q)) q++;
    if (*q != ':') return FR_OK;
    if (q - p != 1 || p[0] < '0' || p[0] > '9') return FR_INVALID_DRIVE;
    unsigned v = static_cast<unsigned>(p[0] - '0');
    if (v >= FAT_VOLUMES) return FR_INVALID_DRIVE;
    *vol = static_cast<BYTE>(v);
    *path = q + 1;
    return FR_OK;
}

void end_mounts(BYTE pdrv, BYTE vol, bool flush) {
    for (BYTE v = 0; v < FAT_VOLUMES; v++) {
        FATFS* fs = g_volumes[v];
        if (!fs || kVolumeDrive[v] != pdrv || (vol < FAT_VOLUMES && v != vol)) continue;
        if (flush && fs->fs_type) sync_fs(fs);
        fs->fs_type = 0;
        fs->wflag = 0;
        fs->fsi_flag = 0;
        fs->winsect = kNoSector;
    }
}

FRESULT read_sectors(FATFS* fs, BYTE* buffer, LBA_t sector, UINT count) {
    if (disk_read(fs->pdrv, buffer, sector, count) == RES_OK) return FR_OK;
    end_mounts(fs->pdrv, FAT_VOLUMES, false);
    return FR_DISK_ERR;
}

FRESULT write_sectors(FATFS* fs, const BYTE* buffer, LBA_t sector, UINT count) {
    if (disk_write(fs->pdrv, buffer, sector, count) == RES_OK) return FR_OK;
    end_mounts(fs->pdrv, FAT_VOLUMES, false);
    return FR_DISK_ERR;
}

FRESULT sync_window(FATFS* fs) {
    if (!fs->wflag) return FR_OK;
    FRESULT r = write_sectors(fs, fs->win, fs->winsect, 1);
    if (r != FR_OK) return r;
    fs->wflag = 0;
    // the second FAT copy follows the first: a cut between them leaves it lagging, never ahead
    if (fs->fs_type != FS_EXFAT && fs->n_fats == 2 && fs->winsect - fs->fatbase < fs->fsize)
        return write_sectors(fs, fs->win, fs->winsect + fs->fsize, 1);
    return FR_OK;
}

FRESULT move_window(FATFS* fs, LBA_t sector) {
    if (sector == fs->winsect) return FR_OK;
    FRESULT r = sync_window(fs);
    if (r != FR_OK) return r;
    fs->winsect = kNoSector;
    if ((r = read_sectors(fs, fs->win, sector, 1)) != FR_OK) return r;
    fs->winsect = sector;
    return FR_OK;
}

}  // namespace fat

using namespace fat;

extern "C" {

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    BYTE vol;
    const TCHAR* p = path;
    FRESULT r = parse_drive(&p, &vol);
    if (r != FR_OK) return r;
    // Nothing the old registration holds is written: a remount reads the card afresh, and the files
    // and folders of the old one are closed, synced, or lost with it.
    FATFS* old = g_volumes[vol];
    if (old) {
        old->fs_type = 0;
        old->wflag = 0;
        old->fsi_flag = 0;
        old->winsect = kNoSector;
    }
    g_volumes[vol] = fs;
    if (!fs) return FR_OK;
    memset(fs, 0, sizeof *fs);
    fs->vol = vol;
    fs->pdrv = kVolumeDrive[vol];
    fs->winsect = kNoSector;
    if (opt != 1) return FR_OK;
    return mount_volume(&path, &fs, false);
}

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if (!fp) return FR_INVALID_OBJECT;
    memset(&fp->obj, 0, sizeof fp->obj);
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW | FA_OPEN_APPEND;
    bool creates = mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW);
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, (mode & FA_WRITE) || creates);
    if (r != FR_OK) return r;
    DIR dj;
    bool root;
    r = follow_path(fs, &dj, path, &root);
    if (r == FR_OK && root) return FR_INVALID_NAME;
    bool fresh = false;
    if (r == FR_OK) {
        if (mode & FA_CREATE_NEW) return FR_EXIST;
        if (g_ent.attr & AM_DIR) return FR_DENIED;
        if ((g_ent.attr & AM_RDO) && (mode & (FA_WRITE | FA_CREATE_ALWAYS))) return FR_DENIED;
    } else if (r == FR_NO_FILE && creates) {
        if ((r = dir_register(&dj, AM_ARC, 0, 0, 0)) != FR_OK) return r;
        fresh = true;
    } else {
        return r;
    }
    memset(fp, 0, sizeof *fp);
    make_object(&fp->obj, &dj, g_ent);
    fp->dir_sect = dj.sect;
    fp->dir_index = dj.dptr % kSS;
    fp->flag = mode & (FA_READ | FA_WRITE);
    if ((mode & FA_CREATE_ALWAYS) && !fresh) {
        DWORD sclust = fp->obj.sclust;
        fp->obj.sclust = 0;
        fp->obj.objsize = 0;
        fp->obj.valid = 0;
        fp->obj.attr |= AM_ARC;
        if ((r = update_entry(fp)) != FR_OK) return r;
        if (sclust) {
            FFOBJID chain = fp->obj;
            chain.sclust = sclust;
            chain.n_frag = fp->obj.n_frag;
            if ((r = remove_chain(&chain, sclust, 0)) != FR_OK) return r;
        }
        fp->obj.stat = 0;
        fp->obj.n_frag = 0;
        if ((r = sync_fs(fs)) != FR_OK) return r;
    }
    if (fresh && (r = sync_fs(fs)) != FR_OK) return r;
    // data an exFAT file leaves beyond its valid length reads as zeros: make it so on the disk
    // before writing there
    if ((mode & FA_WRITE) && fp->obj.valid < fp->obj.objsize) {
        FSIZE_t size = fp->obj.objsize;
        if ((r = seek_cluster(fp, fp->obj.valid)) != FR_OK) return r;
        while (fp->fptr < size) {
            UINT chunk = static_cast<UINT>(size - fp->fptr > 0x40000000u ? 0x40000000u : size - fp->fptr), bw;
            if ((r = write_data(fp, nullptr, chunk, &bw)) != FR_OK) return r;
            if (bw < chunk) return FR_DENIED;
        }
        if ((r = seek_cluster(fp, 0)) != FR_OK) return r;
    }
    if ((mode & FA_OPEN_APPEND) == FA_OPEN_APPEND && (r = seek_cluster(fp, fp->obj.objsize)) != FR_OK) return r;
    return FR_OK;
}

FRESULT f_close(FIL* fp) {
    FATFS* fs;
    FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
    if (r == FR_NOT_READY) return r;
    if (r == FR_OK) {
        if (fp->err)
            r = static_cast<FRESULT>(fp->err);
        else if (fp->flag & FA_WRITE)
            r = sync_file(fp);
    }
    if (fp) fp->obj.fs = nullptr;
    return r;
}

FRESULT f_read(FIL* fp, void* buffer, UINT btr, UINT* br) {
    if (br) *br = 0;
    FATFS* fs;
    FRESULT r = check_file(fp, &fs);
    if (r != FR_OK) return r;
    if (!(fp->flag & FA_READ)) return FR_DENIED;
    if ((!buffer && btr) || !br) return FR_INVALID_PARAMETER;
    BYTE* dst = static_cast<BYTE*>(buffer);
    FSIZE_t left = fp->obj.objsize - fp->fptr;
    if (btr > left) btr = static_cast<UINT>(left);
    DWORD cb = cluster_bytes(fs);
    while (btr) {
        FSIZE_t pos = fp->fptr;
        UINT so = static_cast<UINT>(pos % kSS);
        DWORD csect = static_cast<DWORD>((pos % cb) / kSS);
        if (so == 0 && csect == 0) {
            bool got;
            if ((r = enter_cluster(fp, false, &got)) != FR_OK) return fp->err = static_cast<BYTE>(r), r;
        }
        LBA_t sect = clust2sect(fs, fp->clust) + csect;
        UINT n;
        if (so == 0 && btr >= kSS) {
            UINT cc = btr / kSS;
            if (csect + cc > fs->csize) cc = fs->csize - csect;
            if (read_sectors(fs, dst, sect, cc) != FR_OK) return fp->err = FR_DISK_ERR, FR_DISK_ERR;
            if ((fp->flag & kFaDirty) && fp->sect - sect < cc) memcpy(dst + (fp->sect - sect) * kSS, fp->buf, kSS);
            n = cc * kSS;
        } else {
            if (fp->sect != sect) {
                if ((r = flush_buffer(fp)) != FR_OK) return fp->err = static_cast<BYTE>(r), r;
                if (read_sectors(fs, fp->buf, sect, 1) != FR_OK) return fp->err = FR_DISK_ERR, FR_DISK_ERR;
                fp->sect = sect;
            }
            n = kSS - so;
            if (n > btr) n = btr;
            memcpy(dst, fp->buf + so, n);
        }
        if (pos + n > fp->obj.valid) {
            FSIZE_t from = pos > fp->obj.valid ? pos : fp->obj.valid;
            memset(dst + (from - pos), 0, static_cast<size_t>(pos + n - from));
        }
        fp->fptr += n;
        dst += n;
        btr -= n;
        *br += n;
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buffer, UINT btw, UINT* bw) {
    if (bw) *bw = 0;
    FATFS* fs;
    FRESULT r = check_file(fp, &fs);
    if (r != FR_OK) return r;
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if ((!buffer && btw) || !bw) return FR_INVALID_PARAMETER;
    return write_data(fp, static_cast<const BYTE*>(buffer), btw, bw);
}

FRESULT f_lseek(FIL* fp, FSIZE_t offset) {
    FATFS* fs;
    FRESULT r = check_file(fp, &fs);
    if (r != FR_OK) return r;
    if (offset <= fp->obj.objsize || !(fp->flag & FA_WRITE)) {
        if (offset > fp->obj.objsize) offset = fp->obj.objsize;
        if ((r = seek_cluster(fp, offset)) != FR_OK) fp->err = static_cast<BYTE>(r);
        return r;
    }
    // past the end of a file open for writing: the gap becomes zeros
    if ((r = seek_cluster(fp, fp->obj.objsize)) != FR_OK) return fp->err = static_cast<BYTE>(r), r;
    while (fp->fptr < offset) {
        FSIZE_t gap = offset - fp->fptr;
        UINT chunk = static_cast<UINT>(gap > 0x40000000u ? 0x40000000u : gap), bw;
        if ((r = write_data(fp, nullptr, chunk, &bw)) != FR_OK) return r;
        if (bw < chunk) return FR_DENIED;
    }
    return FR_OK;
}

FRESULT f_truncate(FIL* fp) {
    FATFS* fs;
    FRESULT r = check_file(fp, &fs);
    if (r != FR_OK) return r;
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if (fp->fptr >= fp->obj.objsize) return FR_OK;
    if ((r = flush_buffer(fp)) != FR_OK) return fp->err = static_cast<BYTE>(r), r;
    fp->sect = 0;
    // The entry with the new size reaches the card before the clusters are freed: a cut between leaves
    // lost clusters, never an entry that claims freed ones.
    FFOBJID chain = fp->obj;
    DWORD cut = 0;
    if (fp->fptr == 0) {
        cut = fp->obj.sclust;
        fp->obj.sclust = 0;
        fp->obj.stat = 0;
        fp->obj.n_frag = 0;
        fp->clust = 0;
    } else if ((r = next_cluster(&fp->obj, fp->clust, &cut)) != FR_OK) {
        return fp->err = static_cast<BYTE>(r), r;
    }
    fp->obj.objsize = fp->fptr;
    if (fp->obj.valid > fp->fptr) fp->obj.valid = fp->fptr;
    fp->flag |= kFaModified;
    if (cut && cut != kEoc) {
        if ((r = update_entry(fp)) != FR_OK || (r = sync_window(fs)) != FR_OK ||
            (r = remove_chain(&chain, cut, fp->fptr ? fp->clust : 0)) != FR_OK)
            return fp->err = static_cast<BYTE>(r), r;
        if (fp->fptr) fp->obj.n_frag = chain.n_frag;
    }
    return FR_OK;
}

FRESULT f_sync(FIL* fp) {
    FATFS* fs;
    FRESULT r = check_file(fp, &fs);
    if (r != FR_OK) return r;
    return (fp->flag & FA_WRITE) ? sync_file(fp) : FR_OK;
}

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if (!dp) return FR_INVALID_OBJECT;
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, false);
    if (r != FR_OK) return r;
    bool root;
    r = follow_path(fs, dp, path, &root);
    if (r == FR_OK && !root) {
        if (!(g_ent.attr & AM_DIR)) {
            r = FR_NO_PATH;
        } else {
            FFOBJID child;
            make_object(&child, dp, g_ent);
            memset(dp, 0, sizeof *dp);
            dp->obj = child;
            if (child.sclust == 0) r = FR_INT_ERR;
        }
    }
    if (r == FR_OK) r = dir_sdi(dp, 0);
    if (r == FR_NO_FILE) r = FR_NO_PATH;
    if (r != FR_OK) dp->obj.fs = nullptr;
    return r;
}

FRESULT f_closedir(DIR* dp) {
    FATFS* fs;
    FRESULT r = validate(dp ? &dp->obj : nullptr, &fs);
    if (r == FR_OK || r == FR_INVALID_OBJECT) {
        if (dp) dp->obj.fs = nullptr;
    }
    return r;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    FATFS* fs;
    FRESULT r = validate(dp ? &dp->obj : nullptr, &fs);
    if (r != FR_OK) return r;
    if (!fno) return dir_sdi(dp, 0);
    r = dir_read(dp, false);
    if (r == FR_NO_FILE) {
        dp->sect = 0;
        fno->fname[0] = 0;
        fno->altname[0] = 0;
        fno->fsize = 0;
        fno->fattrib = 0;
        return FR_OK;
    }
    if (r != FR_OK) return r;
    fill_info(fs, fno);
    r = dir_next(dp, false);
    return r == FR_NO_FILE ? FR_OK : r;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, false);
    if (r != FR_OK) return r;
    DIR dj;
    bool root;
    r = follow_path(fs, &dj, path, &root);
    if (r != FR_OK) return r;
    if (root) return FR_INVALID_NAME;
    if (fno) fill_info(fs, fno);
    return FR_OK;
}

FRESULT f_unlink(const TCHAR* path) {
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, true);
    if (r != FR_OK) return r;
    DIR dj;
    bool root;
    if ((r = follow_path(fs, &dj, path, &root)) != FR_OK) return r;
    if (root) return FR_INVALID_NAME;
    if (g_ent.attr & AM_RDO) return FR_DENIED;
    Entry victim = g_ent;
    FFOBJID obj;
    make_object(&obj, &dj, victim);
    if (victim.attr & AM_DIR) {
        DIR sub;
        memset(&sub, 0, sizeof sub);
        sub.obj = obj;
        if (!obj.sclust) return FR_INT_ERR;
        if ((r = dir_sdi(&sub, 0)) != FR_OK) return r;
        r = dir_read(&sub, false);
        if (r == FR_OK) return FR_DENIED;
        if (r != FR_NO_FILE) return r;
    }
    if ((r = dir_remove(&dj, victim)) != FR_OK) return r;
    if (obj.sclust && (r = remove_chain(&obj, obj.sclust, 0)) != FR_OK) return r;
    return sync_fs(fs);
}

FRESULT f_mkdir(const TCHAR* path) {
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, true);
    if (r != FR_OK) return r;
    DIR dj;
    bool root;
    r = follow_path(fs, &dj, path, &root);
    if (r == FR_OK) return root ? FR_INVALID_NAME : FR_EXIST;
    if (r != FR_NO_FILE) return r;
    FFOBJID obj;
    memset(&obj, 0, sizeof obj);
    obj.fs = fs;
    DWORD clst;
    if ((r = create_chain(&obj, 0, &clst)) != FR_OK) return r;
    if (!clst) return FR_DENIED;
    obj.sclust = clst;
    if ((r = dir_clear(fs, clst)) != FR_OK) return r;
    if (fs->fs_type != FS_EXFAT) {
        // "." and ".." (the root is cluster 0 there)
        if ((r = move_window(fs, clust2sect(fs, clst))) != FR_OK) return r;
        BYTE* e = fs->win;
        DWORD parent = dj.obj.sclust == fs->dirbase && fs->fs_type == FS_FAT32 ? 0 : dj.obj.sclust;
        for (int i = 0; i < 2; i++, e += 32) {
            memset(e, ' ', 11);
            e[0] = '.';
            if (i) e[1] = '.';
            e[11] = AM_DIR;
            short_entry_stamp(e, i ? parent : clst);
        }
        fs->wflag = 1;
    }
    FSIZE_t size = fs->fs_type == FS_EXFAT ? cluster_bytes(fs) : 0;
    r = dir_register(&dj, AM_DIR, clst, size, obj.stat);
    if (r != FR_OK) {
        remove_chain(&obj, clst, 0);
        return r;
    }
    return sync_fs(fs);
}

FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
    FATFS* fs;
    FRESULT r = mount_volume(&path_old, &fs, true);
    if (r != FR_OK) return r;
    BYTE vol_new;
    if ((r = parse_drive(&path_new, &vol_new)) != FR_OK) return r;
    if (g_volumes[vol_new] != fs) return FR_INVALID_DRIVE;
    DIR dold, dnew;
    bool root;
    if ((r = follow_path(fs, &dold, path_old, &root)) != FR_OK) return r;
    if (root) return FR_INVALID_NAME;
    Entry moved = g_ent;
    FFOBJID obj;
    make_object(&obj, &dold, moved);
    bool is_dir = moved.attr & AM_DIR;
    g_watch_clust = is_dir ? moved.sclust : 0;
    g_watch_hit = false;
    r = follow_path(fs, &dnew, path_new, &root);
    g_watch_clust = 0;
    if (r == FR_OK) {
        if (root) return FR_INVALID_NAME;
        // the same entry under another case of its name is renamed in place
        if (dnew.obj.sclust != dold.obj.sclust || g_ent.ofs != moved.ofs) return FR_EXIST;
    } else if (r != FR_NO_FILE) {
        return r;
    }
    if (g_watch_hit) return FR_DENIED;  // a directory cannot move into itself
    // One owner of the chain at every cut. The new set goes into the old one's sector when it fits
    // there (the old set's own slots count as free), so that the removal and the new set reach the
    // card in one write. Otherwise the removal reaches the card before the new set: a cut between
    // leaves the chain without a name (lost clusters), never two names on one chain.
    UINT n;
    if ((r = make_set(&dnew, moved.attr | (is_dir ? 0 : AM_ARC), moved.sclust,
                      is_dir && fs->fs_type != FS_EXFAT ? 0 : moved.size, moved.valid, moved.stat, &n)) != FR_OK)
        return r;
    DWORD old_sector = moved.ofs / kSS;
    r = FR_NO_FILE;
    if (dnew.obj.sclust == dold.obj.sclust && (moved.ofs + (moved.count - 1) * 32) / kSS == old_sector &&
        n <= kEntriesPerSector)
        r = dir_alloc_in_sector(&dnew, old_sector * kSS, n, moved);
    if (r == FR_NO_FILE) r = dir_alloc(&dnew, n);
    if (r != FR_OK) return r;
    // dnew stays where the run starts: positioning it again could walk the FAT and write the
    // removal alone
    if ((r = dir_remove(&dold, moved)) != FR_OK) return r;
    if ((r = put_set(&dnew, n)) != FR_OK) return r;
    if (is_dir && fs->fs_type != FS_EXFAT && dnew.obj.sclust != dold.obj.sclust) {
        DWORD parent = (fs->fs_type == FS_FAT32 && dnew.obj.sclust == fs->dirbase) ? 0 : dnew.obj.sclust;
        if ((r = move_window(fs, clust2sect(fs, moved.sclust))) != FR_OK) return r;
        BYTE* dotdot = fs->win + 32;
        if (dotdot[0] == '.' && dotdot[1] == '.') {
            st16(dotdot + 20, static_cast<WORD>(parent >> 16));
            st16(dotdot + 26, static_cast<WORD>(parent));
            fs->wflag = 1;
        }
    }
    return sync_fs(fs);
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, false);
    if (r != FR_OK) return r;
    if (fatfs) *fatfs = fs;
    if (fs->free_clust > fs->n_fatent - 2) {
        DWORD count = 0;
        if (fs->fs_type == FS_EXFAT) {
            DWORD bits = fs->n_fatent - 2;
            for (DWORD i = 0; i < bits; i += 8) {
                if ((r = move_window(fs, fs->bitbase + i / (kSS * 8))) != FR_OK) return r;
                BYTE b = fs->win[i / 8 % kSS];
                for (DWORD k = 0; k < 8 && i + k < bits; k++)
                    if (!((b >> k) & 1)) count++;
            }
        } else {
            for (DWORD c = 2; c < fs->n_fatent; c++) {
                DWORD v;
                if ((r = get_fat_raw(fs, c, &v)) != FR_OK) return r;
                if (v == 0) count++;
            }
        }
        fs->free_clust = count;
        fs->fsi_flag = 1;
    }
    if (nclst) *nclst = fs->free_clust;
    return FR_OK;
}

}  // extern "C"

namespace fat {

// The volume label's entry in the root of fs, if any: dp is left on it.
FRESULT label_find(FATFS* fs, DIR* dp, bool* found, Entry** entry) {
    memset(dp, 0, sizeof *dp);
    root_object(fs, &dp->obj);
    FRESULT r;
    if (fs->fs_type == FS_EXFAT && (r = exfat_root_size(fs, &dp->obj.objsize)) != FR_OK) return r;
    if ((r = dir_sdi(dp, 0)) != FR_OK) return r;
    r = dir_read(dp, true);
    *entry = &g_ent;
    *found = r == FR_OK;
    return r == FR_NO_FILE ? FR_OK : r;
}

}  // namespace fat

extern "C" {

FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, false);
    if (r != FR_OK) return r;
    if (label) {
        DIR dj;
        bool found;
        Entry* e;
        if ((r = label_find(fs, &dj, &found, &e)) != FR_OK) return r;
        label[0] = 0;
        if (found && fs->fs_type == FS_EXFAT) {
            utf16_to_utf8(e->name, e->name_len, label, FAT_LABEL_BUF);
        } else if (found) {
            UINT n = 11;
            while (n && e->sfn[n - 1] == ' ') n--;
            memcpy(label, e->sfn, n);
            label[n] = 0;
        }
    }
    if (vsn) {
        if ((r = move_window(fs, fs->volbase)) != FR_OK) return r;
        *vsn = ld32(fs->win + (fs->fs_type == FS_EXFAT ? 100 : fs->fs_type == FS_FAT32 ? 67 : 39));
    }
    return FR_OK;
}

FRESULT f_setlabel(const TCHAR* label) {
    if (!label) return FR_INVALID_NAME;
    FATFS* fs;
    FRESULT r = mount_volume(&label, &fs, true);
    if (r != FR_OK) return r;
    WORD text[12];
    UINT len;
    const TCHAR* p = label;
    if (decode_text(&p, text, &len, 11, false) != FR_OK) return FR_INVALID_NAME;
    while (len && text[len - 1] == ' ') len--;
    BYTE e[32];
    memset(e, 0, 32);
    if (fs->fs_type == FS_EXFAT) {
        e[0] = 0x83;
        e[1] = static_cast<BYTE>(len);
        for (UINT i = 0; i < len; i++) st16(e + 2 + i * 2, text[i]);
    } else {
        memset(e, ' ', 11);
        for (UINT i = 0; i < len; i++) {
            WORD c = text[i];
            if (c >= 'a' && c <= 'z') c = static_cast<WORD>(c - 32);
            if (c != ' ' && !sfn_char_ok(c)) return FR_INVALID_NAME;
            e[i] = static_cast<BYTE>(c);
        }
        if (len && e[0] == ' ') return FR_INVALID_NAME;
        e[11] = kAmVol;
        st16(e + 22, kFixedTime);
        st16(e + 24, kFixedDate);
    }
    DIR dj;
    bool found;
    Entry* found_entry;
    if ((r = label_find(fs, &dj, &found, &found_entry)) != FR_OK) return r;
    if (found) {
        if ((r = dir_sdi(&dj, found_entry->ofs)) != FR_OK) return r;
    } else if (len) {
        if ((r = dir_alloc(&dj, 1)) != FR_OK) return r;
    }
    if (found || len) {
        if (!len) e[0] = fs->fs_type == FS_EXFAT ? 0x83 : 0xE5;
        if ((r = put_entries(&dj, e, 1)) != FR_OK) return r;
    }
    if (fs->fs_type != FS_EXFAT) {
        // the boot sector carries the label too (and FAT32 its backup copy)
        BYTE text_field[11];
        memcpy(text_field, len ? reinterpret_cast<const char*>(e) : "NO NAME    ", 11);
        UINT at = fs->fs_type == FS_FAT32 ? 71 : 43;
        LBA_t sectors[2] = {fs->volbase, fs->fs_type == FS_FAT32 ? fs->volbase + 6 : kNoSector};
        for (LBA_t s : sectors) {
            if (s == kNoSector) continue;
            if ((r = move_window(fs, s)) != FR_OK) return r;
            if (boot_kind(fs->win) != Boot::Fat) continue;
            memcpy(fs->win + at, text_field, 11);
            fs->wflag = 1;
        }
    }
    return sync_fs(fs);
}

}  // extern "C"
