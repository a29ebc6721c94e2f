# Installation half: installer record and confirm file, installer kinds,
# install thread, privileged helper client, shell quoting, zip extraction.
updater_add_test(install_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/InstallerStateTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ShellQuoteTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InstallThreadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InstallerKindsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiskImageTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ZipExtractionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ZipHiddenEntryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InstallEndToEndTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PrivilegedHelperTest.cpp
  LIBS transfer testsupport_helper)
