// The C interface of talvex.h: its arguments checked, pixels turned between the caller's rows
// and the core's, the outputs put in memory the caller frees, and every outcome, exceptions
// included, turned into a code and a reason. What it asks of the engine goes through
// engine_calls.h.
#include "library/talvex.h"

#include "common/pictures.h"
#include "library/engine_calls.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <span>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using talvex::Raster;
using talvex::library::Outcome;
using talvex::library::Settings;

// The size of the first talvex_options and talvex_info: no caller's can be smaller.
constexpr size_t OptionsBytes = sizeof(talvex_options);
constexpr size_t InfoBytes = sizeof(talvex_info);

// Bytes for the caller, from malloc, grown as an output arrives and handed over whole.
class OutputBytes {
public:
    OutputBytes() = default;
    OutputBytes(const OutputBytes&) = delete;
    OutputBytes& operator=(const OutputBytes&) = delete;
    ~OutputBytes() { std::free(data_); }

    // False, keeping what it holds, when there is no memory for `bytes`.
    bool append(std::span<const uint8_t> bytes) {
        if (bytes.size() > capacity_ - size_) {
            if (bytes.size() > SIZE_MAX - size_) {
                return false;
            }
            // Doubling keeps the copies of a growing output to about its size in all.
            constexpr size_t FirstBytes = size_t{64} << 10;
            size_t capacity = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
            capacity = std::max({capacity, size_ + bytes.size(), FirstBytes});
            void* grown = std::realloc(data_, capacity);
            if (grown == nullptr) {
                return false;
            }
            data_ = static_cast<uint8_t*>(grown);
            capacity_ = capacity;
        }
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
        return true;
    }

    // Gives the bytes to the caller: *out owns them, to be released with talvex_free.
    void handOver(uint8_t** out, size_t* outSize) {
        if (size_ < capacity_ && size_ > 0) {
            if (void* fitted = std::realloc(data_, size_)) {
                data_ = static_cast<uint8_t*>(fitted);
                capacity_ = size_;
            }
        }
        *out = data_;
        *outSize = size_;
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    talvex::library::BytesTaker taker() {
        return [this](std::span<const uint8_t> bytes) { return append(bytes); };
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

Outcome badArgument(std::string why) {
    return {TALVEX_ERROR_BAD_ARGUMENT, std::move(why)};
}

// Writes the outcome where the caller asked for it and gives its code. Reasons longer than the
// field are cut before a UTF-8 character, never inside one.
talvex_error finish(talvex_error code, const char* reason, talvex_result* result) {
    if (result != nullptr) {
        result->code = code;
        size_t n = std::strlen(reason);
        if (n >= TALVEX_REASON_SIZE) {
            n = TALVEX_REASON_SIZE - 1;
            while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) {
                --n;
            }
        }
        std::memcpy(result->reason, reason, n);
        result->reason[n] = '\0';
    }
    return code;
}

// Runs one call of the interface: no exception leaves it. A failure without a reason of its own
// is told by its code's name.
template <typename Body> talvex_error guarded(talvex_result* result, Body&& body) {
    try {
        const Outcome outcome = body();
        const char* reason = outcome.ok()             ? ""
                             : outcome.reason.empty() ? talvex_error_name(outcome.code)
                                                      : outcome.reason.c_str();
        return finish(outcome.code, reason, result);
    } catch (const std::bad_alloc&) {
        return finish(TALVEX_ERROR_OUT_OF_MEMORY, "out of memory", result);
    } catch (...) {
        return finish(TALVEX_ERROR_INTERNAL, "an unexpected exception in the library", result);
    }
}

#if defined(_WIN32)
// The core keeps helper threads for the process, asleep in its code between calls: the DLL is
// pinned so that FreeLibrary can never unmap that code under them. (On Linux the link's
// -z nodelete does the same for dlclose.)
void pinLibrary() {
    static const bool pinned = [] {
        static const char anchor = 0;
        HMODULE module = nullptr;
        return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                      GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  &anchor, &module) != 0;
    }();
    static_cast<void>(pinned);
}
#else
void pinLibrary() {}
#endif

// The caller's options checked into `settings`; the defaults for none.
Outcome readOptions(const talvex_options* options, Settings& settings) {
    pinLibrary();
    settings = Settings{};
    if (options == nullptr) {
        return {};
    }
    if (options->size < OptionsBytes) {
        return badArgument("options->size is " + std::to_string(options->size) +
                           ", less than this library's talvex_options (" +
                           std::to_string(OptionsBytes) + "): use talvex_options_init");
    }
    if (options->threads < 0) {
        return badArgument("options->threads is " + std::to_string(options->threads) +
                           "; it must be 0 or more");
    }
    if (options->depth != TALVEX_DEPTH_AUTO && options->depth != TALVEX_DEPTH_BEST &&
        (options->depth < talvex::MinDepth || options->depth > talvex::MaxDepth)) {
        return badArgument("options->depth is " + std::to_string(options->depth) +
                           "; it must be 0 ... 3, TALVEX_DEPTH_AUTO or TALVEX_DEPTH_BEST");
    }
    settings.threads = options->threads;
    settings.depth = options->depth;
    settings.checksum = options->checksum != 0;
    settings.verify = options->verify != 0;
    settings.keepOriginal = options->keep_original != 0;
    return {};
}

Outcome checkInput(const void* data, size_t size, const char* name) {
    if (data == nullptr) {
        return badArgument(std::string(name) + " is NULL");
    }
    if (size == 0) {
        return badArgument(std::string(name) + "_size is 0");
    }
    return {};
}

// Clears an output pointer pair up front, so that a failure leaves it NULL and 0.
Outcome checkOutput(uint8_t** out, size_t* outSize, const char* name) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (outSize != nullptr) {
        *outSize = 0;
    }
    if (out == nullptr || outSize == nullptr) {
        return badArgument(std::string(out == nullptr ? name : std::string(name) + "_size") +
                           " is NULL");
    }
    return {};
}

bool knownOrder(int order) {
    return order == TALVEX_PIXELS_RGB || order == TALVEX_PIXELS_BGR;
}

// Checks that rows of `width` pixels `stride` bytes apart fit in `bytes`; the reason when not,
// with the code `tooFew` for a buffer that is too short.
Outcome checkRows(uint32_t width, uint32_t height, size_t stride, size_t bytes,
                  talvex_error tooFew) {
    const size_t row = size_t{width} * 3;
    if (stride < row) {
        return badArgument("the stride " + std::to_string(stride) + " is less than 3 x width (" +
                           std::to_string(row) + ")");
    }
    // (height - 1) x stride + row, in a form that cannot overflow.
    const size_t above = size_t{height} - 1;
    if (above > 0 && stride > (SIZE_MAX - row) / above) {
        return {tooFew, "the rows cannot fit in memory"};
    }
    const size_t needed = above * stride + row;
    if (bytes < needed) {
        return {tooFew, "the buffer has " + std::to_string(bytes) + " bytes; the rows need " +
                            std::to_string(needed)};
    }
    return {};
}

// One row between the caller's pixel order and the core's (blue, green, red): the same bytes,
// or the first and third of each pixel swapped, which is its own inverse.
void copyRow(const uint8_t* from, uint8_t* to, uint32_t width, int order) {
    if (order == TALVEX_PIXELS_BGR) {
        std::memcpy(to, from, size_t{width} * 3);
        return;
    }
    for (uint32_t x = 0; x < width; ++x, from += 3, to += 3) {
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
    }
}

std::span<const uint8_t> bytesAt(const void* data, size_t size) {
    return {static_cast<const uint8_t*>(data), size};
}

// The first of `checks`, in order, that fails; the checks after it are not made.
Outcome firstFailure(std::initializer_list<std::function<Outcome()>> checks) {
    for (const auto& check : checks) {
        Outcome outcome = check();
        if (!outcome.ok()) {
            return outcome;
        }
    }
    return Outcome{};
}

} // namespace

extern "C" {

unsigned talvex_version_number(void) {
    return TALVEX_VERSION_NUMBER;
}

const char* talvex_version_string(void) {
    return TALVEX_VERSION_STRING;
}

const char* talvex_error_name(int code) {
    switch (code) {
    case TALVEX_OK:
        return "no error";
    case TALVEX_ERROR_BAD_ARGUMENT:
        return "bad argument";
    case TALVEX_ERROR_NOT_BITMAP:
        return "not a 24-bit BMP file";
    case TALVEX_ERROR_NOT_KVZ:
        return "not a .kvz file";
    case TALVEX_ERROR_DAMAGED:
        return "damaged file";
    case TALVEX_ERROR_CHECKSUM_MISMATCH:
        return "checksum mismatch";
    case TALVEX_ERROR_VERIFY_FAILED:
        return "verification failed";
    case TALVEX_ERROR_OUT_OF_MEMORY:
        return "out of memory";
    case TALVEX_ERROR_BUFFER_TOO_SMALL:
        return "buffer too small";
    case TALVEX_ERROR_INTERNAL:
        return "internal error";
    default:
        return "unknown error";
    }
}

void talvex_options_init(talvex_options* options) {
    if (options == nullptr) {
        return;
    }
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->threads = 0;
    options->depth = TALVEX_DEPTH_AUTO;
    options->checksum = 1;
    options->verify = 0;
    options->keep_original = 1;
}

namespace {

// A file in memory into another that the library allocates: the arguments checked, then
// `convert`, whose bytes are handed over only when it succeeded.
using BytesConversion = Outcome (*)(std::span<const uint8_t>, const Settings&,
                                    const talvex::library::BytesTaker&);
talvex_error bytesToBytes(const void* in, size_t inSize, const char* inName,
                          const talvex_options* options, uint8_t** out, size_t* outSize,
                          const char* outName, talvex_result* result, BytesConversion convert) {
    return guarded(result, [&]() -> Outcome {
        Settings settings;
        Outcome checked = firstFailure({[&] { return checkOutput(out, outSize, outName); },
                                        [&] { return checkInput(in, inSize, inName); },
                                        [&] { return readOptions(options, settings); }});
        if (!checked.ok()) {
            return checked;
        }
        OutputBytes file;
        Outcome outcome = convert(bytesAt(in, inSize), settings, file.taker());
        if (outcome.ok()) {
            file.handOver(out, outSize);
        }
        return outcome;
    });
}

} // namespace

void talvex_free(void* memory) {
    std::free(memory);
}

talvex_error talvex_compress_bmp(const void* bmp, size_t bmp_size, const talvex_options* options,
                                 uint8_t** kvz, size_t* kvz_size, talvex_result* result) {
    return bytesToBytes(bmp, bmp_size, "bmp", options, kvz, kvz_size, "kvz", result,
                        talvex::library::compressBitmap);
}

talvex_error talvex_compress_pixels(const void* pixels, size_t pixels_size, uint32_t width,
                                    uint32_t height, size_t stride, int order,
                                    const talvex_options* options, uint8_t** kvz, size_t* kvz_size,
                                    talvex_result* result) {
    return guarded(result, [&]() -> Outcome {
        Settings settings;
        Outcome checked = firstFailure({[&] { return checkOutput(kvz, kvz_size, "kvz"); },
                                        [&] { return checkInput(pixels, pixels_size, "pixels"); },
                                        [&] { return readOptions(options, settings); }});
        if (!checked.ok()) {
            return checked;
        }
        if (width == 0 || height == 0) {
            return badArgument("the picture is " + std::to_string(width) + " x " +
                               std::to_string(height) + " pixels; it needs one at least");
        }
        // The core's planes count their values in 31 bits.
        if (width > static_cast<uint32_t>(talvex::MaxPixels) ||
            height > talvex::MaxPixels / width) {
            return badArgument("the picture has more than 2^31 - 1 pixels");
        }
        if (!knownOrder(order)) {
            return badArgument("the pixel order " + std::to_string(order) +
                               " is neither TALVEX_PIXELS_RGB nor TALVEX_PIXELS_BGR");
        }
        checked = checkRows(width, height, stride, pixels_size, TALVEX_ERROR_BAD_ARGUMENT);
        if (!checked.ok()) {
            return checked;
        }
        Raster picture;
        if (!talvex::allocateRaster(picture, static_cast<int32_t>(width),
                                    static_cast<int32_t>(height))) {
            return {TALVEX_ERROR_OUT_OF_MEMORY, "out of memory"};
        }
        const auto* rows = static_cast<const uint8_t*>(pixels);
        for (uint32_t y = 0; y < height; ++y) {
            copyRow(rows + size_t{y} * stride, picture.row(static_cast<int32_t>(y)), width, order);
        }
        OutputBytes file;
        Outcome outcome = talvex::library::compressPicture(picture, settings, file.taker());
        if (outcome.ok()) {
            file.handOver(kvz, kvz_size);
        }
        return outcome;
    });
}

talvex_error talvex_get_info(const void* kvz, size_t kvz_size, talvex_info* info,
                             talvex_result* result) {
    return guarded(result, [&]() -> Outcome {
        if (info == nullptr) {
            return badArgument("info is NULL");
        }
        if (info->size < InfoBytes) {
            return badArgument("info->size is " + std::to_string(info->size) +
                               ", less than this library's talvex_info (" +
                               std::to_string(InfoBytes) + ")");
        }
        // Every field this library knows, cleared, up to the caller's size.
        const size_t size = info->size;
        std::memset(info, 0, InfoBytes);
        info->size = size;
        Outcome checked = checkInput(kvz, kvz_size, "kvz");
        if (!checked.ok()) {
            return checked;
        }
        talvex::library::Facts facts;
        Outcome outcome = talvex::library::describe(bytesAt(kvz, kvz_size), facts);
        if (outcome.ok()) {
            info->width = static_cast<uint32_t>(facts.width);
            info->height = static_cast<uint32_t>(facts.height);
            info->depth = facts.depth;
            info->has_check = facts.hasCheck ? 1 : 0;
            info->keeps_original = facts.keepsOriginal ? 1 : 0;
            info->original_size = facts.originalBytes;
        }
        return outcome;
    });
}

talvex_error talvex_restore_bmp(const void* kvz, size_t kvz_size, const talvex_options* options,
                                uint8_t** bmp, size_t* bmp_size, talvex_result* result) {
    return bytesToBytes(kvz, kvz_size, "kvz", options, bmp, bmp_size, "bmp", result,
                        talvex::library::restoreBitmap);
}

talvex_error talvex_restore_pixels(const void* kvz, size_t kvz_size, const talvex_options* options,
                                   void* pixels, size_t pixels_size, size_t stride, int order,
                                   talvex_result* result) {
    return guarded(result, [&]() -> Outcome {
        Settings settings;
        Outcome checked = firstFailure({[&] { return checkInput(kvz, kvz_size, "kvz"); },
                                        [&] { return checkInput(pixels, pixels_size, "pixels"); },
                                        [&] { return readOptions(options, settings); }});
        if (!checked.ok()) {
            return checked;
        }
        if (!knownOrder(order)) {
            return badArgument("the pixel order " + std::to_string(order) +
                               " is neither TALVEX_PIXELS_RGB nor TALVEX_PIXELS_BGR");
        }
        Raster picture;
        Outcome outcome =
            talvex::library::restorePicture(bytesAt(kvz, kvz_size), settings, picture);
        if (!outcome.ok()) {
            return outcome;
        }
        const auto width = static_cast<uint32_t>(picture.width);
        const auto height = static_cast<uint32_t>(picture.height);
        checked = checkRows(width, height, stride, pixels_size, TALVEX_ERROR_BUFFER_TOO_SMALL);
        if (!checked.ok()) {
            return checked;
        }
        auto* rows = static_cast<uint8_t*>(pixels);
        for (uint32_t y = 0; y < height; ++y) {
            copyRow(picture.row(static_cast<int32_t>(y)), rows + size_t{y} * stride, width, order);
        }
        return {};
    });
}

talvex_error talvex_verify(const void* kvz, size_t kvz_size, const talvex_options* options,
                           talvex_result* result) {
    return guarded(result, [&]() -> Outcome {
        Settings settings;
        Outcome checked = firstFailure({[&] { return checkInput(kvz, kvz_size, "kvz"); },
                                        [&] { return readOptions(options, settings); }});
        if (!checked.ok()) {
            return checked;
        }
        return talvex::library::verify(bytesAt(kvz, kvz_size), settings);
    });
}

} // extern "C"
