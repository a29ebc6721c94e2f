# Installation half of the transfer library: installer record and confirm
# file, installer kinds, install thread, privileged helper client.
list(APPEND TRANSFER_INSTALL_SOURCES
  ArchiveStream.cpp
  DiskImage.cpp
  FolderTrust.cpp
  Installer.cpp
  InstallerInstall.cpp
  InstallThread.cpp
  MountPointLock.cpp
  MountPointNames.cpp
  Opener.cpp
  TrustedFolder.cpp
  PrivilegedHelper.cpp
  ShellQuote.cpp
  WakeSignal.cpp
  ZipCheckedDecompress.cpp
  ZipCheckedEntries.cpp
  ZipDestination.cpp
  ZipDirectory.cpp
  ZipEntryRules.cpp
  ZipExtraction.cpp
  ZipFailure.cpp
  ZipFileModes.cpp
  ZipLocalWalk.cpp
)
list(APPEND TRANSFER_EXTRA_LIBS ipc platform)
