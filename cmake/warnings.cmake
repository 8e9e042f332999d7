# Warnings are policy: every target of the project gets this list, and any warning fails the build.
# -Wconversion is left out: the codec does deliberate 8/32-bit narrowing on every byte it moves,
# and the casts it would demand hide more than they show.
add_library(talvex_warnings INTERFACE)
target_compile_options(talvex_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough -Werror)
