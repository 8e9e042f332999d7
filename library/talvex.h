/* libtalvex: lossless compression of 24-bit BMP photographs into .kvz files, and back.
 *
 * A C interface (C11 or C++) over the Talvex core. Everything works on memory: bytes or pixels
 * in, bytes or pixels out; the library opens no file, prints nothing and never ends the process.
 *
 * Conventions that hold for every function below:
 *   - A function that can fail returns a talvex_error: TALVEX_OK (0) on success. When `result`
 *     is not NULL it receives the same code and a short English reason, e.g. "record 3 does not
 *     decode" or "32 bits per pixel; only 24-bit bitmaps are supported" (empty on success).
 *     `result` may always be NULL.
 *   - Pointers the caller passes in are only read during the call and never kept.
 *   - Memory the library hands out (uint8_t** outputs) belongs to the caller, who releases it
 *     with talvex_free(). On failure such an output is set to NULL and its size to 0.
 *   - Options are a talvex_options filled by talvex_options_init(); NULL means the defaults.
 *   - Threads: every function may be called from any thread, at the same time as any other, on
 *     the same input too. Calls share no state that a caller can see. An operation runs on the
 *     calling thread and on helper threads that the library keeps for the life of the process
 *     (started when first needed, asleep between calls). Because those threads stay, the
 *     library stays loaded once loaded: dlclose() and FreeLibrary() leave it in place.
 *   - Errors are never thrown (C++ callers included) and no memory is leaked on any failure.
 */
#ifndef TALVEX_H
#define TALVEX_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header. TALVEX_VERSION_STRING is the release's full version, as the
 * talvex tool and the packages give it; the number is MAJOR * 10000 + MINOR * 100 + PATCH.
 * Programs built against this header work with any library of the same major version whose
 * minor version is at least this one's (compare talvex_version_number() at run time). */
#define TALVEX_VERSION_MAJOR 1
#define TALVEX_VERSION_MINOR 0
#define TALVEX_VERSION_PATCH 0
#define TALVEX_VERSION_STRING "1.0.0.1"
#define TALVEX_VERSION_NUMBER                                                                      \
    (TALVEX_VERSION_MAJOR * 10000 + TALVEX_VERSION_MINOR * 100 + TALVEX_VERSION_PATCH)

/* TALVEX_API marks the library's functions. Building talvex.dll defines TALVEX_BUILDING_LIBRARY;
 * programs that use the DLL include the header as it is. */
#if defined(_WIN32)
#if defined(TALVEX_BUILDING_LIBRARY)
#define TALVEX_API __declspec(dllexport)
#else
#define TALVEX_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TALVEX_API __attribute__((visibility("default")))
#else
#define TALVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Version
 * ------------------------------------------------------------------------------------------- */

/* The version of the library actually loaded, as TALVEX_VERSION_NUMBER (10000 for 1.0.0). */
TALVEX_API unsigned talvex_version_number(void);
/* The library's full version, e.g. "1.0.0.1": a static string, never NULL. */
TALVEX_API const char* talvex_version_string(void);

/* ---------------------------------------------------------------------------------------------
 * Errors
 * ------------------------------------------------------------------------------------------- */

typedef enum talvex_error {
    TALVEX_OK = 0,
    /* A pointer that must not be NULL is, a size is 0, an option is out of range, a stride is
     * shorter than a row, the pixels given are fewer than width, height and stride call for. */
    TALVEX_ERROR_BAD_ARGUMENT = 1,
    /* The input is not a 24-bit uncompressed BMP file that can be compressed (the reason says
     * which check it failed: "not a BMP file", "compressed bitmaps are not supported", ...). */
    TALVEX_ERROR_NOT_BITMAP = 2,
    /* The input's header is not that of a .kvz file. */
    TALVEX_ERROR_NOT_KVZ = 3,
    /* The .kvz file is damaged: a record lies outside the file, does not decode, the parts do
     * not fit together (the reason names the part). */
    TALVEX_ERROR_DAMAGED = 4,
    /* The .kvz file's integrity check does not hold: its bytes, the restored pixels or the
     * restored original file do not match the hashes it holds, or the check itself is damaged. */
    TALVEX_ERROR_CHECKSUM_MISMATCH = 5,
    /* Compressing with `verify`: the new file does not restore to the pixels compressed. */
    TALVEX_ERROR_VERIFY_FAILED = 6,
    /* Memory for the picture or the output could not be had. */
    TALVEX_ERROR_OUT_OF_MEMORY = 7,
    /* The caller's output buffer is smaller than the output (talvex_restore_pixels). */
    TALVEX_ERROR_BUFFER_TOO_SMALL = 8,
    /* A fault inside the library; please report it. */
    TALVEX_ERROR_INTERNAL = 9
} talvex_error;

/* A short English name of an error code, e.g. "damaged file"; "unknown error" for a number that
 * is no talvex_error. A static string, never NULL. */
TALVEX_API const char* talvex_error_name(int code);

/* Room for a reason text and its terminating NUL. Longer reasons are cut at a character
 * boundary. */
#define TALVEX_REASON_SIZE 128

/* What a call gave: its code and why it failed. The caller owns it (on its stack, say); a call
 * writes both fields whatever its outcome. */
typedef struct talvex_result {
    talvex_error code;
    char reason[TALVEX_REASON_SIZE]; /* UTF-8, NUL-terminated; "" on success */
} talvex_result;

/* ---------------------------------------------------------------------------------------------
 * Options
 * ------------------------------------------------------------------------------------------- */

/* The depth to compress at: how many low-order bits of each channel are coded apart (0 ... 3),
 * or one of these. */
#define TALVEX_DEPTH_AUTO (-1) /* estimated from a sample of the picture's rows (the default) */
#define TALVEX_DEPTH_BEST (-2) /* every depth tried, the smallest file kept: 2-4 times slower */

typedef struct talvex_options {
    /* sizeof(talvex_options) as the caller's header declares it; talvex_options_init sets it.
     * Later versions may add fields at the end: a library reads those it knows and gives the
     * rest their defaults; a size smaller than this version's is TALVEX_ERROR_BAD_ARGUMENT. */
    size_t size;
    /* Threads one call may use, 1 or more; 0 (the default) lets the library choose from the
     * picture's size and the machine's cores. The bytes written never depend on it. */
    int threads;
    /* Compress: 0 ... 3, TALVEX_DEPTH_AUTO (the default) or TALVEX_DEPTH_BEST. */
    int depth;
    /* Compress: nonzero (the default) ends the file with its integrity check, hashes of its bytes
     * and of the pixels; 0 writes the plain layout, which readers of files made before the check
     * existed can read. */
    int checksum;
    /* Compress: nonzero restores the new file in memory and compares it with the pixels before
     * it is handed out (TALVEX_ERROR_VERIFY_FAILED when they differ). 0 by default. */
    int verify;
    /* Compress: nonzero (the default) keeps in the file every byte of the source bitmap that is
     * not a pixel (its headers as written, non-zero row padding, bytes after the pixels), so that
     * the very file comes back; needs `checksum`. 0 keeps the pixels alone.
     * Restore: nonzero (the default) gives back the very bitmap file that was compressed when the
     * .kvz keeps it; 0, or a file that does not keep it, gives the standard form of its pixels
     * (54-byte headers, rows bottom-up, zero padding). */
    int keep_original;
} talvex_options;

/* Fills `options` with the defaults: size = sizeof(talvex_options), threads 0, depth
 * TALVEX_DEPTH_AUTO, checksum 1, verify 0, keep_original 1. Does nothing when it is NULL. */
TALVEX_API void talvex_options_init(talvex_options* options);

/* ---------------------------------------------------------------------------------------------
 * Memory
 * ------------------------------------------------------------------------------------------- */

/* Releases memory the library handed out (a .kvz file, a bitmap file). NULL is allowed and does
 * nothing. Memory from anywhere else must not be passed. */
TALVEX_API void talvex_free(void* memory);

/* ---------------------------------------------------------------------------------------------
 * Compressing
 *
 * The output is allocated by the library and released by the caller with talvex_free: a file's
 * size is known only once it is coded, and no cheap bound on it would stay true.
 * ------------------------------------------------------------------------------------------- */

/* Compresses a 24-bit BMP file held in memory (`bmp_size` bytes at `bmp`; every form of header,
 * top-down or bottom-up rows, bytes after the pixels are all accepted) into a .kvz file, the
 * same bytes the talvex tool writes for that file with the same options.
 * On success *kvz points at the file's bytes and *kvz_size is their count.
 * Errors: BAD_ARGUMENT (bmp, kvz or kvz_size NULL, bmp_size 0, options out of range),
 * NOT_BITMAP, VERIFY_FAILED, OUT_OF_MEMORY, INTERNAL. */
TALVEX_API talvex_error talvex_compress_bmp(const void* bmp, size_t bmp_size,
                                            const talvex_options* options, uint8_t** kvz,
                                            size_t* kvz_size, talvex_result* result);

/* The order of a pixel's three bytes in memory. */
typedef enum talvex_pixel_order {
    TALVEX_PIXELS_RGB = 0, /* red, green, blue */
    TALVEX_PIXELS_BGR = 1  /* blue, green, red, as in a BMP file */
} talvex_pixel_order;

/* Compresses a picture of `width` x `height` pixels of 3 bytes each (`order`), given as `height`
 * rows from the top row down, row r starting at byte r * stride of `pixels`. The stride is at
 * least 3 * width; bytes between rows are not read. `pixels_size` is the bytes readable at
 * `pixels`: at least (height - 1) * stride + 3 * width. width * height must be below 2^31.
 * The file keeps no original bitmap file (there is none), so it restores to the standard form;
 * `keep_original` is ignored.
 * On success *kvz points at the file's bytes and *kvz_size is their count.
 * Errors: BAD_ARGUMENT (a NULL pointer, width or height 0, too many pixels, stride too small,
 * pixels_size too small, an unknown order, options out of range), VERIFY_FAILED,
 * OUT_OF_MEMORY, INTERNAL. */
TALVEX_API talvex_error talvex_compress_pixels(const void* pixels, size_t pixels_size,
                                               uint32_t width, uint32_t height, size_t stride,
                                               int order, const talvex_options* options,
                                               uint8_t** kvz, size_t* kvz_size,
                                               talvex_result* result);

/* ---------------------------------------------------------------------------------------------
 * Restoring
 *
 * Each restore checks all it can before it hands anything out: the layout, every block, and
 * the integrity check when the file has one. A refused file gives no output at all.
 * ------------------------------------------------------------------------------------------- */

/* What a .kvz file says of itself. */
typedef struct talvex_info {
    /* sizeof(talvex_info), set by the caller before the call (info.size = sizeof info). A
     * library writes no further than that, and later versions add fields only at the end. */
    size_t size;
    uint32_t width;  /* the picture's, in pixels */
    uint32_t height; /* the picture's, in pixels */
    int depth;       /* low-order bits per channel coded apart: 0 ... 3 */
    int has_check;   /* nonzero: the file ends with its integrity check (which talvex_verify and
                      * every restore compare with the file's bytes and pixels) */
    /* nonzero: the file keeps the original bitmap file, which talvex_restore_bmp gives back */
    int keeps_original;
    uint64_t original_size; /* the original bitmap file's size in bytes; 0 when not kept */
} talvex_info;

/* Reads a .kvz file's facts: the picture's size and depth, whether the file has its integrity
 * check and whether it keeps the original bitmap file. Only the header, the records' lengths and
 * block headers and what follows the records are read: nothing is decoded or hashed, so it is
 * quick whatever the picture's size, and damage inside a block or under a hash is left for
 * talvex_verify (or a restore) to find. A file whose layout does not hold (a header that is no
 * .kvz file's, records that do not fit the file, bytes after them that are no whole check) is
 * refused.
 * On failure the fields after `size` are zero.
 * Errors: BAD_ARGUMENT (kvz or info NULL, kvz_size 0, info->size too small), NOT_KVZ, DAMAGED,
 * CHECKSUM_MISMATCH (what follows the records is no whole check), OUT_OF_MEMORY, INTERNAL. */
TALVEX_API talvex_error talvex_get_info(const void* kvz, size_t kvz_size, talvex_info* info,
                                        talvex_result* result);

/* Restores a .kvz file into a BMP file in memory: the very file that was compressed when the
 * .kvz keeps it (and options->keep_original is on), else the standard form of its pixels.
 * Options used: threads, keep_original.
 * On success *bmp points at the bitmap file's bytes and *bmp_size is their count.
 * Errors: BAD_ARGUMENT (kvz, bmp or bmp_size NULL, kvz_size 0, options out of range), NOT_KVZ,
 * DAMAGED, CHECKSUM_MISMATCH, OUT_OF_MEMORY, INTERNAL. */
TALVEX_API talvex_error talvex_restore_bmp(const void* kvz, size_t kvz_size,
                                           const talvex_options* options, uint8_t** bmp,
                                           size_t* bmp_size, talvex_result* result);

/* Restores a .kvz file's pixels into the caller's buffer: `height` rows from the top row down,
 * row r at byte r * stride of `pixels`, 3 bytes a pixel in `order`. talvex_get_info gives width
 * and height first; the stride is at least 3 * width, and `pixels_size`, the bytes writable at
 * `pixels`, at least (height - 1) * stride + 3 * width. Bytes between rows are left as they
 * are, and so is the whole buffer on any failure. Options used: threads.
 * Errors: BAD_ARGUMENT (kvz or pixels NULL, kvz_size or pixels_size 0, stride smaller than
 * 3 * width, an unknown order, options out of range), BUFFER_TOO_SMALL (pixels_size), NOT_KVZ,
 * DAMAGED, CHECKSUM_MISMATCH, OUT_OF_MEMORY, INTERNAL. */
TALVEX_API talvex_error talvex_restore_pixels(const void* kvz, size_t kvz_size,
                                              const talvex_options* options, void* pixels,
                                              size_t pixels_size, size_t stride, int order,
                                              talvex_result* result);

/* Checks a .kvz file as a restore would, writing nothing: the layout, every block, the pixels
 * against the integrity check and the original file against its hash, when the file has them.
 * TALVEX_OK means talvex_restore_bmp would succeed. A file of the plain layout has no check, so
 * a change to its bytes that still decodes goes unnoticed; and since the check follows the
 * records, a checked file cut where they end is a sound one of the plain layout. Where that
 * matters, talvex_get_info's has_check tells whether a file has its check.
 * Options used: threads.
 * Errors: BAD_ARGUMENT (kvz NULL, kvz_size 0, options out of range), NOT_KVZ, DAMAGED,
 * CHECKSUM_MISMATCH, OUT_OF_MEMORY, INTERNAL. */
TALVEX_API talvex_error talvex_verify(const void* kvz, size_t kvz_size,
                                      const talvex_options* options, talvex_result* result);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TALVEX_H */
