# The local resources server of the updater's end-to-end tests and the demo:
# a class for in-process use and a program around it, plus the sample
# product that its installer holds.
add_library(testsupport_resources STATIC ResourcesServer.cpp)
updater_warnings(testsupport_resources)
target_link_libraries(testsupport_resources PUBLIC testsupport_http Poco::Foundation)

add_executable(resources_server ResourcesServerMain.cpp)
updater_warnings(resources_server)
target_link_libraries(resources_server PRIVATE testsupport_resources)

add_executable(sample_program SampleProgramMain.cpp)
updater_warnings(sample_program)
