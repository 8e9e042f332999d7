# xxHash, used header-only (XXH_INLINE_ALL) by the engine's integrity trailer, so that no library
# has to be linked and the MinGW-w64 build gets it too. The one header is found on the build
# machine (Debian's libxxhash-dev puts it in /usr/include) and copied into the build tree at
# configure time; that folder, never /usr/include itself, goes on the include path, so a cross
# build sees no other host header. Targets that include <xxhash.h> link talvex_xxhash.
if(NOT TARGET talvex_xxhash)
    find_path(TALVEX_XXHASH_INCLUDE_DIR xxhash.h
        HINTS /usr/include
        NO_CMAKE_FIND_ROOT_PATH
        DOC "Folder holding xxhash.h (Debian: libxxhash-dev)")
    if(NOT TALVEX_XXHASH_INCLUDE_DIR)
        message(FATAL_ERROR "xxhash.h not found: install libxxhash-dev (scripts/setup does)")
    endif()
    set(TALVEX_XXHASH_COPY_DIR ${CMAKE_BINARY_DIR}/xxhash)
    configure_file(${TALVEX_XXHASH_INCLUDE_DIR}/xxhash.h ${TALVEX_XXHASH_COPY_DIR}/xxhash.h COPYONLY)
    add_library(talvex_xxhash INTERFACE)
    # A system folder: the header's own style is not held to the project's warnings.
    target_include_directories(talvex_xxhash SYSTEM INTERFACE ${TALVEX_XXHASH_COPY_DIR})
endif()
