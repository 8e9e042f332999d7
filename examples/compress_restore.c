/* compress_restore INPUT.bmp OUTPUT.kvz RESTORED.bmp
 *
 * Compresses a 24-bit BMP file with libtalvex, writes the .kvz file, restores it into a BMP file
 * and checks that the restored file is the input, byte for byte. Exit status 0 when it is.
 *
 * Build: cc compress_restore.c $(pkg-config --cflags --libs talvex) -o compress_restore */
#include <talvex.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole file at `path` in memory from malloc, or NULL. */
static uint8_t* read_file(const char* path, size_t* size) {
    FILE* file = fopen(path, "rb");
    uint8_t* bytes = NULL;
    long length = 0;
    if (file == NULL) {
        return NULL;
    }
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) > 0 &&
        fseek(file, 0, SEEK_SET) == 0 && (bytes = malloc((size_t)length)) != NULL &&
        fread(bytes, 1, (size_t)length, file) != (size_t)length) {
        free(bytes);
        bytes = NULL;
    }
    if (bytes != NULL) {
        *size = (size_t)length;
    }
    fclose(file);
    return bytes;
}

static int write_file(const char* path, const uint8_t* bytes, size_t size) {
    FILE* file = fopen(path, "wb");
    int written;
    if (file == NULL) {
        return 0;
    }
    written = fwrite(bytes, 1, size, file) == size;
    return fclose(file) == 0 && written;
}

int main(int argc, char** argv) {
    uint8_t* bmp = NULL;
    uint8_t* kvz = NULL;
    uint8_t* back = NULL;
    size_t bmp_size = 0, kvz_size = 0, back_size = 0;
    talvex_options options;
    talvex_info info;
    talvex_result result;
    int status = 1;

    if (argc != 4) {
        fprintf(stderr, "usage: %s INPUT.bmp OUTPUT.kvz RESTORED.bmp\n", argv[0]);
        return 2;
    }
    printf("libtalvex %s\n", talvex_version_string());
    bmp = read_file(argv[1], &bmp_size);
    if (bmp == NULL) {
        fprintf(stderr, "%s: cannot be read\n", argv[1]);
        return 1;
    }

    /* The defaults: the depth estimated from the picture, the integrity check, the original
     * file kept; here on at most four threads, and the new file checked before it comes back. */
    talvex_options_init(&options);
    options.threads = 4;
    options.verify = 1;
    if (talvex_compress_bmp(bmp, bmp_size, &options, &kvz, &kvz_size, &result) != TALVEX_OK) {
        fprintf(stderr, "%s: %s (%s)\n", argv[1], talvex_error_name(result.code), result.reason);
        goto done;
    }
    if (!write_file(argv[2], kvz, kvz_size)) {
        fprintf(stderr, "%s: cannot be written\n", argv[2]);
        goto done;
    }

    info.size = sizeof info;
    if (talvex_get_info(kvz, kvz_size, &info, &result) != TALVEX_OK) {
        fprintf(stderr, "%s: %s (%s)\n", argv[2], talvex_error_name(result.code), result.reason);
        goto done;
    }
    printf("%s: %u x %u pixels, depth %d, %lu bytes -> %lu bytes\n", argv[1], info.width,
           info.height, info.depth, (unsigned long)bmp_size, (unsigned long)kvz_size);

    if (talvex_restore_bmp(kvz, kvz_size, NULL, &back, &back_size, &result) != TALVEX_OK) {
        fprintf(stderr, "%s: %s (%s)\n", argv[2], talvex_error_name(result.code), result.reason);
        goto done;
    }
    if (!write_file(argv[3], back, back_size)) {
        fprintf(stderr, "%s: cannot be written\n", argv[3]);
        goto done;
    }
    if (back_size != bmp_size || memcmp(back, bmp, bmp_size) != 0) {
        fprintf(stderr, "%s: differs from %s\n", argv[3], argv[1]);
        goto done;
    }
    printf("%s: the same bytes as %s\n", argv[3], argv[1]);
    status = 0;

done:
    talvex_free(kvz);
    talvex_free(back);
    free(bmp);
    return status;
}
