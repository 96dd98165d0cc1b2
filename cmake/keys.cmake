# The release-verification keys, each the standard base64 text of a 32-byte
# Ed25519 public key, fixed when the programs are built:
#   QV_UPDATE_KEY    program binaries and packages (quorvane and quorvane-fw)
#   QV_GRIMLIST_KEY  the threat-address feed (quorvane)
# A build without a key refuses whatever that key would check.
set(QV_UPDATE_KEY "" CACHE STRING "Release-signing Ed25519 public key (base64) that binaries and packages are checked by")
set(QV_GRIMLIST_KEY "" CACHE STRING "Ed25519 public key (base64) that the threat-address feed is checked by")

# Tests sign with keys whose private halves lie in tests/testdata; no
# installable build may trust either. The *-testkey programs trust them.
file(READ ${CMAKE_SOURCE_DIR}/tests/testdata/update-test.pub qv_test_update_key)
string(STRIP "${qv_test_update_key}" qv_test_update_key)
file(READ ${CMAKE_SOURCE_DIR}/tests/testdata/grimlist-test.pub qv_test_grimlist_key)
string(STRIP "${qv_test_grimlist_key}" qv_test_grimlist_key)
foreach(setting QV_UPDATE_KEY QV_GRIMLIST_KEY)
  string(STRIP "${${setting}}" qv_configured_key)
  if(qv_configured_key STREQUAL qv_test_update_key OR qv_configured_key STREQUAL qv_test_grimlist_key)
    message(FATAL_ERROR "${setting} is one of the tests' keys, whose private half is in the repository")
  endif()
endforeach()
