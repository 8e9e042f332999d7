# find_package(Talvex): the imported target Talvex::talvex, the shared library libtalvex with
# its header talvex.h on the include path (docs/library.md).
include("${CMAKE_CURRENT_LIST_DIR}/TalvexTargets.cmake")
