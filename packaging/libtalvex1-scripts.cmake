# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS, set in
# cmake/packaging.cmake): takes out of libtalvex1 the postinst and postrm that CPack writes for
# every package holding a shared library, which call ldconfig themselves. The package's trigger
# (packaging/libtalvex1.triggers) has dpkg run ldconfig instead, as Debian's packages do, so
# the scripts would only run it twice (lintian: maintscript-calls-ldconfig).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name "${deb}" NAME)
    if(NOT name MATCHES "^libtalvex1_.*\\.deb$")
        continue()
    endif()
    set(tree "${deb}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}"
        COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${deb}"
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
