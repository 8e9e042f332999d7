# Installing and packaging. `cmake --install BUILD --prefix PREFIX` puts under PREFIX the tool
# (bin/talvex, from cli/), its manual page, its bash completion and the documents; CPack makes the
# Debian package from the same rules (scripts/package). Tests, benchmarks and fuzz targets have no
# install rules. The Windows build installs its two programs and the documents, and its zip is
# put together by scripts/package.
include(GNUInstallDirs)

set(TALVEX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TALVEX_GENERATED_DOC_DIR ${PROJECT_BINARY_DIR}/packaging)

install(FILES
    ${PROJECT_SOURCE_DIR}/README.md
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
        install(FILES ${TALVEX_GENERATED_DOC_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
    else()
        install(FILES ${TALVEX_PACKAGING_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
    endif()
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

    # The Debian package (cpack -G DEB in a Release build; scripts/package does it all).
    set(TALVEX_PACKAGE_MAINTAINER "Talvex developers <packages@talvex.example>"
        CACHE STRING "The Debian package's maintainer, as \"Name <address>\"")
    set(TALVEX_PACKAGE_HOMEPAGE "" CACHE STRING "The Debian package's home page (none if empty)")
    set(CPACK_PACKAGE_NAME talvex)
    set(CPACK_PACKAGE_VENDOR "Talvex developers")
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lossless compressor for 24-bit BMP photographs")
    set(CPACK_PACKAGE_DESCRIPTION [=[
Talvex turns a 24-bit BMP file into a much smaller .kvz file and restores
the bitmap from it with every pixel exactly as it was. It is meant for large
photographs (scans, camera originals, archives) that must never lose a bit.

Each pixel's channels are split at a chosen depth of 0 to 3 low-order bits.
The high-order parts are coded with median edge prediction and an adaptive
arithmetic coder; the low-order bits are stored apart, every distinct colour
once and each pixel's rank within its colour group.

This package holds the command-line tool talvex, with its manual page and
bash completion: it compresses and restores, compares bitmaps pixel by pixel,
shows the layout of a compressed file and checks compressed files.]=])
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
