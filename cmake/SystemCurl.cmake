# The control API client calls libcurl itself. JUCE's NEEDS_CURL links
# libcurl only on Linux and the BSDs; everywhere else (macOS, whose SDK ships
# libcurl) the system's library is found and linked here, so that the
# plug-in, the tests and the benchmarks all resolve curl_easy_*.
function(kelvora_link_system_curl target)
    if((CMAKE_SYSTEM_NAME STREQUAL "Linux") OR (CMAKE_SYSTEM_NAME MATCHES ".*BSD"))
        return()
    endif()

    find_package(CURL REQUIRED)
    target_link_libraries(${target} PRIVATE CURL::libcurl)
endfunction()
