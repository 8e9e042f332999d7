// How the engine's operations say why they failed: the Failure and its reason, through
// EngineOptions. Internal to engine/.
#pragma once

#include "common/files.h"
#include "engine/engine.h"

#include <string>
#include <utility>

namespace talvex {

inline constexpr const char* OutOfMemoryReason = "out of memory";

// Sets the failure and its reason where the caller asked for them; false, for `return fail(…)`.
inline bool reportFailure(const EngineOptions& options, Failure failure, std::string text = {},
                          bool aboutOutput = false) {
    if (options.failure != nullptr) {
        *options.failure = failure;
    }
    if (options.reason != nullptr) {
        *options.reason = FailureReason{std::move(text), aboutOutput};
    }
    return false;
}

// The system's reason for a file that failed, or a general one when it gave none.
inline std::string fileReason(FileError error) {
    return fileErrorText(error == FileError::None ? FileError::Other : error);
}

} // namespace talvex
