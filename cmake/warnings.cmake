# Warnings are policy: every target of the project gets this list. -Wconversion is left out: the
# codec does deliberate 8/32-bit narrowing on every byte it moves, and the casts it would demand
# hide more than they show.
# TALVEX_WERROR makes any warning fail the build. Every preset turns it on (CI builds the
# presets); it is off by default so that a plain build with another compiler or a newer release
# of one, whose new warnings nobody has seen yet, still builds.
option(TALVEX_WERROR "Treat compiler warnings as errors" OFF)
add_library(talvex_warnings INTERFACE)
target_compile_options(talvex_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough)
if(TALVEX_WERROR)
    target_compile_options(talvex_warnings INTERFACE -Werror)
endif()
