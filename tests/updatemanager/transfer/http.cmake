# Suites of the HTTP(S) half: session and JSON fetch, downloader, file checks
# and the hashing writer, TLS set-up and cipher, all against loopback servers.
updater_add_test(http_transfer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/HttpSessionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BackgroundDownloaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ResponseReaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StatusPolicyTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HttpConnectionTest.cpp
  LIBS transfer testsupport_http testsupport_helper)

updater_add_test(https_transfer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpsTest.cpp
  LIBS transfer testsupport_http)
# The hidden-text check reads the built library with `strings`.
target_compile_definitions(https_transfer_tests PRIVATE TRANSFER_LIBRARY="$<TARGET_FILE:transfer>")

updater_add_test(json_fetch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GetJsonTest.cpp
  LIBS transfer testsupport_http)
