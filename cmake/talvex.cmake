# talvex_add_library(NAME DEPENDS lib...): the subsystem library of the current folder, built
# from every .cpp in it. The folder itself is found through the project root on the include path
# ("coding/coding.h").
function(talvex_add_library name)
    cmake_parse_arguments(L "" "" "DEPENDS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPENDS} PRIVATE talvex_warnings)
endfunction()
