# Loopback HTTP/HTTPS servers and throwaway certificates for the suites.
find_package(OpenSSL REQUIRED)
add_library(testsupport_http STATIC LoopbackServer.cpp TestCertificates.cpp)
target_compile_options(testsupport_http PRIVATE ${UPDATER_WARNINGS})
target_include_directories(testsupport_http PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(testsupport_http PUBLIC testsupport Poco::Net Poco::NetSSL Poco::Crypto OpenSSL::Crypto)
