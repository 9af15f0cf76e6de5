# Read by cpack once for each generator (CPACK_PROJECT_CONFIG_FILE). /etc/crashreport.ini, the
# install component `etc` (left out of a plain `cmake --install`), goes into the Debian package
# only: the tar.gz is unpacked anywhere, and carries the same settings as
# share/doc/crashreport/crashreport.example.ini. Each package is still one file.
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified etc)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified)
endif()
