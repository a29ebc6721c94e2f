# Loopback HTTP/HTTPS servers and throwaway certificates for the suites, the
# benchmarks and the resources server.
find_package(OpenSSL REQUIRED)
add_library(testsupport_http STATIC LoopbackServer.cpp TestCertificates.cpp TrickleRelay.cpp)
updater_target_defaults(testsupport_http)
target_link_libraries(testsupport_http PUBLIC testsupport Poco::Net Poco::NetSSL Poco::Crypto OpenSSL::Crypto)
