# Installing and packaging. `cmake --install BUILD --prefix PREFIX` puts under PREFIX the tool
# (bin/talvex, from cli/), its manual page, its bash completion and the documents, and the shared
# library with what building against it needs (library/); CPack makes the Debian packages from
# the same rules (scripts/package): talvex, libtalvex1 and libtalvex-dev. Tests, benchmarks and
# fuzz targets have no install rules. The Windows build installs its two programs, the library
# and the documents, and its zip is put together by scripts/package.
include(GNUInstallDirs)

set(TALVEX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TALVEX_GENERATED_DOC_DIR ${PROJECT_BINARY_DIR}/packaging)

include(${CMAKE_CURRENT_LIST_DIR}/package_readme.cmake) # TALVEX_PACKAGED_README
install(FILES
    ${TALVEX_PACKAGED_README}
    ${PROJECT_SOURCE_DIR}/docs/kvz-format.md
    ${PROJECT_SOURCE_DIR}/docs/architecture.md
    ${TALVEX_PACKAGING_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(TARGET talvex_app)
    install(TARGETS talvex_app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(NOT WIN32)
    install(FILES ${TALVEX_PACKAGING_DIR}/talvex.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME talvex)

    # The manual page and the changelog, compressed as Debian wants them (gzip -9n: no name, no
    # time stamp). The page needs scdoc; a build without it goes on without the page.
    find_program(TALVEX_GZIP gzip)
    find_program(TALVEX_SCDOC scdoc)
    file(MAKE_DIRECTORY ${TALVEX_GENERATED_DOC_DIR})
    set(generated)
    if(TALVEX_GZIP)
        add_custom_command(OUTPUT ${TALVEX_GENERATED_DOC_DIR}/changelog.gz
            COMMAND ${TALVEX_GZIP} -9n -c ${TALVEX_PACKAGING_DIR}/changelog
                    > ${TALVEX_GENERATED_DOC_DIR}/changelog.gz
            DEPENDS ${TALVEX_PACKAGING_DIR}/changelog
            COMMENT "Compressing the changelog")
        list(APPEND generated ${TALVEX_GENERATED_DOC_DIR}/changelog.gz)
        set(changelog ${TALVEX_GENERATED_DOC_DIR}/changelog.gz)
    else()
        set(changelog ${TALVEX_PACKAGING_DIR}/changelog)
    endif()
    install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # The library's packages carry the copyright and the changelog too, each in its own folder.
    foreach(package IN ITEMS libtalvex1:library libtalvex-dev:development)
        string(REPLACE ":" ";" package ${package})
        list(GET package 0 name)
        list(GET package 1 component)
        install(FILES ${TALVEX_PACKAGING_DIR}/copyright ${changelog}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component})
    endforeach()
    if(TALVEX_SCDOC)
        set(page ${TALVEX_GENERATED_DOC_DIR}/talvex.1)
        add_custom_command(OUTPUT ${page}
            COMMAND ${TALVEX_SCDOC} < ${PROJECT_SOURCE_DIR}/docs/talvex.1.scd > ${page}
            DEPENDS ${PROJECT_SOURCE_DIR}/docs/talvex.1.scd
            COMMENT "Generating the manual page talvex(1)")
        if(TALVEX_GZIP)
            add_custom_command(OUTPUT ${page}.gz
                COMMAND ${TALVEX_GZIP} -9n -c ${page} > ${page}.gz
                DEPENDS ${page})
            set(page ${page}.gz)
        endif()
        list(APPEND generated ${page})
        install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    else()
        message(STATUS "scdoc not found: the manual page talvex(1) is neither built nor "
                       "installed (apt-get install scdoc)")
    endif()
    add_custom_target(talvex_docs ALL DEPENDS ${generated})

    if(TALVEX_TESTS)
        add_test(NAME packaging.completion
            COMMAND bash ${TALVEX_PACKAGING_DIR}/completion-test
                    ${TALVEX_PACKAGING_DIR}/talvex.bash)
    endif()

    # The Debian packages (cpack -G DEB in a Release build; scripts/package does it all), one per
    # install component: talvex (tool), libtalvex1 (library: the shared library alone) and
    # libtalvex-dev (development: the header, the libtalvex.so link, talvex.pc, the CMake
    # package). The tool links the core statically, as it did, and does not depend on
    # libtalvex1: it uses the engine's C++ interface (files, the front end's reports), which the
    # library's C interface does not carry, and one program file alone loads as fast as before.
    set(TALVEX_PACKAGE_MAINTAINER "Talvex developers <packages@talvex.example>"
        CACHE STRING "The Debian package's maintainer, as \"Name <address>\"")
    set(TALVEX_PACKAGE_HOMEPAGE "" CACHE STRING "The Debian package's home page (none if empty)")
    set(CPACK_PACKAGE_NAME talvex)
    set(CPACK_PACKAGE_VENDOR "Talvex developers")
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    # Each package's description starts with its own summary line (CPack would put one summary,
    # CPACK_PACKAGE_DESCRIPTION_SUMMARY, before all three).
    set(summary "lossless compressor for 24-bit BMP photographs")
    set(about [=[
Talvex turns a 24-bit BMP file into a much smaller .kvz file and restores
the bitmap from it with every pixel exactly as it was. It is meant for large
photographs (scans, camera originals, archives) that must never lose a bit.

Each pixel's channels are split at a chosen depth of 0 to 3 low-order bits.
The high-order parts are coded with median edge prediction and an adaptive
arithmetic coder; the low-order bits are stored apart, every distinct colour
once and each pixel's rank within its colour group.
]=])
    set(CPACK_DEBIAN_TOOL_DESCRIPTION "${summary}\n${about}
This package holds the command-line tool talvex, with its manual page and
bash completion: it compresses and restores, compares bitmaps pixel by pixel,
shows the layout of a compressed file and checks compressed files.")
    set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "${summary} - shared library\n${about}
This package holds the shared library libtalvex. Its C interface compresses
bitmap files and rows of pixels held in memory into .kvz files, restores them
into bitmap files (the very file compressed) or pixels, checks them and reads
what they hold.")
    set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${summary} - development files\n${about}
This package holds what building a program with libtalvex needs: the header
talvex.h, the link libtalvex.so, the pkg-config file talvex.pc and the CMake
package Talvex (find_package(Talvex), the target Talvex::talvex).")
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL tool library development)
    set(CPACK_COMPONENTS_GROUPING IGNORE)
    set(CPACK_DEBIAN_TOOL_PACKAGE_NAME talvex)
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libtalvex1)
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtalvex-dev)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtalvex1 (= ${PROJECT_VERSION})")
    # libtalvex1's control files: shlibs (made by CPack: any version from this one on will do),
    # the symbols file (packaging/libtalvex1.symbols, which the library.exports test holds to
    # what the library exports) and the trigger that has ldconfig run after it changes.
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    set(control ${TALVEX_GENERATED_DOC_DIR}/libtalvex1-control)
    configure_file(${TALVEX_PACKAGING_DIR}/libtalvex1.symbols ${control}/symbols COPYONLY)
    configure_file(${TALVEX_PACKAGING_DIR}/libtalvex1.triggers ${control}/triggers COPYONLY)
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${control}/symbols ${control}/triggers)
    set(CPACK_POST_BUILD_SCRIPTS ${TALVEX_PACKAGING_DIR}/libtalvex1-scripts.cmake)
    set(CPACK_GENERATOR DEB)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
        OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALVEX_PACKAGE_MAINTAINER}")
    if(TALVEX_PACKAGE_HOMEPAGE)
        set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TALVEX_PACKAGE_HOMEPAGE}")
    endif()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
    include(CPack)
endif()
