# Binary packages: `cpack -G DEB` in the build directory makes a Debian
# package of what `cmake --install` installs.

include(${CMAKE_CURRENT_LIST_DIR}/DebianVersion.cmake)

set(VESK_PACKAGE_MAINTAINER "vesk maintainers <maintainers@vesk.invalid>"
  CACHE STRING "Maintainer field of the binary packages")

vesk_debian_version(VESK_PACKAGE_VERSION "${VESK_VERSION}")

set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VERSION "${VESK_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VESK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "shared local development environment for Docker Compose projects")
set(CPACK_PACKAGE_DESCRIPTION
  "vesk installs and runs one shared Docker Compose stack on a developer machine
(a reverse proxy with HTTPS, Postgres, Valkey, an S3 object store, a mail
catcher and an SMS catcher) and joins every project's own Compose stack to it.
It provisions a database and a bucket with their own credentials per project,
keeps each project's configuration in one place for all its checkouts and
worktrees, switches which worktree runs, and makes fork environments with a
cloned database. Every command is scriptable with --json.")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl, libcrypto and libpq are opened with dlopen on first use, so
# dpkg-shlibdeps cannot see them. The sonames are the ones the loaders try
# (libcurl.so.4, libcrypto.so.3, libpq.so.5); libcurl must know
# CURLOPT_PROTOCOLS_STR (7.85). The t64 names are the same libraries in
# releases after bookworm.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libcurl4 (>= 7.85.0) | libcurl4t64, libssl3 | libssl3t64, libpq5")
# Every stack command needs the docker command with the Compose v2 plugin,
# but the engine may live elsewhere (a remote context) and the plugin comes
# from outside bookworm (its docker-compose is the old standalone program),
# so neither is forced.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "docker.io | docker-ce-cli")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "docker-compose-plugin")

include(CPack)
