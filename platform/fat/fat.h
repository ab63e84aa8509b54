/*
 * The FAT layer: FAT12, FAT16, FAT32 and exFAT volumes on the card's partitions, with long names.
 *
 * Port contract:
 * - Stands in for the FAT file-system library of the firmware image. It sits on the physical drives of
 *   fat_disk.h (a linked disk driver: the card, or a test block device over an image file).
 * - Volumes: FAT_VOLUMES drives, "0:" and "1:". Volume 0 is partition 1 and volume 1 partition 2 of
 *   physical drive 0 (an MBR partition table; a drive formatted whole, without one, mounts as volume
 *   0 only). A path may start with "N:"; without it the path is on volume 0. There is no current
 *   directory.
 * - Paths: "/" and "\" separate; doubled separators count as one and a trailing one is ignored. Names
 *   are UTF-8, up to 255 UTF-16 units, matched case-insensitively (ASCII letters) and stored with
 *   their case. "." and ".." are refused as FR_INVALID_NAME, so a path never leaves the folder it
 *   names. Names that need no long entry get a short entry only; others get both.
 * - Objects: FATFS, FIL and DIR are the caller's memory (nothing here allocates). Every FIL and DIR is
 *   tied to the mount it was opened on: after f_mount of another (or no) object on the drive, f_mkfs of
 *   the volume, f_fdisk of its physical drive or a failed transfer on the drive, every call on it
 *   answers FR_INVALID_OBJECT and writes nothing. A registered volume whose file system was re-made,
 *   or whose drive failed a transfer, mounts again on its next use, reading the card afresh.
 * - Durability: the writes are ordered so that a power cut after any sector leaves a volume with at
 *   most lost clusters, a chain longer than its file, a stale free count or a lagging second FAT
 *   (fat.cpp lists the order). f_close, f_sync, f_unlink, f_mkdir, f_rename and f_setlabel have put
 *   everything on the disk when they answer FR_OK.
 * - Files: 64-bit sizes and positions (FAT volumes stop at 4 GiB - 1: a write beyond answers a short
 *   count). f_lseek past the end of a file open for writing extends it with zero bytes; on a read-only
 *   file it stops at the end; when the volume (or the FAT size limit) stops the extension, FR_DENIED
 *   with the file as long as it got. A full volume gives a short write (the count says how much
 *   landed).
 * - Time: there is no clock; every entry created or changed gets 2024-02-23 00:00:00.
 * - Formatting: f_mkfs with FM_ANY picks the type by size (FAT12, FAT16, FAT32; exFAT only above
 *   32 GiB); FAT32 always gets at least 65,525 clusters. f_mkfs of a partition sets its MBR type.
 *   f_fdisk writes a new MBR: partition 1 starts at sector 2048, each at a 2048-sector boundary.
 * - Single-threaded: one thread at a time (the storage thread, or the loader before the kernel runs).
 */
#pragma once

#include "fat_disk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef char TCHAR;
typedef QWORD FSIZE_t;

#define FAT_VOLUMES 2u
/* Longest name in UTF-16 units, and the UTF-8 buffer that always holds it. */
#define FAT_NAME_MAX 255u
#define FAT_NAME_BUF (FAT_NAME_MAX * 3u + 1u)
/* Volume label buffer: 11 characters of exFAT in UTF-8, or 11 bytes of FAT, and the terminator. */
#define FAT_LABEL_BUF 34u

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,            /* the disk driver reported a failed transfer */
    FR_INT_ERR,             /* the volume's structures are inconsistent */
    FR_NOT_READY,           /* the drive is not ready */
    FR_NO_FILE,             /* the file (last component) does not exist */
    FR_NO_PATH,             /* a directory of the path does not exist */
    FR_INVALID_NAME,        /* the path is malformed, or names "." or ".." */
    FR_DENIED,              /* refused: full directory, read-only, not empty, wrong kind, ... */
    FR_EXIST,               /* the name exists already */
    FR_INVALID_OBJECT,      /* the FIL/DIR is closed or belongs to an ended mount */
    FR_WRITE_PROTECTED,     /* the drive is write protected */
    FR_INVALID_DRIVE,       /* the drive number is invalid */
    FR_NOT_ENABLED,         /* no volume object is registered for the drive */
    FR_NO_FILESYSTEM,       /* no partition or no valid FAT/exFAT volume */
    FR_MKFS_ABORTED,        /* f_mkfs cannot make the asked format on this volume */
    FR_TIMEOUT,             /* not used: there is no locking */
    FR_LOCKED,              /* not used: there is no file sharing control */
    FR_NOT_ENOUGH_CORE,     /* the work area is too small */
    FR_TOO_MANY_OPEN_FILES, /* not used */
    FR_INVALID_PARAMETER,   /* an argument is out of range */
} FRESULT;

/* File access and open modes (f_open). */
#define FA_READ 0x01u
#define FA_WRITE 0x02u
#define FA_OPEN_EXISTING 0x00u
#define FA_CREATE_NEW 0x04u
#define FA_CREATE_ALWAYS 0x08u
#define FA_OPEN_ALWAYS 0x10u
#define FA_OPEN_APPEND 0x30u /* open always, position at the end */

/* Format choices (MKFS_PARM.fmt): any combination of the types, FM_SFD for no partition. */
#define FM_FAT 0x01u
#define FM_FAT32 0x02u
#define FM_EXFAT 0x04u
#define FM_ANY 0x07u
#define FM_SFD 0x08u

/* FATFS.fs_type of a mounted volume (0: not mounted). */
#define FS_FAT12 1u
#define FS_FAT16 2u
#define FS_FAT32 3u
#define FS_EXFAT 4u

/* Entry attributes (FILINFO.fattrib). */
#define AM_RDO 0x01u
#define AM_HID 0x02u
#define AM_SYS 0x04u
#define AM_DIR 0x10u
#define AM_ARC 0x20u

/* f_mkfs options; NULL or zero fields take the defaults. */
typedef struct {
    BYTE fmt;      /* FM_* (0: FM_ANY) */
    BYTE n_fat;    /* copies of the FAT, 1 or 2 (0: 2; exFAT always 1) */
    UINT align;    /* data area alignment in sectors (0: the drive's erase block, at most 2048) */
    UINT n_root;   /* root directory entries of FAT12/16 (0: 512) */
    DWORD au_size; /* cluster size in bytes, a power of two (0: by volume size) */
} MKFS_PARM;

/* A volume (one per drive, registered with f_mount). The fields named first are for callers to read. */
typedef struct {
    BYTE fs_type;   /* FS_* of the mounted volume, 0 when not mounted */
    BYTE pdrv;      /* physical drive */
    BYTE vol;       /* volume number */
    BYTE n_fats;    /* copies of the FAT */
    DWORD csize;    /* sectors per cluster */
    DWORD n_fatent; /* FAT entries: clusters + 2 */
    /* Internal. */
    WORD id;            /* mount id, checked by every FIL and DIR */
    BYTE wflag;         /* win holds unwritten changes */
    BYTE fsi_flag;      /* FSInfo needs writing (FAT32) */
    WORD n_rootdir;     /* root directory entries (FAT12/16) */
    WORD vflags;        /* exFAT volume flags */
    DWORD last_clust;   /* last allocated cluster, a hint */
    DWORD free_clust;   /* free clusters, 0xFFFFFFFF when unknown */
    DWORD fsize;        /* sectors per FAT */
    LBA_t volbase;      /* first sector of the volume */
    LBA_t fatbase;      /* first FAT sector */
    LBA_t dirbase;      /* root directory: sector (FAT12/16) or cluster (FAT32, exFAT) */
    LBA_t database;     /* first sector of cluster 2 */
    LBA_t bitbase;      /* exFAT allocation bitmap sector */
    LBA_t fsi_sect;     /* FAT32 FSInfo sector */
    DWORD bitclust;     /* exFAT allocation bitmap first cluster */
    LBA_t volsize;      /* sectors of the volume */
    LBA_t winsect;      /* sector held in win */
    DWORD upcase_clust; /* exFAT up-case table */
    QWORD upcase_size;
    BYTE win[FAT_SECTOR_SIZE];
} FATFS;

/* Where an object's directory entry lives, and its chain (shared by FIL and DIR). */
typedef struct {
    FATFS* fs;       /* volume, NULL when closed */
    WORD id;         /* mount id at open */
    BYTE attr;       /* entry attributes */
    BYTE stat;       /* exFAT: bit 1 contiguous (no FAT chain) */
    DWORD sclust;    /* first cluster (0: none) */
    FSIZE_t objsize; /* size in bytes (directories: exFAT only) */
    FSIZE_t valid;   /* exFAT valid data length */
    DWORD c_scl;     /* containing directory: first cluster (0: FAT12/16 root) */
    DWORD c_size;    /* containing directory: size, exFAT, low 32 bits (directories stay small) */
    BYTE c_stat;     /* containing directory: exFAT stat */
    DWORD c_ofs;     /* byte offset of the object's (first) entry in the containing directory */
    DWORD n_frag;    /* exFAT: clusters known contiguous from sclust when stat bit 1 */
} FFOBJID;

/* An open file. Read the position and size with f_tell and f_size. */
typedef struct {
    FFOBJID obj;
    BYTE flag;      /* FA_READ, FA_WRITE and internal state bits */
    BYTE err;       /* a hard error ended the file's use */
    FSIZE_t fptr;   /* position */
    DWORD clust;    /* cluster of the position (0 before the first) */
    LBA_t sect;     /* sector held in buf (0: none) */
    LBA_t dir_sect; /* FAT: sector of the entry */
    UINT dir_index; /* FAT: byte offset of the entry in dir_sect */
    BYTE buf[FAT_SECTOR_SIZE];
} FIL;

/* An open directory. */
typedef struct {
    FFOBJID obj;
    DWORD dptr;  /* byte offset of the next entry */
    DWORD clust; /* cluster of dptr */
    LBA_t sect;  /* sector of dptr (0: end) */
    UINT blk_ofs;
} DIR;

/* One directory entry as f_readdir and f_stat give it. */
typedef struct {
    FSIZE_t fsize;             /* bytes (0 for a directory) */
    WORD fdate;                /* date: year-1980 << 9 | month << 5 | day */
    WORD ftime;                /* time: hour << 11 | minute << 5 | second / 2 */
    BYTE fattrib;              /* AM_* */
    TCHAR altname[13];         /* the short name (FAT), or "" */
    TCHAR fname[FAT_NAME_BUF]; /* the long name; "" at the end of a directory */
} FILINFO;

#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj.objsize)
#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_rewinddir(dp) f_readdir((dp), 0)

/* Registers fs for the drive of path ("N:"; NULL fs unregisters it and ends its files). Nothing the old
 * registration holds is written. opt 1 mounts at once and answers the result; opt 0 mounts on first
 * use. */
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);

/* FR_NO_FILE: missing without a create mode; FR_EXIST: FA_CREATE_NEW on an existing name; FR_DENIED: a
 * directory, a read-only file opened for writing, or no room for the new entry. */
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buffer, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buffer, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t offset);
/* Ends the file at its position. */
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);

FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
/* The next entry ("." and ".." are skipped); fname "" at the end. fno NULL rewinds. */
FRESULT f_readdir(DIR* dp, FILINFO* fno);

/* fno may be NULL. The root itself has no entry: FR_INVALID_NAME. */
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
/* A file, or an empty directory. An open file is not checked: do not remove what is open. */
FRESULT f_unlink(const TCHAR* path);
FRESULT f_mkdir(const TCHAR* path);
/* Renames or moves within one volume; the new path has no drive prefix or the same one. */
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);

/* Free clusters of the volume of path; *fatfs gets the volume (for csize and n_fatent). */
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
/* label: FAT_LABEL_BUF bytes or NULL; vsn: the serial number or NULL. */
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
/* "N:text" sets the label of drive N (text alone: drive 0); an empty text removes it. */
FRESULT f_setlabel(const TCHAR* label);

/* Makes a file system on the volume of path (its partition, or the whole drive with FM_SFD). work is a
 * scratch area of len bytes, at least FAT_SECTOR_SIZE. */
FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len);
/* Writes a new MBR on physical drive pdrv. ptbl: sizes of up to four partitions, ended by 0 (or the
 * fourth); a value of 100 or less is a percentage of the drive, a larger one a sector count; a size
 * beyond the space left is cut to what remains, so 100 as the last takes the rest. work: at least
 * FAT_SECTOR_SIZE bytes. */
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work);

#ifdef __cplusplus
}
#endif
