# Bridge control: locations, text and JSON from outside, the token and the
# proof that the control port holds it, control
# requests, control loop, Bridge autostart.
list(APPEND KELVORA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Locations.h
    ${CMAKE_CURRENT_LIST_DIR}/Locations.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Utf8Text.h
    ${CMAKE_CURRENT_LIST_DIR}/Utf8Text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BoundedJson.h
    ${CMAKE_CURRENT_LIST_DIR}/BoundedJson.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HmacSha256.h
    ${CMAKE_CURRENT_LIST_DIR}/HmacSha256.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BridgeProof.h
    ${CMAKE_CURRENT_LIST_DIR}/BridgeProof.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TokenFile.h
    ${CMAKE_CURRENT_LIST_DIR}/TokenFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ControlRequests.h
    ${CMAKE_CURRENT_LIST_DIR}/ControlRequests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ControlMessages.h
    ${CMAKE_CURRENT_LIST_DIR}/ControlMessages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BridgeAutostart.h
    ${CMAKE_CURRENT_LIST_DIR}/BridgeAutostart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ControlThread.cpp)
