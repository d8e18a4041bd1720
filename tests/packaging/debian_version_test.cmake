# cmake -P: how program versions become Debian package versions.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DebianVersion.cmake)

set(cases
  "1.2.0=1.2.0"
  "v1.2.0=1.2.0"
  "1.2.0-rc1=1.2.0~rc1"
  "v2.0.0-beta-2=2.0.0~beta~2"
  "1.2.0+git.5.abc=1.2.0+git.5.abc"
  "dev=0~dev"
  "nightly_2024/05=0~nightly202405"
  "version-1=0~version~1")
foreach(case IN LISTS cases)
  string(REPLACE "=" ";" pair "${case}")
  list(GET pair 0 in)
  list(GET pair 1 want)
  vesk_debian_version(got "${in}")
  if(NOT got STREQUAL want)
    message(SEND_ERROR "'${in}' became '${got}', want '${want}'")
  endif()
endforeach()
