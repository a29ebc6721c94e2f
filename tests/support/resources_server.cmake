# The local resources server of the updater's end-to-end tests and the demo:
# a class for in-process use and a program around it, plus the sample
# product that its installer holds.
add_library(testsupport_resources STATIC ResourcesServer.cpp)
target_compile_options(testsupport_resources PRIVATE ${UPDATER_WARNINGS})
target_link_libraries(testsupport_resources PUBLIC testsupport_http testsupport_helper Poco::Foundation)

add_executable(resources_server ResourcesServerMain.cpp)
target_compile_options(resources_server PRIVATE ${UPDATER_WARNINGS})
target_link_libraries(resources_server PRIVATE testsupport_resources)

add_executable(sample_program SampleProgramMain.cpp)
target_compile_options(sample_program PRIVATE ${UPDATER_WARNINGS})
