# Installation half of the platform layer: message connections over
# Unix-domain sockets, helper registration and authorization, bundle
# resources, system command paths.
list(APPEND PLATFORM_INSTALL_SOURCES
  Message.cpp
  UnixSocket.cpp
  ServicePaths.cpp
  MessageConnection.cpp
  MessageService.cpp
  Authorization.cpp
  HelperRegistration.cpp
  BundleResources.cpp
  SystemCommands.cpp
  Process.cpp
  UnpackedTree.cpp
)
list(APPEND PLATFORM_EXTRA_LIBS Boost::filesystem)
