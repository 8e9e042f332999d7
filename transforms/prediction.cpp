// Median edge prediction: turns a plane into residuals against the median edge detector of its
// west, north and north-west neighbours, and back, in place.
#include "transforms/transforms.h"

namespace talvex {

namespace {

// Residuals are formed and undone in unsigned arithmetic: a damaged plane may hold any 32-bit
// values, and wrapping modulo 2^32 keeps the transform exactly reversible without signed overflow.
inline int32_t wrapSub(int32_t value, int32_t prediction) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(prediction));
}
inline int32_t wrapAdd(int32_t residual, int32_t prediction) {
    return static_cast<int32_t>(static_cast<uint32_t>(residual) +
                                static_cast<uint32_t>(prediction));
}

// The predictor as two selects with no branch, so that the per-cell loops carry no
// data-dependent jumps. When c equals both a and b the two selects agree (both give a).
inline int32_t predict(int32_t a, int32_t b, int32_t c) {
    const int32_t low = a < b ? a : b;
    const int32_t high = a < b ? b : a;
    // When c lies strictly between a and b, a + b − c does too, so the wrapped sum is exact;
    // otherwise it is discarded by a select.
    int32_t p = wrapSub(wrapAdd(a, b), c);
    p = c >= high ? low : p;
    p = c <= low ? high : p;
    return p;
}

} // namespace

int32_t medianEdgePredict(int32_t a, int32_t b, int32_t c) {
    return predict(a, b, c);
}

void predictPlane(Plane& plane) {
    const int32_t width = plane.width;
    const int32_t height = plane.height;
    if (width < 2 || height < 2) {
        return;
    }
    // Bottom-right to top-left: every neighbour a cell reads lies above or to the left of it and
    // so still holds its original value.
    for (int32_t r = height - 1; r >= 1; --r) {
        int32_t* cur = plane.row(r);
        const int32_t* up = plane.row(r - 1);
        for (int32_t x = width - 1; x >= 1; --x) {
            cur[x] = wrapSub(cur[x], predict(cur[x - 1], up[x], up[x - 1]));
        }
    }
    int32_t* top = plane.row(0);
    for (int32_t x = width - 1; x >= 1; --x) {
        top[x] = wrapSub(top[x], top[x - 1]);
    }
    for (int32_t r = height - 1; r >= 1; --r) {
        plane.row(r)[0] = wrapSub(plane.row(r)[0], plane.row(r - 1)[0]);
    }
}

void unpredictPlane(Plane& plane) {
    const int32_t width = plane.width;
    const int32_t height = plane.height;
    if (width < 2 || height < 2) {
        return;
    }
    // The reverse order: column 0 and row 0 first, then the inner cells top-left to bottom-right,
    // so that every neighbour read has already been restored.
    for (int32_t r = 1; r < height; ++r) {
        plane.row(r)[0] = wrapAdd(plane.row(r)[0], plane.row(r - 1)[0]);
    }
    int32_t* top = plane.row(0);
    for (int32_t x = 1; x < width; ++x) {
        top[x] = wrapAdd(top[x], top[x - 1]);
    }
    for (int32_t r = 1; r < height; ++r) {
        int32_t* cur = plane.row(r);
        const int32_t* up = plane.row(r - 1);
        int32_t west = cur[0];
        for (int32_t x = 1; x < width; ++x) {
            west = wrapAdd(cur[x], predict(west, up[x], up[x - 1]));
            cur[x] = west;
        }
    }
}

void predictRow(std::span<const int32_t> above, std::span<const int32_t> values,
                std::span<int32_t> residuals) {
    const size_t width = values.size();
    if (width == 0) {
        return;
    }
    // Raw pointers into rows that never overlap (the residuals have a buffer of their own), so
    // that the compiler is free to handle several cells at a time.
    const int32_t* v = values.data();
    int32_t* out = residuals.data();
    if (above.empty()) {
        out[0] = v[0];
        for (size_t x = 1; x < width; ++x) {
            out[x] = wrapSub(v[x], v[x - 1]);
        }
        return;
    }
    const int32_t* up = above.data();
    out[0] = wrapSub(v[0], up[0]);
    for (size_t x = 1; x < width; ++x) {
        out[x] = wrapSub(v[x], predict(v[x - 1], up[x], up[x - 1]));
    }
}

void unpredictRow(std::span<const int32_t> above, std::span<int32_t> row) {
    const size_t width = row.size();
    if (width == 0) {
        return;
    }
    if (above.empty()) {
        for (size_t x = 1; x < width; ++x) {
            row[x] = wrapAdd(row[x], row[x - 1]);
        }
        return;
    }
    int32_t west = wrapAdd(row[0], above[0]);
    row[0] = west;
    for (size_t x = 1; x < width; ++x) {
        west = wrapAdd(row[x], predict(west, above[x], above[x - 1]));
        row[x] = west;
    }
}

namespace {

// N rows in one loop; each row's chain is unpredictRow's.
template <size_t N> void unpredictTogether(const UnpredictedRow* rows) {
    const size_t width = rows[0].values.size();
    const int32_t* res[N];
    const int32_t* up[N];
    int32_t* out[N];
    int32_t west[N];
    for (size_t p = 0; p < N; ++p) {
        res[p] = rows[p].residuals.data();
        up[p] = rows[p].above.data();
        out[p] = rows[p].values.data();
    }
    if (rows[0].above.empty()) {
        for (size_t p = 0; p < N; ++p) {
            west[p] = res[p][0];
            out[p][0] = west[p];
        }
        for (size_t x = 1; x < width; ++x) {
            for (size_t p = 0; p < N; ++p) {
                west[p] = wrapAdd(res[p][x], west[p]);
                out[p][x] = west[p];
            }
        }
        return;
    }
    for (size_t p = 0; p < N; ++p) {
        west[p] = wrapAdd(res[p][0], up[p][0]);
        out[p][0] = west[p];
    }
    for (size_t x = 1; x < width; ++x) {
        for (size_t p = 0; p < N; ++p) {
            west[p] = wrapAdd(res[p][x], predict(west[p], up[p][x], up[p][x - 1]));
            out[p][x] = west[p];
        }
    }
}

} // namespace

void unpredictRows(std::span<const UnpredictedRow> rows) {
    // Rows go together when they agree in width and in being a first row.
    auto alike = [&rows](size_t a, size_t b) {
        return rows[a].values.size() == rows[b].values.size() &&
               rows[a].above.empty() == rows[b].above.empty();
    };
    for (size_t p = 0; p < rows.size();) {
        const size_t left = rows.size() - p;
        if (rows[p].values.empty()) {
            ++p;
        } else if (left >= 3 && alike(p, p + 1) && alike(p, p + 2)) {
            unpredictTogether<3>(&rows[p]);
            p += 3;
        } else if (left >= 2 && alike(p, p + 1)) {
            unpredictTogether<2>(&rows[p]);
            p += 2;
        } else {
            unpredictTogether<1>(&rows[p]);
            p += 1;
        }
    }
}

} // namespace talvex
