// The restore operation: a .kvz file back into the picture that was compressed. Nothing in the
// file is trusted: the layout is walked and checked before anything is allocated for it.
//
// The records are decoded concurrently, each by one task, and never into 4-byte planes: each
// high-order plane's residuals go into 16 bits per pixel and, once decoded, become values there,
// the ranks 16 bits too. Adding red back (at depth 0) or the low-bit join (at depth 1–3) then
// fills the picture, and the planes go.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "parallel/parallel.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvex {

namespace {

// A record's block without its masking, in a buffer of its own that lives while it is decoded.
bool unmaskedBlock(std::span<const uint8_t> kvz, const kvz::RecordSpan& record, LargeBytes& block) {
    if (!tryResize(block, record.blockBytes)) {
        return false;
    }
    const uint8_t* in = kvz.data() + record.offset + kvz::LengthWordBytes;
    for (uint8_t& byte : block) {
        byte = maskByte(*in++);
    }
    return true;
}

// Records that one task decodes together, on its thread, their symbols in turn (the coders'
// chains overlap there); `threads` such groups share out `records` records in file order, as
// evenly as they go. With a thread per record each record is a group of its own.
std::vector<std::vector<int>> recordGroups(int records, int threads) {
    const int groups = std::clamp(threads, 1, records);
    std::vector<std::vector<int>> out(static_cast<size_t>(groups));
    int r = 0;
    for (int g = 0; g < groups; ++g) {
        const int size = (records - r + (groups - g) - 1) / (groups - g);
        for (int i = 0; i < size; ++i) {
            out[static_cast<size_t>(g)].push_back(r++);
        }
    }
    return out;
}

// Residuals of a valid file lie in −510 … 510 and the values made from them in −255 … 255, so
// 16 bits hold the high planes throughout. At depth 1–3 a residual past ±2^14 can only make a
// value out of range, which is damage; it is refused as it arrives, so that no 16-bit value wraps
// before the range check and the file is refused exactly when 32-bit values would refuse it. At
// depth 0 nothing is out of range, and a damaged file's residuals wrap.
constexpr int32_t ResidualLimit = 1 << 14;

// Decoded residuals into 16 bits, wrapping; false when one lies outside ±ResidualLimit.
bool narrowResiduals(std::span<const int32_t> values, int16_t* to) {
    const int32_t* in = values.data();
    const size_t n = values.size();
    size_t i = 0;
    bool inRange = true;
#if defined(__SSE2__)
    // Eight at a time: the low 16 bits of each value, sign-extended, pack without saturating.
    const __m128i below = _mm_set1_epi32(-ResidualLimit);
    const __m128i above = _mm_set1_epi32(ResidualLimit - 1);
    __m128i outside = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
        outside = _mm_or_si128(outside,
                               _mm_or_si128(_mm_cmplt_epi32(a, below), _mm_cmpgt_epi32(a, above)));
        outside = _mm_or_si128(outside,
                               _mm_or_si128(_mm_cmplt_epi32(b, below), _mm_cmpgt_epi32(b, above)));
        const __m128i low = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
        const __m128i high = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packs_epi32(low, high));
    }
    inRange = _mm_movemask_epi8(outside) == 0;
#endif
    for (; i < n; ++i) {
        const int32_t v = in[i];
        inRange &= v >= -ResidualLimit && v < ResidualLimit;
        to[i] = static_cast<int16_t>(static_cast<uint16_t>(v));
    }
    return inRange;
}

// Pixels first … last − 1 at depth 0 from the unpredicted high planes: red, and red added to the
// differences, modulo 256.
void combinePixels(const std::array<std::span<int16_t>, kvz::HighPlaneRecords>& planes,
                   size_t first, size_t last, Raster& raster) {
    const int16_t* red = planes[0].data();
    const int16_t* green = planes[1].data();
    const int16_t* blue = planes[2].data();
    uint8_t* pixel = raster.bytes.data() + 3 * first;
    size_t i = first;
#if defined(__SSE2__)
    // Eight pixels at a time: their bytes formed in 16-bit lanes, widened to blue | green << 8 |
    // red << 16 in 32-bit lanes, and packed to 3 bytes each, 12 bytes in each half. Each half is
    // stored as 16 bytes, so two pixels beyond the eight must follow, whose bytes come later.
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i lowWords = _mm_set_epi32(0, -1, 0, -1);
    const __m128i lowHalf = _mm_set_epi32(0, 0, -1, -1);
    auto pack = [&](__m128i four) {
        // Two pixels per 64-bit lane: the upper one moved down next to the lower one's 3 bytes.
        const __m128i pairs = _mm_or_si128(_mm_and_si128(four, lowWords),
                                           _mm_srli_epi64(_mm_andnot_si128(lowWords, four), 8));
        // The upper lane's 6 bytes moved down next to the lower lane's.
        return _mm_or_si128(_mm_and_si128(pairs, lowHalf),
                            _mm_srli_si128(_mm_andnot_si128(lowHalf, pairs), 2));
    };
    for (; i + 10 <= last; i += 8, pixel += 24) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + i));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + i));
        const __m128i blueGreen = _mm_or_si128(_mm_and_si128(_mm_add_epi16(b, r), low),
                                               _mm_slli_epi16(_mm_add_epi16(g, r), 8));
        const __m128i redByte = _mm_and_si128(r, low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel),
                         pack(_mm_unpacklo_epi16(blueGreen, redByte)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel + 12),
                         pack(_mm_unpackhi_epi16(blueGreen, redByte)));
    }
#endif
    for (; i < last; ++i, pixel += 3) {
        pixel[0] = static_cast<uint8_t>(blue[i] + red[i]);
        pixel[1] = static_cast<uint8_t>(green[i] + red[i]);
        pixel[2] = static_cast<uint8_t>(red[i]);
    }
}

bool restoreChecked(std::span<const uint8_t> kvz, const kvz::Layout& layout, Raster& raster,
                    int requested) {
    const int32_t width = layout.header.width;
    const int32_t height = layout.header.height;
    const auto depth = static_cast<int32_t>(layout.header.depth);
    const int records = kvz::recordCount(depth);
    const int threads = threadCount(requested);
    const auto pixels = static_cast<int32_t>(layout.pixels);
    const size_t count = static_cast<size_t>(layout.pixels);

    // A raster of the right size is reused as it is (every byte is overwritten below).
    if (raster.width != width || raster.height != height || raster.bytes.size() != count * 3) {
        if (!allocateRaster(raster, width, height)) {
            return false;
        }
    }

    std::array<std::unique_ptr<LargeArray<int16_t>>, kvz::HighPlaneRecords> residuals;
    std::array<std::span<int16_t>, kvz::HighPlaneRecords> planes;
    std::vector<uint16_t> ranks;
    IntList codeList;
    LargeBytes blocks[kvz::MaxRecords];
    BlockInput inputs[kvz::MaxRecords];
    // Record 4: ranks lie below 2^(3d) (at most 511), so 16 bits hold every valid one.
    const auto groupLimit = 1 << (3 * depth);

    // Unmasks record r and sets up where its values go; run by the task that decodes it.
    auto prepare = [&](int r) {
        if (!unmaskedBlock(kvz, layout.records[static_cast<size_t>(r)], blocks[r])) {
            return false;
        }
        BlockInput& input = inputs[r];
        input.bytes = blocks[r];
        if (r < kvz::HighPlaneRecords) {
            residuals[r] = std::make_unique<LargeArray<int16_t>>(count);
            planes[r] = residuals[r]->cells();
            input.expectedCount = pixels;
            input.take = [out = planes[r], checked = depth > 0](size_t first,
                                                                std::span<const int32_t> values) {
                return narrowResiduals(values, out.data() + first) || !checked;
            };
        } else if (r == 3) {
            if (!tryResize(ranks, count)) {
                return false;
            }
            input.expectedCount = pixels;
            input.take = [&ranks, groupLimit](size_t first, std::span<const int32_t> values) {
                bool inRange = true;
                uint16_t* out = ranks.data() + first;
                for (const int32_t v : values) {
                    inRange &= v >= 0 && v < groupLimit;
                    *out++ = static_cast<uint16_t>(v);
                }
                return inRange;
            };
        } else {
            // The count was checked against the record's bytes by the layout walk.
            const int32_t entries = layout.records[4].count;
            if (entries < 1 || !tryResize(codeList.values, static_cast<size_t>(entries))) {
                return false;
            }
            input.expectedCount = entries;
            input.take = [&codeList](size_t first, std::span<const int32_t> values) {
                std::copy(values.begin(), values.end(), codeList.values.begin() + first);
                return true;
            };
        }
        return true;
    };

    // Each group decodes its records together and then turns its planes' residuals into values,
    // its planes' rows in one loop.
    std::vector<std::function<bool()>> tasks;
    for (const std::vector<int>& group : recordGroups(records, threads)) {
        tasks.emplace_back([&, group] {
            for (const int r : group) {
                if (!prepare(r)) {
                    return false;
                }
            }
            std::vector<BlockInput> together;
            std::vector<std::span<int16_t>> own;
            for (const int r : group) {
                together.push_back(inputs[r]);
                if (r < kvz::HighPlaneRecords) {
                    own.push_back(planes[r]);
                }
            }
            const bool decoded = decodeBlocksInto(together);
            for (const int r : group) {
                blocks[r] = {}; // each block goes as soon as its values are out
            }
            if (decoded) {
                unpredictPlanes(own, width, height);
            }
            return decoded;
        });
    }
    if (!runTasks(tasks, threads)) {
        return false;
    }

    if (depth > 0) {
        // The low-bit join reads the planes as they are and checks their sums itself.
        return joinLowBitPlanes(planes[0], planes[1], planes[2], ranks, codeList, depth, raster);
    }
    // The pixels, in shares of the picture, one per thread.
    const int combineThreads = threadCount(requested);
    const size_t shares = static_cast<size_t>(combineThreads);
    std::vector<std::function<bool()>> combine;
    for (size_t t = 0; t < shares; ++t) {
        combine.emplace_back([&, t] {
            combinePixels(planes, count * t / shares, count * (t + 1) / shares, raster);
            return true;
        });
    }
    return runTasks(combine, combineThreads);
}

} // namespace

bool restoreRaster(std::span<const uint8_t> kvz, Raster& raster, int threads) {
    kvz::Layout layout;
    if (!kvz::walkLayout(kvz, layout)) {
        return false;
    }
    try {
        // Only the located records are handed on: bytes after the last one are never read.
        return restoreChecked(kvz.first(layout.end), layout, raster, threads);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool restoreImage(const char* inputPath, const char* outputPath, const EngineOptions& options) {
    const auto fail = [&](Failure failure) {
        if (options.failure != nullptr) {
            *options.failure = failure;
        }
        return false;
    };
    fail(Failure::None);
    InputFile input;
    if (!input.open(inputPath)) {
        return fail(Failure::UnreadableInput);
    }
    const int64_t fileBytes = input.size();
    if (fileBytes < 0) {
        return fail(Failure::UnreadableInput);
    }
    // Read the header and then each record by its length word, so that bytes appended after the
    // last record are never read, and no length is believed beyond what the file holds.
    // Room for the whole file at once (up to 1 GiB; bytes appended after the records can make a
    // file larger than what is read): the records are read into it one after another.
    LargeBytes kvz;
    try {
        kvz.reserve(static_cast<size_t>(std::min<int64_t>(fileBytes, int64_t{1} << 30)));
        auto readMore = [&](size_t bytes) {
            if (static_cast<int64_t>(kvz.size() + bytes) > fileBytes) {
                return false;
            }
            const size_t start = kvz.size();
            kvz.resize(start + bytes);
            return input.read(std::span(kvz).subspan(start)) == bytes;
        };
        if (!readMore(kvz::HeaderBytes)) {
            return fail(Failure::DamagedFile);
        }
        kvz::Header header;
        kvz::readHeader(kvz, header);
        if (header.depth > static_cast<uint32_t>(MaxDepth)) {
            return fail(Failure::DamagedFile);
        }
        for (int r = 0; r < kvz::recordCount(static_cast<int32_t>(header.depth)); ++r) {
            if (!readMore(kvz::LengthWordBytes)) {
                return fail(Failure::DamagedFile);
            }
            const uint32_t length = maskWord(kvz::readWord(kvz, kvz.size() - kvz::LengthWordBytes));
            if (!readMore(length)) {
                return fail(Failure::DamagedFile);
            }
        }
    } catch (const std::bad_alloc&) {
        return fail(Failure::OutOfMemory);
    }
    input.close();

    Raster raster;
    if (!restoreRaster(kvz, raster, options.threads)) {
        return fail(Failure::DamagedFile);
    }
    kvz = {};
    if (!writeBmp(outputPath, raster, raster.width, raster.height)) {
        return fail(Failure::WriteFailed);
    }
    return true;
}

} // namespace talvex
