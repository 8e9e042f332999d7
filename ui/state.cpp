// The Windows program's program-wide state: the one place where it is defined.
#include "ui/ui.h"

namespace talvex {

UiState& uiState() {
    static UiState state;
    return state;
}

} // namespace talvex
