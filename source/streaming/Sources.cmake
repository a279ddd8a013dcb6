# Audio streaming: packet format, capture into the queue, the host's
# position per block, UDP sender.
list(APPEND KELVORA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AudioPacket.h
    ${CMAKE_CURRENT_LIST_DIR}/AudioPacket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioPort.h
    ${CMAKE_CURRENT_LIST_DIR}/AudioPort.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlayheadCapture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetworkSender.cpp)
