# Read by cpack once for each generator (CPACK_PROJECT_CONFIG_FILE). /etc/crashreport.ini, the
# install component `etc`, goes into the Debian package only: the tar.gz is unpacked anywhere,
# and carries the same settings as share/doc/crashreport/crashreport.example.ini.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL Unspecified)
endif()
