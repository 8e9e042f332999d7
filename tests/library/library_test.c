/* The C interface of libtalvex, used from C as its users use it: each function's main road and
 * its failures. Bitmaps come from tests/data (TALVEX_TEST_DATA_DIR); the golden .kvz files pin
 * the bytes. Every check that fails prints its line; the program exits 1 when any did. */
#include <talvex.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* current_test = "";
static int checks = 0;
static int failures = 0;

#if defined(__GNUC__)
#define PRINTF_LIKE(text, first) __attribute__((format(printf, text, first)))
#else
#define PRINTF_LIKE(text, first)
#endif

static int check(int ok, const char* file, int line, const char* format, ...) PRINTF_LIKE(4, 5);

static int check(int ok, const char* file, int line, const char* format, ...) {
    ++checks;
    if (!ok) {
        va_list args;
        ++failures;
        fprintf(stderr, "%s:%d: [%s] ", file, line, current_test);
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
        fputc('\n', stderr);
    }
    return ok;
}

#define CHECK(condition) check((condition) != 0, __FILE__, __LINE__, "%s", #condition)
/* A call's code, and the result it wrote: the same code, a reason exactly when it failed. */
#define CHECK_CODE(call, expected, result)                                                         \
    check_code((call), (expected), &(result), #call, __FILE__, __LINE__)

static int check_code(talvex_error got, talvex_error expected, const talvex_result* result,
                      const char* call, const char* file, int line) {
    return check(got == expected, file, line, "%s gave %s (%s), not %s", call,
                 talvex_error_name(got), result->reason, talvex_error_name(expected)) &&
           check(result->code == got, file, line, "%s: result.code is %d, not %d", call,
                 result->code, got) &&
           check((got == TALVEX_OK) == (result->reason[0] == '\0'), file, line,
                 "%s: reason \"%s\" for %s", call, result->reason, talvex_error_name(got));
}

/* ---- fixtures -------------------------------------------------------------------------- */

typedef struct bytes {
    uint8_t* data;
    size_t size;
    int from_library; /* released with talvex_free, else free */
} bytes;

static void drop(bytes* b) {
    if (b->from_library) {
        talvex_free(b->data);
    } else {
        free(b->data);
    }
    b->data = NULL;
    b->size = 0;
}

/* A file of tests/data, whole; a missing fixture ends the run. */
static bytes load(const char* name) {
    char path[1024];
    bytes b = {NULL, 0, 0};
    FILE* file;
    long size;
    snprintf(path, sizeof path, "%s/%s", TALVEX_TEST_DATA_DIR, name);
    file = fopen(path, "rb");
    if (file == NULL || fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) <= 0 ||
        fseek(file, 0, SEEK_SET) != 0) {
        fprintf(stderr, "cannot read %s\n", path);
        exit(2);
    }
    b.size = (size_t)size;
    b.data = malloc(b.size);
    if (b.data == NULL || fread(b.data, 1, b.size, file) != b.size) {
        fprintf(stderr, "cannot read %s\n", path);
        exit(2);
    }
    fclose(file);
    return b;
}

static bytes copy_of(const bytes* b) {
    bytes c = {malloc(b->size), b->size, 0};
    if (c.data == NULL) {
        exit(2);
    }
    memcpy(c.data, b->data, b->size);
    return c;
}

static int same(const bytes* a, const bytes* b) {
    return a->size == b->size && memcmp(a->data, b->data, a->size) == 0;
}

static talvex_options options_of(int depth, int checksum, int keep_original) {
    talvex_options options;
    talvex_options_init(&options);
    options.depth = depth;
    options.checksum = checksum;
    options.keep_original = keep_original;
    return options;
}

/* A .kvz file of a bitmap of tests/data; an empty one (and a failed check) when it fails. */
static bytes compressed(const bytes* bmp, const talvex_options* options) {
    bytes kvz = {NULL, 0, 1};
    talvex_result result;
    CHECK_CODE(talvex_compress_bmp(bmp->data, bmp->size, options, &kvz.data, &kvz.size, &result),
               TALVEX_OK, result);
    return kvz;
}

static bytes restored(const bytes* kvz, const talvex_options* options) {
    bytes bmp = {NULL, 0, 1};
    talvex_result result;
    CHECK_CODE(talvex_restore_bmp(kvz->data, kvz->size, options, &bmp.data, &bmp.size, &result),
               TALVEX_OK, result);
    return bmp;
}

/* ---- version, errors, options ---------------------------------------------------------- */

static void test_version_and_names(void) {
    char expected[32];
    int code;
    current_test = "version and names";
    CHECK(talvex_version_number() == TALVEX_VERSION_NUMBER);
    CHECK(strcmp(talvex_version_string(), TALVEX_VERSION_STRING) == 0);
    snprintf(expected, sizeof expected, "%d.%d.%d", TALVEX_VERSION_MAJOR, TALVEX_VERSION_MINOR,
             TALVEX_VERSION_PATCH);
    CHECK(strncmp(talvex_version_string(), expected, strlen(expected)) == 0);
    /* Every code has a name of its own; anything else is unknown. */
    for (code = TALVEX_OK; code <= TALVEX_ERROR_INTERNAL; ++code) {
        int other;
        check(strcmp(talvex_error_name(code), "unknown error") != 0, __FILE__, __LINE__,
              "code %d has no name", code);
        for (other = TALVEX_OK; other < code; ++other) {
            check(strcmp(talvex_error_name(code), talvex_error_name(other)) != 0, __FILE__,
                  __LINE__, "codes %d and %d share a name", other, code);
        }
    }
    CHECK(strcmp(talvex_error_name(TALVEX_ERROR_INTERNAL + 1), "unknown error") == 0);
    CHECK(strcmp(talvex_error_name(-1), "unknown error") == 0);
}

static void test_options_init(void) {
    talvex_options options;
    current_test = "options_init";
    memset(&options, 0x5A, sizeof options);
    talvex_options_init(&options);
    CHECK(options.size == sizeof options);
    CHECK(options.threads == 0);
    CHECK(options.depth == TALVEX_DEPTH_AUTO);
    CHECK(options.checksum == 1);
    CHECK(options.verify == 0);
    CHECK(options.keep_original == 1);
    talvex_options_init(NULL);
}

/* ---- compress and restore bitmaps ------------------------------------------------------ */

/* The plain layout at a fixed depth is the format itself: the golden files, byte for byte. */
static void test_golden_files(void) {
    static const struct {
        const char* bmp;
        int depth;
        const char* kvz;
    } cases[] = {
        {"golden/pixel.bmp", 0, "golden/pixel-d0.kvz"},
        {"golden/pixel.bmp", 1, "golden/pixel-d1.kvz"},
        {"golden/pixel.bmp", 2, "golden/pixel-d2.kvz"},
        {"golden/pixel.bmp", 3, "golden/pixel-d3.kvz"},
        {"golden/gradient.bmp", 0, "golden/gradient-d0.kvz"},
        {"golden/gradient.bmp", 1, "golden/gradient-d1.kvz"},
        {"golden/gradient.bmp", 3, "golden/gradient-d3.kvz"},
        {"golden/plasma.bmp", 0, "golden/plasma-d0.kvz"},
        {"golden/plasma.bmp", 2, "golden/plasma-d2.kvz"},
    };
    size_t i;
    current_test = "golden files";
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        bytes bmp = load(cases[i].bmp);
        bytes golden = load(cases[i].kvz);
        const talvex_options options = options_of(cases[i].depth, 0, 1);
        bytes kvz = compressed(&bmp, &options);
        talvex_info info = {.size = sizeof info};
        talvex_result result;
        check(same(&kvz, &golden), __FILE__, __LINE__, "%s at depth %d is not %s", cases[i].bmp,
              cases[i].depth, cases[i].kvz);
        CHECK_CODE(talvex_get_info(golden.data, golden.size, &info, &result), TALVEX_OK, result);
        CHECK(info.depth == cases[i].depth && !info.has_check && !info.keeps_original &&
              info.original_size == 0);
        drop(&bmp);
        drop(&golden);
        drop(&kvz);
    }
}

/* Bitmaps as writers make them come back byte for byte: other headers, top-down rows, non-zero
 * padding, bytes after the pixels; at every kind of depth choice. */
static void test_original_files_come_back(void) {
    static const char* const files[] = {
        "golden/gradient.bmp",      "bmp/crafted-trailing.bmp", "bmp/crafted-padding.bmp",
        "bmp/crafted-top-down.bmp", "bmp/crafted-v4-all.bmp",   "bmp/pillow-600dpi.bmp",
        "bmp/im-w5x3-v124.bmp",
    };
    static const int depths[] = {TALVEX_DEPTH_AUTO, TALVEX_DEPTH_BEST, 0, 3};
    size_t f, d;
    current_test = "original files come back";
    for (f = 0; f < sizeof files / sizeof files[0]; ++f) {
        bytes bmp = load(files[f]);
        for (d = 0; d < sizeof depths / sizeof depths[0]; ++d) {
            const talvex_options options = options_of(depths[d], 1, 1);
            bytes kvz = compressed(&bmp, &options);
            bytes back = restored(&kvz, NULL);
            talvex_info info = {.size = sizeof info};
            talvex_result result;
            check(same(&back, &bmp), __FILE__, __LINE__, "%s at depth %d does not come back",
                  files[f], depths[d]);
            CHECK_CODE(talvex_get_info(kvz.data, kvz.size, &info, &result), TALVEX_OK, result);
            CHECK(info.has_check && info.keeps_original && info.original_size == bmp.size);
            CHECK(depths[d] < 0 ? info.depth >= 0 && info.depth <= 3 : info.depth == depths[d]);
            CHECK_CODE(talvex_verify(kvz.data, kvz.size, NULL, &result), TALVEX_OK, result);
            drop(&kvz);
            drop(&back);
        }
        drop(&bmp);
    }
}

/* Without the original file, a bitmap restores to the standard form of its pixels, which for
 * the 13 x 7 crop is the file netpbm writes: asked of the compress or of the restore alike. */
static void test_standard_form(void) {
    bytes bmp = load("bmp/crafted-trailing.bmp");
    bytes plain = load("bmp/netpbm-ppmtobmp.bmp");
    const talvex_options pixels_alone = options_of(TALVEX_DEPTH_AUTO, 1, 0);
    const talvex_options unchecked = options_of(TALVEX_DEPTH_AUTO, 0, 1);
    bytes stripped = compressed(&bmp, &pixels_alone);
    bytes kept = compressed(&bmp, NULL);
    bytes without_check = compressed(&bmp, &unchecked);
    bytes back;
    talvex_info info = {.size = sizeof info};
    talvex_result result;
    current_test = "standard form";

    CHECK_CODE(talvex_get_info(stripped.data, stripped.size, &info, &result), TALVEX_OK, result);
    CHECK(info.width == 13 && info.height == 7 && info.has_check && !info.keeps_original &&
          info.original_size == 0);
    CHECK(stripped.size < kept.size);
    back = restored(&stripped, NULL);
    CHECK(same(&back, &plain));
    drop(&back);
    back = restored(&kept, &pixels_alone);
    CHECK(same(&back, &plain));
    drop(&back);
    /* The plain layout has no room for the original file. */
    back = restored(&without_check, NULL);
    CHECK(same(&back, &plain));
    drop(&back);

    drop(&bmp);
    drop(&plain);
    drop(&stripped);
    drop(&kept);
    drop(&without_check);
}

/* ---- pixels ---------------------------------------------------------------------------- */

/* `rgb` (rows of 3 * width bytes, top first) laid out `stride` bytes a row in `order`, the gaps
 * filled with `gap`. */
static bytes laid_out(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride, int order,
                      uint8_t gap) {
    bytes b = {malloc(stride * height), stride * height, 0};
    uint32_t x, y;
    if (b.data == NULL) {
        exit(2);
    }
    memset(b.data, gap, b.size);
    for (y = 0; y < height; ++y) {
        for (x = 0; x < width; ++x) {
            const uint8_t* from = rgb + ((size_t)y * width + x) * 3;
            uint8_t* to = b.data + y * stride + (size_t)x * 3;
            to[0] = order == TALVEX_PIXELS_RGB ? from[0] : from[2];
            to[1] = from[1];
            to[2] = order == TALVEX_PIXELS_RGB ? from[2] : from[0];
        }
    }
    return b;
}

/* Pixels in either order and with padded rows make the very file the bitmap of those pixels
 * makes, and restore into either order and stride without touching the gaps. */
static void test_pixels_round_trip(void) {
    bytes rgb = load("bmp/im-w5x3.rgb"); /* 5 x 3, red, green, blue, top row first */
    bytes bmp = load("bmp/im-w5x3-bmp3.bmp");
    const talvex_options plain = options_of(1, 0, 1);
    bytes from_bmp = compressed(&bmp, &plain);
    static const int orders[] = {TALVEX_PIXELS_RGB, TALVEX_PIXELS_BGR};
    size_t i, j;
    current_test = "pixels round trip";
    for (i = 0; i < 2; ++i) {
        const size_t stride = 5 * 3 + 7;
        bytes pixels = laid_out(rgb.data, 5, 3, stride, orders[i], 0xEE);
        bytes kvz = {NULL, 0, 1};
        talvex_info info = {.size = sizeof info};
        talvex_result result;
        /* The last row needs no padding after it. */
        CHECK_CODE(talvex_compress_pixels(pixels.data, stride * 2 + 15, 5, 3, stride, orders[i],
                                          &plain, &kvz.data, &kvz.size, &result),
                   TALVEX_OK, result);
        check(same(&kvz, &from_bmp), __FILE__, __LINE__,
              "pixels in order %d do not make the bitmap's file", orders[i]);
        drop(&kvz);
        /* With the check: pixels alone, no original file. */
        CHECK_CODE(talvex_compress_pixels(pixels.data, pixels.size, 5, 3, stride, orders[i], NULL,
                                          &kvz.data, &kvz.size, &result),
                   TALVEX_OK, result);
        CHECK_CODE(talvex_get_info(kvz.data, kvz.size, &info, &result), TALVEX_OK, result);
        CHECK(info.width == 5 && info.height == 3 && info.has_check && !info.keeps_original);
        for (j = 0; j < 2; ++j) {
            const size_t out_stride = 5 * 3 + 1;
            bytes expected = laid_out(rgb.data, 5, 3, out_stride, orders[j], 0xCC);
            bytes out = copy_of(&expected);
            memset(out.data, 0xCC, out.size);
            /* Exactly the bytes the rows need: the last row's gap is not the library's. */
            CHECK_CODE(talvex_restore_pixels(kvz.data, kvz.size, NULL, out.data,
                                             out_stride * 2 + 15, out_stride, orders[j], &result),
                       TALVEX_OK, result);
            check(same(&out, &expected), __FILE__, __LINE__,
                  "pixels compressed in order %d, restored in order %d, differ", orders[i],
                  orders[j]);
            drop(&expected);
            drop(&out);
        }
        drop(&kvz);
        drop(&pixels);
    }
    drop(&rgb);
    drop(&bmp);
    drop(&from_bmp);
}

/* A picture of many bands and colours, on several threads, at the best depth, with verify. */
static void test_larger_picture(void) {
    enum { W = 301, H = 157 };
    const size_t stride = W * 3 + 2;
    uint8_t* rgb = malloc((size_t)W * H * 3);
    bytes pixels, out, kvz = {NULL, 0, 1};
    talvex_options options;
    talvex_result result;
    uint32_t x, y, seed = 12345;
    current_test = "larger picture";
    if (rgb == NULL) {
        exit(2);
    }
    for (y = 0; y < H; ++y) {
        for (x = 0; x < W; ++x) {
            uint8_t* p = rgb + ((size_t)y * W + x) * 3;
            seed = seed * 1103515245u + 12345u;
            p[0] = (uint8_t)(x + y);
            p[1] = (uint8_t)((x * 2) ^ y);
            p[2] = (uint8_t)((x * y) / 7 + (seed >> 29));
        }
    }
    pixels = laid_out(rgb, W, H, stride, TALVEX_PIXELS_RGB, 0);
    talvex_options_init(&options);
    options.depth = TALVEX_DEPTH_BEST;
    options.threads = 3;
    options.verify = 1;
    CHECK_CODE(talvex_compress_pixels(pixels.data, pixels.size, W, H, stride, TALVEX_PIXELS_RGB,
                                      &options, &kvz.data, &kvz.size, &result),
               TALVEX_OK, result);
    out = copy_of(&pixels);
    memset(out.data, 0, out.size);
    CHECK_CODE(talvex_restore_pixels(kvz.data, kvz.size, &options, out.data, out.size, stride,
                                     TALVEX_PIXELS_RGB, &result),
               TALVEX_OK, result);
    CHECK(same(&out, &pixels));
    drop(&kvz);
    drop(&out);
    drop(&pixels);
    free(rgb);
}

/* ---- files that are not what they should be -------------------------------------------- */

/* Every call that restores a .kvz file, on one, gives `expected` (or, when `or_else` is not
 * TALVEX_OK, that one) with a reason, and hands nothing out. talvex_get_info decodes and hashes
 * nothing, so it refuses only what the layout shows (`facts_expected`; TALVEX_OK where the
 * damage lies inside a block or under a hash), and leaves no facts when it refuses. */
static void expect_refused(const bytes* kvz, talvex_error expected, talvex_error or_else,
                           talvex_error facts_expected, const char* what, int line) {
    uint8_t* out = (uint8_t*)&out;
    size_t out_size = 1;
    uint8_t pixels[4096];
    talvex_info info = {.size = sizeof info};
    talvex_result result;
    talvex_error got[4];
    int i;
    got[0] = talvex_verify(kvz->data, kvz->size, NULL, &result);
    got[1] = talvex_restore_bmp(kvz->data, kvz->size, NULL, &out, &out_size, &result);
    check(out == NULL && out_size == 0, __FILE__, line, "%s: restore_bmp handed bytes out", what);
    memset(pixels, 0xCC, sizeof pixels);
    got[2] = talvex_restore_pixels(kvz->data, kvz->size, NULL, pixels, sizeof pixels, 256 * 3,
                                   TALVEX_PIXELS_RGB, &result);
    check(pixels[0] == 0xCC && pixels[sizeof pixels - 1] == 0xCC, __FILE__, line,
          "%s: restore_pixels wrote into the buffer", what);
    memset(&info, 0x5A, sizeof info);
    info.size = sizeof info;
    got[3] = talvex_get_info(kvz->data, kvz->size, &info, &result);
    check(got[3] == facts_expected, __FILE__, line, "%s: get_info gave %s, not %s", what,
          talvex_error_name(got[3]), talvex_error_name(facts_expected));
    check(got[3] == TALVEX_OK ||
              (info.width == 0 && info.height == 0 && info.depth == 0 && info.original_size == 0),
          __FILE__, line, "%s: get_info left facts", what);
    for (i = 0; i < 3; ++i) {
        check(got[i] == expected || (or_else != TALVEX_OK && got[i] == or_else), __FILE__, line,
              "%s: call %d gave %s, not %s", what, i, talvex_error_name(got[i]),
              talvex_error_name(expected));
    }
}

static void test_damaged_files(void) {
    bytes bmp = load("golden/gradient.bmp");
    const talvex_options plain = options_of(TALVEX_DEPTH_AUTO, 0, 1);
    bytes checked = compressed(&bmp, NULL);
    bytes unchecked = compressed(&bmp, &plain); /* the same records, no check after them */
    bytes damaged;
    size_t at;
    talvex_result result;
    current_test = "damaged files";

    /* A byte flipped inside the first record's block header. The restores judge the file's hash
     * first; the facts see the block header it hit. */
    damaged = copy_of(&checked);
    damaged.data[20] ^= 0x10;
    expect_refused(&damaged, TALVEX_ERROR_CHECKSUM_MISMATCH, TALVEX_OK, TALVEX_ERROR_DAMAGED,
                   "a flipped byte", __LINE__);
    CHECK_CODE(talvex_verify(damaged.data, damaged.size, NULL, &result),
               TALVEX_ERROR_CHECKSUM_MISMATCH, result);
    drop(&damaged);
    /* A byte of the check's last hash flipped: only the hashes tell, and the facts stand. */
    damaged = copy_of(&checked);
    damaged.data[damaged.size - 1] ^= 0x10;
    expect_refused(&damaged, TALVEX_ERROR_CHECKSUM_MISMATCH, TALVEX_OK, TALVEX_OK,
                   "a flipped hash byte", __LINE__);
    drop(&damaged);
    /* A record length that runs past the end, in a file with no check to tell. */
    damaged = copy_of(&unchecked);
    damaged.data[12] ^= 0x40;
    expect_refused(&damaged, TALVEX_ERROR_DAMAGED, TALVEX_OK, TALVEX_ERROR_DAMAGED,
                   "a record length", __LINE__);
    CHECK_CODE(talvex_verify(damaged.data, damaged.size, NULL, &result), TALVEX_ERROR_DAMAGED,
               result);
    CHECK(strstr(result.reason, "record") != NULL);
    drop(&damaged);
    /* Cut short: the check is lost, or a record, or the header. */
    damaged = copy_of(&checked);
    damaged.size -= 1;
    expect_refused(&damaged, TALVEX_ERROR_CHECKSUM_MISMATCH, TALVEX_ERROR_DAMAGED,
                   TALVEX_ERROR_CHECKSUM_MISMATCH, "cut by one", __LINE__);
    damaged.size = unchecked.size - 1;
    memcpy(damaged.data, unchecked.data, damaged.size);
    expect_refused(&damaged, TALVEX_ERROR_DAMAGED, TALVEX_OK, TALVEX_ERROR_DAMAGED,
                   "a plain file cut by one", __LINE__);
    damaged.size = 5;
    expect_refused(&damaged, TALVEX_ERROR_NOT_KVZ, TALVEX_OK, TALVEX_ERROR_NOT_KVZ,
                   "a part of the header", __LINE__);
    drop(&damaged);
    /* Cut where its records end, a checked file is a sound one of the plain layout. */
    CHECK(unchecked.size < checked.size &&
          memcmp(checked.data, unchecked.data, unchecked.size) == 0);
    CHECK_CODE(talvex_verify(checked.data, unchecked.size, NULL, &result), TALVEX_OK, result);
    /* Every other cut, and every flipped byte, is refused as damage. */
    for (at = 0; at < checked.size; ++at) {
        damaged = copy_of(&checked);
        damaged.size = at;
        if (at > 0 && at != unchecked.size) {
            const talvex_error code = talvex_verify(damaged.data, damaged.size, NULL, &result);
            check(code == TALVEX_ERROR_NOT_KVZ || code == TALVEX_ERROR_DAMAGED ||
                      code == TALVEX_ERROR_CHECKSUM_MISMATCH,
                  __FILE__, __LINE__, "cut at %lu: %s", (unsigned long)at, talvex_error_name(code));
        }
        damaged.size = checked.size;
        damaged.data[at] ^= 0x01;
        {
            const talvex_error code = talvex_verify(damaged.data, damaged.size, NULL, &result);
            check(code == TALVEX_ERROR_NOT_KVZ || code == TALVEX_ERROR_DAMAGED ||
                      code == TALVEX_ERROR_CHECKSUM_MISMATCH,
                  __FILE__, __LINE__, "byte %lu flipped: %s", (unsigned long)at,
                  talvex_error_name(code));
        }
        drop(&damaged);
    }
    /* Not .kvz files at all. */
    expect_refused(&bmp, TALVEX_ERROR_NOT_KVZ, TALVEX_OK, TALVEX_ERROR_NOT_KVZ, "a bitmap",
                   __LINE__);

    drop(&bmp);
    drop(&checked);
    drop(&unchecked);
}

static void test_not_bitmaps(void) {
    bytes bmp = load("golden/gradient.bmp");
    bytes kvz = load("golden/gradient-d1.kvz");
    uint8_t* out = (uint8_t*)&out;
    size_t out_size = 1;
    talvex_result result;
    current_test = "not bitmaps";
    CHECK_CODE(talvex_compress_bmp(kvz.data, kvz.size, NULL, &out, &out_size, &result),
               TALVEX_ERROR_NOT_BITMAP, result);
    CHECK(out == NULL && out_size == 0);
    /* The reader's reason comes through. */
    bmp.data[28] = 32; /* bits per pixel */
    CHECK_CODE(talvex_compress_bmp(bmp.data, bmp.size, NULL, &out, &out_size, &result),
               TALVEX_ERROR_NOT_BITMAP, result);
    CHECK(strstr(result.reason, "32 bits per pixel") != NULL);
    bmp.data[28] = 24;
    CHECK_CODE(talvex_compress_bmp(bmp.data, bmp.size - 10, NULL, &out, &out_size, &result),
               TALVEX_ERROR_NOT_BITMAP, result);
    drop(&bmp);
    drop(&kvz);
}

/* ---- arguments ------------------------------------------------------------------------- */

static void test_bad_arguments(void) {
    bytes bmp = load("golden/gradient.bmp");
    bytes kvz = load("golden/gradient-d1.kvz"); /* 3 x 5 */
    uint8_t pixels[64];
    uint8_t* out = NULL;
    size_t out_size = 0;
    talvex_options options;
    talvex_info info = {.size = sizeof info};
    talvex_result result;
    size_t i;
    const talvex_error bad = TALVEX_ERROR_BAD_ARGUMENT;
    current_test = "bad arguments";
    memset(pixels, 0, sizeof pixels);

    /* Options out of range, the same for every call that takes them. */
    {
        static const struct {
            int field, value;
        } wrong[] = {{0, 0}, {0, sizeof(talvex_options) - 1}, {1, -1}, {2, 4}, {2, -3}};
        for (i = 0; i < sizeof wrong / sizeof wrong[0]; ++i) {
            talvex_options_init(&options);
            if (wrong[i].field == 0) {
                options.size = (size_t)wrong[i].value;
            } else if (wrong[i].field == 1) {
                options.threads = wrong[i].value;
            } else {
                options.depth = wrong[i].value;
            }
            CHECK_CODE(talvex_compress_bmp(bmp.data, bmp.size, &options, &out, &out_size, &result),
                       bad, result);
            CHECK_CODE(talvex_compress_pixels(pixels, 9, 1, 3, 3, TALVEX_PIXELS_RGB, &options, &out,
                                              &out_size, &result),
                       bad, result);
            CHECK_CODE(talvex_restore_bmp(kvz.data, kvz.size, &options, &out, &out_size, &result),
                       bad, result);
            CHECK_CODE(talvex_restore_pixels(kvz.data, kvz.size, &options, pixels, sizeof pixels, 9,
                                             TALVEX_PIXELS_RGB, &result),
                       bad, result);
            CHECK_CODE(talvex_verify(kvz.data, kvz.size, &options, &result), bad, result);
        }
    }
    /* A larger options struct, as a later header declares it, is read as far as it is known. */
    {
        struct {
            talvex_options known;
            int later_field;
        } grown;
        talvex_options_init(&grown.known);
        grown.known.size = sizeof grown;
        grown.later_field = 7;
        CHECK_CODE(talvex_verify(kvz.data, kvz.size, &grown.known, &result), TALVEX_OK, result);
    }

    /* Pointers and sizes. */
    CHECK_CODE(talvex_compress_bmp(NULL, bmp.size, NULL, &out, &out_size, &result), bad, result);
    CHECK_CODE(talvex_compress_bmp(bmp.data, 0, NULL, &out, &out_size, &result), bad, result);
    CHECK_CODE(talvex_compress_bmp(bmp.data, bmp.size, NULL, NULL, &out_size, &result), bad,
               result);
    CHECK_CODE(talvex_compress_bmp(bmp.data, bmp.size, NULL, &out, NULL, &result), bad, result);
    CHECK_CODE(talvex_restore_bmp(NULL, kvz.size, NULL, &out, &out_size, &result), bad, result);
    CHECK_CODE(talvex_restore_bmp(kvz.data, 0, NULL, &out, &out_size, &result), bad, result);
    CHECK_CODE(talvex_restore_bmp(kvz.data, kvz.size, NULL, NULL, &out_size, &result), bad, result);
    CHECK_CODE(talvex_restore_bmp(kvz.data, kvz.size, NULL, &out, NULL, &result), bad, result);
    CHECK_CODE(talvex_verify(NULL, kvz.size, NULL, &result), bad, result);
    CHECK_CODE(talvex_verify(kvz.data, 0, NULL, &result), bad, result);
    CHECK_CODE(talvex_get_info(NULL, kvz.size, &info, &result), bad, result);
    CHECK_CODE(talvex_get_info(kvz.data, 0, &info, &result), bad, result);
    CHECK_CODE(talvex_get_info(kvz.data, kvz.size, NULL, &result), bad, result);
    info.size = 0;
    CHECK_CODE(talvex_get_info(kvz.data, kvz.size, &info, &result), bad, result);
    info.size = sizeof info;
    /* No result to write to is allowed. */
    CHECK(talvex_verify(kvz.data, 0, NULL, NULL) == bad);
    CHECK(talvex_verify(kvz.data, kvz.size, NULL, NULL) == TALVEX_OK);

    /* Pictures given as pixels. */
    {
        static const struct {
            size_t size;
            uint32_t width, height;
            size_t stride;
            int order;
        } wrong[] = {
            {9, 0, 3, 3, TALVEX_PIXELS_RGB},                 /* no columns */
            {9, 1, 0, 3, TALVEX_PIXELS_RGB},                 /* no rows */
            {9, 1, 3, 2, TALVEX_PIXELS_RGB},                 /* a stride shorter than a row */
            {8, 1, 3, 3, TALVEX_PIXELS_RGB},                 /* fewer bytes than the rows */
            {0, 1, 3, 3, TALVEX_PIXELS_RGB},                 /* no bytes */
            {9, 1, 3, 3, 2},                                 /* no such order */
            {9, 65536, 32768, 3 * 65536, TALVEX_PIXELS_RGB}, /* 2^31 pixels */
            {9, 1, 3, SIZE_MAX / 2, TALVEX_PIXELS_BGR},      /* rows beyond any memory */
        };
        for (i = 0; i < sizeof wrong / sizeof wrong[0]; ++i) {
            out = (uint8_t*)&out;
            out_size = 1;
            check(talvex_compress_pixels(pixels, wrong[i].size, wrong[i].width, wrong[i].height,
                                         wrong[i].stride, wrong[i].order, NULL, &out, &out_size,
                                         &result) == bad,
                  __FILE__, __LINE__, "compress_pixels case %lu: %s", (unsigned long)i,
                  result.reason);
            CHECK(out == NULL && out_size == 0);
        }
        CHECK_CODE(talvex_compress_pixels(NULL, 9, 1, 3, 3, TALVEX_PIXELS_RGB, NULL, &out,
                                          &out_size, &result),
                   bad, result);
        CHECK_CODE(talvex_compress_pixels(pixels, 9, 1, 3, 3, TALVEX_PIXELS_RGB, NULL, NULL,
                                          &out_size, &result),
                   bad, result);
    }
    /* Buffers for restored pixels: 3 x 5 needs rows of 9 bytes. */
    CHECK_CODE(talvex_restore_pixels(NULL, kvz.size, NULL, pixels, sizeof pixels, 9,
                                     TALVEX_PIXELS_RGB, &result),
               bad, result);
    CHECK_CODE(talvex_restore_pixels(kvz.data, kvz.size, NULL, NULL, sizeof pixels, 9,
                                     TALVEX_PIXELS_RGB, &result),
               bad, result);
    CHECK_CODE(
        talvex_restore_pixels(kvz.data, kvz.size, NULL, pixels, 0, 9, TALVEX_PIXELS_RGB, &result),
        bad, result);
    CHECK_CODE(
        talvex_restore_pixels(kvz.data, kvz.size, NULL, pixels, sizeof pixels, 9, 7, &result), bad,
        result);
    CHECK_CODE(talvex_restore_pixels(kvz.data, kvz.size, NULL, pixels, sizeof pixels, 8,
                                     TALVEX_PIXELS_RGB, &result),
               bad, result);
    memset(pixels, 0xCC, sizeof pixels);
    CHECK_CODE(talvex_restore_pixels(kvz.data, kvz.size, NULL, pixels, 4 * 12 + 8, 12,
                                     TALVEX_PIXELS_RGB, &result),
               TALVEX_ERROR_BUFFER_TOO_SMALL, result);
    CHECK(pixels[0] == 0xCC && pixels[4 * 12 + 7] == 0xCC);
    CHECK_CODE(talvex_restore_pixels(kvz.data, kvz.size, NULL, pixels, 4 * 12 + 9, 12,
                                     TALVEX_PIXELS_RGB, &result),
               TALVEX_OK, result);
    CHECK(pixels[4 * 12 + 9] == 0xCC);

    talvex_free(NULL);
    drop(&bmp);
    drop(&kvz);
}

int main(void) {
    test_version_and_names();
    test_options_init();
    test_golden_files();
    test_original_files_come_back();
    test_standard_form();
    test_pixels_round_trip();
    test_larger_picture();
    test_damaged_files();
    test_not_bitmaps();
    test_bad_arguments();
    printf("library_test: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
