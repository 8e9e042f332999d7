# talvex_add_library(NAME [PUBLIC lib...] [PRIVATE lib...]): the subsystem library of the current
# folder, built from every .cpp in it. The folder itself is found through the project root on the
# include path ("coding/coding.h"). PUBLIC are the libraries whose headers its interface header
# includes, so its dependents need them too; PRIVATE those only its sources and internal headers
# include. (DEPENDS is PUBLIC by its old name.) The root on the include path lets any dependent
# name any header of the tree: which ones each folder may include is docs/architecture.md's
# table, held by scripts/check-layers.
function(talvex_add_library name)
    cmake_parse_arguments(L "" "" "PUBLIC;PRIVATE;DEPENDS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}
        PUBLIC ${L_PUBLIC} ${L_DEPENDS}
        PRIVATE ${L_PRIVATE} talvex_warnings)
endfunction()
