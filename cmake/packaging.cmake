# Installing. `cmake --install BUILD --prefix PREFIX` puts under PREFIX the tool (bin/talvex, from
# cli/), its manual page, its bash completion and the documents. Tests, benchmarks and fuzz
# targets have no install rules. The Windows build installs its two programs and the documents.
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
endif()
