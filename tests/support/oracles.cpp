// Reference transforms: the .kvz format's prediction and low-bit split, one rule at a time.
#include "support/oracles.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <vector>

namespace talvex::oracle {

namespace {

// Two transforms with their inverses, and the colour interleaving that the join builds on.
// Prediction and its inverse work in place on one plane, cell by cell in row order. The split
// sorts the distinct codes, groups them by high part and gives each pixel its position within its
// group. The join finds that group again by pairing the list's groups, in order, with the distinct
// high parts in ascending order, so the stored list need not hold any high part. No state is kept
// between calls.
constexpr int32_t CodeLimit = 1 << 24;

// Going through unsigned types keeps the low 32 bits, so 2^31 becomes -2^31 instead of
// overflowing.
int32_t wrapped(int64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// The sign tests come before the product, so a negative side is never converted to size_t. Passing
// a plane its own width and height checks that its cell count fits them.
bool sameSize(const Plane& plane, int32_t width, int32_t height) {
    return plane.width == width && plane.height == height && width >= 0 && height >= 0 &&
           plane.cells.size() == static_cast<size_t>(width) * static_cast<size_t>(height);
}

// The prediction of cell (x, y) from the values in `plane`; 0 for the first cell.
int32_t predictionAt(const Plane& plane, int32_t x, int32_t y) {
    if (y == 0) {
        return x == 0 ? 0 : plane.row(0)[x - 1];
    }
    if (x == 0) {
        return plane.row(y - 1)[0];
    }
    return medianEdgePredict(plane.row(y)[x - 1], plane.row(y - 1)[x], plane.row(y - 1)[x - 1]);
}

} // namespace

int32_t medianEdgePredict(int32_t a, int32_t b, int32_t c) {
    // With a = 10 and b = 20, c = 25 gives 10, c = 5 gives 20 and c = 12 gives 18.
    if (c >= std::max(a, b)) {
        return std::min(a, b);
    }
    if (c <= std::min(a, b)) {
        return std::max(a, b);
    }
    return static_cast<int32_t>(int64_t{a} + b - c); // between a and b, so it fits
}

void predictPlane(Plane& plane) {
    if (plane.width < 2 || plane.height < 2) {
        return;
    }
    // Predictions must come from original values, because the inverse has only restored values to
    // predict from. Without the copy, later cells would be predicted from residuals.
    const Plane original = plane;
    for (int32_t y = 0; y < plane.height; ++y) {
        for (int32_t x = 0; x < plane.width; ++x) {
            plane.row(y)[x] = wrapped(int64_t{original.row(y)[x]} - predictionAt(original, x, y));
        }
    }
}

void unpredictPlane(Plane& plane) {
    if (plane.width < 2 || plane.height < 2) {
        return;
    }
    // In row order every neighbour a prediction reads is already restored.
    for (int32_t y = 0; y < plane.height; ++y) {
        for (int32_t x = 0; x < plane.width; ++x) {
            // The prediction equals the one subtracted earlier, so the wrapping addition cancels
            // the wrapping subtraction exactly.
            plane.row(y)[x] = wrapped(int64_t{plane.row(y)[x]} + predictionAt(plane, x, y));
        }
    }
}

// Shifting a code right by 3 * depth gives the code of the three channels each shifted right by
// depth. The split and the join both rely on this to agree on a pixel's high part.
int32_t interleaveColour(uint8_t red, uint8_t green, uint8_t blue) {
    int32_t code = 0;
    for (int k = 0; k < 8; ++k) {
        code |= ((red >> k) & 1) << (3 * k + 2);
        code |= ((green >> k) & 1) << (3 * k + 1);
        code |= ((blue >> k) & 1) << (3 * k);
    }
    return code;
}

void deinterleaveColour(int32_t code, uint8_t& red, uint8_t& green, uint8_t& blue) {
    red = green = blue = 0;
    for (int k = 0; k < 8; ++k) {
        red = static_cast<uint8_t>(red | (((code >> (3 * k + 2)) & 1) << k));
        green = static_cast<uint8_t>(green | (((code >> (3 * k + 1)) & 1) << k));
        blue = static_cast<uint8_t>(blue | (((code >> (3 * k)) & 1) << k));
    }
}

bool splitLowBits(const Plane& codePlane, int32_t depth, Plane& rankPlane, IntList& codeList) {
    // Cleared before the checks, so a refused split leaves an empty list.
    codeList.values.clear();
    if (depth < 1 || depth > MaxDepth || !sameSize(codePlane, codePlane.width, codePlane.height) ||
        !sameSize(rankPlane, codePlane.width, codePlane.height)) {
        return false;
    }
    std::set<int32_t> distinct;
    for (const int32_t code : codePlane.cells) {
        if (code < 0 || code >= CodeLimit) {
            return false;
        }
        distinct.insert(code);
    }
    const int32_t shift = 3 * depth;
    const std::vector<int32_t> codes(distinct.begin(), distinct.end());
    std::map<int32_t, size_t> firstOfGroup; // high part → index of its first code
    for (size_t i = 0; i < codes.size(); ++i) {
        // emplace ignores a key already present, so the index of the group's lowest code stays.
        firstOfGroup.emplace(codes[i] >> shift, i);
        const bool continues = i > 0 && (codes[i - 1] >> shift) == (codes[i] >> shift);
        // At depth 1 the codes 0, 5, 64 become 0, 13, 0: code 5 shares high part 0 with its
        // predecessor and gains flag 8, while 64 opens a new group.
        codeList.values.push_back((codes[i] & ((1 << shift) - 1)) | (continues ? 1 << shift : 0));
    }
    for (size_t p = 0; p < codePlane.cells.size(); ++p) {
        const int32_t code = codePlane.cells[p];
        const size_t index =
            static_cast<size_t>(std::lower_bound(codes.begin(), codes.end(), code) - codes.begin());
        // With codes 0, 5, 63, 64, 65 at depth 1, code 65 has index 4 and its group starts at 3,
        // so its rank is 1.
        rankPlane.cells[p] = static_cast<int32_t>(index - firstOfGroup.at(code >> shift));
    }
    return true;
}

bool joinLowBits(const Plane (&highPlanes)[3], const Plane& rankPlane, IntList& codeList,
                 int32_t depth, Raster& raster) {
    const int32_t width = rankPlane.width;
    const int32_t height = rankPlane.height;
    if (depth < 1 || depth > MaxDepth || !sameSize(rankPlane, width, height) ||
        !sameSize(highPlanes[0], width, height) || !sameSize(highPlanes[1], width, height) ||
        !sameSize(highPlanes[2], width, height) || raster.width != width ||
        raster.height != height || raster.bytes.size() != rankPlane.cells.size() * 3) {
        return false;
    }
    const int32_t shift = 3 * depth;
    const int32_t flag = 1 << shift;
    const int32_t highMax = 255 >> depth;

    // Each pixel's high part, from its three high values.
    std::vector<int32_t> highs(rankPlane.cells.size());
    for (size_t p = 0; p < highs.size(); ++p) {
        int32_t high[3];
        for (int c = 0; c < 3; ++c) {
            high[c] = highPlanes[c].cells[p];
            // Must precede the narrowing to uint8_t below, where 256 would turn into 0 and pass as
            // valid.
            if (high[c] < 0 || high[c] > highMax) {
                return false;
            }
        }
        highs[p] = interleaveColour(static_cast<uint8_t>(high[0]), static_cast<uint8_t>(high[1]),
                                    static_cast<uint8_t>(high[2]));
    }
    const std::set<int32_t> distinctHighs(highs.begin(), highs.end());

    // The list's groups: where each starts and how many entries it has.
    std::vector<int32_t>& list = codeList.values;
    std::vector<size_t> groupStart;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] < 0 || list[i] >= 2 * flag) {
            return false;
        }
        // An unflagged entry opens a group. A flagged one continues the group of the entry before
        // it, so entry 0 cannot be flagged and the low part must exceed its predecessor's.
        if (list[i] < flag) {
            groupStart.push_back(i);
        } else if (i == 0 || (list[i] & (flag - 1)) <= (list[i - 1] & (flag - 1))) {
            return false;
        }
    }
    // Pairing by order needs equal counts. With no pixels, only an empty list passes.
    if (groupStart.size() != distinctHighs.size()) {
        return false;
    }
    // The high parts in ascending order, one for one with the groups.
    std::map<int32_t, size_t> groupOfHigh;
    size_t g = 0;
    for (const int32_t high : distinctHighs) {
        groupOfHigh[high] = g++;
    }
    std::vector<int32_t> full(list.size());
    for (size_t k = 0; k < groupStart.size(); ++k) {
        const size_t end = k + 1 < groupStart.size() ? groupStart[k + 1] : list.size();
        const int32_t high = *std::next(distinctHighs.begin(), static_cast<std::ptrdiff_t>(k));
        for (size_t i = groupStart[k]; i < end; ++i) {
            // At depth 1, high part 8 with entry 9 gives 8 * 8 + 1 = 65.
            full[i] = (high << shift) | (list[i] & (flag - 1));
        }
    }
    for (size_t p = 0; p < highs.size(); ++p) {
        const size_t k = groupOfHigh.at(highs[p]);
        const size_t end = k + 1 < groupStart.size() ? groupStart[k + 1] : list.size();
        const int32_t rank = rankPlane.cells[p];
        // The sign is tested before the conversion to size_t. A refusal here can follow pixels
        // already written, so the raster is complete only when the result is true.
        if (rank < 0 || static_cast<size_t>(rank) >= end - groupStart[k]) {
            return false;
        }
        uint8_t red = 0;
        uint8_t green = 0;
        uint8_t blue = 0;
        deinterleaveColour(full[groupStart[k] + static_cast<size_t>(rank)], red, green, blue);
        raster.bytes[3 * p] = blue;
        raster.bytes[3 * p + 1] = green;
        raster.bytes[3 * p + 2] = red;
    }
    // Replaced only after every rank has passed, so a refused join leaves the stored entries in
    // place.
    list = full;
    return true;
}

} // namespace talvex::oracle
