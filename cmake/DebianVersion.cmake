# Debian versions start with a digit and know no "-" without a revision:
# "1.2.0" stays, "v1.2.0-rc1" becomes "1.2.0~rc1" and the default "dev"
# becomes "0~dev", which sorts before every release.
function(vesk_debian_version out version)
  string(REGEX REPLACE "^v([0-9])" "\\1" v "${version}")
  string(REPLACE "-" "~" v "${v}")
  string(REGEX REPLACE "[^A-Za-z0-9.+~]" "" v "${v}")
  if(NOT v MATCHES "^[0-9]")
    set(v "0~${v}")
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()
