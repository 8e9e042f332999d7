// How the engine's operations say why they failed: the Failure and its reason, in their
// EngineResult. Internal to engine/.
#pragma once

#include "common/files.h"
#include "engine/engine.h"

#include <string>
#include <utility>

namespace talvex {

inline constexpr const char* OutOfMemoryReason = "out of memory";

// Sets the failure and its reason in `result`; false, for `return fail(…)`.
inline bool fail(EngineResult& result, Failure failure, std::string text = {},
                 bool aboutOutput = false) {
    result.failure = failure;
    result.reason = FailureReason{std::move(text), aboutOutput};
    return false;
}

// The system's reason for a file that failed, or a general one when it gave none.
inline std::string fileReason(FileError error) {
    return fileErrorText(error == FileError::None ? FileError::Other : error);
}

} // namespace talvex
