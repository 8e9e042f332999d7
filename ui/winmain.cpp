// Entry point of talvex.exe: everything else lives in the talvex_ui library, so that the tests
// run the same code.
#include "ui/ui.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR commandLine, int showCommand) {
    return talvex::runApplication(instance, showCommand, commandLine != nullptr ? commandLine : "");
}
