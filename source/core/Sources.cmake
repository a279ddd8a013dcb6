# Plug-in core: the processor, its parameters, channel name and saved state,
# the host's position as reported and the snapshot that carries it.
list(APPEND KELVORA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/KelvoraProcessor.h
    ${CMAKE_CURRENT_LIST_DIR}/KelvoraProcessor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Parameters.h
    ${CMAKE_CURRENT_LIST_DIR}/Parameters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlayheadPosition.h
    ${CMAKE_CURRENT_LIST_DIR}/PlayheadPosition.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SeqLockValue.h
    ${CMAKE_CURRENT_LIST_DIR}/ChannelLabel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SavedState.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StateXmlShape.h
    ${CMAKE_CURRENT_LIST_DIR}/StateXmlShape.cpp)
