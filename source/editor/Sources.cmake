# Editor: the window, its refresh and actions, the snapshot and the level meters.
list(APPEND KELVORA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Editor.h
    ${CMAKE_CURRENT_LIST_DIR}/Editor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EditorRefresh.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EditorSnapshot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StereoMeters.h
    ${CMAKE_CURRENT_LIST_DIR}/StereoMeters.cpp)
