# The Windows side of the build, cross-compiled with mingw-w64 against a static Qt: SQLite
# from its amalgamation, the Windows libraries each boundary calls, and the program as one
# GUI executable with the Qt plugins it loads.

set(CAMWARDEN_SQLITE_SOURCE "" CACHE PATH "Folder with the SQLite amalgamation (sqlite3.c, sqlite3.h)")
if(NOT EXISTS "${CAMWARDEN_SQLITE_SOURCE}/sqlite3.c")
  message(FATAL_ERROR "CAMWARDEN_SQLITE_SOURCE must name a folder holding sqlite3.c and "
                      "sqlite3.h; scripts/build-windows fetches one")
endif()
add_library(camwarden_sqlite3 STATIC "${CAMWARDEN_SQLITE_SOURCE}/sqlite3.c")
target_include_directories(camwarden_sqlite3 SYSTEM PUBLIC "${CAMWARDEN_SQLITE_SOURCE}")
# Not our code: our warnings are not for it.
target_compile_options(camwarden_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS camwarden_sqlite3)

# Wide Windows calls only, the Windows 10 interface (Qt 6's own floor), and the UTF-8 and
# UTF-16 helpers of the _win32 files.
target_compile_definitions(camwarden_build_flags INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_include_directories(camwarden_build_flags INTERFACE ${PROJECT_SOURCE_DIR}/src/win32)

# Once the folders have made their targets.
function(camwarden_win32_targets)
  target_link_libraries(camwarden_program_name PRIVATE psapi)
  target_link_libraries(camwarden_store PRIVATE shell32)
  target_link_libraries(camwarden_device_filters PRIVATE setupapi advapi32)
  target_link_libraries(camwarden_install PRIVATE advapi32)
  set_target_properties(camwarden PROPERTIES WIN32_EXECUTABLE ON)
  qt_import_plugins(camwarden
    INCLUDE Qt6::QWindowsIntegrationPlugin Qt6::QWindowsVistaStylePlugin)
endfunction()
cmake_language(DEFER CALL camwarden_win32_targets)
