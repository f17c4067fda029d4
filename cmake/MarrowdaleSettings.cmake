# Built-in settings of the client programs, overridable as cache variables.
# They reach exactly one translation unit:
# src/marrowdale/client/settings/built_in_settings.cpp.
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(_marrowdale_java_archive "OpenJDK25U-jdk_aarch64_mac_hotspot_25.0.3_9.tar.gz")
  set(_marrowdale_java_layout "mac")
else()
  set(_marrowdale_java_archive "OpenJDK25U-jdk_x64_linux_hotspot_25.0.3_9.tar.gz")
  set(_marrowdale_java_layout "linux")
endif()
set(MARROWDALE_JAVA_LAYOUT "${_marrowdale_java_layout}")

set(MARROWDALE_SERVER_BASE_URL "https://marrowdale.example/" CACHE STRING
    "Base URL of the server's HTTPS API")
set(MARROWDALE_GAME_SERVER_HOST "mc.marrowdale.example" CACHE STRING
    "Host of the game server (the client adds port 25565)")
set(MARROWDALE_JAVA_ARCHIVE_NAME "${_marrowdale_java_archive}" CACHE STRING
    "File name of the managed Java runtime archive")
set(MARROWDALE_JAVA_DOWNLOAD_URL
    "https://github.com/adoptium/temurin25-binaries/releases/download/jdk-25.0.3%2B9/${_marrowdale_java_archive}"
    CACHE STRING "Where the managed Java runtime archive is published")
# Set these to the published digests before shipping: with the zero digest every
# download is refused as a checksum mismatch.
set(MARROWDALE_JAVA_ARCHIVE_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "SHA-256 of the managed Java runtime archive")
set(MARROWDALE_NEOFORGE_DOWNLOAD_URL
    "https://maven.neoforged.net/releases/net/neoforged/neoforge/26.1.2.76/neoforge-26.1.2.76-installer.jar"
    CACHE STRING "Where the NeoForge installer is published")
set(MARROWDALE_NEOFORGE_INSTALLER_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "SHA-256 of the NeoForge installer")
# A Java runtime archive is about 200 MB and the installer a few; a host that sends more is
# stopped there instead of filling the data home's disk before the digest is checked.
set(MARROWDALE_OUTSIDE_ARTIFACT_MAX_BYTES "1073741824" CACHE STRING
    "Largest Java runtime archive or NeoForge installer download, in bytes")
if(NOT MARROWDALE_OUTSIDE_ARTIFACT_MAX_BYTES MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "MARROWDALE_OUTSIDE_ARTIFACT_MAX_BYTES must be a positive number of bytes")
endif()

# marrowdale_settings_definitions(<target> <scope> server game_host archive sha url neo_sha neo_url max_bytes)
function(marrowdale_settings_definitions target scope server host archive sha url neosha neourl maxbytes)
  target_compile_definitions(${target} ${scope}
    MARROWDALE_SERVER_BASE_URL="${server}"
    MARROWDALE_GAME_SERVER_HOST="${host}"
    MARROWDALE_JAVA_ARCHIVE_NAME="${archive}"
    MARROWDALE_JAVA_ARCHIVE_SHA256="${sha}"
    MARROWDALE_JAVA_DOWNLOAD_URL="${url}"
    MARROWDALE_NEOFORGE_INSTALLER_SHA256="${neosha}"
    MARROWDALE_NEOFORGE_DOWNLOAD_URL="${neourl}"
    MARROWDALE_OUTSIDE_ARTIFACT_MAX_BYTES=${maxbytes})
endfunction()
