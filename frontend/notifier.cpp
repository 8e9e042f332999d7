// Where the operations' warnings go: the caller's notifier, else the process-wide default, else
// the standard error stream.
#include "frontend/frontend.h"

#include <cstdio>
#include <mutex>

namespace talvex {

namespace {

std::mutex defaultMutex;
Notifier defaultNotifier;

} // namespace

void setDefaultNotifier(const Notifier& notifier) {
    std::lock_guard lock(defaultMutex);
    defaultNotifier = notifier;
}

void notifyWarning(const Notifier* notifier, const char* text) {
    if (notifier != nullptr && notifier->show != nullptr) {
        notifier->show(notifier->context, text);
        return;
    }
    Notifier fallback;
    {
        std::lock_guard lock(defaultMutex);
        fallback = defaultNotifier;
    }
    if (fallback.show != nullptr) {
        fallback.show(fallback.context, text);
        return;
    }
    std::fprintf(stderr, "%s\n", text);
}

} // namespace talvex
