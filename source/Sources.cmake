# Every source file of the plug-in's shared code. Each subsystem folder keeps
# its own explicit list, so no file is silently left out of the build.
include(${CMAKE_CURRENT_LIST_DIR}/core/Sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/streaming/Sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/bridge/Sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/editor/Sources.cmake)
