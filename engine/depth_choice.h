// The depth estimate of DepthRule::Auto. Internal to engine/; defined in engine/depth_choice.cpp.
#pragma once

#include "common/pictures.h"
#include "parallel/parallel.h"

#include <cstdint>

namespace talvex {

class PictureSource;

// The depth an automatic compress uses for `raster`, estimated from a sample of it: 16 strips of
// rows spread down it, 1/32 of its rows in all (the whole of a small picture; the middle columns
// of a short wide one or of a picture of more than 32 megapixels, at most a sixteenth of its
// pixels beyond 65,536 and never more than 1,048,576), coded at each depth
// from 0 upwards until a depth codes them no smaller than the one below; `depth` receives the
// one before it (ties go to the lower depth). The choice depends on the pixels alone, never on
// the pool. False when memory runs out; throws std::bad_alloc too.
// For a bitmap read band by band, only the strips' rows are read; false too when a read fails
// (the source says why).
bool chooseDepthOn(const PictureSource& picture, TaskPool& pool, int32_t& depth);
// The same on a pool of its own; false for an invalid raster or when memory runs out.
bool chooseDepth(const Raster& raster, int32_t& depth, int threads);

} // namespace talvex
