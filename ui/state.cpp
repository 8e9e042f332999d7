// The Windows program's program-wide state: the one place where it is defined.
#include "ui/ui.h"

#include <algorithm>
#include <cstring>

namespace talvex {

UiState& uiState() {
    static UiState state;
    return state;
}

void setReportText(ReportText& report, std::string_view text) {
    const size_t n = std::min(text.size(), report.size() - 1);
    std::memcpy(report.data(), text.data(), n);
    report[n] = '\0';
}

} // namespace talvex
