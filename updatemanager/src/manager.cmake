# The update manager itself (the library `updatemanager` is created in
# CMakeLists.txt from this list and the protocol and scanner sources).
set(UPDATEMANAGER_MANAGER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/DownloadFolder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InstallerFileName.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdateManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdateManagerProducts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdateManagerLocalData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdateManagerDownload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdateManagerTick.cpp
)
